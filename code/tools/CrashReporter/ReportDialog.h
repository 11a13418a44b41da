#pragma once
// The crash dialog phase: the modal dialog, and the session that owns the sender the dialog starts.

#include "Core/Types.h"
#include "CrashDialogModule.h"
#include "ReportFolder.h"
#include "ReportSender.h"
#include "ReporterConfig.h"
#include "ReporterSettings.h"

#include <memory>

namespace Morvex
{
// Shows the crash dialog (modal). Sent: the dialog sent the report itself. Cancelled: the player
// closed it without sending (config.sendOnCancel decides whether that is a refusal). Repair: the
// player asked for the repair after an I/O failure, which is no refusal: the main flow sends.
enum class DialogResult
{
    FailedToOpen,
    Sent,
    Cancelled,
    Repair,
};

// One showing of the dialog and the sender it may start. StartSender starts the dialog's sender on
// a thread of its own and returns at once (false when the thread could not start, or one is running
// and not joined yet, and then notify is never called); when the sender has finished it calls
// notify(dialog, outcome, reference) on its own thread, in a test run too. The caller appends the
// user's text to settings.comments before StartSender. JoinSender waits for the sender and returns
// what it told the dialog (an MX_CRASH_DIALOG_SEND_* value), or -1 when none is left to join. The
// settings, the report and `prepared` (may be null) must outlive the session; the config is copied.
// Main thread only; the destructor joins a sender still running.
class DialogSession
{
public:
    DialogSession(const CrashReporterSettings& settings, const Report& report, const ReporterConfig& config,
                  PreparedArchive* prepared);
    ~DialogSession();
    DialogSession(const DialogSession&) = delete;
    DialogSession& operator=(const DialogSession&) = delete;

    bool StartSender(DialogNotifyFn notify, uint64 dialog);
    int JoinSender();

private:
    const CrashReporterSettings& m_settings;
    const Report& m_report;
    const ReporterConfig m_config;
    PreparedArchive* m_prepared;
    std::unique_ptr<DialogSenderThread> m_sender;
};

// The platform's side: the dialog's entry point, or null (after a warning in the log) when this
// system has none (Linux: the GTK module beside the executable is missing or unusable; Windows: the
// dialog is built into the executable). Main thread only; the answer is the same for the process.
MxCrashDialogRunFn LoadCrashDialog();

// Shows `report` and, when the player sends, appends the typed text to settings.comments before its
// sender starts. The sender uses `prepared` (may be null) for its archive.
DialogResult ShowCrashDialog(CrashReporterSettings& settings, const Report& report,
                             const ReporterConfig& config, PreparedArchive* prepared);
} // namespace Morvex
