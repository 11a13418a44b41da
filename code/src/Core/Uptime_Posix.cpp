// The uptime clock's readings on POSIX systems.
//
// UptimePlatform::MonotonicNs: clock_gettime(CLOCK_MONOTONIC).
// UptimePlatform::CoarseMonotonicNs: clock_gettime(CLOCK_MONOTONIC_COARSE).

#include "UptimePlatform.h"

#include <ctime>

namespace Morvex
{
namespace
{
int64 ReadClockNs(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    // +1 keeps a reading taken at the clock's own zero distinct from "no origin yet".
    return static_cast<int64>(ts.tv_sec) * 1000000000LL + ts.tv_nsec + 1;
}
} // namespace

int64 UptimePlatform::MonotonicNs()
{
    return ReadClockNs(CLOCK_MONOTONIC);
}

int64 UptimePlatform::CoarseMonotonicNs()
{
    // Read from the value the kernel refreshes at each tick: a few nanoseconds instead of a full
    // clock read.
    return ReadClockNs(CLOCK_MONOTONIC_COARSE);
}
} // namespace Morvex
