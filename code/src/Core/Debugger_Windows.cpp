// Debugger presence, breakpoints and debugger output on Windows.
//
// AssertPlatform::IsDebuggerPresent: IsDebuggerPresent.
// AssertPlatform::DebugBreak: DebugBreak (a breakpoint exception a debugger stops on).
// AssertPlatform::TerminateWithTrap: fail-fast (int 0x29, FAST_FAIL_FATAL_APP_EXIT), then
// TerminateProcess(STATUS_BREAKPOINT) where fail-fast is not supported.
// AssertPlatform::WriteDebuggerOutput: MultiByteToWideChar(CP_UTF8) into a stack buffer of 2048 UTF-16
// units, OutputDebugStringW.

#include "AssertPlatform.h"

#include "Core/NativeFile_Windows.h"

#include <cstring>

namespace Morvex
{
bool AssertPlatform::IsDebuggerPresent()
{
    return ::IsDebuggerPresent() != FALSE;
}

void AssertPlatform::DebugBreak()
{
    ::DebugBreak();
}

void AssertPlatform::TerminateWithTrap()
{
    // Fail-fast skips every exception handler and filter, the game's included, and still leaves a
    // report of the system's error reporting behind.
    // mingw-w64 declares no __fastfail: its instruction, with the code FAST_FAIL_FATAL_APP_EXIT.
    __asm__ volatile("int $0x29" : : "c"(7) : "memory");
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(0x80000003L /* STATUS_BREAKPOINT */));
    for (;;)
        ::ExitProcess(static_cast<UINT>(0x80000003L));
}

void AssertPlatform::WriteDebuggerOutput(const char* line)
{
    if (line == nullptr)
        return;
    // A UTF-8 byte never makes more than one UTF-16 unit, so a line cut at 2047 bytes (on a
    // sequence boundary) always fits and the conversion cannot fail for want of room.
    wchar_t wide[2048];
    int length = static_cast<int>(::strnlen(line, sizeof(wide) / sizeof(wide[0]) - 1));
    while (length > 0 && line[length] != 0 && (static_cast<unsigned char>(line[length]) & 0xC0) == 0x80)
        --length;
    const int units = length == 0 ? 0 : ::MultiByteToWideChar(CP_UTF8, 0, line, length, wide, 2047);
    wide[units > 0 ? units : 0] = 0;
    ::OutputDebugStringW(wide);
}
} // namespace Morvex
