// The report sender: the event, the archive, the upload with its retries.

#include "ReportSender.h"

#include "CrashDialogModule.h"
#include "CrashSignature.h"
#include "ReportDialog.h"

#include "Core/IO/File.h"
#include "Core/IO/FileSystem.h"
#include "Core/IO/PlatformFile.h"
#include "Core/IO/RawFile.h"
#include "Core/Log.h"
#include "Core/Memory/MemoryTag.h"
#include "Core/Platform.h"
#include "Core/Timing/PlatformTime.h"
#include "Core/Zip/SimpleZip.h"
#include "Net/HTTPClient.h"
#include "ParallelDeflate.h"
#include "PendingReports.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace Morvex
{
// What an archive build read of one report file.
struct ArchivedFile
{
    bool opened = false; // false: left out (missing, unreadable)
    bool stable = true;  // false: the file changed while it was read
    FileStamp stamp;     // as it was opened
    bool sent = false;   // its entry is in the archive
};

namespace
{
// Used when the configured address is empty. Reports then go to a collector on this machine, which
// is where a developer build expects one; deployments always configure their own.
constexpr const char* kFallbackUploadUrl = "http://localhost/submit/";

// Helper threads for deflating large files: zip_threads, or one per processor.
uint32 CompressionThreads(const ReporterConfig& config)
{
    if (config.zipThreads > 0)
        return config.zipThreads;
    const int32 processors = Platform_GetLogicalProcessorCount();
    return processors > 0 ? static_cast<uint32>(processors) : 1u;
}

// The file an archive entry is read from: its copy in the report folder, or the file it came from
// when it could not be copied. Empty when no path can be formed.
FilePath ArchiveSourcePath(const FilePath& folder, const ReportFile& report)
{
    if (!report.copied)
        return report.source;
    FilePath path = folder;
    if (!path.TryAppendPath(report.name.view()))
        path.Clear();
    return path;
}

// Takes the archive's bytes, or refuses them once a build is asked to stop: the refusal ends the
// build as a full disk would, and the caller, knowing why, says nothing of it.
struct ArchiveSink
{
    SimpleZip& zip;
    const std::atomic<bool>* stop;

    static bool Write(void* context, const char* data, uint32 length)
    {
        ArchiveSink& sink = *static_cast<ArchiveSink*>(context);
        if (sink.stop != nullptr && sink.stop->load(std::memory_order_relaxed))
            return false;
        return sink.zip.Write(data, static_cast<int32>(length));
    }
};

// What an archive entry holds of a file: the line that opens a file cut to its end (empty when it
// is whole), then the file from its current position.
struct EntryReader
{
    File* file;
    StaticString256_t note;
    uint32 noteDone;

    static uint32 Read(void* context, char* into, uint32 length)
    {
        EntryReader& r = *static_cast<EntryReader*>(context);
        uint32 given = 0;
        if (r.noteDone < r.note.length())
        {
            given = std::min(length, r.note.length() - r.noteDone);
            std::memcpy(into, r.note.c_str() + r.noteDone, given);
            r.noteDone += given;
        }
        return given + r.file->Read(into + given, length - given);
    }
};

// Adds one report file to the archive. A file that cannot be opened is left out without a message,
// as is usual for files that vanish after a crash (or that the player removed from the folder); a
// read that fails half-way leaves the entry with what was read and says so. When `seen` is given
// it receives what was read: the file's stamp as it was opened, marked unstable when the file
// changed while it was read. False only when the archive refused a write (a full disk, or a stop):
// the archive is then unusable.
bool AddFileToArchive(SimpleZip& zip, const FilePath& folder, const ReportFile& report, char* buffer,
                      const ReporterConfig& config, const std::atomic<bool>* stop, ArchivedFile* seen)
{
    const FilePath path = ArchiveSourcePath(folder, report);
    File file;
    if (path.empty() || !FileSystem::OpenRaw(file, path.view(), EFileOpenMode::kRead))
        return true;
    // A source read at send time, perhaps minutes after it was listed: it must still be the file
    // that was checked, not something its path was pointed at meanwhile.
    if (!report.copied && report.identity.valid && !(file.GetRawFile()->GetIdentity() == report.identity))
    {
        MX_LOG_WARNING("'%s' is no longer the file that was listed; it is left out", path.c_str());
        if (seen != nullptr)
            *seen = ArchivedFile{true, true, file.GetRawFile()->GetStamp()};
        return true;
    }
    const FileStamp opened = file.GetRawFile()->GetStamp();
    const uint64 fileSize = file.GetSize();
    // A copy holds what the report carries already; a file read from where it was found is cut to
    // its end here, as its copy would have been.
    const uint64 limit = report.copied || report.isDump ? 0 : config.maxFileBytes;
    EntryReader reader{&file, StaticString256_t(), 0};
    uint64 size = fileSize;
    if (limit != 0 && fileSize > limit)
    {
        reader.note = ReportTruncationNote(fileSize, limit);
        file.GetRawFile()->Seek(fileSize - limit);
        size = ReportedFileSize(fileSize, false, limit);
    }
    ArchiveSink sink{zip, stop};
    bool written;
    bool readShort = false;
    uint64 done;
    if (size > kDeflatePieceBytes)
    {
        // Large files (the dump) are deflated in pieces on every core, still as one stream.
        if (!zip.BeginRawFile(report.name.c_str(), SimpleZip::Fastest, size, file.GetLastWriteTime()))
            return false;
        const DeflateResult deflated =
            DeflateInPieces(size, SimpleZip::DeflateLevel(SimpleZip::Fastest), CompressionThreads(config),
                            EntryReader::Read, &reader, ArchiveSink::Write, &sink);
        readShort = deflated.readShort;
        done = deflated.bytesIn;
        const bool ended = zip.EndRawFile(deflated.bytesIn, deflated.crc32);
        written = deflated.ok && ended;
    }
    else
    {
        // The entry is dated by the file it holds (a copy keeps its source's date).
        if (!zip.BeginFile(report.name.c_str(), SimpleZip::Fastest, size, file.GetLastWriteTime()))
            return false;
        done = 0;
        if (!reader.note.empty())
        {
            if (!ArchiveSink::Write(&sink, reader.note.c_str(), reader.note.length()))
            {
                zip.EndFile();
                return false;
            }
            done = reader.note.length();
        }
        done += StreamFileContent(file, size - done, buffer, ArchiveSink::Write, &sink, &readShort);
        const bool ended = zip.EndFile();
        written = (readShort || done == size) && ended;
    }
    if (readShort)
        MX_LOG_ERROR("Could not read '%s' whole (%llu of %llu bytes)", path.c_str(),
                     static_cast<unsigned long long>(done), static_cast<unsigned long long>(size));
    if (seen != nullptr)
    {
        // A file written to while it was read never matches: the archive may hold a mix.
        const bool stable = !readShort && file.GetRawFile()->GetStamp() == opened;
        *seen = ArchivedFile{true, stable, opened, written};
    }
    file.Close();
    return written;
}

// Builds the archive into an anonymous file in `folder`: it has no name on disk, so nothing is left
// behind however the process ends, and no other process can open or replace it. Returns a handle
// that reads the finished archive, or null when the folder cannot hold it whole (or on a stop).
RawFileRef BuildArchiveIn(StrView folder, const Report& report, const ReporterConfig& config, char* buffer,
                          const std::atomic<bool>* stop, std::vector<ArchivedFile>* seen)
{
    const RawFileRef writer(RawFile::CreateAnonymous(folder));
    if (!writer)
        return {};
    if (seen != nullptr)
        seen->assign(report.reportFiles.size(), ArchivedFile());
    bool ok;
    {
        SimpleZip zip;
        ok = zip.Create(*writer);
        for (size_t i = 0; ok && i < report.reportFiles.size(); ++i)
            ok = AddFileToArchive(zip, report.reportFolder, report.reportFiles[i], buffer, config, stop,
                                  seen != nullptr ? &(*seen)[i] : nullptr);
        ok = zip.Close() && ok;
    }
    return RawFileRef(ok ? writer->OpenReader() : nullptr);
}

// The archive goes to the temporary folder, else the report folder, else the user data folder: a
// full or unwritable temporary folder must not keep the report from being sent.
RawFileRef BuildArchive(const Report& report, const ReporterConfig& config, FilePath& where,
                        const std::atomic<bool>* stop = nullptr, std::vector<ArchivedFile>* seen = nullptr)
{
    std::unique_ptr<char[]> buffer(new char[kReportCopyChunk]);
    FilePath folders[3];
    folders[0] = Platform_GetTempFolder();
    folders[1] = report.reportFolder;
    if (Platform_IsPostInited())
        folders[2] = Platform_GetUserDataFolder();
    for (const FilePath& folder : folders)
    {
        if (folder.empty())
            continue;
        if (RawFileRef archive = BuildArchiveIn(folder, report, config, buffer.get(), stop, seen))
        {
            where = folder;
            return archive;
        }
        if (stop != nullptr && stop->load(std::memory_order_relaxed))
            return {};
        MX_LOG_WARNING("Could not build the archive in '%s'", folder.c_str());
    }
    return {};
}

void SleepMs(uint32 ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
} // namespace

UploadOutcome CurlUploadTransport::Upload(const UploadRequest& request)
{
    return Net::HTTPClient::UploadFile(request.url, request.fieldName, *request.file, request.fileName,
                                       request.fields);
}

String ChooseUploadUrl(const ReporterConfig& config, bool scriptErrors)
{
    const std::string& configured = scriptErrors ? config.scriptErrorsUrl : config.crashUrl;
    const StrView text(configured.empty() ? kFallbackUploadUrl : configured.c_str());
    // The slash ends the path: it goes before a query ("...?key=abc") or a fragment, never after.
    uint32 pathEnd = 0;
    while (pathEnd < text.length() && text[pathEnd] != '?' && text[pathEnd] != '#')
        ++pathEnd;
    const StrView path = text.substr(0, pathEnd);
    String url(path);
    if (!path.ends_with("/"))
        url.Append('/');
    url.Append(text.substr(pathEnd));
    return url;
}

void BuildReportFields(const ReportFields& settings, Dict& out)
{
    out.Set("Id", settings.id.view());
    out.Set("Comments", settings.comments.view());
    out.Set("ProductName", settings.product.view());
    out.Set("Platform", kReportPlatform);
    out.Set("Additional", settings.additional.view());
    if (!settings.scriptErrorsPath.empty())
        out.Set("ScriptErrorsFile", settings.scriptErrorsPath.view());
}

// The build ahead of the send, on a low-priority thread of its own.
class PreparedArchive::Builder : public ThreadBase
{
public:
    Builder(const Report& report, const ReporterConfig& config) : report(report), config(config)
    {
        SetName("ArchiveBuilder");
    }
    void Run() override
    {
        MX_MEMORY_TAG_SCOPE("SenderThread");
        archive = BuildArchive(report, config, folder, &stop, &seen);
    }

    const Report& report;
    const ReporterConfig config;
    std::atomic<bool> stop{false};
    RawFileRef archive;
    FilePath folder;
    std::vector<ArchivedFile> seen;
    bool taken = false;
    std::atomic<bool> dialogShown{true};
};

PreparedArchive::PreparedArchive(const Report& report, const ReporterConfig& config)
    : m_builder(std::make_unique<Builder>(report, config))
{
}

PreparedArchive::~PreparedArchive()
{
    m_builder->stop.store(true, std::memory_order_relaxed);
    m_builder->Join();
}

bool PreparedArchive::Start()
{
    return m_builder->Start(kSenderStackSize, ThreadPriority::Low);
}

void PreparedArchive::Wait()
{
    m_builder->Join();
}

void PreparedArchive::SetDialogShown(bool shown)
{
    m_builder->dialogShown.store(shown, std::memory_order_relaxed);
}

RawFile* PreparedArchive::Take(FilePath& where, std::vector<FilePath>* missing)
{
    Builder& b = *m_builder;
    if (b.taken)
        return nullptr;
    b.taken = true;
    b.Join();
    RawFileRef archive = std::move(b.archive);
    if (!archive)
        return nullptr;
    // What goes out is what the folder holds now: the player may have opened it meanwhile and
    // removed, edited or put back a file.
    const Report& report = b.report;
    // The lines tell the log's reader what happened: without a dialog the archive was merely built
    // ahead, while the reporter tried to open one.
    const bool dialogShown = b.dialogShown.load(std::memory_order_relaxed);
    for (size_t i = 0; i < report.reportFiles.size(); ++i)
    {
        const ArchivedFile& seen = b.seen[i];
        const FilePath path = ArchiveSourcePath(report.reportFolder, report.reportFiles[i]);
        const FileStamp now = path.empty() ? FileStamp() : Platform_GetFileStamp(path.view());
        const bool same = seen.opened ? seen.stable && now == seen.stamp : !now.identity.valid;
        if (!same)
        {
            if (dialogShown)
                MX_LOG_INFO("'%s' changed while the dialog was open; the archive is built again",
                            report.reportFiles[i].name.c_str());
            else
                MX_LOG_INFO("'%s' changed since the archive was built; the archive is built again",
                            report.reportFiles[i].name.c_str());
            return nullptr;
        }
    }
    if (dialogShown)
        MX_LOG_INFO("The archive built while the dialog was open is sent");
    else
        MX_LOG_INFO("The archive built ahead is sent");
    if (missing != nullptr)
        for (size_t i = 0; i < report.reportFiles.size(); ++i)
            if (!b.seen[i].sent)
                missing->push_back(report.reportFiles[i].name);
    where = b.folder;
    return archive.Release();
}

SendResult DeliverReport(const ReportFields& fields, const Report& report, const DeliveryOptions& options,
                         const ReporterConfig& config)
{
    SendResult result;
    // The dump's crash signature goes with the event and the fields; a dump that is missing or
    // unreadable only leaves them out.
    CrashSignature signature;
    bool hasSignature = false;
    for (const ReportFile& file : report.reportFiles)
        if (file.isDump && !hasSignature)
            hasSignature = ReadCrashSignature(ArchiveSourcePath(report.reportFolder, file).view(), signature);
    result.eventPosted =
        options.postEvent ? AddElasticEvent(fields, config, hasSignature ? &signature : nullptr) : false;

    RawFileRef archive(options.prepared != nullptr
                           ? options.prepared->Take(result.archiveFolder, &result.missing)
                           : nullptr);
    if (archive == nullptr)
    {
        result.missing.clear();
        std::vector<ArchivedFile> seen;
        archive = BuildArchive(report, config, result.archiveFolder, nullptr, &seen);
        for (size_t i = 0; archive != nullptr && i < seen.size(); ++i)
            if (!seen[i].sent)
                result.missing.push_back(report.reportFiles[i].name);
    }
    if (archive == nullptr)
    {
        MX_LOG_ERROR("Could not create archive");
        return result;
    }
    result.archiveBuilt = true;
    // A listed file that is gone (removed from the report folder, or no longer the file that was
    // listed) is not in what is sent; the report's record says so rather than claim it arrived.
    for (const FilePath& name : result.missing)
        MX_LOG_ERROR("'%s' of the report is missing; the report is sent without it", name.c_str());

    Dict form;
    BuildReportFields(fields, form);
    if (hasSignature)
        AddCrashSignatureFields(signature, form);
    String url = ChooseUploadUrl(config, !fields.scriptErrorsPath.empty());
    // The file part is named as a temporary file of ours would be; the archive itself has no name.
    StaticString64_t partName;
    partName.Format("morvextmp%06u", static_cast<unsigned>(GetTimeMs() % 1000000));
    CurlUploadTransport curl;
    UploadTransport& transport = options.transport != nullptr ? *options.transport : curl;
    UploadRequest request;
    request.url = url.c_str();
    request.fieldName = "upload_file_minidump";
    request.file = archive.Get();
    request.fileName = partName.c_str();
    request.fields = &form;

    for (int32 attempt = 0; attempt < options.maxAttempts;)
    {
        // A crash loop must not flood the server: beyond the hourly allowance the report waits.
        int64 retryAtMs = 0;
        int64 slot = 0;
        if (!TakeUploadSlot(fields.userPath, config.maxUploadsPerHour, retryAtMs, &slot))
        {
            MX_LOG_WARNING("%u uploads were made in the last hour; the report is kept and sent later",
                           config.maxUploadsPerHour);
            result.limitedUntilMs = retryAtMs;
            break;
        }
        result.last = transport.Upload(request);
        ++result.attempts;
        if (!result.last.requestSent)
            ReturnUploadSlot(fields.userPath, slot); // nothing reached a server
        result.rejected = result.rejected || result.last.result == UploadOutcome::Result::Rejected;
        const int64 now = GetTimeMs();
        const Decision next = Decide(
            result.last, AttemptHistory{attempt + 1, options.maxAttempts, options.background}, config, now);
        if (next.verdict == Decision::Verdict::Delivered)
        {
            MX_LOG_INFO("Sent successfully");
            break;
        }
        MX_LOG_ERROR("Failed to send. Waiting...");
        if (next.verdict == Decision::Verdict::Rejected)
        {
            MX_LOG_INFO("The server refused the report (HTTP %d); it is not sent again",
                        result.last.httpStatus);
            break;
        }
        if (next.interactive)
        {
            MX_LOG_INFO("Not in a background mode. Will not retry sending.");
            break;
        }
        if (!next.inThisRun)
            break;
        const uint32 wait = static_cast<uint32>(next.atMs - now);
        if (next.serverAsked)
            MX_LOG_INFO("The server asked to wait %u s before the next attempt", wait / 1000);
        SleepMs(wait);
        ++attempt;
    }

    // The archive has no name: dropping the last handle (when `archive` goes) deletes it.
    return result;
}

void SenderThread::Run()
{
    MX_MEMORY_TAG_SCOPE("SenderThread");
    if (settings.test)
        return;
    DeliveryOptions options;
    options.postEvent = true;
    options.maxAttempts = config.retryCount;
    options.background = background;
    options.prepared = prepared;
    if (!report.tracked)
    {
        // On the heap: the fields hold several paths and texts, and this thread's stack is small
        // (the archive's writer takes much of it).
        const auto fields = std::make_unique<ReportFields>();
        settings.FillFields(*fields);
        result = DeliverReport(*fields, report, options, config);
        archivePath = result.archiveFolder;
        if (result.last.Delivered())
            RemoveReportedDump(report, true);
        return;
    }
    // The run holds the report's lock and recorded it as pending before the dialog; the state is
    // brought up to date (the player's text) before anything goes out, and records the outcome, so
    // that a later run sends the report if this one cannot. On the heap: the state holds several
    // paths, and this thread's stack is small.
    auto state = std::make_unique<ReportState>();
    LoadReportState(report.reportFolder, *state, true);
    if (state->status == ReportStatus::Delivered || state->status == ReportStatus::Rejected)
    {
        // The dialog's sender got there before the player cancelled.
        MX_LOG_INFO("The report was %s already", ReportStatusName(state->status));
        result.last.result = state->status == ReportStatus::Delivered ? UploadOutcome::Result::Delivered
                                                                      : UploadOutcome::Result::Rejected;
        return;
    }
    state->status = ReportStatus::Pending;
    settings.FillFields(state->fields);
    state->report.reportFiles = report.reportFiles;
    SaveReportState(report.reportFolder, *state);
    options.postEvent = !state->eventPosted;
    result = DeliverReport(state->fields, report, options, config);
    archivePath = result.archiveFolder;
    ForgetMissingFiles(*state, result);
    const bool saved = RecordOutcome(report.reportFolder, *state, result, config.pending);
    result.kept = saved && state->status == ReportStatus::Pending;
}

void DialogSenderThread::Run()
{
    uint64 dlg = dialog;
    MX_ASSERT(dlg != 0);
    SenderThread::Run();
    // Posted in a test run too, so that the dialog closes the same way; it tells the player when
    // the report was kept for later, or could not be sent at all, instead of delivered.
    if (notify && dlg != 0)
    {
        // The player may quote the server's id of the report; a test run has none.
        const std::string reference =
            !settings.test && result.last.Delivered() ? ServerReportId(result.last.body) : std::string();
        notify(dlg, DialogOutcome(), reference.c_str());
    }
}

int DialogSenderThread::DialogOutcome() const
{
    if (settings.test || result.last.Delivered())
        return MX_CRASH_DIALOG_SEND_DELIVERED;
    return result.kept ? MX_CRASH_DIALOG_SEND_KEPT : MX_CRASH_DIALOG_SEND_FAILED;
}

SendResult RunSenderThread(const CrashReporterSettings& settings, const Report& report,
                           const ReporterConfig& config, bool background, PreparedArchive* prepared)
{
    SenderThread sender(settings, report, config);
    sender.background = background;
    sender.prepared = prepared;
    if (!sender.Start(kSenderStackSize, ThreadPriority::Low))
    {
        // Without a thread the report still goes out: the main thread has nothing else to do.
        MX_LOG_WARNING("Could not start the sender thread; sending from the main thread");
        sender.Run();
        return sender.result;
    }
    sender.Join();
    return sender.result;
}

DialogSession::DialogSession(const CrashReporterSettings& settings, const Report& report,
                             const ReporterConfig& config, PreparedArchive* prepared)
    : m_settings(settings), m_report(report), m_config(config), m_prepared(prepared)
{
}

DialogSession::~DialogSession()
{
    JoinSender();
}

bool DialogSession::StartSender(DialogNotifyFn notify, uint64 dialog)
{
    // One sender at a time: the module disables its button once the sender starts.
    MX_ASSERT(m_sender == nullptr);
    if (m_sender != nullptr)
        return false;
    auto sender = std::make_unique<DialogSenderThread>(m_settings, m_report, m_config);
    // The player is at the dialog: a failed upload is not retried.
    sender->background = false;
    sender->notify = notify;
    sender->dialog = dialog;
    sender->prepared = m_prepared;
    if (!sender->Start(kSenderStackSize, ThreadPriority::Low))
        return false;
    m_sender = std::move(sender);
    return true;
}

int DialogSession::JoinSender()
{
    if (m_sender == nullptr)
        return -1;
    m_sender->Join();
    const int outcome = m_sender->DialogOutcome();
    m_sender.reset();
    return outcome;
}
} // namespace Morvex
