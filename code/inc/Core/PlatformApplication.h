#pragma once
// The application frame: RunApplication captures the command line, constructs the application
// object (which completes the kernel start-up), calls the callback, and tears everything down.
//
// This header is itself a platform seam: PlatformApplication is shared (PlatformApplication.cpp);
// each platform derives its own application object and runs it in RunApplication
// (PlatformApplication_Linux.cpp, PlatformApplication_Windows.cpp). All of it runs on the main thread.

#include "Core/Types.h"

namespace Morvex
{
using ApplicationCallback = int32 (*)();

class PlatformApplication
{
public:
    // Records itself as the process-wide application, runs Kernel::PostInit, enables the memory
    // leak report and initialises the video adapter information. At most one at a time; the kernel
    // must be constructed (Kernel::EnsureConstructed) and the command line captured first.
    PlatformApplication();
    // Video adapter shutdown, then Kernel::Shutdown.
    virtual ~PlatformApplication();
    PlatformApplication(const PlatformApplication&) = delete;
    PlatformApplication& operator=(const PlatformApplication&) = delete;

    // The application object alive now; null before it is constructed and after it is destroyed.
    static PlatformApplication* Get();
};

// Linux has no window class, accessibility-key state or OLE to manage for a program without
// windows; the derived object keeps its place in the construction order and nothing else.
class LinuxApplication final : public PlatformApplication
{
public:
    LinuxApplication();
    ~LinuxApplication() override;
};

// argv as the process received it (Linux; Windows reads the command line from the system instead,
// in UTF-16, and splits it with CommandLine::Set); callback not null. Returns exactly the callback's
// result. Once per process, on the main thread.
int32 RunApplication(int argc, const char* const* argv, ApplicationCallback callback);
} // namespace Morvex
