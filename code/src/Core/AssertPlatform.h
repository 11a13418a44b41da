#pragma once
// Seam between the assertions (Assert.cpp) and the operating system's debugging support.
// Implemented once per platform (Debugger_Linux.cpp, Debugger_Windows.cpp); used by Assert.cpp and by
// the log's debugger sink (Kernel_Log.cpp).

namespace Morvex
{
namespace AssertPlatform
{
// True when a debugger is attached to the process now; false when none is or when that cannot be
// told. Any thread, at any time (also from the assertion handler after the engine has shut down);
// allocates nothing from the engine's heaps.
bool IsDebuggerPresent();
// Raises a breakpoint on the calling thread: a debugger stops there and can continue past it;
// without one, the process ends as its breakpoint handling decides. Any thread.
void DebugBreak();
// Ends the process with a trap that no handler of the game's or the engine's can catch, so that the
// exit status and a core dump tell what happened. Never returns, even when the trap is blocked.
// Any thread, at any time.
// Linux: SIGTRAP with its default action (status 133). Windows: a fail-fast exception, which no
// exception handler sees and which the system's error reporting records.
[[noreturn]] void TerminateWithTrap();
// Hands one finished log line (UTF-8, NUL-terminated, at most 2047 bytes) to the attached debugger:
// Linux: the standard error stream, which a debugger shows; Windows: the debugger output
// (OutputDebugStringW). Invalid UTF-8 becomes U+FFFD. Any thread; allocates nothing; null does
// nothing.
void WriteDebuggerOutput(const char* line);
} // namespace AssertPlatform
} // namespace Morvex
