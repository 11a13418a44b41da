#pragma once
// The engine's memory switches on the process's own command line ("--debug-heap",
// "--debug-heap-pools", which counts only with the first). Internal to the memory system.

namespace Morvex
{
struct DebugHeapSwitches
{
    bool debugHeap = false;
    bool debugHeapPools = false;
};
// Read without allocating: the global heap asks before it serves its first block. All false when
// the command line cannot be read. The command line is read into one static buffer, so two threads
// must not ask at the same time.
DebugHeapSwitches ReadDebugHeapSwitches();
} // namespace Morvex
