#pragma once
// Writes a minidump of another process on this machine, read from outside (on Linux with ptrace
// and /proc): the header "MDMP" and the streams MinidumpLayout.h lists. The crashing thread's stack
// is kept whole up to `maxStackBytes` (a deeper one keeps both ends: the part near the fault and
// the part with the thread's entry); a thread stopped inside a crash signal's handler on its
// alternate signal stack is dumped with the registers and the stack it had when the signal came.
// Modules are named by their files' full paths, with their SONAME as the name symbol stores use,
// and identified by their GNU build id or, without one, by the identifier symbol tools derive from
// their code.
//
// The threads are stopped with PTRACE_SEIZE + PTRACE_INTERRUPT while they are read and let go
// before the call returns, on every path: a tracer that dies meanwhile leaves them running, never
// stopped. x86-64 only. No dependency on the rest of the engine.

#include "CrashHook/CrashRecord.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Morvex::CrashHook
{
// The most memory a dump holds, whatever the options ask: the format's offsets and sizes are 32-bit,
// so the whole file must stay under 4 GiB. maxMemoryBytes and maxStackBytes above it count as it.
constexpr uint64_t kMaxDumpMemoryBytes = 2ull << 30;

struct DumpOptions
{
    // The most bytes of memory regions the dump holds (thread stacks first, the crashing one
    // before the others); the dump file is this plus its small fixed parts.
    uint64_t maxMemoryBytes = 64ull << 20;
    // The most bytes of a crashed thread's stack (the crashing thread's, and any other thread's
    // that was handling a crash signal); other threads keep up to 128 KiB. Within maxMemoryBytes.
    uint64_t maxStackBytes = 1ull << 20;
    // Whether the process's environment goes into the dump (its own stream, and the variables'
    // text on the main thread's stack); off, the environment's bytes are zeros in the dump.
    bool includeEnvironment = false;
    // The game's annotations (key, value) in the order it set them, written in their own stream
    // (MinidumpLayout.h).
    std::vector<std::pair<std::string, std::string>> annotations;
    // Called once every thread is stopped, before anything is read (null: nothing). The writer's
    // own tests end the process here, to show that the threads run on when the writer dies.
    void (*afterThreadsStopped)() = nullptr;
};

struct DumpResult
{
    bool ok = false;
    // What went wrong (ok false), or what was left out (ok true): threads that could not be
    // stopped, memory that could not be read.
    std::string notes;
    uint32_t threads = 0;
    uint32_t modules = 0;
    uint64_t memoryBytes = 0;
};

// The GNU build id in a block of ELF notes (a PT_NOTE segment's bytes, read from anywhere and so
// untrusted): the description of the first "GNU" note of type NT_GNU_BUILD_ID, 1 to 64 bytes;
// empty when there is none or the notes are malformed. Never reads outside the block.
std::vector<uint8_t> FindGnuBuildId(const uint8_t* notes, size_t size);

// Builds the dump of process `pid` into `out`. With `record` (the crash as the crashing thread's
// signal handler saw it), the dump has an exception stream and that thread's registers are the
// record's; without, it is a snapshot. ok is false only when the process cannot be read at all
// (gone, or not ours to trace) or the dump would not fit the format's 32-bit offsets; then `out` is
// empty.
DumpResult WriteMinidump(int pid, const MxCrashRecord* record, const DumpOptions& options,
                         std::vector<uint8_t>& out);
} // namespace Morvex::CrashHook
