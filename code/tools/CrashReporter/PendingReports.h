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
// reports and reports_maxTotalMB megabytes. The decisions themselves, and the schedule, are in
// ReportPolicy.h; the limits come from the run's ReporterConfig. Main thread only.

#include "ReportFolder.h"
#include "ReportPolicy.h"
#include "ReporterConfig.h"
#include "ReporterSettings.h"

#include "Core/IO/PlatformFile.h"
#include "Core/StaticString.h"
#include "Core/Types.h"

#include <memory>
#include <string>
#include <vector>

namespace Morvex
{
// The hidden folder beside the report folders that holds their states and locks.
constexpr const char* kReportStateFolder = ".morvex-state";
// The state file and the lock file of a report folder.
FilePath ReportStatePath(const FilePath& folder);
FilePath ReportLockPath(const FilePath& folder);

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
// report folders, kept under a lock). False when `perHour` uploads were made within the last hour;
// `retryAtMs` then tells when the next one is allowed. `takenAtMs` (may be null) gets what
// ReturnUploadSlot needs.
bool TakeUploadSlot(const FilePath& userPath, uint32 perHour, int64& retryAtMs, int64* takenAtMs = nullptr);
// Gives back a slot whose upload never reached a server (nothing answered the connection): an
// offline player's crashes do not use up the allowance.
void ReturnUploadSlot(const FilePath& userPath, int64 takenAtMs);

// Updates (ApplyOutcome with `rules`, as this run) and saves a report's state with what a delivery
// did, and logs it ("Server report id: ...", a refusal for good, kept for later, abandoned). True
// when the state was saved.
bool RecordOutcome(const FilePath& folder, ReportState& state, const SendResult& result,
                   const PendingRules& rules);

// Sends the due pending reports of the settings' user path (other than `exclude`, the run's own
// report folder), oldest first, at most config.pendingMaxPerRun of them, and keeps the store within
// config.store. Once a report is delivered (the run's own, `serverTookReport`, or one of these), those the
// server failed are due at once. Returns the number of pending reports that could not be read whole
// (a damaged state file, files gone).
uint32 SendPendingReports(const CrashReporterSettings& settings, const ReporterConfig& config,
                          const FilePath& exclude, bool serverTookReport = false);

// Removes reports beyond config.store in EvictionOrder (pending ones each named in a Warning); never
// `exclude` nor a report another reporter holds, and nothing for a limit that the reports it may not remove
// exceed by themselves. Also removes states whose report folder is gone and temporary files a killed reporter
// left. Pending reports past config.pending's attempts or age are marked abandoned first.
void EnforceStoreLimits(const FilePath& userPath, const FilePath& exclude, const ReporterConfig& config);
} // namespace Morvex
