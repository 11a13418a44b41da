#pragma once
// When a report is sent again, and which kept reports go first: the decisions alone, from what
// happened and the time (no file, no clock, no console variable, no socket), so that each can be
// checked case by case.
//
// The schedule
// - Within a run (Decide): an upload answered 200 is delivered. An answer that says the upload
//   will never be taken (400, 401, 403, 404, 413, 422) is a refusal for good: no further attempt,
//   in this run or any other. Anything else (another status, no answer at all) is retried: in
//   background mode (a silent run, or one whose dialog could not open) after retry_wait_sec, or
//   after what the server's Retry-After asks, either clamped to 0 ... 3600 s, up to retry_count
//   uploads and never after the last one; with the player at the dialog, not in this run.
// - Between runs (ApplyOutcome, PendingDue, PendingExpired): a report that was not delivered is
//   kept as pending. A run that made at least one upload counts as one attempt, however many
//   uploads it made. The next attempt is due pending_backoffBaseSec x 2^(attempts - 1) later, at
//   most a day (0: at once), or later when the server's Retry-After or the hourly allowance
//   (reports_maxPerHour uploads of a user path in any hour) asks, never more than a day. Once a
//   report was delivered in a run, the reports the server failed (5xx, no answer) are due at once.
//   A pending report is abandoned after pending_maxAttempts attempts or pending_maxAgeDays of age,
//   its age counted so that no single clock jump makes it old; times from the future are brought
//   back to now.
// - The store (EvictionOrder): beyond reports_maxKept reports or reports_maxTotalMB megabytes,
//   delivered, rejected and declined reports go first, then abandoned ones (and folders whose fate
//   is unknown), pending ones last; oldest first within each, then by folder name. The run's own
//   report and one another reporter holds are never removed.

#include "Core/IO/PlatformFile.h"
#include "Core/Types.h"
#include "Net/HTTPClient.h"
#include "ReportFolder.h"
#include "ReporterConfig.h"
#include "ReporterSettings.h"

#include <string>
#include <vector>

