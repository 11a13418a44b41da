// The application frame on Linux: the platform's application object and the run around it.

#include "Core/CommandLine.h"
#include "Core/Kernel.h"
#include "Core/PlatformApplication.h"

namespace Morvex
{
// The Windows frame registers a window class, saves and disables the accessibility shortcut keys
// and initialises OLE. None of these exist for a Linux process without windows, so the derived
// object only keeps its place between kernel post-initialisation and shutdown.
LinuxApplication::LinuxApplication() = default;
LinuxApplication::~LinuxApplication() = default;

int32 RunApplication(int argc, const char* const* argv, ApplicationCallback callback)
{
    Kernel::EnsureConstructed();
    CommandLine::SetTokens(argc, argv);
    int32 result;
    {
        LinuxApplication application;
        result = callback();
    }
    return result;
}
} // namespace Morvex
