#pragma once
// The reporter's settings from "crash-reporter.cfg": read once, after the script has run, into a
// value that the phases are handed (the sender, the pending queue, the store limits, the dialog).
// Nothing reads the console variables afterwards, so what a run does follows from the value it was
// given, and tests state the settings they mean instead of changing process-wide variables.

#include "Core/CVar.h"
#include "Core/Types.h"

#include <string>

namespace Morvex
{
// How pending reports are tried: pending_backoffBaseSec, pending_maxAttempts, pending_maxAgeDays.
struct PendingRules
{
    int64 backoffBaseMs = 900 * 1000LL;
    uint32 maxAttempts = 10;
    int64 maxAgeMs = 30 * 24 * 3600 * 1000LL;
};

// The bounds of the store of kept reports of one user path: reports_maxKept, reports_maxTotalMB.
struct StoreLimits
{
    uint64 maxKept = 50;
    uint64 maxBytes = 1024ull << 20;
};

// Every setting of the reporter. The defaults are those of the console variables below; a
// value-initialised config is what a run without a configuration script uses.
struct ReporterConfig
{
    // crash_url, script_errors_url: the upload addresses (empty: the built-in fallback).
    std::string crashUrl = "http://localhost:55080/submit";
    std::string scriptErrorsUrl = "http://localhost:55080/submit_script_errors";
    // ElasticsearchUrl (empty: no event) and ElasticsearchTimeoutSec.
    std::string elasticsearchUrl = "http://localhost:9200/events/prod/";
    int32 elasticsearchTimeoutSec = 10;
    // retry_count: upload attempts of a run (0 or less: none); retry_wait_sec: the wait between
    // them, as configured (RetryWaitMs clamps it).
    int32 retryCount = 3;
    int32 retryWaitSec = 20;
    // crash_sendOnCancel: Cancel in the dialog sends the report without the player's text.
    bool sendOnCancel = false;
    // log_maxFiles: run logs kept (0: all).
    uint32 logMaxFiles = 30;
    // crash_productDisplayName: the game's name in the dialog (empty: the --product value).
    std::string productDisplayName;
    // zip_threads: threads that deflate large files (0: one per processor).
    uint32 zipThreads = 0;
    // reports_maxFileMB in bytes: the most of a file other than the dump a report carries (0: all).
    uint64 maxFileBytes = 32ull << 20;
    // pending_maxPerRun: pending reports a run sends after its own.
    uint32 pendingMaxPerRun = 5;
    PendingRules pending;
    StoreLimits store;
    // reports_maxPerHour: uploads of a user path in any hour.
    uint32 maxUploadsPerHour = 10;

    // The values of the console variables now (main thread: the console is not locked). Called once
    // a run, after the configuration script; tests call it after setting variables.
    static ReporterConfig FromConsole();
};

// The console variables behind the config. Only ReporterConfig::FromConsole reads them; they are
// declared here for the configuration check (ReportConfiguration) and for tests that set them.
extern CVar crash_url;
extern CVar script_errors_url;
extern CVar ElasticsearchUrl;
extern CVar retry_count;
extern CVar retry_wait_sec;
extern CVar ElasticsearchTimeoutSec;
extern CVar crash_sendOnCancel;
extern CVar log_maxFiles;
extern CVar crash_productDisplayName;
extern CVar zip_threads;
extern CVar reports_maxFileMB;
extern CVar pending_maxPerRun;
extern CVar pending_backoffBaseSec;
extern CVar pending_maxAttempts;
extern CVar pending_maxAgeDays;
extern CVar reports_maxKept;
extern CVar reports_maxTotalMB;
extern CVar reports_maxPerHour;
} // namespace Morvex
