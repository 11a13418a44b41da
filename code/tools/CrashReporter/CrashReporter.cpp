#include "CrashReporter.h"
#include "PendingReports.h"

#include "Core/CmdSystem.h"
#include "Core/CommandLine.h"
#include "Core/FileLog.h"
#include "Core/IO/FileSystem.h"
#include "Core/IO/PlatformFile.h"
#include "Core/Localize/Localize.h"
#include "Core/Log.h"
#include "Core/Memory/MemoryTag.h"
#include "Core/Platform.h"
#include "Core/Timing/PlatformTime.h"
#include "Net/HTTPClient.h"
#include "Net/Network.h"
#include "StringTablesBuiltIn.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace Morvex
{
// The run's log file; opened by InitCrashReporter, closed at the end of CrashReporterEntry.
FileLog GFileLog;
// Held on the run's log file while the run lasts, so that another run trimming the log folder
// leaves a file that is still being written alone (the system drops it when the process ends).
FileLock GRunLogLock;

#ifndef MORVEX_VERSION
#define MORVEX_VERSION "0.0.0"
#endif
const char* const kReporterVersion = MORVEX_VERSION;

namespace
{
// Runs a configuration script that lies in `folder` (the file paths it names are taken from there);
// false when it does not open. The settings name the server that gets the game's memory: a file
// another user may have written (planted in a shared or world-writable folder) is not run.
bool ExecuteConfigScript(const char* path, StrView folder)
{
    bool refused = false;
    const FileSystem::FileData data = FileSystem::ReadOwnUsersFile(path, refused);
    if (!data)
    {
        if (refused)
            MX_LOG_WARNING(
                "Ignoring the settings in '%s': it belongs to another user or others may change it", path);
        return false;
    }
    // Editors on other systems save with a byte-order mark; it would spoil the first command.
    const StrView script = Str::SkipByteOrderMark(data.View());
    // Like any text, the script ends at its first NUL.
    CmdSystem::AddScript(script.data(), static_cast<uint32>(std::strlen(script.data())), folder);
    CmdSystem::Execute();
    return true;
}

// "scheme://" and something after it.
bool LooksLikeUrl(StrView text)
{
    uint32 i = 0;
    while (i < text.length() && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z') ||
                                 (i > 0 && ((text[i] >= '0' && text[i] <= '9') || text[i] == '+' ||
                                            text[i] == '-' || text[i] == '.'))))
        ++i;
    return i > 0 && text.substr(i).starts_with("://") && text.length() > i + 3;
}

// Opens this run's own log file: "crashreport_<date>_<time>.log", or "..._<time>_2.log" and so on
// when another run started in the same second (each is created exclusively, so two reporters never
// share or truncate one file).
void OpenRunLog(const FilePath& folder, const DateTime& start)
{
    for (uint32 n = 1; n <= 100; ++n)
    {
        FilePath logName;
        logName.Format("crashreport_%04d-%02d-%02d_%02d-%02d-%02d", start.year, start.month, start.day,
                       start.hour, start.minute, start.second);
        if (n > 1)
            logName.AppendFormat("_%u", n);
        logName.Append(".log");
        FilePath logPath = folder;
        if (!logPath.TryAppendPath(logName))
            return;
        if (GFileLog.Open(logPath.c_str(), true))
        {
            GRunLogLock = Platform_LockFile(logPath, false);
            return;
        }
        if (Platform_GetPathKind(logPath) == PathKind::Missing)
            return;
    }
}

// The names the reporter gives its log files: "crashreport_<date>_<time>[_<n>].log".
bool IsRunLogName(StrView name)
{
    return name.starts_with("crashreport_") && name.ends_with(".log");
}

// A folder given on the command line: a relative one is made absolute against the working
// directory (kept as given when that would be too long for a path); an absolute one is kept as given.
FilePath AbsolutePath(StrView path)
{
    FilePath given;
    given.Assign(path);
    if (path.empty() || Platform_IsAbsolutePath(path))
        return given;
    const FilePath absolute = FileSystem::MakeAbsolutePath(path);
    return absolute.empty() ? given : absolute;
}

void TakeSwitch(const char* name, FilePath& field)
{
    StrView value;
    if (CommandLine::GetSwitchValue(name, value))
        field.Assign(value);
}
} // namespace

