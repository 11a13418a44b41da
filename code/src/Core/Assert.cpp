// The assertion handler and the debugger calls the assertion macros use.

#include "Core/Assert.h"

#include "AssertPlatform.h"
#include "Core/Log.h"
#include "Core/Str.h"

#include <atomic>

namespace Morvex
{
namespace
{
// The handler every failed assertion calls; an atomic, so any thread may read or swap it without a
// lock.
std::atomic<AssertHandler> GAssertHandler{&DefaultAssertHandler};
}

AssertHandler SetAssertHandler(AssertHandler handler)
{
    // Null puts the default handler back, so the stored pointer is never null and AssertFailed
    // calls it unchecked; the handler it replaces is returned so a caller can restore it.
    return GAssertHandler.exchange(handler ? handler : &DefaultAssertHandler);
}

AssertHandler GetAssertHandler()
{
    return GAssertHandler.load();
}

bool AssertFailed(const char* file, int32 line, const char* expression, const char* message)
{
    GAssertHandler.load()(file, line, expression, message);
    // True only when a debugger is attached.
    return Platform_IsDebuggerPresent();
}

void DefaultAssertHandler(const char* file, int32 line, const char* expression, const char* message)
{
    char report[1025];
    int n = Str::SNPrintf(report, sizeof(report), "%s(%d): ASSERT: %s", file ? file : "", line,
                          expression ? expression : "");
    // The message, when given, goes right after the expression, in the space the first write left.
    if (message != nullptr)
        Str::SNPrintf(report + n, static_cast<int>(sizeof(report)) - n, ": %s", message);
    Log::Printf(file, line, Log::Fatal, "%s", report);
    // With a debugger attached the default handler returns and the process goes on; otherwise it
    // ends in a trap.
    if (Platform_IsDebuggerPresent())
        return;
    Platform_TerminateWithTrap();
}

bool Platform_IsDebuggerPresent()
{
    return AssertPlatform::IsDebuggerPresent();
}

void Platform_DebugBreak()
{
    AssertPlatform::DebugBreak();
}

void Platform_TerminateWithTrap()
{
    AssertPlatform::TerminateWithTrap();
}
} // namespace Morvex
