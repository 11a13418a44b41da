#pragma once
// Reports that could not be delivered are kept and sent again on later runs.
//
// Every report folder the reporter makes has a state file, kept beside the report folders in a
// hidden folder of their parent (".morvex-state/<folder name>.report"), so that the report folder
// itself holds only the report's files for the player to see. The state holds everything needed to
// send the report again: the fields, the kind, the files, whether the event was posted, the
// attempts so far, the last error and the time of the next attempt. It is written atomically (a
// temporary file, fsync, rename), so a reporter killed at any instant leaves the old state or the
// new one. A lock file beside it ("<folder name>.lock", held with flock while a reporter sends the
// report) keeps two reporters from sending the same report; the system drops the lock of a
// reporter that dies.
//
// Later runs send the due pending reports of their --user-path (oldest first, at most
// pending_maxPerRun; once a report of the run was delivered, those the server failed are due at
// once), back off between attempts (pending_backoffBaseSec x 2^(attempts - 1), at most a day; a
// run's in-run retries are one attempt), abandon a report after pending_maxAttempts attempts or
// pending_maxAgeDays days (judged so that a clock jump cannot make a report old), keep at most
// reports_maxPerHour uploads a user path in any hour, and keep the store within reports_maxKept
// reports and reports_maxTotalMB megabytes. Main thread only.

#include "CrashReporter.h"

#include "Core/CVar.h"
#include "Core/IO/PlatformFile.h"
#include "Core/StaticString.h"
#include "Core/Types.h"

#include <memory>
#include <string>
#include <vector>

