// The memory switches, read from the platform's copy of the command line.

#include "DebugHeapSwitches.h"

#include "MemoryPlatform.h"

#include <cstring>

namespace Morvex
{
DebugHeapSwitches ReadDebugHeapSwitches()
{
    DebugHeapSwitches switches;
    // Static: the heaps ask before they exist, so nothing may be allocated, and the stack of an
    // early thread may be small.
    static char buffer[32768];
    const size_t length =
        static_cast<size_t>(MemoryPlatform::ReadProcessArguments(buffer, sizeof(buffer) - 1));
    buffer[length] = 0;
    // One argument per NUL-terminated token, the program's name first.
    for (size_t at = 0; at < length; at += std::strlen(buffer + at) + 1)
    {
        if (at == 0)
            continue;
        switches.debugHeap = switches.debugHeap || std::strcmp(buffer + at, "--debug-heap") == 0;
        switches.debugHeapPools =
            switches.debugHeapPools || std::strcmp(buffer + at, "--debug-heap-pools") == 0;
    }
    switches.debugHeapPools = switches.debugHeapPools && switches.debugHeap;
    return switches;
}
} // namespace Morvex
