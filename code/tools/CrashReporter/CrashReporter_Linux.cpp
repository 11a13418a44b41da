// The crash dialog on Linux: the dialog itself lives in a GTK module beside the executable, loaded
// here with dlopen, so that the reporter never links a toolkit and still starts and sends where
// there is no GTK or no display. The host that runs it is shared (CrashDialogHost.cpp). This side
// also names the platform in the report and the User-Agent.
//
// Engine call -> Linux call:
//   LoadCrashDialog -> dlopen(<executable folder>/libCrashReporterDialog.so, RTLD_NOW | RTLD_LOCAL),
//                      dlsym(MxCrashDialog_Run); the module is never closed.

#include "CrashDialogModule.h"
#include "ReportDialog.h"

#include "Core/IO/PlatformFile.h"
#include "Core/Log.h"

#include <dlfcn.h>

namespace Morvex
{
const char* const kReportPlatform = "Linux64";
const char* const kReporterUserAgent = "MorvexCrashReporter/" MORVEX_VERSION " (Linux)";

// The module stays loaded for the rest of the process: GTK cannot be unloaded safely, and a sender
// that outlives a cancelled dialog may still call the module's notify function.
MxCrashDialogRunFn LoadCrashDialog()
{
    static MxCrashDialogRunFn entry = nullptr;
    static bool tried = false;
    if (tried)
        return entry;
    tried = true;
    FilePath path = Platform_GetExecutableFolder();
    if (path.empty() || !path.TryAppendPath(MX_CRASH_DIALOG_MODULE_FILE))
    {
        MX_LOG_WARNING("Crash dialog not available: the executable's directory is unknown");
        return nullptr;
    }
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
    {
        const char* why = ::dlerror();
        MX_LOG_WARNING("Crash dialog not available: %s", why ? why : path.c_str());
        return nullptr;
    }
    entry = reinterpret_cast<MxCrashDialogRunFn>(::dlsym(module, MX_CRASH_DIALOG_ENTRY));
    if (entry == nullptr)
        MX_LOG_WARNING("Crash dialog not available: %s has no entry point", path.c_str());
    return entry;
}
} // namespace Morvex
