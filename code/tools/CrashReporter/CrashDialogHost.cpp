// The crash dialog's host, shared by the platforms: it looks the texts up, summarises the report's
// files for the contents view, runs the platform's modal dialog (LoadCrashDialog), appends the
// player's text to the comments and starts the dialog's sender when asked, and waits for that sender
// before it returns.

#include "CrashDialogModule.h"
#include "ReportDialog.h"

#include "Core/CommandLine.h"
#include "Core/IO/RawFile.h"
#include "Core/Localize/Localize.h"
#include "Core/Log.h"

#include <string>
#include <vector>

namespace Morvex
{
namespace
{
const char* Text(const char* key)
{
    return Localize::GetString(StrView(key), Localize::GetLanguage());
}

void LogFromDialog(void*, int level, const char* text)
{
    uint32 logLevel = Log::Info;
    if (level == MX_CRASH_DIALOG_LOG_WARNING)
        logLevel = Log::Warning;
    else if (level == MX_CRASH_DIALOG_LOG_ERROR)
        logLevel = Log::Error;
    Log::Printf(__FILE__, __LINE__, logLevel, "%s", text ? text : "");
}

// A text of the string tables with the game's name for its first "%s"; the text is never used as a
// format. Empty when the text has no "%s" (a table that forgot it): the caller keeps the plain text.
std::string WithName(const char* text, const std::string& name)
{
    const std::string t = text ? text : "";
    const size_t at = t.find("%s");
    if (at == std::string::npos)
        return std::string();
    return t.substr(0, at) + name + t.substr(at + 2);
}

// The name the dialog gives the game: the studio's display name, else the --product value.
std::string GameName(const ReporterConfig& config)
{
    std::string name = config.productDisplayName;
    StrView product;
    if (name.empty() && CommandLine::GetSwitchValue("--product", product))
        name.assign(product.data(), product.length());
    return name;
}

// One file as the contents view shows it.
struct FileSummary
{
    std::string name;
    uint64_t size = 0;
    bool text = false;
    std::string preview;
};

// Size and, for a text file, its first lines: what the player needs to judge what is sent. The copy
// in the report folder is read, or the source when the file could not be copied.
FileSummary Summarize(const Report& report, const ReportFile& file)
{
    constexpr size_t kHeadBytes = 4096;
    constexpr int kPreviewLines = 5;
    constexpr size_t kLineBytes = 160;
    FileSummary out;
    out.name = file.name.c_str();
    FilePath path = file.source;
    if (file.copied)
    {
        path = report.reportFolder;
        if (!path.TryAppendPath(file.name.view()))
            return out;
    }
    // Only the first 4 KiB are needed.
    const RawFileRef in(RawFile::Open(path.view(), EFileOpenMode::kRead));
    if (!in)
        return out;
    out.size = in->GetSize();
    std::string head(kHeadBytes, '\0');
    head.resize(in->ReadBytes(head.data(), static_cast<uint32>(head.size())));
    // A NUL or another control byte (but tab, line and form feed) marks a binary file such as the dump.
    for (unsigned char c : head)
        if (c == 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7F)
            return out;
    out.text = true;
    int lines = 0;
    size_t at = 0;
    while (lines < kPreviewLines && at < head.size())
    {
        size_t end = head.find('\n', at);
        const bool whole = end != std::string::npos;
        if (!whole)
            end = head.size();
        std::string line = head.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > kLineBytes)
        {
            line.resize(
                Str::Utf8PrefixLength(StrView(line.data(), static_cast<uint32>(line.size())), kLineBytes));
            line += "...";
        }
        out.preview += (lines > 0 ? "\n" : "") + line;
        ++lines;
        at = end + 1;
    }
    return out;
}

// What the dialog's callbacks work on.
struct DialogContext
{
    CrashReporterSettings& settings;
    DialogSession& session;
};

// Two line feeds and then the typed text, each cut to what still fits; the two line feeds are
// added even when the box is empty. A cut never leaves half a character behind.
void AppendUserText(StaticString2048_t& comments, const char* userText)
{
    comments.Append("\n\n");
    comments.Append(userText ? userText : "");
    comments.Truncate(Str::Utf8PrefixLength(comments.view(), StaticString2048_t::kCapacity));
}

int StartSendingFromDialog(void* context, const char* userText, MxCrashDialogNotifyFn notifyDone,
                           uint64_t dialog)
{
    DialogContext& c = *static_cast<DialogContext*>(context);
    AppendUserText(c.settings.comments, userText);
    return c.session.StartSender(notifyDone, dialog) ? 1 : 0;
}
} // namespace