namespace Morvex
{
using UploadOutcome = Net::HTTPClient::UploadOutcome;

enum class ReportStatus : uint32
{
    Pending = 0,
    Delivered = 1,
    Rejected = 2,
    Abandoned = 3,
    // The player cancelled the dialog where the studio honours that as a refusal: kept, never sent.
    Declined = 4,
};
const char* ReportStatusName(ReportStatus status);

// What a delivery did.
struct SendResult
{
    bool eventPosted = false;
    bool archiveBuilt = false;
    // The folder the archive was built in (the archive itself has no name on disk).
    FilePath archiveFolder;
    // Upload attempts made, and the outcome of the last one.
    uint32 attempts = 0;
    UploadOutcome last;
    // Non-zero when the hourly allowance stopped it: when the next upload is allowed.
    int64 limitedUntilMs = 0;
    // Some attempt was answered with a refusal for good (a later one may still have delivered).
    bool rejected = false;
    // After the attempts: the report is kept as pending in its state file, to be sent later.
    bool kept = false;
    // Listed files that could not be put in the archive (gone from the report folder, or no longer
    // the file that was listed): what was sent is the report without them.
    std::vector<FilePath> missing;
};

// What is kept of one report between runs.
struct ReportState
{
    ReportStatus status = ReportStatus::Pending;
    // The fields as they were sent (the player's text in Comments included) and the --user-path
    // the report belongs to.
    ReportFields fields;
    Report report;
    bool eventPosted = false;
    // Runs that made at least one upload: the backoff and pending_maxAttempts count these, however
    // many uploads a run made (its in-run retries are one attempt). `uploads` counts the uploads;
    // a state from a reporter that did not keep it counted every upload as an attempt.
    uint32 attempts = 0;
    uint32 uploads = 0;
    std::string lastError;
    std::string serverReportId;
    int64 createdMs = 0;
    int64 nextAttemptMs = 0;
    // The time the runs that tried the report saw pass since it was made, each stretch between two
    // of them counted at most half of pending_maxAgeDays: no single clock jump makes a report old.
    int64 seenMs = 0;
    // When the last run tried it (0: no run has), and which run that was (see ApplyOutcome).
    int64 lastTryMs = 0;
    std::string lastRun;
    // Not stored: LoadReportState brought a time from the future back to now.
    bool clampedOnLoad = false;
};

// --- within a run -----------------------------------------------------------------------------

// The wait between attempts in milliseconds: `seconds` (retry_wait_sec, or a Retry-After) clamped
// to 0 ... 3600 seconds.
uint32 RetryWaitMs(int32 seconds);

// The uploads of one delivery so far.
struct AttemptHistory
{
    // Uploads made, the one just answered included (at least 1).
    int32 made = 1;
    // The most this delivery makes (retry_count for the run's own report, 1 for a pending one).
    int32 allowed = 1;
    // Nobody watches (background mode): failed uploads are retried in this run.
    bool background = false;
};

// What follows an upload.
struct Decision
{
    enum class Verdict
    {
        Delivered,
        // Refused for good: never sent again.
        Rejected,
        // Sent again: in this run at `atMs` (`inThisRun`), or, when this run makes no further
        // attempt, by a later run at the time the pending schedule gives (ApplyOutcome; `atMs` 0).
        RetryAt,
    };
    Verdict verdict = Verdict::RetryAt;
    bool inThisRun = false;
    int64 atMs = 0;
    // RetryAt in this run: the wait is the server's Retry-After, not retry_wait_sec.
    bool serverAsked = false;
    // RetryAt in a later run because the player is at the dialog (not background mode), rather than
    // because this was the last attempt.
    bool interactive = false;
};
Decision Decide(const UploadOutcome& outcome, const AttemptHistory& history, const ReporterConfig& config,
                int64 nowMs);

// --- between runs -----------------------------------------------------------------------------

// The wait before the next attempt after `attempts` failed ones, in milliseconds: `baseMs`
// (pending_backoffBaseSec) doubled with each one, at most a day; 0 for a base of 0.
int64 PendingBackoffMs(uint32 attempts, int64 baseMs);

// The longest wait a report's next attempt is ever set to (the longest backoff, a server's
// Retry-After, the hourly allowance): a next attempt further off came from a clock set back since.
constexpr int64 kLongestPendingWaitMs = 24 * 3600 * 1000LL;

// Brings times from the future back to `nowMs` (created, last try; a next attempt further off than
// kLongestPendingWaitMs becomes due now). True when one was.
bool ClampFutureTimes(ReportState& state, int64 nowMs);
// Its age as far as both the clock (a creation time from the future counts as now) and the runs
// that tried it (`seenMs`) tell: the smaller of the two.
int64 PendingAgeMs(const ReportState& state, int64 nowMs);
// Pending and past pending_maxAttempts attempts or pending_maxAgeDays of age.
bool PendingExpired(const ReportState& state, int64 nowMs, const PendingRules& rules);
// The last attempt failed because of the server (an HTTP 5xx answer, or no answer at all).
bool KeptForServerFailure(const ReportState& state);
// Pending and due: its next attempt has come (or lies further off than any wait we set), or a
// report was delivered in this run (`serverTookReport`) and the server was what failed it.
bool PendingDue(const ReportState& state, int64 nowMs, bool serverTookReport);
// What a delivery of run `runId` did to the report: delivered (with the server's report id),
// rejected for good, or pending with its next attempt after the backoff (or later, when the
// server's Retry-After or the hourly allowance asks), or abandoned when that failed attempt was its
// last by count or age. The run counts once however many uploads it made, and once more only for
// another run (a second delivery of the same run, the dialog's then the main flow's, is not
// another attempt).
void ApplyOutcome(ReportState& state, const SendResult& result, int64 nowMs, const PendingRules& rules,
                  const std::string& runId);

// The id a server gave a delivered report: the first line of its answer, at most 256 bytes, control
// characters as spaces; empty when the answer has none.
std::string ServerReportId(const std::string& answer);

// --- the store --------------------------------------------------------------------------------

// One report of a store as the limits see it.
struct StoredReport
{
    FilePath folder;
    int64 createdMs = 0;
    uint64 bytes = 0;
    ReportStatus status = ReportStatus::Abandoned;
};
// Whether `count` reports of `bytes` in all are within the limits.
bool WithinStoreLimits(uint64 count, uint64 bytes, const StoreLimits& limits);
// The order in which reports are removed while the store is over its limits (indexes into
// `reports`): by status (delivered, rejected and declined; abandoned; pending), then oldest first,
// then by folder name. Every report is listed; the caller passes over those it may not remove.
std::vector<size_t> EvictionOrder(const std::vector<StoredReport>& reports);
} // namespace Morvex
