// The reporter's Windows side.
//
// Engine call -> Windows call:
//   ShowCrashDialog -> none yet: the Win32 dialog (DialogBoxParamW on the resource dialog) is not
//                      built; the run goes on as a Linux run without a display does, and sends.
//   kReportPlatform, kReporterUserAgent -> constants ("Win64", "(Windows)").
// The command line (GetCommandLineW), the executable's folder (GetModuleFileNameW) and the per-user
// folder come from the engine's own Windows side.

#include "ReportDialog.h"

#include "Core/Log.h"

namespace Morvex
{
const char* const kReportPlatform = "Win64";
const char* const kReporterUserAgent = "MorvexCrashReporter/" MORVEX_VERSION " (Windows)";

DialogResult ShowCrashDialog(CrashReporterSettings&, const Report&, const ReporterConfig&, PreparedArchive*)
{
    // FailedToOpen makes the caller send in the background with retries, as for a silent run: a
    // report is never lost for want of a dialog.
    MX_LOG_WARNING(
        "Crash dialog not available: this build has no Windows dialog; the report is sent without it");
    return DialogResult::FailedToOpen;
}
} // namespace Morvex
