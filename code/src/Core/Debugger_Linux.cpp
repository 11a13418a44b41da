// Debugger presence and breakpoints on Linux: a tracer shows up as a non-zero TracerPid in
// /proc/self/status; a breakpoint is SIGTRAP, which a debugger stops on and can continue past.
//
// AssertPlatform::IsDebuggerPresent: open + read of /proc/self/status, field "TracerPid:".
// AssertPlatform::DebugBreak: raise(SIGTRAP).
// AssertPlatform::TerminateWithTrap: signal(SIGTRAP, SIG_DFL), raise(SIGTRAP), then _exit(133).
// AssertPlatform::WriteDebuggerOutput: fputs to stderr.

#include "AssertPlatform.h"

#include "Core/NativeFile_Posix.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Morvex
{
bool AssertPlatform::IsDebuggerPresent()
{
    const ScopedDescriptor status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (!status)
        return false;
    char buffer[4096];
    // What arrived before a failure is still read.
    const uint64 used = ReadFully(ToNativeFile(status.Get()), buffer, sizeof(buffer) - 1).bytes;
    buffer[used] = 0;
    const char* field = std::strstr(buffer, "TracerPid:");
    if (field == nullptr)
        return false;
    return std::strtol(field + 10, nullptr, 10) != 0;
}

void AssertPlatform::DebugBreak()
{
    std::raise(SIGTRAP);
}

void AssertPlatform::TerminateWithTrap()
{
    // Restore the default action so that no handler of the game's or ours can swallow the trap,
    // then make sure the process is gone even if SIGTRAP is blocked.
    std::signal(SIGTRAP, SIG_DFL);
    std::raise(SIGTRAP);
    _exit(128 + SIGTRAP);
}

void AssertPlatform::WriteDebuggerOutput(const char* line)
{
    if (line != nullptr)
        std::fputs(line, stderr);
}
} // namespace Morvex
