#pragma once
// Sending a report: the Elasticsearch event, the archive (built ahead while the dialog is open, or
// at the send), the upload through a transport with its retries, and the sender threads. Each
// delivery is handed the config it follows; nothing here reads a console variable.

#include "Core/Containers/Dict.h"
#include "Core/IO/PlatformFile.h"
#include "Core/IO/RawFile.h"
#include "Core/StaticString.h"
#include "Core/StrView.h"
#include "Core/String.h"
#include "Core/Threading/ThreadBase.h"
#include "Core/Types.h"
#include "Net/HTTPClient.h"
#include "ReportFolder.h"
#include "ReportPolicy.h"
#include "ReporterConfig.h"
#include "ReporterSettings.h"

#include <memory>
#include <vector>

namespace Morvex
{
struct CrashSignature;

// One upload of a report's archive: a multipart POST of `fields` (in their order) and the archive
// as the file part `fieldName` named `fileName`. Every pointer is the caller's and must stay valid
// for the call.
struct UploadRequest
{
    const char* url = nullptr;
    const char* fieldName = nullptr;
    RawFile* file = nullptr;
    const char* fileName = nullptr;
    const Dict* fields = nullptr;
};

// What carries an upload to the crash server. Upload blocks until the upload has ended and says how
// (UploadOutcome: the status, the transport's error, the body, Retry-After, whether anything reached
// a server); it never fails otherwise. Called on the sender's thread, one upload at a time.
class UploadTransport
{
public:
    virtual UploadOutcome Upload(const UploadRequest& request) = 0;

protected:
    ~UploadTransport() = default;
};

// The HTTP client's synchronous upload (HTTPClient::UploadFile), driven on the calling thread.
class CurlUploadTransport final : public UploadTransport
{
public:
    UploadOutcome Upload(const UploadRequest& request) override;
};

// The report's archive built ahead, while the player reads the dialog, so that "Send report" only
// uploads. Start begins the build on a low-priority thread of its own (false when no thread could
// start; Take then returns null). Take waits for that build and hands its archive over (the caller
// owns the reference; `where` gets the folder it was built in) only when every file it read is still
// as it was read; it returns null, and the caller builds afresh, when a file was changed, removed
// or put back in the meantime (the player may open the report folder from the dialog), when the
// build failed, or when the archive was taken already. The report must outlive the object (the
// config is copied). Start and the destructor on one thread; Take on one thread at a time, never
// during the destructor, which stops a build still running and drops an archive nobody took.
class PreparedArchive
{
public:
    // `config` gives the deflating threads and the cut of files read from their sources.
    PreparedArchive(const Report& report, const ReporterConfig& config);
    ~PreparedArchive();
    PreparedArchive(const PreparedArchive&) = delete;
    PreparedArchive& operator=(const PreparedArchive&) = delete;
    bool Start();
    // Waits for the build to end, without taking its archive.
    void Wait();
    // `missing` (may be null) gets the names of the listed files the archive holds no entry for.
    RawFile* Take(FilePath& where, std::vector<FilePath>* missing = nullptr);
    // Whether a dialog was shown while the archive was built (as is assumed until told otherwise):
    // Take's lines say so only when it was. Set before the sender that takes the archive starts.
    void SetDialogShown(bool shown);

private:
    class Builder;
    std::unique_ptr<Builder> m_builder;
};

// How one report is delivered; the run's own report and a pending one differ only here.
struct DeliveryOptions
{
    bool postEvent = true;
    int32 maxAttempts = 1;
    // Retry failed uploads (background mode), waiting retry_wait_sec (or what the server's
    // Retry-After asks, within the same clamp) between attempts; never after the last one.
    bool background = false;
    // The archive built ahead, when there is one and it still matches the report's files.
    PreparedArchive* prepared = nullptr;
    // What carries the uploads; null: the HTTP client (CurlUploadTransport).
    UploadTransport* transport = nullptr;
};

// Posts the event (when asked), builds the archive and uploads it with `fields`, attempt by attempt
// (Decide says after each whether and when the next one goes), each upload taken from the hourly
// allowance of fields.userPath; a refusal for good (see HTTPClient::ClassifyUpload) ends the
// attempts at once. Drives the transport on the calling thread.
SendResult DeliverReport(const ReportFields& fields, const Report& report, const DeliveryOptions& options,
                         const ReporterConfig& config);
// Runs the report sender on a thread of its own (stack 0x20000 bytes, low priority) and joins it.
// background: failed uploads are retried (a silent run, or one whose dialog could not open, where
// nobody watches).
SendResult RunSenderThread(const CrashReporterSettings& settings, const Report& report,
                           const ReporterConfig& config, bool background,
                           PreparedArchive* prepared = nullptr);

// Tells the crash dialog that its sender has finished and how (an MX_CRASH_DIALOG_SEND_* value; the
// dialog then closes, after saying so when the report was not delivered).
// `reference` is the server's id of a delivered report, or empty; valid only during the call.
using DialogNotifyFn = void (*)(uint64 dialog, int outcome, const char* reference);

// The report sender: posts the event, packs the report's files into an anonymous temporary zip
// archive (in the temporary folder, else the report folder, else the user data folder), uploads it
// with the report fields (retrying in background mode) and drops it. Reads the settings and the
// report, which nothing may change while it runs and which must outlive the sender (it is joined
// before they go); the config is its own copy.
class SenderThread : public ThreadBase
{
public:
    SenderThread(const CrashReporterSettings& settings, const Report& report, const ReporterConfig& config)
        : settings(settings), report(report), config(config)
    {
        SetName("SenderThread");
    }
    void Run() override;

