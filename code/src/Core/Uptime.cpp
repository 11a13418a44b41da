// The uptime clock: seconds since an origin taken on the first reading of the platform's monotonic
// clock.

#include "Core/Uptime.h"

#include "UptimePlatform.h"

#include <atomic>

namespace Morvex
{
namespace
{
// 0 = no reading yet. Constant-initialised, so the clock works during static initialisation.
constinit std::atomic<int64> GOriginNs{0};

double UptimeFrom(int64 now)
{
    int64 origin = GOriginNs.load(std::memory_order_relaxed);
    if (origin == 0)
    {
        // The first readers race to set the origin; the losers measure from the winner's.
        int64 expected = 0;
        origin = GOriginNs.compare_exchange_strong(expected, now, std::memory_order_relaxed) ? now : expected;
    }
    const int64 elapsed = now - origin;
    return elapsed > 0 ? static_cast<double>(elapsed) * 1e-9 : 0.0;
}
} // namespace

double GetUptimeSeconds()
{
    return UptimeFrom(UptimePlatform::MonotonicNs());
}

double GetCoarseUptimeSeconds()
{
    return UptimeFrom(UptimePlatform::CoarseMonotonicNs());
}
} // namespace Morvex
