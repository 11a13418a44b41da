// The application frame's portable part: the process-wide application object and the kernel's
// post-initialisation and shutdown around its lifetime.

#include "Core/PlatformApplication.h"

#include "Core/Kernel.h"
#include "Core/Memory/Memory.h"
#include "Core/VideoOutput/VideoOutput.h"

namespace Morvex
{
namespace
{
PlatformApplication* GApplication = nullptr;
}

PlatformApplication::PlatformApplication()
{
    GApplication = this;
    Kernel::PostInit();
    // Only a process that ran as an application reports its leaks at exit.
    Memory::SetLeakCheck(true);
    VideoAdapter::Init();
}

PlatformApplication::~PlatformApplication()
{
    VideoAdapter::Shutdown();
    Kernel::Shutdown();
    GApplication = nullptr;
}

PlatformApplication* PlatformApplication::Get()
{
    return GApplication;
}
} // namespace Morvex