int32 PrintHelpOrVersion(FILE* out)
{
    // A switch's value is never read as --help or --version: a player's comment "--help" must not
    // turn a crash report into a usage text.
    static const char* const kValueSwitches[] = {
        "--id",         "--dump-path", "--user-path",     "--wc",       "--product",
        "--additional", "--lang",      "--script-errors", "--comments", "--launcher-path"};
    uint32 count = 0;
    const StrView* tokens = CommandLine::GetTokens(count);
    bool help = false;
    bool version = false;
    for (uint32 i = 1; i < count; ++i)
    {
        bool isValue = false;
        for (const char* name : kValueSwitches)
            isValue = isValue || tokens[i - 1] == StrView(name);
        if (isValue)
            continue;
        help = help || tokens[i] == StrView("--help");
        version = version || tokens[i] == StrView("--version");
    }
    if (!help && !version)
        return -1;
    if (version)
    {
        const auto buildId = Platform_GetBuildId();
        std::fprintf(out, "Morvex Crash Reporter %s (build-id %s)\n", kReporterVersion,
                     buildId.empty() ? "none" : buildId.c_str());
    }
    if (help)
        std::fprintf(
            out,
            "Usage: CrashReporter --id ID --dump-path DIR [options]   send the report of one crash\n"
            "       CrashReporter --send-pending --user-path DIR      send what earlier runs kept\n"
            "       CrashReporter --test [--lang NAME] [--io-crash]   show the dialog, send nothing\n"
            "\n"
            "  --id ID               the crash's id; the dump is DIR/ID.dmp (required)\n"
            "  --dump-path DIR       the folder that holds the dump (required)\n"
            "  --user-path DIR       the game's per-user folder; reports are kept in DIR/%s\n"
            "  --wc PATTERN          more files to send, '*' and '?' in the last part (repeatable)\n"
            "  --product NAME        the product name sent with the report (default Application)\n"
            "  --additional K=V;...  key=value items sent with the report; 'version-type' tags the event\n"
            "  --comments TEXT       a description sent with the report (the dialog appends the player's)\n"
            "  --silent              no dialog; failed uploads are retried (background mode)\n"
            "  --lang NAME           the dialog's language: english, german, french, italian, spanish, "
            "russian,\n"
            "                        chinese, tchinese, japanese, korean, thai, indonesian, vietnamese\n"
            "  --script-errors FILE  a script-errors report, sent to script_errors_url\n"
            "  --remove-dump         the dump was written for the report alone: remove it once the report\n"
            "                        holds its copy (or once it is delivered); the crash hook's writer "
            "passes it\n"
            "  --io-crash            the game stopped on a read or write failure: the dialog offers Repair\n"
            "  --launcher-path PROG  the program the dialog's Repair button starts\n"
            "  --send-pending        send the kept reports of --user-path that are due, then exit\n"
            "  --test                a test run: the dialog without a report; nothing is sent\n"
            "  --help                this text\n"
            "  --version             the version and build id\n"
            "\n"
            "Settings: crash-reporter.cfg in the working directory, else beside this program.\n"
            "Exit codes: 0 sent or finished, 1 start-up failed, 2 --id or --dump-path missing,\n"
            "            3 nothing to send (or a kept report could not be read).\n",
            kReportStoreFolder);
    std::fflush(out);
    return kExitOk;
}

bool InitCrashReporter()
{
    MX_MEMORY_TAG_SCOPE("CrashReporter");
    Platform_SetApplicationName("Morvex Crash Reporter");
    Platform_SetApplicationKind(4);
    // Folder failures are not fatal: without them the run simply has no log file. Both hold what
    // the player's reports and logs say, so they are the player's alone.
    FilePath exceptionsFolder = Platform_GetUserDataFolder();
    exceptionsFolder.AppendPath(kUserDataStoreFolder);
    Platform_CreateDirectory(exceptionsFolder, DirAccess::Private);
    FilePath logsFolder = Platform_GetUserDataFolder();
    logsFolder.AppendPath("logs");
    Platform_CreateDirectory(logsFolder, DirAccess::Private);
    // One log file per run, named after its local start time. A file that cannot be created leaves
    // the run without a file log; the sink is registered all the same and writes nothing.
    OpenRunLog(logsFolder, GetLocalDateTime());
    Log::AddSink(&GFileLog, Log::kMaskAllButNetLog);
    Log::AddSink(Log::GetConsoleSink(), Log::kMaskAllButNetLog);
    Net::Init();
    // Set before the configuration script runs, so that a studio may still name its own.
    Net::http_userAgent.SetS(StrView(kReporterUserAgent));
    return true;
}