DialogResult ShowCrashDialog(CrashReporterSettings& settings, const Report& report,
                             const ReporterConfig& config, PreparedArchive* prepared)
{
    MxCrashDialogRunFn run = LoadCrashDialog();
    if (run == nullptr)
        return DialogResult::FailedToOpen;

    const CrashReporterSettings& s = settings;
    // Owns the sender the dialog may start; it outlives the dialog's run and is joined below.
    DialogSession session(settings, report, config, prepared);
    DialogContext context{settings, session};
    MxCrashDialogDesc desc = {};
    desc.version = MX_CRASH_DIALOG_VERSION;
    desc.size = sizeof(desc);
    MxCrashDialogTexts& t = desc.texts;
    t.windowTitle = Text("WINDOW_TITLE");
    // When Cancel sends the report anyway, the dialog must not offer a choice it does not give.
    const bool cancelSends = config.sendOnCancel;
    t.crashDesc = Text(cancelSends ? "CRASH_DESC_SENT_ON_CLOSE" : "CRASH_DESC");
    t.ioCrashDesc = Text("IO_CRASH_DESC");
    t.pleaseDescribe = Text("PLEASE_DESCRIBE");
    t.pressRepairDesc = Text("PRESS_REPAIR_DESC");
    t.sendReportButton = Text("SEND_REPORT_BUTTON");
    t.repairButton = Text("REPAIR_BUTTON");
    t.cancelButton = Text("CANCEL_BUTTON");
    t.sorryText = Text("SORRY_TEXT");
    t.progressText = Text("PROGRESS_TEXT");
    t.reportContentLink = Text("REPORT_CONTENT_LINK");
    t.headerText = Text("HEADER_TEXT");
    const std::string name = GameName(config);
    const std::string namedTitle = name.empty() ? std::string() : WithName(Text("WINDOW_TITLE_NAMED"), name);
    const std::string namedHeader = name.empty() ? std::string() : WithName(Text("HEADER_TEXT_NAMED"), name);
    if (!namedTitle.empty())
        t.windowTitle = namedTitle.c_str();
    if (!namedHeader.empty())
        t.headerText = namedHeader.c_str();
    t.sendFailedText = Text("SEND_FAILED_TEXT");
    t.sendNotSentText = Text("SEND_NOT_SENT_TEXT");
    t.reportSentText = Text("REPORT_SENT_TEXT");
    t.copyButton = Text("COPY_BUTTON");
    t.closeButton = Text("CLOSE_BUTTON");
    t.contentsTitle = Text("CONTENTS_TITLE");
    t.contentsFiles = Text("CONTENTS_FILES");
    t.contentsFields = Text("CONTENTS_FIELDS");
    t.fieldProduct = Text("FIELD_PRODUCT");
    t.fieldComments = Text("FIELD_COMMENTS");
    t.fieldAdditional = Text("FIELD_ADDITIONAL");
    t.openFolderButton = Text("OPEN_FOLDER_BUTTON");
    t.noFileManagerText = Text("NO_FILE_MANAGER_TEXT");
    desc.ioCrash = s.ioCrash ? 1 : 0;
    desc.reportFolder = report.reportFolder.c_str();
    desc.launcherPath = s.launcherPath.c_str();
    std::vector<FileSummary> summaries;
    for (const ReportFile& file : report.reportFiles)
        summaries.push_back(Summarize(report, file));
    std::vector<MxCrashDialogFile> files;
    for (const FileSummary& f : summaries)
        files.push_back({f.name.c_str(), f.size, f.text ? f.preview.c_str() : nullptr});
    desc.files = files.data();
    desc.fileCount = static_cast<uint32_t>(files.size());
    desc.product = s.product.c_str();
    desc.comments = s.comments.c_str();
    desc.additional = s.additional.c_str();
    desc.context = &context;
    desc.startSending = StartSendingFromDialog;
    desc.log = LogFromDialog;

    if (!s.ioCrash)
        MX_LOG_INFO("Crash dialog: %s", cancelSends ? "Cancel sends the report without the player's text"
                                                    : "Cancel sends nothing");
    int result = run(&desc);
    // A sender still running after a cancel is waited for before the main flow sends on its own.
    const int sent = session.JoinSender();
    switch (result)
    {
    case MX_CRASH_DIALOG_SENT:
        MX_LOG_INFO("Crash dialog closed: %s", sent == MX_CRASH_DIALOG_SEND_DELIVERED ? "report sent"
                                               : sent == MX_CRASH_DIALOG_SEND_KEPT ? "report kept, not sent"
                                                                                   : "report not sent");
        return DialogResult::Sent;
    case MX_CRASH_DIALOG_CANCELLED:
        MX_LOG_INFO("Crash dialog closed: cancelled");
        return DialogResult::Cancelled;
    case MX_CRASH_DIALOG_REPAIR:
        MX_LOG_INFO("Crash dialog closed: repair");
        return DialogResult::Repair;
    default:
        MX_LOG_WARNING("Crash dialog could not be shown");
        return DialogResult::FailedToOpen;
    }
}
} // namespace Morvex