namespace Morvex
{
extern CVar pending_maxPerRun;
extern CVar pending_backoffBaseSec;
extern CVar pending_maxAttempts;
extern CVar pending_maxAgeDays;
extern CVar reports_maxKept;
extern CVar reports_maxTotalMB;
extern CVar reports_maxPerHour;

// The hidden folder beside the report folders that holds their states and locks.
constexpr const char* kReportStateFolder = ".morvex-state";
// The state file and the lock file of a report folder.
FilePath ReportStatePath(const FilePath& folder);
FilePath ReportLockPath(const FilePath& folder);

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

// What is kept of one report between runs.
struct ReportState
{
    ReportStatus status = ReportStatus::Pending;
    // The fields as they were sent (the player's text in Comments included) and the --user-path
    // the report belongs to.
    CrashReporterSettings settings;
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

// The state file's text, and the reverse. ReadReportState never fails: text that is empty,
// truncated, corrupt, of another format or too large yields what could be read (the fields a
// hostile file names are taken only as texts) and `problem` says what was wrong (empty when
// nothing was). The reader takes at most kMaxReportStateBytes.
constexpr uint32 kMaxReportStateBytes = 1 << 20;
std::string WriteReportState(const ReportState& state);
void ReadReportState(StrView text, ReportState& state, std::string& problem);

// The state of the report in `folder`: read from its state file, or, when that is missing or
// unreadable, a pending report with default fields whose files are the folder's files (logged at
// Warning unless `quiet`; `damaged`, when given, tells). Such a report belongs to the user path
// whose "Exceptions" folder holds it. Times from the future (a clock set back, a hostile file) are
// brought back to now (ClampFutureTimes; `clampedOnLoad` tells, and the caller that holds the lock
// saves them). False only when the folder has no report at all (no state file and no file).
bool LoadReportState(const FilePath& folder, ReportState& state, bool quiet = false, bool* damaged = nullptr);
// Writes the state file atomically (and durably: the file and its folder are synced); false (and
// the old state kept) when it cannot be written.
bool SaveReportState(const FilePath& folder, const ReportState& state);

// Records a new report of this run as pending, before anything else can happen to it (the dialog
// may stay open for long). The caller holds the report's lock. False when it cannot be saved.
bool TrackNewReport(const CrashReporterSettings& settings, const Report& report);

// Marks the run's own report declined by the player (the caller holds its lock), unless something
// was sent already (a dialog send that failed before the player cancelled). False when it was not
// marked.
bool DeclineReport(const FilePath& folder);

// The wait before the next attempt after `attempts` failed ones, in milliseconds:
// pending_backoffBaseSec, or `baseMs`, doubled with each one, at most a day; 0 for a base of 0.
int64 PendingBackoffMs(uint32 attempts);
int64 PendingBackoffMs(uint32 attempts, int64 baseMs);

// The longest wait a report's next attempt is ever set to (the longest backoff, a server's
// Retry-After, the hourly allowance): a next attempt further off came from a clock set back since.
constexpr int64 kLongestPendingWaitMs = 24 * 3600 * 1000LL;

// How pending reports are tried: pending_backoffBaseSec, pending_maxAttempts, pending_maxAgeDays.
struct PendingRules
{
    int64 backoffBaseMs = 900 * 1000LL;
    uint32 maxAttempts = 10;
    int64 maxAgeMs = 30 * 24 * 3600 * 1000LL;
    static PendingRules Current();
};

// The decisions on a pending report, from its state and the time alone (no file, no clock, no
// console variable), so that they can be checked case by case.
//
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

// Holds a report's lock while it lives. Held() is false when another reporter holds it (Busy())
// or when the lock file cannot be used at all.
class ReportLock
{
public:
    explicit ReportLock(const FilePath& folder);
    ReportLock(const ReportLock&) = delete;
    ReportLock& operator=(const ReportLock&) = delete;
    bool Held() const { return m_lock.IsHeld(); }
    bool Busy() const { return m_lock.IsBusy(); }

private:
    FileLock m_lock;
};

// The run's own report while it is made and sent: claims each folder name with the report's lock
// and records the planned report as pending under it before the folder is made, so that no other
// reporter removes or sends it meanwhile and a later run sends it if this one ends early (making
// the folder again when it never was). Main thread only.
class NewReportKeeper : public ReportKeeper
{
public:
    explicit NewReportKeeper(const CrashReporterSettings& settings) : m_settings(settings) {}
    void Plan(const Report& planned) override;
    bool Claim(const FilePath& folder) override;
    void Release() override;
    // The lock of the folder that was made (null when none was, or it could not be taken).
    std::unique_ptr<ReportLock>& Lock() { return m_lock; }
    bool Recorded() const { return m_recorded; }

private:
    const CrashReporterSettings& m_settings;
    std::unique_ptr<ReportLock> m_lock;
    Report m_plan;
    bool m_planned = false;
    FilePath m_claimed;
    bool m_recorded = false;
};

// A report folder that is not to be kept (nothing could be read into it, or it moved): the folder,
// its state and its lock file go, so that no empty or doubled report stays behind. The caller holds
// its lock (`lock`, which is released), or none could be taken.
void DiscardReportFolder(const FilePath& folder, std::unique_ptr<ReportLock>& lock);

// The run's own report, whose state cannot be saved where it is (a nearly full or read-only
// --user-path), moved whole into the user data folder's store: its copies are copied there and its
// state saved there, then the old folder, state and lock go. The caller holds the old folder's lock
// in `lock`, which then holds the new one's. False, with nothing changed, when it cannot be moved.
bool MoveReportToUserData(const CrashReporterSettings& settings, Report& report,
                          std::unique_ptr<ReportLock>& lock);

// The listed files a delivery could not send (SendResult::missing) are taken off the state's list:
// what a delivered state lists is what the server received.
void ForgetMissingFiles(ReportState& state, const SendResult& result);

// Takes one upload of the hourly allowance of `userPath` (a ledger of upload times beside its
// report folders, kept under a lock). False when reports_maxPerHour uploads were made within the
// last hour; `retryAtMs` then tells when the next one is allowed. `takenAtMs` (may be null) gets
// what ReturnUploadSlot needs.
bool TakeUploadSlot(const FilePath& userPath, int64& retryAtMs, int64* takenAtMs = nullptr);
// Gives back a slot whose upload never reached a server (nothing answered the connection): an
// offline player's crashes do not use up the allowance.
void ReturnUploadSlot(const FilePath& userPath, int64 takenAtMs);

// Updates (ApplyOutcome, as this run) and saves a report's state with what a delivery did, and logs
// it ("Server report id: ...", a refusal for good, kept for later, abandoned). True when the state
// was saved.
bool RecordOutcome(const FilePath& folder, ReportState& state, const SendResult& result);

// Sends the due pending reports of the settings' user path (other than `exclude`, the run's own
// report folder), oldest first, at most pending_maxPerRun of them, and keeps the store within its
// limits. Once a report is delivered (the run's own, `serverTookReport`, or one of these), those the
// server failed are due at once. Returns the number of pending reports that could not be read whole
// (a damaged state file, files gone).
uint32 SendPendingReports(const CrashReporterSettings& settings, const FilePath& exclude,
                          bool serverTookReport = false);

// Removes delivered, rejected and declined reports beyond the limits, oldest first, then abandoned ones, then
// pending ones (each named in a Warning); never `exclude` nor a report another reporter holds, and
// nothing for a limit that the reports it may not remove exceed by themselves. Also removes states
// whose report folder is gone and temporary files a killed reporter left.
void EnforceStoreLimits(const FilePath& userPath, const FilePath& exclude);
} // namespace Morvex