    const CrashReporterSettings& settings;
    const Report& report;
    const ReporterConfig config;

    // The folder the archive of this run was built in (the archive itself has no name on disk).
    FilePath archivePath;
    // Retry failed uploads (background mode).
    bool background = false;
    // The archive built ahead (may be null).
    PreparedArchive* prepared = nullptr;
    // What the run did; complete once Run has returned.
    SendResult result;
};

// The dialog's sender: the run above, then notify(dialog, outcome, reference) so that the dialog
// shows how it ended.
class DialogSenderThread : public SenderThread
{
public:
    DialogSenderThread(const CrashReporterSettings& settings, const Report& report,
                       const ReporterConfig& config)
        : SenderThread(settings, report, config)
    {
        SetName("DialogSenderThread");
    }
    void Run() override;
    // What the dialog is told: an MX_CRASH_DIALOG_SEND_* value (delivered in a test run).
    int DialogOutcome() const;

    DialogNotifyFn notify = nullptr;
    uint64 dialog = 0;
};

// The stack size and priority every sender thread starts with.
constexpr uint32 kSenderStackSize = 0x20000;

// The upload address: config.scriptErrorsUrl in script-errors mode, else config.crashUrl; the
// built-in fallback when that is empty; always ending with '/' (before a query or fragment).
String ChooseUploadUrl(const ReporterConfig& config, bool scriptErrors);
// The upload fields in their order: Id, Comments, ProductName, Platform, Additional, and
// ScriptErrorsFile in script-errors mode.
void BuildReportFields(const ReportFields& fields, Dict& out);
// The platform name sent with every report: "Linux64" on Linux, "Win64" on Windows.
extern const char* const kReportPlatform;

// The Elasticsearch event. AddElasticEvent posts one document built from fields.product and
// fields.additional to config.elasticsearchUrl (nothing when that is empty) and logs a failure
// at Error; sender thread only, never in a test run. The pieces are separate for tests:
// FormatElasticTimestamp writes "2022-12-14T10:20:30.123Z" (UTC) for a time in ms since 1970;
// BuildElasticEventDocument returns the whole document, every string value JSON-escaped and never
// cut; SendElasticEvent posts it synchronously through the HTTP client (the caller's thread drives
// the client) and logs "AddElasticEvent: <ErrorCode::...>" and the document when the request fails
// or the server answers 400 or above, and "AddElasticEvent: the server answered %d (a redirect, not
// followed)" and the document for a 3xx answer; the whole request is limited to
// `timeoutSec` seconds (config.elasticsearchTimeoutSec for AddElasticEvent). AppendJsonEscaped appends text
// escaped for a JSON string, with every ill-formed UTF-8 part replaced by U+FFFD. True when the event reached
// the index (or none is configured), so that it need not be posted again.
// With a crash signature (may be null: none), the document also has "signature" and "crash" (see
// CrashSignature.h).
bool AddElasticEvent(const ReportFields& fields, const ReporterConfig& config,
                     const CrashSignature* signature = nullptr);
void FormatElasticTimestamp(int64 timeMs, StaticString32_t& out);
String BuildElasticEventDocument(StrView product, StrView additional, StrView timestamp,
                                 const CrashSignature* signature = nullptr);
bool SendElasticEvent(StrView url, StrView document, int32 timeoutSec);
void AppendJsonEscaped(String& out, StrView text);
} // namespace Morvex
