// The reporter's Windows side.
//
// Engine call -> Windows call:
//   LoadCrashDialog -> MxCrashDialog_Run of the dialog linked into the executable (its template,
//                      pictures and manifest are the executable's resources); the host that runs
//                      it is shared (CrashDialogHost.cpp).
//   kReportPlatform, kReporterUserAgent -> constants ("Win64", "(Windows)").
// The command line (GetCommandLineW), the executable's folder (GetModuleFileNameW) and the per-user
// folder come from the engine's own Windows side.

#include "CrashDialogModule.h"
#include "ReportDialog.h"

extern "C" int MxCrashDialog_Run(const MxCrashDialogDesc* desc);

namespace Morvex
{
const char* const kReportPlatform = "Win64";
const char* const kReporterUserAgent = "MorvexCrashReporter/" MORVEX_VERSION " (Windows)";

MxCrashDialogRunFn LoadCrashDialog()
{
    return MxCrashDialog_Run;
}
} // namespace Morvex