FilePath RunConfiguration()
{
    FilePath ran;
    FilePath besideExecutable = Platform_GetExecutableFolder();
    const FilePath executableFolder = besideExecutable;
    if (ExecuteConfigScript(kConfigFileName, Platform_GetCurrentDirectory()))
        ran.Assign(kConfigFileName);
    else if (!besideExecutable.empty() && besideExecutable.TryAppendPath(kConfigFileName) &&
             ExecuteConfigScript(besideExecutable.c_str(), executableFolder))
        ran = besideExecutable;
    return ran;
}

void TrimRunLogs(const FilePath& folder, const FilePath& own, uint32 keep)
{
    if (keep == 0 || folder.empty())
        return;
    struct LogFile
    {
        FilePath path;
        int64 writtenMs;
    };
    std::vector<LogFile> logs;
    Platform_IterateDirectory(
        folder,
        [&](const FilePath&, const DirEntry& entry)
        {
            if (!entry.info.isDirectory && IsRunLogName(entry.path.FileName()) &&
                entry.path.view() != own.view() && Platform_GetPathKind(entry.path) == PathKind::Regular)
                logs.push_back({entry.path, UtcDateTimeToTime(entry.info.lastWriteTime)});
            return true;
        });
    // This run's own file is one of the kept ones, whatever the clock says of it.
    const uint32 keepOthers = own.empty() ? keep : keep - 1;
    if (logs.size() <= keepOthers)
        return;
    // Newest first by when they were last written: names carry the local time of the start, which
    // a clock set back or forth makes meaningless.
    std::sort(logs.begin(), logs.end(),
              [](const LogFile& a, const LogFile& b)
              { return a.writtenMs != b.writtenMs ? a.writtenMs > b.writtenMs : b.path < a.path; });
    for (size_t i = keepOthers; i < logs.size(); ++i)
    {
        // A file another reporter still writes (a dialog left open for hours) is not taken from it.
        const FileLock lock = Platform_LockFile(logs[i].path, false);
        if (lock.IsBusy())
            continue;
        Platform_DeleteFile(logs[i].path);
    }
}

void ReportConfiguration(const FilePath& ran, const ReporterConfig& config)
{
    if (ran.empty())
        MX_LOG_INFO("No %s in the working directory or beside the executable: the built-in settings are used",
                    kConfigFileName);
    else
        MX_LOG_INFO("Settings read from %s", ran.c_str());

    const struct
    {
        const char* name;
        const std::string& value;
    } urls[] = {{crash_url.GetName(), config.crashUrl},
                {script_errors_url.GetName(), config.scriptErrorsUrl},
                {ElasticsearchUrl.GetName(), config.elasticsearchUrl}};
    for (const auto& url : urls)
    {
        const StrView value(url.value.c_str());
        if (!value.empty() && !LooksLikeUrl(value))
            MX_LOG_WARNING("%s is '%s', which is not a URL: write the value in double quotes "
                           "(set %s \"http://...\"), since an unquoted // starts a comment",
                           url.name, url.value.c_str(), url.name);
    }
}

ReportFields CrashReporterSettings::Fields() const
{
    ReportFields f;
    FillFields(f);
    return f;
}

void CrashReporterSettings::FillFields(ReportFields& f) const
{
    f.userPath = userPath;
    f.id = id;
    f.comments = comments;
    f.product = product;
    f.additional = additional;
    f.scriptErrorsPath = scriptErrorsPath;
}

