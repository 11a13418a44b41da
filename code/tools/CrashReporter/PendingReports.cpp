// Reports that could not be delivered: their state files, their locks, the hourly allowance of
// uploads, re-sending on later runs and the bounds of the store.

#include "PendingReports.h"
#include "ReportSender.h"

#include "Core/IO/File.h"
#include "Core/IO/FileSystem.h"
#include "Core/IO/PlatformFile.h"
#include "Core/Log.h"
#include "Core/Memory/MemoryTag.h"
#include "Core/Platform.h"
#include "Core/Str.h"
#include "Core/Timing/PlatformTime.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace Morvex
{
namespace
{
constexpr const char* kStateMagic = "morvex-report 1";
constexpr const char* kUploadLedgerFile = ".morvex-uploads";
constexpr const char* kUploadLedgerLock = ".morvex-uploads.lock";
constexpr int64 kHourMs = 3600 * 1000;
constexpr int64 kDayMs = 24 * kHourMs;
constexpr uint32 kMaxStateFiles = 10000;
constexpr uint32 kMaxLedgerEntries = 100000;

// --- the state file's text -------------------------------------------------------------------
// One item a line: a keyword, then values separated by single spaces. A value escapes '\\', space,
// tab, line feed and carriage return, so any byte string survives and no value can start a line.

void AppendEscaped(std::string& out, StrView value)
{
    for (uint32 i = 0; i < value.length(); ++i)
    {
        const char c = value[i];
        switch (c)
        {
        case '\\':
            out += "\\\\";
            break;
        case ' ':
            out += "\\s";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
}

std::string Unescape(StrView token)
{
    std::string out;
    out.reserve(token.length());
    for (uint32 i = 0; i < token.length(); ++i)
    {
        const char c = token[i];
        if (c != '\\' || i + 1 == token.length())
        {
            out += c;
            continue;
        }
        const char next = token[++i];
        switch (next)
        {
        case 's':
            out += ' ';
            break;
        case 't':
            out += '\t';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        default:
            out += next;
        }
    }
    return out;
}

std::vector<StrView> SplitTokens(StrView line)
{
    std::vector<StrView> tokens;
    uint32 start = 0;
    for (uint32 i = 0; i <= line.length(); ++i)
    {
        if (i == line.length() || line[i] == ' ')
        {
            tokens.push_back(line.substr(start, i - start));
            start = i + 1;
        }
    }
    return tokens;
}

// Decimal digits only; false for anything else and for values past UINT64_MAX (device and inode
// numbers use the whole range).
bool ParseUInt64(StrView text, uint64& out)
{
    if (text.empty() || text.length() > 20)
        return false;
    uint64 v = 0;
    for (uint32 i = 0; i < text.length(); ++i)
    {
        if (text[i] < '0' || text[i] > '9')
            return false;
        const uint64 digit = static_cast<uint64>(text[i] - '0');
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    out = v;
    return true;
}

// Times and counts: non-negative, at most INT64_MAX.
bool ParseInt64(StrView text, int64& out)
{
    uint64 v = 0;
    if (!ParseUInt64(text, v) || v > static_cast<uint64>(INT64_MAX))
        return false;
    out = static_cast<int64>(v);
    return true;
}

void AppendLine(std::string& out, const char* keyword, StrView value)
{
    out += keyword;
    out += ' ';
    AppendEscaped(out, value);
    out += '\n';
}

void AppendNumber(std::string& out, const char* keyword, int64 value)
{
    out += keyword;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

// --- the store --------------------------------------------------------------------------------

FilePath ExceptionsFolder(const FilePath& userPath)
{
    FilePath folder = userPath;
    if (!folder.TryAppendPath(kReportStoreFolder))
        return FilePath();
    folder.Normalize();
    return folder;
}

// A store that another user owns, or that others may write to, may hold states planted there to
// name the player's private files: nothing is taken from it, and nothing in it is removed.
bool IsOwnStore(const FilePath& root, bool warn = true)
{
    FilePath stateFolder = root;
    const bool foreign = Platform_GetDirectoryOwnership(root) == DirectoryOwnership::Foreign ||
                         (stateFolder.TryAppendPath(kReportStateFolder) &&
                          Platform_GetDirectoryOwnership(stateFolder) == DirectoryOwnership::Foreign);
    if (foreign && warn)
        MX_LOG_WARNING("The report store '%s' is not this user's own (another owner, or others may write to "
                       "it); no report is sent or removed from it",
                       root.c_str());
    return !foreign;
}

bool IsDigits(StrView text, uint32 from, uint32 count)
{
    for (uint32 i = from; i < from + count; ++i)
        if (i >= text.length() || text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// "YYYY.MM.DD hh.mm.ss", or that followed by " (n)": the names report preparation gives its folders.
bool IsReportFolderName(StrView name)
{
    static const char kShape[] = "0000.00.00 00.00.00";
    const uint32 length = sizeof(kShape) - 1;
    if (name.length() < length)
        return false;
    for (uint32 i = 0; i < length; ++i)
        if (kShape[i] == '0' ? !IsDigits(name, i, 1) : name[i] != kShape[i])
            return false;
    if (name.length() == length)
        return true;
    const StrView rest = name.substr(length);
    return rest.length() >= 4 && rest.starts_with(" (") && rest.ends_with(")") &&
           IsDigits(rest, 2, rest.length() - 3);
}

// A folder without a state that a reporter of ours made: one of our names, with the lock file that
// is made before the folder. Others (a folder of that name made by hand, or by an older reporter)
// may have been delivered long ago.
bool IsOurStatelessFolder(const FilePath& folder)
{
    return IsReportFolderName(folder.FileName()) && Platform_PathExists(ReportLockPath(folder));
}

// Every report folder of a user path: the folders below its "Exceptions", and, for reports whose
// folder had to be made in the user data folder, those below that one's "exceptions".
std::vector<FilePath> ReportFolders(const FilePath& userPath)
{
    std::vector<FilePath> folders;
    FilePath roots[2] = {ExceptionsFolder(userPath), FilePath()};
    if (Platform_IsPostInited())
    {
        roots[1] = Platform_GetUserDataFolder();
        if (!roots[1].TryAppendPath(kUserDataStoreFolder))
            roots[1].Clear();
    }
    for (const FilePath& root : roots)
    {
        if (root.empty() || !IsOwnStore(root))
            continue;
        Platform_IterateDirectory(root,
                                  [&folders](const FilePath&, const DirEntry& entry)
                                  {
                                      // Hidden folders are ours (the states), not reports.
                                      if (entry.info.isDirectory && !entry.path.FileName().starts_with(".") &&
                                          Platform_GetPathKind(entry.path) == PathKind::Directory &&
                                          folders.size() < kMaxStateFiles)
                                          folders.push_back(entry.path);
                                      return true;
                                  });
    }
    return folders;
}

bool SameUserPath(const FilePath& a, const FilePath& b)
{
    return FileSystem::MakeAbsolutePath(a).view() == FileSystem::MakeAbsolutePath(b).view();
}

// The user path whose "Exceptions" folder holds `folder`; empty for a folder elsewhere (the user
// data folder's "exceptions" holds reports of every user path).
FilePath UserPathOfFolder(const FilePath& folder)
{
    const FilePath parent(folder.Directory());
    if (parent.FileName() != StrView(kReportStoreFolder))
        return FilePath();
    return FilePath(parent.Directory());
}

FilePath InFolder(const FilePath& folder, const char* name)
{
    FilePath path = folder;
    if (!path.TryAppendPath(name))
        return FilePath();
    return path;
}

// <parent>/.morvex-state/<folder name><suffix>
FilePath StateFolderPath(const FilePath& folder, const char* suffix)
{
    FilePath path(folder.Directory());
    if (path.empty() || !path.TryAppendPath(kReportStateFolder) || !path.TryAppendPath(folder.FileName()))
        return FilePath();
    const uint32 length = path.length();
    path.Append(suffix);
    return path.length() == length + std::strlen(suffix) ? path : FilePath();
}

uint64 FolderBytes(const FilePath& folder)
{
    uint64 total = 0;
    Platform_IterateDirectoryRecursively(folder,
                                         [&total](const FilePath&, const DirEntry& entry)
                                         {
                                             total += entry.info.size;
                                             return true;
                                         });
    return total;
}

// The report's files as the folder shows them (a state file that could not be read).
void FilesOfFolder(const FilePath& folder, Report& report)
{
    report.reportFolder = folder;
    report.reportFiles.clear();
    std::vector<FilePath> names;
    Platform_IterateDirectory(folder,
                              [&names](const FilePath&, const DirEntry& entry)
                              {
                                  const StrView name = entry.path.FileName();
                                  if (!entry.info.isDirectory &&
                                      Platform_GetPathKind(entry.path) == PathKind::Regular)
                                      names.emplace_back(name);
                                  return true;
                              });
    std::sort(names.begin(), names.end());
    for (const FilePath& name : names)
        report.reportFiles.emplace_back(name);
}

std::atomic<uint32> GTempCounter{0};
} // namespace

FilePath ReportStatePath(const FilePath& folder)
{
    return StateFolderPath(folder, ".report");
}

FilePath ReportLockPath(const FilePath& folder)
{
    return StateFolderPath(folder, ".lock");
}

std::string WriteReportState(const ReportState& state)
{
    const ReportFields& s = state.fields;
    std::string out = kStateMagic;
    out += '\n';
    AppendLine(out, "status", ReportStatusName(state.status));
    AppendLine(out, "kind", s.scriptErrorsPath.empty() ? "crash" : "script-errors");
    AppendLine(out, "user-path", s.userPath.view());
    AppendLine(out, "id", s.id.view());
    AppendLine(out, "comments", s.comments.view());
    AppendLine(out, "product", s.product.view());
    AppendLine(out, "additional", s.additional.view());
    AppendLine(out, "script-errors", s.scriptErrorsPath.view());
    AppendNumber(out, "event", state.eventPosted ? 1 : 0);
    AppendNumber(out, "attempts", state.attempts);
    AppendNumber(out, "created", state.createdMs);
    AppendNumber(out, "next", state.nextAttemptMs);
    // Added later: readers that do not know them skip them, and a state without them is read as
    // one written before they were.
    AppendNumber(out, "uploads", state.uploads);
    AppendNumber(out, "seen", state.seenMs);
    AppendNumber(out, "last-try", state.lastTryMs);
    AppendLine(out, "last-run", StrView(state.lastRun.data(), static_cast<uint32>(state.lastRun.size())));
    AppendLine(out, "error", StrView(state.lastError.data(), static_cast<uint32>(state.lastError.size())));
    AppendLine(out, "server-id",
               StrView(state.serverReportId.data(), static_cast<uint32>(state.serverReportId.size())));
    for (const ReportFile& file : state.report.reportFiles)
    {
        out += "file ";
        out += file.copied ? '1' : '0';
        out += ' ';
        out += std::to_string(file.identity.valid ? file.identity.device : 0);
        out += ' ';
        out += std::to_string(file.identity.valid ? file.identity.inode : 0);
        out += ' ';
        AppendEscaped(out, file.name.view());
        out += ' ';
        AppendEscaped(out, file.source.view());
        out += '\n';
    }
    // Which file is the dump (sent whole) and whether its source goes once the report is delivered;
    // a line of its own, which readers that do not know it pass over.
    for (const ReportFile& file : state.report.reportFiles)
    {
        if (!file.isDump)
            continue;
        out += "dump ";
        AppendEscaped(out, file.name.view());
        out += file.removeSource ? " 1\n" : " 0\n";
    }
    out += "end\n";
    return out;
}

void ReadReportState(StrView text, ReportState& state, std::string& problem)
{
    problem.clear();
    if (text.length() > kMaxReportStateBytes)
    {
        problem = "the state file is too large";
        return;
    }
    bool sawMagic = false;
    bool sawEnd = false;
    bool sawUploads = false;
    uint32 start = 0;
    uint32 lineNumber = 0;
    while (start < text.length())
    {
        const void* nl = std::memchr(text.data() + start, '\n', text.length() - start);
        const uint32 end =
            nl ? static_cast<uint32>(static_cast<const char*>(nl) - text.data()) : text.length();
        const StrView line = text.substr(start, end - start);
        start = end + 1;
        ++lineNumber;
        if (lineNumber == 1)
        {
            sawMagic = line == StrView(kStateMagic);
            if (!sawMagic)
            {
                problem = "not a report state file";
                return;
            }
            continue;
        }
        if (nl == nullptr)
            break; // a last line without its line feed was cut off
        const std::vector<StrView> tokens = SplitTokens(line);
        const StrView keyword = tokens[0];
        auto text1 = [&tokens]() { return tokens.size() >= 2 ? Unescape(tokens[1]) : std::string(); };
        auto number1 = [&tokens](int64& out) { return tokens.size() >= 2 && ParseInt64(tokens[1], out); };
        ReportFields& s = state.fields;
        int64 n = 0;
        if (keyword == StrView("end"))
        {
            sawEnd = true;
            break;
        }
        if (keyword == StrView("status"))
        {
            const std::string v = text1();
            state.status = v == "delivered"   ? ReportStatus::Delivered
                           : v == "rejected"  ? ReportStatus::Rejected
                           : v == "abandoned" ? ReportStatus::Abandoned
                           : v == "declined"  ? ReportStatus::Declined
                                              : ReportStatus::Pending;
        }
        else if (keyword == StrView("user-path"))
            s.userPath.TryAssign(StrView(text1().c_str()));
        else if (keyword == StrView("id"))
            s.id.TryAssign(StrView(text1().c_str()));
        else if (keyword == StrView("comments"))
        {
            const std::string v = text1();
            s.comments.Assign(v.data(), static_cast<uint32>(v.size()));
        }
        else if (keyword == StrView("product"))
            s.product.TryAssign(StrView(text1().c_str()));
        else if (keyword == StrView("additional"))
        {
            const std::string v = text1();
            s.additional.Assign(v.data(), static_cast<uint32>(v.size()));
        }
        else if (keyword == StrView("script-errors"))
            s.scriptErrorsPath.TryAssign(StrView(text1().c_str()));
        else if (keyword == StrView("event") && number1(n))
            state.eventPosted = n != 0;
        else if (keyword == StrView("attempts") && number1(n))
            state.attempts = n > 1000000 ? 1000000u : static_cast<uint32>(n);
        else if (keyword == StrView("created") && number1(n))
            state.createdMs = n;
        else if (keyword == StrView("next") && number1(n))
            state.nextAttemptMs = n;
        else if (keyword == StrView("uploads") && number1(n))
        {
            state.uploads = n > 1000000000 ? 1000000000u : static_cast<uint32>(n);
            sawUploads = true;
        }
        else if (keyword == StrView("seen") && number1(n))
            state.seenMs = n;
        else if (keyword == StrView("last-try") && number1(n))
            state.lastTryMs = n;
        else if (keyword == StrView("last-run"))
            state.lastRun = text1().substr(0, 64);
        else if (keyword == StrView("error"))
            state.lastError = text1().substr(0, 1024);
        else if (keyword == StrView("server-id"))
            state.serverReportId = text1().substr(0, 256);
        else if (keyword == StrView("file") && tokens.size() == 6 &&
                 state.report.reportFiles.size() < kMaxStateFiles)
        {
            ReportFile file;
            file.copied = tokens[1] == StrView("1");
            uint64 device = 0, inode = 0;
            if (ParseUInt64(tokens[2], device) && ParseUInt64(tokens[3], inode) &&
                (device != 0 || inode != 0))
            {
                file.identity.device = device;
                file.identity.inode = inode;
                file.identity.valid = true;
            }
            const std::string name = Unescape(tokens[4]);
            const std::string source = Unescape(tokens[5]);
            // A name is a bare file name inside the report folder: a hostile one must not reach
            // outside it.
            const StrView bare = FilePath::FileNameOf(StrView(name.c_str()));
            if (bare.empty() || bare == StrView(".") || bare == StrView("..") ||
                bare.length() != name.size() || !file.name.TryAssign(bare) ||
                !file.source.TryAssign(StrView(source.c_str())))
            {
                problem = "a file entry is malformed";
                continue;
            }
            state.report.reportFiles.push_back(file);
        }
        else if (keyword == StrView("dump") && tokens.size() == 3)
        {
            const std::string name = Unescape(tokens[1]);
            for (ReportFile& file : state.report.reportFiles)
            {
                // One line marks one file: a hostile state listing a name twice must not gain a line
                // for it each time it is written again.
                if (file.name.view() == StrView(name.c_str()))
                {
                    file.isDump = true;
                    file.removeSource = tokens[2] == StrView("1");
                    break;
                }
            }
        }
    }
    // A reporter that kept no upload count counted every upload as an attempt.
    if (!sawUploads)
        state.uploads = state.attempts;
    if (!sawMagic)
        problem = "the state file is empty";
    else if (!sawEnd && problem.empty())
        problem = "the state file is cut short";
}

bool LoadReportState(const FilePath& folder, ReportState& state, bool quiet, bool* damaged)
{
    state = ReportState();
    if (damaged != nullptr)
        *damaged = false;
    const FilePath path = ReportStatePath(folder);
    std::string problem;
    const FileInfo info = Platform_GetFileInfo(path);
    if (!info.exists)
        problem = "it has no state file";
    else if (info.size > kMaxReportStateBytes)
        problem = "the state file is too large";
    else
    {
        const FileSystem::FileData data = FileSystem::ReadRawFile(path);
        if (!data)
            problem = "the state file cannot be read";
        else
            ReadReportState(data.View(), state, problem);
    }
    state.report.reportFolder = folder;
    if (!problem.empty())
    {
        // Whatever the state file says (or does not), the report's files are not lost: the report
        // is treated as pending with what could be read, the folder's files standing in for its
        // list.
        ReportState fallback;
        fallback.report.reportFolder = folder;
        FilesOfFolder(folder, fallback.report);
        if (fallback.report.reportFiles.empty() && !info.exists)
            return false;
        fallback.fields = state.fields;
        if (fallback.fields.id.empty())
            fallback.fields.id = FilePath(folder.FileName());
        if (fallback.fields.product.empty())
            fallback.fields.product = "Application";
        if (fallback.fields.userPath.empty())
            fallback.fields.userPath = UserPathOfFolder(folder);
        // The counts and times of a damaged state are not to be trusted (a bogus one would have the
        // report abandoned at once): it starts again as a report made when its folder was.
        fallback.createdMs = UtcDateTimeToTime(Platform_GetFileInfo(folder).lastWriteTime);
        if (!quiet)
            MX_LOG_WARNING("Report '%s': %s; it is kept as pending with the files its folder holds",
                           folder.c_str(), problem.c_str());
        if (damaged != nullptr)
            *damaged = true;
        state = fallback;
    }
    // A time from the future would keep the report from ever being due or old enough to abandon.
    state.clampedOnLoad = ClampFutureTimes(state, GetTimeMs());
    return true;
}

bool SaveReportState(const FilePath& folder, const ReportState& state)
{
    const FilePath path = ReportStatePath(folder);
    FilePath temporary = path;
    temporary.AppendFormat(".%u.%u", Platform_GetProcessId(), GTempCounter.fetch_add(1));
    if (path.empty() || temporary.length() == path.length())
        return false;
    const FilePath stateFolder(path.Directory());
    if (Platform_CreateDirectory(stateFolder, DirAccess::Private) == DirCreateResult::Ok)
        Platform_SyncDirectory(stateFolder.Directory());
    // A name like this one may be left by a killed process that had this process id.
    Platform_DeleteFile(temporary.view());
    const std::string text = WriteReportState(state);
    File out;
    bool ok = FileSystem::OpenRaw(out, temporary.view(), EFileOpenMode::kCreateNew);
    if (ok)
    {
        out.SetBufferSize(0);
        ok = out.Write(text.data(), static_cast<uint32>(text.size())) == text.size();
        // On disk before it takes the state's name: a machine switched off after the rename must
        // not find an empty state.
        ok = ok && out.GetRawFile()->Flush();
        ok = out.Close() && ok;
    }
    if (ok)
        ok = Platform_RenameFile(temporary.view(), path.view());
    if (!ok)
    {
        Platform_DeleteFile(temporary.view());
        MX_LOG_ERROR("Could not save the state of report '%s'; its previous state is kept", folder.c_str());
        return false;
    }
    // The rename itself reaches the disk only with its folder.
    Platform_SyncDirectory(stateFolder);
    return true;
}

bool TrackNewReport(const CrashReporterSettings& settings, const Report& report)
{
    ReportState state;
    state.fields = settings.Fields();
    state.report = report;
    state.createdMs = GetTimeMs();
    return SaveReportState(report.reportFolder, state);
}

void NewReportKeeper::Plan(const Report& planned)
{
    m_plan = planned;
    m_planned = true;
}

bool NewReportKeeper::Claim(const FilePath& folder)
{
    m_recorded = false;
    m_lock = std::make_unique<ReportLock>(folder);
    // A state without its folder is a report whose reporter ended before it made the folder: the
    // name stays its own, to be made again by a later run.
    if (m_lock->Busy() || (m_lock->Held() && Platform_PathExists(ReportStatePath(folder))))
    {
        m_lock.reset();
        return false;
    }
    // A lock that cannot be used at all (a store without rights) must not keep the report from
    // being made: the folder is made without it, as the store will not hold its state either.
    if (!m_lock->Held())
    {
        m_lock.reset();
        return true;
    }
    m_claimed = folder;
    if (m_planned)
    {
        Report planned = m_plan;
        planned.reportFolder = folder;
        m_recorded = TrackNewReport(m_settings, planned);
    }
    return true;
}

void NewReportKeeper::Release()
{
    if (m_recorded)
        Platform_DeleteFile(ReportStatePath(m_claimed));
    m_recorded = false;
    m_lock.reset();
}

void DiscardReportFolder(const FilePath& folder, std::unique_ptr<ReportLock>& lock)
{
    if (folder.empty())
        return;
    Platform_RemoveDirectoryTree(folder);
    Platform_DeleteFile(ReportStatePath(folder));
    if (lock != nullptr && lock->Held())
        Platform_DeleteFile(ReportLockPath(folder));
    lock.reset();
}

bool MoveReportToUserData(const CrashReporterSettings& settings, Report& report,
                          std::unique_ptr<ReportLock>& lock)
{
    if (report.reportFolder.empty() || !Platform_IsPostInited())
        return false;
    FilePath base = Platform_GetUserDataFolder();
    if (!base.TryAppendPath(kUserDataStoreFolder) ||
        FilePath(report.reportFolder.Directory()).view() == base.view())
        return false;
    NewReportKeeper keeper(settings);
    DirCreateResult failure = DirCreateResult::Failed;
    const FilePath folder = MakeReportFolder(base, report.reportFolder.FileName(), failure, &keeper);
    if (folder.empty())
        return false;
    Report moved = report;
    moved.reportFolder = folder;
    bool ok = keeper.Lock() != nullptr;
    for (size_t i = 0; ok && i < report.reportFiles.size(); ++i)
    {
        const ReportFile& file = report.reportFiles[i];
        if (!file.copied)
            continue;
        const FilePath from = InFolder(report.reportFolder, file.name.c_str());
        const FilePath to = InFolder(folder, file.name.c_str());
        ok = !from.empty() && !to.empty() && CopyReportFile(from.view(), to.view());
    }
    ok = ok && TrackNewReport(settings, moved);
    if (!ok)
    {
        DiscardReportFolder(folder, keeper.Lock());
        return false;
    }
    MX_LOG_WARNING("The state of the report cannot be saved in '%s'; the report moved to '%s'",
                   report.reportFolder.c_str(), folder.c_str());
    DiscardReportFolder(report.reportFolder, lock);
    report.reportFolder = folder;
    lock = std::move(keeper.Lock());
    return true;
}

void ForgetMissingFiles(ReportState& state, const SendResult& result)
{
    std::vector<ReportFile>& files = state.report.reportFiles;
    for (const FilePath& name : result.missing)
    {
        const auto it = std::find_if(files.begin(), files.end(),
                                     [&name](const ReportFile& f) { return f.name.view() == name.view(); });
        if (it != files.end())
            files.erase(it);
    }
}

ReportLock::ReportLock(const FilePath& folder)
{
    const FilePath path = ReportLockPath(folder);
    if (path.empty())
        return;
    Platform_CreateDirectory(FilePath(path.Directory()), DirAccess::Private);
    m_lock = Platform_LockFile(path.view(), false);
    if (m_lock.GetState() == FileLock::EState::Failed)
        MX_LOG_WARNING("The lock of report '%s' cannot be taken ('%s')", folder.c_str(), path.c_str());
}

namespace
{
// Adds the upload times of the last hour a ledger file holds to `times`.
void ReadUploadLedger(const FilePath& ledger, int64 now, std::vector<int64>& times)
{
    if (Platform_GetFileInfo(ledger).size > kMaxReportStateBytes)
        return;
    const FileSystem::FileData data = FileSystem::ReadRawFile(ledger);
    if (!data)
        return;
    const StrView text = data.View();
    uint32 start = 0;
    while (start < text.length() && times.size() < kMaxLedgerEntries)
    {
        const void* nl = std::memchr(text.data() + start, '\n', text.length() - start);
        const uint32 end =
            nl ? static_cast<uint32>(static_cast<const char*>(nl) - text.data()) : text.length();
        int64 t = 0;
        // Entries of the last hour count; one from the future (a clock set back) counts as now.
        if (ParseInt64(text.substr(start, end - start), t) && t > now - kHourMs)
            times.push_back(t < now ? t : now);
        start = end + 1;
    }
}

// Rewrites the upload ledger kept in `root` under its lock: `update` gets the upload times of the
// last hour (oldest first; those of `alsoCount`, a ledger that can only be read, among them) and the
// time now, and changes them as it needs. False when the ledger cannot be locked or written.
template <typename Update>
bool UpdateUploadLedgerIn(const FilePath& root, const FilePath& alsoCount, Update& update)
{
    const FilePath ledger = InFolder(root, kUploadLedgerFile);
    const FilePath lockPath = InFolder(root, kUploadLedgerLock);
    if (ledger.empty() || lockPath.empty())
        return false;
    Platform_CreateDirectory(root, DirAccess::Private);
    // Held while the ledger is read and rewritten, so that two reporters count each other. Once a
    // wait for it ran out, the rest of the run only tries: each of its sends would wait again.
    static std::atomic<bool> s_ledgerStuck{false};
    FileLock lock = Platform_LockFile(lockPath.view(), !s_ledgerStuck.load());
    if (lock.IsBusy())
    {
        // A holder that never lets go (a stopped or hung process) must not hold every reporter of
        // this user path: the run goes on uncounted.
        s_ledgerStuck.store(true);
        MX_LOG_WARNING("The upload ledger '%s' stayed locked by another process; uploads are not counted",
                       lockPath.c_str());
        return false;
    }
    if (!lock.IsHeld())
        return false;
    const int64 now = GetTimeMs();
    std::vector<int64> times;
    ReadUploadLedger(ledger, now, times);
    if (!alsoCount.empty())
        ReadUploadLedger(alsoCount, now, times);
    std::sort(times.begin(), times.end());
    // The read-only ledger's entries are copied here on every update: each counts once.
    if (!alsoCount.empty())
        times.erase(std::unique(times.begin(), times.end()), times.end());
    update(times, now);
    std::string out;
    for (int64 t : times)
        out += std::to_string(t) + "\n";
    FilePath temporary = ledger;
    temporary.AppendFormat(".%u", Platform_GetProcessId());
    // Held under the ledger's lock: a file of this name is a killed process's leftover.
    Platform_DeleteFile(temporary.view());
    File file;
    bool written = false;
    if (FileSystem::OpenRaw(file, temporary.view(), EFileOpenMode::kCreateNew))
    {
        file.SetBufferSize(0);
        written = file.Write(out.data(), static_cast<uint32>(out.size())) == out.size();
        written = file.Close() && written && Platform_RenameFile(temporary.view(), ledger.view());
        if (!written)
            Platform_DeleteFile(temporary.view());
    }
    lock.Unlock();
    return written;
}

// Rewrites the upload ledger of `userPath` (see UpdateUploadLedgerIn). A store that cannot be
// rewritten (read-only, full) must not lift the allowance: its uploads are then counted in the user
// data folder's ledger, together with those its own still holds. False when neither can be used
// (then there is no allowance to keep).
template <typename Update>
bool UpdateUploadLedger(const FilePath& userPath, Update update)
{
    const FilePath root = ExceptionsFolder(userPath);
    // Another user's store may hold a ledger made to stop every upload: the count goes elsewhere.
    const bool own = !root.empty() && IsOwnStore(root, false);
    if (own && UpdateUploadLedgerIn(root, FilePath(), update))
        return true;
    FilePath fallback = Platform_IsPostInited() ? Platform_GetUserDataFolder() : FilePath();
    if (!fallback.empty() && fallback.TryAppendPath(kUserDataStoreFolder) && fallback.view() != root.view() &&
        UpdateUploadLedgerIn(fallback, own ? InFolder(root, kUploadLedgerFile) : FilePath(), update))
    {
        MX_LOG_WARNING("The upload ledger in '%s' cannot be written; uploads are counted in '%s'",
                       root.c_str(), fallback.c_str());
        return true;
    }
    MX_LOG_WARNING("The upload ledger in '%s' cannot be written; uploads are not counted", root.c_str());
    return false;
}
} // namespace

bool TakeUploadSlot(const FilePath& userPath, uint32 perHour, int64& retryAtMs, int64* takenAtMs)
{
    retryAtMs = 0;
    if (takenAtMs != nullptr)
        *takenAtMs = 0;
    bool allowed = true;
    UpdateUploadLedger(userPath,
                       [&](std::vector<int64>& times, int64 now)
                       {
                           // The console keeps the allowance at 1 or more; a config built in code may not.
                           const uint32 allowance = std::max<uint32>(perHour, 1);
                           allowed = times.size() < allowance;
                           if (!allowed)
                           {
                               retryAtMs = times[times.size() - allowance] + kHourMs;
                               return;
                           }
                           times.push_back(now);
                           if (takenAtMs != nullptr)
                               *takenAtMs = now;
                       });
    return allowed;
}

void ReturnUploadSlot(const FilePath& userPath, int64 takenAtMs)
{
    if (takenAtMs == 0)
        return;
    UpdateUploadLedger(userPath,
                       [takenAtMs](std::vector<int64>& times, int64)
                       {
                           const auto it = std::find(times.begin(), times.end(), takenAtMs);
                           if (it != times.end())
                               times.erase(it);
                       });
}

bool DeclineReport(const FilePath& folder)
{
    ReportState state;
    if (!LoadReportState(folder, state, true) || state.status != ReportStatus::Pending || state.attempts > 0)
        return false;
    state.status = ReportStatus::Declined;
    return SaveReportState(folder, state);
}

namespace
{
struct QueuedReport
{
    FilePath folder;
    int64 createdMs;
};

// A process-wide name for this run, so that a report's state tells whether this run tried it.
const std::string& CurrentRunId()
{
    static const std::string id =
        std::to_string(Platform_GetProcessId()) + "." + std::to_string(static_cast<long long>(GetTimeMs()));
    return id;
}

void LogAbandoned(const FilePath& folder, const ReportState& state, int64 now)
{
    MX_LOG_WARNING("Report '%s' abandoned after %u attempts (%lld days); last error: %s", folder.c_str(),
                   state.attempts, static_cast<long long>(PendingAgeMs(state, now) / kDayMs),
                   state.lastError.c_str());
}

// Marks a pending report abandoned (logged) once what is known of it says it has had its attempts
// or its days (a clock jump cannot say so); the caller holds its lock. True when it was.
bool AbandonIfExpired(const FilePath& folder, ReportState& state, const PendingRules& rules)
{
    const int64 now = GetTimeMs();
    if (!PendingExpired(state, now, rules))
        return false;
    LogAbandoned(folder, state, now);
    state.status = ReportStatus::Abandoned;
    SaveReportState(folder, state);
    return true;
}

// What happens to one due report: sent (once), abandoned, or dropped. Returns false when its files
// are gone; `delivered` tells whether the server took it.
bool ResendReport(const FilePath& folder, const CrashReporterSettings& current, const ReporterConfig& config,
                  bool serverTookReport, bool& delivered)
{
    delivered = false;
    ReportLock lock(folder);
    if (lock.Busy())
        return true; // another reporter is sending it now
    // A lock file that cannot be used at all (a folder without rights) must not keep the report
    // from ever being sent: it goes without the lock.
    ReportState state;
    if (!LoadReportState(folder, state, true) || state.status != ReportStatus::Pending)
        return true;
    if (!PendingDue(state, GetTimeMs(), serverTookReport))
        return true;
    // A file outside the report folder goes only when it is still the file that was listed: the
    // state file is not to be trusted with the path of anything the player can read.
    std::vector<ReportFile> files;
    for (const ReportFile& file : state.report.reportFiles)
    {
        if (file.copied || file.identity.valid)
            files.push_back(file);
        else
            MX_LOG_WARNING("Report '%s': '%s' cannot be told to be the file that was listed; it is left out",
                           folder.c_str(), file.source.c_str());
    }
    state.report.reportFiles = std::move(files);
    // The files may have gone (the player emptied the folder): nothing is left to send.
    bool anyFile = false;
    for (const ReportFile& file : state.report.reportFiles)
    {
        const FilePath path = file.copied ? InFolder(folder, file.name.c_str()) : file.source;
        anyFile = anyFile || Platform_GetPathKind(path) == PathKind::Regular;
    }
    if (!anyFile)
    {
        MX_LOG_WARNING("Report '%s': its files are gone; it is dropped from the queue", folder.c_str());
        state.status = ReportStatus::Abandoned;
        state.lastError = "files gone";
        SaveReportState(folder, state);
        return false;
    }
    if (AbandonIfExpired(folder, state, config.pending))
        return true;
    // A delivery that cannot be recorded would be made again by every later run: from a store that
    // cannot be rewritten (read-only, full) nothing is sent.
    if (!SaveReportState(folder, state))
    {
        MX_LOG_WARNING("Report '%s' is not sent: its state cannot be rewritten, so its delivery could not "
                       "be recorded and every later run would send it again",
                       folder.c_str());
        return true;
    }
    MX_LOG_INFO("Sending pending report '%s' (attempt %u)", folder.c_str(), state.attempts + 1);
    ReportFields fields = state.fields;
    // A report whose state was lost is sent, and counted, as one of this run's user path.
    if (fields.userPath.empty())
        fields.userPath = current.userPath;
    DeliveryOptions options;
    options.postEvent = !state.eventPosted;
    options.maxAttempts = 1;
    options.background = true;
    const SendResult result = DeliverReport(fields, state.report, options, config);
    ForgetMissingFiles(state, result);
    RecordOutcome(folder, state, result, config.pending);
    delivered = result.attempts > 0 && result.last.Delivered();
    return true;
}

// The report files of a state folder's entries whose report folder is gone, and temporary files
// older than a day (left by a reporter killed while it wrote): removed.
// A report recorded before its folder was made, whose reporter ended before it made it (or while
// it did): nothing of it was copied or sent yet, and its state names every file where it is.
bool IsUnmadeReport(const FilePath& folder)
{
    ReportState state;
    bool damaged = false;
    if (Platform_GetPathKind(folder) != PathKind::Missing || !IsReportFolderName(folder.FileName()) ||
        !LoadReportState(folder, state, true, &damaged) || damaged)
        return false;
    if (state.status != ReportStatus::Pending || state.attempts != 0 || state.uploads != 0 ||
        state.report.reportFiles.empty())
        return false;
    return std::none_of(state.report.reportFiles.begin(), state.report.reportFiles.end(),
                        [](const ReportFile& file) { return file.copied; });
}

// Makes the folder of each such report again, so that the queue sends it from its files' sources
// and the sweep of states without folders does not take its record.
void RemakeUnmadeFolders(const FilePath& root)
{
    FilePath stateFolder = root;
    if (!stateFolder.TryAppendPath(kReportStateFolder))
        return;
    std::vector<FilePath> unmade;
    Platform_IterateDirectory(stateFolder,
                              [&](const FilePath&, const DirEntry& entry)
                              {
                                  const StrView name = entry.path.FileName();
                                  FilePath folder = root;
                                  if (!entry.info.isDirectory && name.ends_with(".report") &&
                                      unmade.size() < kMaxStateFiles &&
                                      folder.TryAppendPath(name.substr(0, name.length() - 7)) &&
                                      Platform_GetPathKind(folder) == PathKind::Missing)
                                      unmade.push_back(folder);
                                  return true;
                              });
    for (const FilePath& folder : unmade)
    {
        // The lock keeps out the reporter that is making it right now.
        ReportLock lock(folder);
        if (!lock.Held() || !IsUnmadeReport(folder))
            continue;
        if (Platform_CreateDirectory(folder, DirAccess::Private) == DirCreateResult::Ok)
            MX_LOG_WARNING("Report '%s' was recorded but its folder never made (its reporter ended); the "
                           "folder is made again and the report sent from where its files are",
                           folder.c_str());
    }
}

void SweepStateFolder(const FilePath& root)
{
    RemakeUnmadeFolders(root);
    FilePath stateFolder = root;
    if (!stateFolder.TryAppendPath(kReportStateFolder))
        return;
    const int64 now = GetTimeMs();
    std::vector<FilePath> orphans, leftovers;
    Platform_IterateDirectory(stateFolder,
                              [&](const FilePath&, const DirEntry& entry)
                              {
                                  if (entry.info.isDirectory)
                                      return true;
                                  const StrView name = entry.path.FileName();
                                  if (name.ends_with(".report"))
                                  {
                                      FilePath folder = root;
                                      if (folder.TryAppendPath(name.substr(0, name.length() - 7)) &&
                                          Platform_GetPathKind(folder) == PathKind::Missing)
                                          orphans.push_back(folder);
                                  }
                                  else if (!name.ends_with(".lock") &&
                                           now - UtcDateTimeToTime(entry.info.lastWriteTime) > kDayMs)
                                      leftovers.push_back(entry.path);
                                  return true;
                              });
    for (const FilePath& folder : orphans)
    {
        ReportLock lock(folder);
        if (!lock.Held() || Platform_GetPathKind(folder) != PathKind::Missing)
            continue;
        MX_LOG_INFO("The state of report '%s' is removed: its folder is gone", folder.c_str());
        Platform_DeleteFile(ReportStatePath(folder));
        Platform_DeleteFile(ReportLockPath(folder));
    }
    for (const FilePath& path : leftovers)
        Platform_DeleteFile(path);
}
} // namespace

bool RecordOutcome(const FilePath& folder, ReportState& state, const SendResult& result,
                   const PendingRules& rules)
{
    const int64 now = GetTimeMs();
    ApplyOutcome(state, result, now, rules, CurrentRunId());
    const Net::HTTPClient::UploadOutcome& last = result.last;
    switch (state.status)
    {
    case ReportStatus::Delivered:
        if (result.attempts > 0 && !state.serverReportId.empty())
            MX_LOG_INFO("Server report id: %s", state.serverReportId.c_str());
        RemoveReportedDump(state.report, true);
        break;
    case ReportStatus::Rejected:
        if (result.attempts > 0)
            MX_LOG_ERROR("The server refused the report for good (%s); it will not be sent again",
                         last.result != Net::HTTPClient::UploadOutcome::Result::Rejected
                             ? "an earlier attempt"
                             : ("HTTP " + std::to_string(last.httpStatus)).c_str());
        break;
    case ReportStatus::Abandoned:
        LogAbandoned(folder, state, now);
        break;
    case ReportStatus::Pending:
        MX_LOG_INFO("The report is kept, not sent: '%s'", folder.c_str());
        break;
    case ReportStatus::Declined:
        break;
    }
    return SaveReportState(folder, state);
}

uint32 SendPendingReports(const CrashReporterSettings& settings, const ReporterConfig& config,
                          const FilePath& exclude, bool serverTookReport)
{
    MX_MEMORY_TAG_SCOPE("CrashReporter");
    uint32 unreadable = 0;
    FilePath roots[2] = {ExceptionsFolder(settings.userPath), FilePath()};
    if (Platform_IsPostInited())
    {
        roots[1] = Platform_GetUserDataFolder();
        if (!roots[1].TryAppendPath(kUserDataStoreFolder))
            roots[1].Clear();
    }
    for (const FilePath& root : roots)
    {
        if (!root.empty() && IsOwnStore(root, false))
            RemakeUnmadeFolders(root);
    }
    std::vector<QueuedReport> queue;
    for (const FilePath& folder : ReportFolders(settings.userPath))
    {
        // A folder of ours without a state (a reporter killed before it wrote one) is sent as a
        // damaged one is, with the files it holds. What became of other state-less folders is not
        // known, so they are not sent again.
        if (folder.view() == exclude.view() ||
            (!Platform_PathExists(ReportStatePath(folder)) && !IsOurStatelessFolder(folder)))
            continue;
        ReportState state;
        bool damaged = false;
        if (!LoadReportState(folder, state, false, &damaged))
            continue;
        if (state.status != ReportStatus::Pending ||
            !(state.fields.userPath.empty() || SameUserPath(state.fields.userPath, settings.userPath)))
            continue;
        unreadable += damaged ? 1 : 0;
        if (state.clampedOnLoad && !damaged)
        {
            // Saved as it is read, so that the time from the future is gone from the file too (an
            // older reporter would keep the report waiting on it).
            ReportLock lock(folder);
            ReportState current;
            bool damagedNow = false;
            if (lock.Held() && LoadReportState(folder, current, true, &damagedNow) && !damagedNow &&
                current.clampedOnLoad)
                SaveReportState(folder, current);
        }
        queue.push_back(QueuedReport{folder, state.createdMs});
    }
    std::sort(queue.begin(), queue.end(),
              [](const QueuedReport& a, const QueuedReport& b)
              { return a.createdMs != b.createdMs ? a.createdMs < b.createdMs : a.folder < b.folder; });
    const uint32 limit = config.pendingMaxPerRun;
    uint32 tried = 0;
    std::vector<bool> done(queue.size(), false);
    for (bool again = true; again;)
    {
        again = false;
        for (size_t i = 0; i < queue.size() && tried < limit; ++i)
        {
            ReportState state;
            if (done[i] || !LoadReportState(queue[i].folder, state, true) ||
                !PendingDue(state, GetTimeMs(), serverTookReport))
                continue;
            done[i] = true;
            ++tried;
            bool delivered = false;
            if (!ResendReport(queue[i].folder, settings, config, serverTookReport, delivered))
                ++unreadable;
            if (delivered && !serverTookReport)
            {
                // The server is back: the older reports it failed, passed over as not yet due, go
                // now, oldest first.
                serverTookReport = true;
                again = true;
                break;
            }
        }
    }
    EnforceStoreLimits(settings.userPath, exclude, config);
    return unreadable;
}

void EnforceStoreLimits(const FilePath& userPath, const FilePath& exclude, const ReporterConfig& config)
{
    std::vector<StoredReport> kept;
    uint64 total = 0;
    for (const FilePath& folder : ReportFolders(userPath))
    {
        StoredReport k{folder, 0, FolderBytes(folder), ReportStatus::Abandoned};
        ReportState state;
        if (Platform_PathExists(ReportStatePath(folder)) && LoadReportState(folder, state, true))
        {
            if (!state.fields.userPath.empty() && !SameUserPath(state.fields.userPath, userPath))
                continue;
            // A report past its attempts or its days is abandoned now, not when it is next due.
            if (state.status == ReportStatus::Pending && folder.view() != exclude.view())
            {
                ReportLock lock(folder);
                if (lock.Held())
                    AbandonIfExpired(folder, state, config.pending);
            }
            k.status = state.status;
            k.createdMs = state.createdMs;
        }
        else
        {
            k.createdMs = UtcDateTimeToTime(Platform_GetFileInfo(folder).lastWriteTime);
            if (IsReportFolderName(folder.FileName()) && folder.view() != exclude.view())
            {
                // A folder of ours without a state is sent as pending; one with nothing in it is
                // what a reporter killed at its start left, and goes (one being made is locked).
                Report files;
                FilesOfFolder(folder, files);
                if (files.reportFiles.empty() && k.bytes == 0)
                {
                    ReportLock lock(folder);
                    if (lock.Held() && !Platform_PathExists(ReportStatePath(folder)) &&
                        Platform_RemoveDirectoryTree(folder))
                    {
                        Platform_DeleteFile(ReportLockPath(folder));
                        continue;
                    }
                }
                if (IsOurStatelessFolder(folder))
                    k.status = ReportStatus::Pending;
            }
        }
        total += k.bytes;
        kept.push_back(k);
    }
    // What was left behind beside the report folders goes whatever the limits (in the player's own
    // stores only).
    const FilePath own = ExceptionsFolder(userPath);
    if (!own.empty() && IsOwnStore(own, false))
        SweepStateFolder(own);
    if (Platform_IsPostInited())
    {
        FilePath shared = Platform_GetUserDataFolder();
        if (shared.TryAppendPath(kUserDataStoreFolder) && IsOwnStore(shared, false))
            SweepStateFolder(shared);
    }

    StoreLimits limits = config.store;
    if (WithinStoreLimits(kept.size(), total, limits))
        return;
    // The reports that may not be removed (the run's own, those another reporter holds) may be over
    // the size limit by themselves: removing every other report would not bring the store within it.
    uint64 fixedBytes = 0;
    for (const StoredReport& k : kept)
    {
        if (k.folder.view() == exclude.view())
            fixedBytes += k.bytes;
        else
        {
            ReportLock probe(k.folder);
            fixedBytes += probe.Busy() ? k.bytes : 0;
        }
    }
    if (fixedBytes > limits.maxBytes)
    {
        MX_LOG_WARNING("Reports that cannot be removed now hold %llu MB, over reports_maxTotalMB; no report "
                       "is removed for size",
                       static_cast<unsigned long long>(fixedBytes >> 20));
        limits.maxBytes = UINT64_MAX;
        if (WithinStoreLimits(kept.size(), total, limits))
            return;
    }
    size_t count = kept.size();
    for (const size_t index : EvictionOrder(kept))
    {
        const StoredReport& k = kept[index];
        if (WithinStoreLimits(count, total, limits))
            break;
        if (k.folder.view() == exclude.view())
            continue;
        ReportLock lock(k.folder);
        if (!lock.Held())
            continue;
        if (k.status == ReportStatus::Pending)
            MX_LOG_WARNING("The report store is over its limits; removing pending report '%s'",
                           k.folder.c_str());
        if (Platform_RemoveDirectoryTree(k.folder))
        {
            --count;
            total -= k.bytes < total ? k.bytes : total;
            Platform_DeleteFile(ReportStatePath(k.folder));
            Platform_DeleteFile(ReportLockPath(k.folder));
        }
        else
            MX_LOG_WARNING("Could not remove report '%s'", k.folder.c_str());
    }
}
} // namespace Morvex
