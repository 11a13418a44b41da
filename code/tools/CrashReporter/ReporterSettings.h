#pragma once
// The run's arguments and configuration: the switches of this run (CrashReporterSettings), the
// fields a report carries and a kept report stores (ReportFields), and the phases of the main flow
// that read them. The settings are written on the main thread before any other thread starts (the
// dialog appends the user's text to `comments` before it starts its own sender) and are only read
// afterwards.

#include "Core/IO/PlatformFile.h"
#include "Core/StaticString.h"
#include "Core/StrView.h"
#include "Core/Types.h"
#include "ReporterConfig.h"

#include <cstdio>
#include <vector>

namespace Morvex
{
// The store folder of a user path ("<--user-path>/Exceptions"), and the one in the reporter's own
// user data folder that takes the reports whose folder could not be made there.
constexpr const char* kReportStoreFolder = "Exceptions";
constexpr const char* kUserDataStoreFolder = "exceptions";

// What a report says about itself: the upload's fields and the user path it belongs to. A kept
// report stores exactly these (see PendingReports.h); a later run sends them as they were.
struct ReportFields
{
    FilePath userPath;
    FilePath id;
    StaticString2048_t comments;
    FilePath product;
    StaticString1024_t additional;
    // Non-empty: a script-errors report (its own upload address, the ScriptErrorsFile field).
    FilePath scriptErrorsPath;
};

// The switches of this run.
struct CrashReporterSettings
{
    bool test = false;
    FilePath id;
    FilePath product;
    FilePath dumpPath;
    FilePath userPath;
    FilePath launcherPath;
    FilePath scriptErrorsPath;
    std::vector<FilePath> wildcards;
    bool ioCrash = false;
    bool silent = false;
    // --send-pending: send what earlier runs kept, nothing of its own.
    bool sendPending = false;
    // --remove-dump: the dump was written for this report alone (the crash hook's writer passes it),
    // so it is removed from --dump-path once the report holds its copy, or once it is delivered.
    bool removeDump = false;
    StaticString2048_t comments;
    StaticString1024_t additional;

    // The fields of this run's report, as they stand now (the dialog may still add to comments).
    // FillFields writes them into `out` without a copy on the caller's stack (a sender thread's is
    // small).
    ReportFields Fields() const;
    void FillFields(ReportFields& out) const;
};

// The reporter's version ("major.minor.patch") and the User-Agent its requests carry
// ("MorvexCrashReporter/<version> (Linux)", or "(Windows)" on Windows).
extern const char* const kReporterVersion;
extern const char* const kReporterUserAgent;

// The configuration script's name; it is looked for in the working directory, then beside the
// executable.
constexpr const char* kConfigFileName = "crash-reporter.cfg";

// Exit codes of the process.
enum : int32
{
    kExitOk = 0,
    kExitInitFailed = 1,
    kExitMissingArguments = 2,
    kExitNothingToSend = 3,
};

int32 CrashReporterEntry();
// `--help` or `--version` (any token that is not the value of another switch): prints the usage or
// the version with the executable's build id to `out` and returns kExitOk; -1 when neither was asked
// for. Nothing else happens in such a run (no folder, no log file, no report).
int32 PrintHelpOrVersion(FILE* out);
bool InitCrashReporter();
// Runs the configuration script: "crash-reporter.cfg" in the working directory, else the one beside
// the executable. Returns the path of the script that ran (empty: none).
FilePath RunConfiguration();
// Says at Info which script ran (`ran`), or that none was found, and gives every URL setting of
// `config` whose value is no URL a Warning (an unquoted "//" starts a comment in scripts, so
// `set crash_url http://...` leaves "http:").
void ReportConfiguration(const FilePath& ran, const ReporterConfig& config);
// Keeps the newest `keep` of the reporter's log files ("crashreport_*.log") in `folder`, `own` (the
// run's own file, may be empty) always among them; older ones are removed, except one that another
// running reporter still holds. 0 keeps every file. Other files of the folder are never touched.
void TrimRunLogs(const FilePath& folder, const FilePath& own, uint32 keep);
// Runs the configuration script, reads the config once and the switches, and drives the run.
int32 CrashReporterMain();
// Fills the settings from the command line: kExitOk, or kExitMissingArguments when --id or
// --dump-path is missing outside a test run. Selects the language as a side effect.
int32 ReadRunSettings(CrashReporterSettings& settings);
void SelectLanguage(StrView language);
} // namespace Morvex
