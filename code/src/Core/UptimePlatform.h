#pragma once
// Seam between the uptime clock (Uptime.cpp) and the operating system. Implemented once per
// platform (Uptime_Posix.cpp, Uptime_Windows.cpp); used only by Uptime.cpp.

#include "Core/Types.h"

namespace Morvex
{
namespace UptimePlatform
{
// A monotonic clock in nanoseconds from an arbitrary origin, plus one, so that a reading is never 0
// (Uptime.cpp keeps 0 for "no origin yet"). Never goes backwards. Needs no set-up: callable during
// static initialisation and from the first allocation on. Any thread; no lock, no allocation.
int64 MonotonicNs();
// The same clock at the resolution of the system's tick: cheaper to read, may read slightly behind
// MonotonicNs. Same promises.
int64 CoarseMonotonicNs();
} // namespace UptimePlatform
} // namespace Morvex
