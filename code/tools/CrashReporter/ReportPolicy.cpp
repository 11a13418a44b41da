// The decisions on reports: whether and when an upload is made again, and which kept reports go
// first. Pure functions of their arguments; the schedule is written at the top of ReportPolicy.h.

#include "ReportPolicy.h"

#include <algorithm>
#include <cstdint>

namespace Morvex
{
namespace
{
constexpr int64 kHourMs = 3600 * 1000;
constexpr int64 kDayMs = 24 * kHourMs;
constexpr int32 kMaxRetryWaitSec = 3600;

// Removal rank in a full store: what is settled goes first, then what will never be sent again
// (and folders of older reporters, whose fate is unknown), what is still to be sent last.
int EvictionRank(ReportStatus s)
{
    if (s == ReportStatus::Delivered || s == ReportStatus::Rejected || s == ReportStatus::Declined)
        return 0;
    return s == ReportStatus::Abandoned ? 1 : 2;
}
} // namespace

const char* ReportStatusName(ReportStatus status)
{
    switch (status)
    {
    case ReportStatus::Pending:
        return "pending";
    case ReportStatus::Delivered:
        return "delivered";
    case ReportStatus::Rejected:
        return "rejected";
    case ReportStatus::Abandoned:
        return "abandoned";
    case ReportStatus::Declined:
        return "declined";
    }
    return "pending";
}

uint32 RetryWaitMs(int32 seconds)
{
    // A negative or huge value would wrap in milliseconds; an hour is already longer than any
    // server outage a player's machine should wait for.
    if (seconds < 0)
        seconds = 0;
    if (seconds > kMaxRetryWaitSec)
        seconds = kMaxRetryWaitSec;
    return static_cast<uint32>(seconds) * 1000u;
}

Decision Decide(const UploadOutcome& outcome, const AttemptHistory& history, const ReporterConfig& config,
                int64 nowMs)
{
    Decision d;
    if (outcome.result == UploadOutcome::Result::Delivered)
    {
        d.verdict = Decision::Verdict::Delivered;
        return d;
    }
    // The server said it will never take this upload (too large, not allowed, malformed): sending
    // it again, in this run or any other, only costs the player's bandwidth.
    if (outcome.result == UploadOutcome::Result::Rejected)
    {
        d.verdict = Decision::Verdict::Rejected;
        return d;
    }
    d.verdict = Decision::Verdict::RetryAt;
    // The player is at the dialog and sees the failure; a later run sends the kept report.
    if (!history.background)
    {
        d.interactive = true;
        return d;
    }
    // After the last attempt there is nothing to wait for.
    if (history.made >= history.allowed)
        return d;
    d.inThisRun = true;
    // The server knows best when it can take the report again (within the usual clamp).
    d.serverAsked = outcome.retryAfterSec >= 0;
    d.atMs = nowMs + RetryWaitMs(d.serverAsked ? outcome.retryAfterSec : config.retryWaitSec);
    return d;
}

int64 PendingBackoffMs(uint32 attempts, int64 base)
{
    if (base <= 0 || attempts == 0)
        return 0;
    int64 wait = base;
    for (uint32 i = 1; i < attempts && wait < kDayMs; ++i)
        wait *= 2;
    return wait < kDayMs ? wait : kDayMs;
}

bool ClampFutureTimes(ReportState& state, int64 nowMs)
{
    bool clamped = false;
    auto bringBack = [&clamped, nowMs](int64& time, int64 latest)
    {
        if (time > latest)
        {
            time = nowMs;
            clamped = true;
        }
    };
    bringBack(state.createdMs, nowMs);
    bringBack(state.lastTryMs, nowMs);
    // No wait we set is longer: the clock was set back since (or the file is not ours), and keeping
    // the time, or moving it to a day from each load's now, would keep the report from ever being due.
    bringBack(state.nextAttemptMs,
              nowMs > INT64_MAX - kLongestPendingWaitMs ? INT64_MAX : nowMs + kLongestPendingWaitMs);
    return clamped;
}

int64 PendingAgeMs(const ReportState& state, int64 nowMs)
{
    const int64 byClock = state.createdMs < nowMs ? nowMs - state.createdMs : 0;
    return std::min(byClock, state.seenMs);
}

bool PendingExpired(const ReportState& state, int64 nowMs, const PendingRules& rules)
{
    return state.status == ReportStatus::Pending &&
           (state.attempts >= rules.maxAttempts || PendingAgeMs(state, nowMs) > rules.maxAgeMs);
}

bool KeptForServerFailure(const ReportState& state)
{
    // The last error as RecordOutcome words it: "HTTP <status>" or a transport error's name.
    const std::string& e = state.lastError;
    return (e.size() == 8 && e.compare(0, 6, "HTTP 5") == 0) || e.compare(0, 11, "ErrorCode::") == 0;
}

bool PendingDue(const ReportState& state, int64 nowMs, bool serverTookReport)
{
    if (state.status != ReportStatus::Pending)
        return false;
    if (state.nextAttemptMs <= nowMs || state.nextAttemptMs - nowMs > kLongestPendingWaitMs)
        return true;
    // The server took a report a moment ago: what it failed to take is worth trying again now.
    return serverTookReport && KeptForServerFailure(state);
}

void ApplyOutcome(ReportState& state, const SendResult& result, int64 now, const PendingRules& rules,
                  const std::string& runId)
{
    ClampFutureTimes(state, now);
    state.eventPosted = state.eventPosted || result.eventPosted;
    state.uploads =
        result.attempts > UINT32_MAX - state.uploads ? UINT32_MAX : state.uploads + result.attempts;
    if (result.attempts > 0 && state.lastRun != runId)
    {
        // One attempt a run, whatever its retries: the backoff and the attempt limit are meant for
        // the time between runs. The stretch since the last try counts at most half the maximum age:
        // a clock moved by a year between two runs must not make the report a year old.
        ++state.attempts;
        const int64 since = now - (state.lastTryMs > 0 ? state.lastTryMs : state.createdMs);
        const int64 stretch = std::clamp<int64>(since, 0, rules.maxAgeMs / 2);
        state.seenMs = state.seenMs > INT64_MAX - stretch ? INT64_MAX : state.seenMs + stretch;
        state.lastTryMs = now;
        state.lastRun = runId;
    }
    int64 serverWaitMs = 0;
    if (result.attempts > 0)
    {
        const Net::HTTPClient::UploadOutcome& last = result.last;
        if (last.result == Net::HTTPClient::UploadOutcome::Result::Delivered)
        {
            state.status = ReportStatus::Delivered;
            state.lastError.clear();
            state.serverReportId = ServerReportId(last.body);
            return;
        }
        state.lastError = last.transportError != ErrorCode::OK
                              ? std::string(ErrorCodeQualifiedName(last.transportError))
                              : "HTTP " + std::to_string(last.httpStatus);
        // A refusal for good stays one, whatever a later attempt of the same run was answered.
        if (result.rejected || last.result == Net::HTTPClient::UploadOutcome::Result::Rejected)
        {
            state.status = ReportStatus::Rejected;
            return;
        }
        if (last.retryAfterSec > 0)
            serverWaitMs = static_cast<int64>(last.retryAfterSec) * 1000;
    }
    if (state.status != ReportStatus::Pending)
        return;
    // The attempt that just failed was its last.
    if (result.attempts > 0 && PendingExpired(state, now, rules))
    {
        state.status = ReportStatus::Abandoned;
        return;
    }
    state.nextAttemptMs = now + PendingBackoffMs(state.attempts, rules.backoffBaseMs);
    // The server's own wait, within the longest backoff, and the hourly allowance.
    if (serverWaitMs > 0)
        state.nextAttemptMs =
            std::max(state.nextAttemptMs, now + std::min(serverWaitMs, kLongestPendingWaitMs));
    if (result.limitedUntilMs > state.nextAttemptMs)
        state.nextAttemptMs = std::min(result.limitedUntilMs, now + kLongestPendingWaitMs);
}

std::string ServerReportId(const std::string& answer)
{
    // The usual convention: the server answers with the id it gave the report.
    std::string id = answer.substr(0, answer.find_first_of("\r\n"));
    if (id.size() > 256)
        id.resize(256);
    for (char& c : id)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    // Blank is no id.
    if (id.find_first_not_of(' ') == std::string::npos)
        id.clear();
    return id;
}

bool WithinStoreLimits(uint64 count, uint64 bytes, const StoreLimits& limits)
{
    return count <= limits.maxKept && bytes <= limits.maxBytes;
}

std::vector<size_t> EvictionOrder(const std::vector<StoredReport>& reports)
{
    std::vector<size_t> order(reports.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(),
              [&reports](size_t ia, size_t ib)
              {
                  const StoredReport& a = reports[ia];
                  const StoredReport& b = reports[ib];
                  if (EvictionRank(a.status) != EvictionRank(b.status))
                      return EvictionRank(a.status) < EvictionRank(b.status);
                  if (a.createdMs != b.createdMs)
                      return a.createdMs < b.createdMs;
                  return a.folder < b.folder;
              });
    return order;
}
} // namespace Morvex