int32 ReadRunSettings(CrashReporterSettings& s)
{
    s.product.Assign("Application");
    StrView language;
    if (CommandLine::HasSwitch("--send-pending"))
    {
        // A launcher sends what earlier runs kept: no report of its own, no dialog.
        s.sendPending = true;
        s.silent = true;
        StrView userPath;
        if (!CommandLine::GetSwitchValue("--user-path", userPath))
            return kExitMissingArguments;
        s.userPath = AbsolutePath(userPath);
        return kExitOk;
    }
    if (CommandLine::HasSwitch("--test"))
    {
        s.test = true;
        CommandLine::GetSwitchValue("--lang", language);
        SelectLanguage(language);
        s.ioCrash = CommandLine::HasSwitch("--io-crash");
        return kExitOk;
    }
    StrView value;
    if (!CommandLine::GetSwitchValue("--id", value))
        return kExitMissingArguments;
    s.id.Assign(value);
    value = StrView();
    if (!CommandLine::GetSwitchValue("--dump-path", value))
        return kExitMissingArguments;
    // Both are kept in the report's record: a later run, from another working directory, must find
    // the same folders.
    s.dumpPath = AbsolutePath(value);
    StrView userPath;
    if (CommandLine::GetSwitchValue("--user-path", userPath))
        s.userPath = AbsolutePath(userPath);
    s.silent = CommandLine::HasSwitch("--silent");
    TakeSwitch("--script-errors", s.scriptErrorsPath);
    s.ioCrash = CommandLine::HasSwitch("--io-crash");
    s.removeDump = CommandLine::HasSwitch("--remove-dump");
    TakeSwitch("--launcher-path", s.launcherPath);
    StrView comments;
    if (CommandLine::GetSwitchValue("--comments", comments))
        s.comments.Assign(comments.data(), Str::Utf8PrefixLength(comments, StaticString2048_t::kCapacity));
    if (!s.silent)
    {
        CommandLine::GetSwitchValue("--lang", language);
        SelectLanguage(language);
    }
    uint32 count = 0;
    const StrView* tokens = CommandLine::GetTokens(count);
    for (uint32 i = 0; i + 1 < count; ++i)
    {
        if (tokens[i] == StrView("--wc"))
        {
            ++i;
            s.wildcards.emplace_back(tokens[i]);
        }
    }
    TakeSwitch("--product", s.product);
    StrView additional;
    if (CommandLine::GetSwitchValue("--additional", additional))
        s.additional.Assign(additional);
    return kExitOk;
}

int32 CrashReporterMain()
{
    const FilePath configuration = RunConfiguration();
    // The settings are read once, here, after the script: every phase is handed this value.
    const ReporterConfig config = ReporterConfig::FromConsole();
    // Every run adds a log file (a launcher's --send-pending at each game start too): the folder
    // keeps the newest log_maxFiles of them.
    FilePath logsFolder = Platform_GetUserDataFolder();
    if (logsFolder.TryAppendPath("logs"))
        TrimRunLogs(logsFolder, GFileLog.GetPath(), config.logMaxFiles);

    CrashReporterSettings settings;
    const int32 read = ReadRunSettings(settings);
    if (read != kExitOk)
        return read;
    // Said only once the run goes on: a run without its switches ends without a word.
    ReportConfiguration(configuration, config);

    if (settings.sendPending)
    {
        const uint32 unreadable = SendPendingReports(settings, config, FilePath());
        MX_LOG_INFO("Sending finished");
        return unreadable == 0 ? kExitOk : kExitNothingToSend;
    }

    Report report;
    // The report is claimed before its folder exists and recorded as pending before the first copy,
    // under its lock: however long the copies and the dialog take and however the run ends, another
    // reporter neither sends nor removes it, and a later run sends it if this one does not.
    NewReportKeeper keeper(settings);
    std::unique_ptr<ReportLock>& lock = keeper.Lock();
    if (!settings.test && PrepareReportData(settings, config, report, &keeper) == 0)
    {
        DiscardReportFolder(report.reportFolder, lock);
        MX_LOG_ERROR("No files to send. Closing.");
        return kExitNothingToSend;
    }
    // Nobody watches a run whose report cannot be kept: it retries like a silent one.
    bool untracked = false;
    if (!settings.test && !report.reportFolder.empty())
    {
        report.tracked = lock != nullptr && TrackNewReport(settings, report);
        // A store with room for the copies but not for the state (nearly full, or made read-only
        // meanwhile): the report moves whole to the user data folder rather than stay unrecorded.
        if (!report.tracked)
            report.tracked = MoveReportToUserData(settings, report, lock);
        if (!report.tracked)
        {
            untracked = true;
            MX_LOG_ERROR("The report cannot be recorded in '%s' nor in the user data folder: this run tries "
                         "to deliver it until it ends",
                         report.reportFolder.c_str());
        }
    }
    // A dump written for the report alone is not kept twice on the player's disk. It goes only once
    // the report is recorded, so that a run killed before leaves it where it was; a report that
    // cannot be kept for a later run keeps it until it is delivered.
    if (report.tracked)
        RemoveReportedDump(report, false);
    // Nobody watches a silent run, nor one whose dialog could not open (no display, no module):
    // both retry failed uploads. A player who cancelled the dialog is there: no retries.
    bool background = settings.silent || untracked;
    bool sent = false;
    bool declined = false;
    bool delivered = false;
    std::unique_ptr<PreparedArchive> prepared;
    if (!settings.silent)
    {
        // The player takes a while to read and type: the archive is built meanwhile, so that
        // sending is only the upload (rebuilt at the send if the report folder changed).
        if (!settings.test && !report.reportFiles.empty())
        {
            prepared = std::make_unique<PreparedArchive>(report, config);
            if (!prepared->Start())
                prepared.reset();
        }
        const DialogResult dialog = ShowCrashDialog(settings, report, config, prepared.get());
        sent = dialog == DialogResult::Sent;
        background = dialog == DialogResult::FailedToOpen || untracked;
        if (prepared)
            prepared->SetDialogShown(dialog != DialogResult::FailedToOpen);
        // Cancel is the player's refusal unless the studio chose otherwise (and the dialog said so):
        // the report stays on the player's disk and no later run sends it.
        declined = dialog == DialogResult::Cancelled && !config.sendOnCancel;
    }
    if (declined)
    {
        prepared.reset();
        if (report.tracked)
            DeclineReport(report.reportFolder);
        if (report.reportFolder.empty())
            MX_LOG_INFO("The player declined to send the report; nothing is sent");
        else
            MX_LOG_INFO("The player declined to send the report; it stays in '%s' and is not sent",
                        report.reportFolder.c_str());
    }
    else if (!sent)
    {
        MX_LOG_INFO("Product: '%s' Params: '%s'", settings.product.c_str(), settings.additional.c_str());
        delivered = RunSenderThread(settings, report, config, background, prepared.get()).last.Delivered();
        MX_LOG_INFO("Sending finished");
    }
    if (untracked && !declined && !sent)
    {
        // Nothing records what became of it: a delivered report is not left for a later run to
        // send again, and one that was not delivered stays only as files without its fields.
        if (delivered)
            DiscardReportFolder(report.reportFolder, lock);
        else
            MX_LOG_ERROR("The report was not delivered and nothing of it is kept but the files in '%s'",
                         report.reportFolder.c_str());
    }
    prepared.reset();
    // What earlier runs could not deliver goes after this run's own report; when that one was
    // delivered (here or from the dialog), the server is evidently taking reports again.
    if (!settings.test)
    {
        ReportState own;
        if (!delivered && report.tracked && LoadReportState(report.reportFolder, own, true))
            delivered = own.status == ReportStatus::Delivered;
        SendPendingReports(settings, config, report.reportFolder, delivered);
    }
    return kExitOk;
}

