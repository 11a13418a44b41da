// The uptime clock's readings on Windows.
//
// UptimePlatform::MonotonicNs: QueryPerformanceCounter scaled by QueryPerformanceFrequency.
// UptimePlatform::CoarseMonotonicNs: GetTickCount64 (the system tick, 10-16 ms).

#include "UptimePlatform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace Morvex
{
namespace
{
// The counter's frequency is fixed at boot; read it on every call rather than caching it in a static
// with a guard, since the first reading can come from static initialisation on any thread.
int64 CounterToNs(int64 counter, int64 frequency)
{
    // Whole seconds and the remainder apart, so that a counter of years does not overflow.
    const int64 seconds = counter / frequency;
    const int64 rest = counter % frequency;
    return seconds * 1000000000LL + rest * 1000000000LL / frequency;
}
} // namespace

int64 UptimePlatform::MonotonicNs()
{
    LARGE_INTEGER counter;
    LARGE_INTEGER frequency;
    // Both succeed on every system since Windows XP.
    ::QueryPerformanceCounter(&counter);
    ::QueryPerformanceFrequency(&frequency);
    // +1 keeps a reading taken at the clock's own zero distinct from "no origin yet".
    return CounterToNs(counter.QuadPart, frequency.QuadPart > 0 ? frequency.QuadPart : 1) + 1;
}

int64 UptimePlatform::CoarseMonotonicNs()
{
    // The tick count and the performance counter both start at boot, so the coarse reading stays
    // close to (and at the tick's resolution behind) the precise one.
    return static_cast<int64>(::GetTickCount64()) * 1000000LL + 1;
}
} // namespace Morvex
