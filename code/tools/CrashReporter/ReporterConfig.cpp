// The reporter's console variables and the one place that reads them.

#include "ReporterConfig.h"

#include <cstdint>

namespace Morvex
{
// Deployment defaults; a "crash-reporter.cfg" beside the working directory overrides them.
CVar crash_url(CVarType::String, "crash_url", CVAR_ARCHIVE, "http://localhost:55080/submit", "");
// Used only for reports with a non-empty script-errors path. As with crash_url, ChooseUploadUrl
// puts a slash at the end of the path, before any '?' or '#', and falls back to a local address
// when the value is empty.
CVar script_errors_url(CVarType::String, "script_errors_url", CVAR_ARCHIVE,
                       "http://localhost:55080/submit_script_errors", "");
CVar ElasticsearchUrl(CVarType::String, "ElasticsearchUrl", CVAR_ARCHIVE,
                      "http://localhost:9200/events/prod/", "");
// retry_count and retry_wait_sec take the whole int32 range. A retry_count of 0 or less becomes
// DeliverReport's maxAttempts, so its loop makes no upload attempt.
CVar retry_count(CVarType::Int, "retry_count", CVAR_ARCHIVE, "3", "", INT32_MIN, INT32_MAX);
CVar retry_wait_sec(CVarType::Int, "retry_wait_sec", CVAR_ARCHIVE, "20", "", INT32_MIN, INT32_MAX);
// The range starts at 1, so the config never holds a zero timeout.
CVar ElasticsearchTimeoutSec(CVarType::Int, "ElasticsearchTimeoutSec", CVAR_ARCHIVE, "10",
                             "seconds the event may take before the report goes on without it", 1, 3600);
// Cancel means "do not send" unless a studio chooses otherwise; the dialog then says that closing
// it sends the report, so that it never promises a choice the player does not have.
CVar crash_sendOnCancel(CVarType::Int, "crash_sendOnCancel", CVAR_ARCHIVE, "0",
                        "0: Cancel in the dialog sends nothing and keeps the report folder as declined; 1: "
                        "Cancel sends the report without the player's text",
                        0, 1);
// A value of 0 is passed on as TrimRunLogs' keep of 0, which keeps every run log.
CVar log_maxFiles(CVarType::Int, "log_maxFiles", CVAR_ARCHIVE, "30",
                  "log files of earlier runs kept in the reporter's log folder, newest first (0: all)", 0,
                  INT32_MAX);
CVar crash_productDisplayName(CVarType::String, "crash_productDisplayName", CVAR_ARCHIVE, "",
                              "the game's name in the dialog's title and header; empty: the --product value, "
                              "when given");
// With 0, CompressionThreads asks for the logical processor count and uses 1 if none is reported.
CVar zip_threads(CVarType::Int, "zip_threads", CVAR_ARCHIVE, "0",
                 "threads that deflate large report files (0: one per processor)", 0, 64);
// Copied files and dumps are never cut at send time; AddFileToArchive applies this limit only to
// files read from where they were found. The top of 4095 MB, shifted into bytes in uint64, gives
// 4293918720.
CVar reports_maxFileMB(CVarType::Int, "reports_maxFileMB", CVAR_ARCHIVE, "32",
                       "megabytes of each report file other than the dump; a larger one is sent as its end "
                       "(0: no limit)",
                       0, 4095);
CVar pending_maxPerRun(CVarType::Int, "pending_maxPerRun", CVAR_ARCHIVE, "5",
                       "pending reports a run sends after its own", 0, 1000);
CVar pending_backoffBaseSec(CVarType::Int, "pending_backoffBaseSec", CVAR_ARCHIVE, "900",
                            "wait before the first re-send; doubles with each failed attempt (0: at once)", 0,
                            86400);
CVar pending_maxAttempts(CVarType::Int, "pending_maxAttempts", CVAR_ARCHIVE, "10",
                         "attempts after which a pending report is abandoned", 1, 1000000);
// The top of 36500 days becomes 3153600000000 ms, beyond int32, so FromConsole multiplies in
// int64.
CVar pending_maxAgeDays(CVarType::Int, "pending_maxAgeDays", CVAR_ARCHIVE, "30",
                        "age after which a pending report is abandoned", 1, 36500);
CVar reports_maxKept(CVarType::Int, "reports_maxKept", CVAR_ARCHIVE, "50",
                     "reports kept on disk per user path", 1, 1000000);
CVar reports_maxTotalMB(CVarType::Int, "reports_maxTotalMB", CVAR_ARCHIVE, "1024",
                        "megabytes of reports kept on disk per user path", 1, 1048576);
// Handed to TakeUploadSlot before each attempt. When the hour's slots are gone, the report waits
// instead of being sent.
CVar reports_maxPerHour(CVarType::Int, "reports_maxPerHour", CVAR_ARCHIVE, "10",
                        "uploads per user path in any hour", 1, 1000000);

namespace
{
// Constructing std::string from a null pointer is undefined, so a null value from GetS is turned
// into an empty string.
std::string TextOf(CVar& var)
{
    const char* text = var.GetS();
    return text != nullptr ? std::string(text) : std::string();
}
} // namespace

// Takes a one-time snapshot on the main thread. Later changes to the variables do not reach a
// config that was already read.
ReporterConfig ReporterConfig::FromConsole()
{
    // 86400000 ms a day. The LL suffix makes the multiplication by pending_maxAgeDays happen in 64
    // bits.
    constexpr int64 kDayMs = 24 * 3600 * 1000LL;
    // Every variable with a range is clamped by the console, so the casts below never see a
    // negative value; retry_count and retry_wait_sec keep theirs (0 or less means no attempt, and
    // RetryWaitMs clamps the wait).
    ReporterConfig c;
    c.crashUrl = TextOf(crash_url);
    c.scriptErrorsUrl = TextOf(script_errors_url);
    c.elasticsearchUrl = TextOf(ElasticsearchUrl);
    c.elasticsearchTimeoutSec = ElasticsearchTimeoutSec.GetInt();
    c.retryCount = retry_count.GetInt();
    c.retryWaitSec = retry_wait_sec.GetInt();
    c.sendOnCancel = crash_sendOnCancel.GetBool();
    c.logMaxFiles = static_cast<uint32>(log_maxFiles.GetInt());
    c.productDisplayName = TextOf(crash_productDisplayName);
    c.zipThreads = static_cast<uint32>(zip_threads.GetInt());
    // The value is widened before the shift. For example, 32 becomes 33554432 bytes, and 0 stays
    // 0, which means no limit.
    c.maxFileBytes = static_cast<uint64>(reports_maxFileMB.GetInt()) << 20;
    c.pendingMaxPerRun = static_cast<uint32>(pending_maxPerRun.GetInt());
    // The default of 900 s becomes 900000 ms, the same as PendingRules' default.
    c.pending.backoffBaseMs = static_cast<int64>(pending_backoffBaseSec.GetInt()) * 1000;
    c.pending.maxAttempts = static_cast<uint32>(pending_maxAttempts.GetInt());
    c.pending.maxAgeMs = static_cast<int64>(pending_maxAgeDays.GetInt()) * kDayMs;
    c.store.maxKept = static_cast<uint64>(reports_maxKept.GetInt());
    // The default of 1024 MB becomes 1073741824 bytes, matching StoreLimits' default.
    c.store.maxBytes = static_cast<uint64>(reports_maxTotalMB.GetInt()) << 20;
    c.maxUploadsPerHour = static_cast<uint32>(reports_maxPerHour.GetInt());
    return c;
}
} // namespace Morvex