void SelectLanguage(StrView language)
{
    Localize::Init();
    if (!language.empty())
        Localize::SetLanguage(Localize::FindLanguage(language), false);

    // The string tables ship beside the executable, whatever the working directory is.
    const FilePath directory = Platform_GetExecutableFolder();
    FileSystem::AddSearchDirectory(directory);

    FilePath folder;
    folder.Format("strings/%s", Localize::GetLanguageInfo(kEnglish).name);
    Localize::LoadLanguage(kEnglish, folder);
    if (Localize::GetNumEntries(kEnglish) == 0)
    {
        // A dialog of raw keys helps nobody: the English texts are built in for this case.
        MX_LOG_ERROR("No string tables in '%s/%s': the dialog shows its built-in English texts",
                     directory.c_str(), folder.c_str());
        Localize::LoadText(kEnglish, "built-in English texts", StrView(kBuiltInEnglishStrings));
    }
    const uint32 current = Localize::GetLanguage();
    if (current != kEnglish)
    {
        folder.Format("strings/%s", Localize::GetLanguageInfo(current).name);
        Localize::LoadLanguage(current, folder);
        if (Localize::GetNumEntries(current) == 0)
            MX_LOG_WARNING("No string tables in '%s/%s': the dialog shows English texts", directory.c_str(),
                           folder.c_str());
    }
}

int32 CrashReporterEntry()
{
    const int32 printed = PrintHelpOrVersion(stdout);
    if (printed >= 0)
    {
        CmdSystem::Shutdown();
        return printed;
    }
    if (!InitCrashReporter())
        return kExitInitFailed;
    int32 result;
    {
        MX_MEMORY_TAG_SCOPE("CrashReporter");
        result = CrashReporterMain();
    }
    Localize::Shutdown();
    Net::Shutdown();
    // The console sink stays: what the kernel reports while it shuts down (leaked events, open
    // files, memory) must still reach the terminal. The log file ends with the run.
    Log::RemoveSink(&GFileLog);
    GFileLog.Close();
    GRunLogLock.Unlock();
    CmdSystem::Shutdown();
    return result;
}
} // namespace Morvex
