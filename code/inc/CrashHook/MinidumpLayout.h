#pragma once
// The minidump format, apart from how a process is read: a snapshot value (threads with registers
// and stack memory, modules, memory, the exception, facts about the system and the process, text
// streams) and the layout that turns it into the bytes of a minidump. Portable: no system call, no
// operating-system type; a platform's reader fills the snapshot, and a program that only reads dumps
// can share the constants.
//
// Streams the layout writes (standard types unless noted):
//   system info, misc info (process id; start, user and kernel times when known), thread list,
//   thread names, exception (when the snapshot has one), module list (CodeView records), memory
//   list, memory info list, the Linux streams (/proc/cpuinfo, os-release as the LSB release, the
//   process's status, maps, cmdline, auxv, environ, and the dynamic linker's module list) and
//   two of our own:
//
//   kAnnotationsStream (0x4D580001): the studio's key/value annotations, all numbers little-endian:
//       uint32 version (1), uint32 count, then count entries of
//       uint32 keyBytes, keyBytes of UTF-8, uint32 valueBytes, valueBytes of UTF-8
//     (no NULs, no padding).
//   kDeletedModulesStream (0x4D580002): UTF-8 text, one line per module whose file had been
//     deleted when the dump was taken: its path, as the module list names it.
//   kModuleBuildIdsStream (0x4D580003): UTF-8 text, one line per module written with a PDB 7.0
//     record (which holds 16 bytes of its identifier): the whole identifier in lowercase hex, a
//     space, its path as the module list names it.
//
// Thread-safe: the layout reads only its argument.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Morvex::CrashHook
{
// Stream types.
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kMiscInfoStream = 15;
constexpr uint32_t kMemoryInfoListStream = 16;
constexpr uint32_t kThreadNamesStream = 24;
constexpr uint32_t kLinuxCpuInfoStream = 0x47670003;
constexpr uint32_t kLinuxProcStatusStream = 0x47670004;
constexpr uint32_t kLinuxLsbReleaseStream = 0x47670005;
constexpr uint32_t kLinuxCmdLineStream = 0x47670006;
constexpr uint32_t kLinuxEnvironStream = 0x47670007;
constexpr uint32_t kLinuxAuxvStream = 0x47670008;
constexpr uint32_t kLinuxMapsStream = 0x47670009;
constexpr uint32_t kLinuxDsoDebugStream = 0x4767000A;
constexpr uint32_t kAnnotationsStream = 0x4D580001;
constexpr uint32_t kDeletedModulesStream = 0x4D580002;
constexpr uint32_t kModuleBuildIdsStream = 0x4D580003;

// x86-64 registers as a thread had them.
struct CpuContext
{
    uint64_t rax = 0, rbx = 0, rcx = 0, rdx = 0, rsi = 0, rdi = 0, rbp = 0, rsp = 0;
    uint64_t r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0;
    uint64_t rip = 0, eflags = 0;
    uint16_t cs = 0, ds = 0, es = 0, fs = 0, gs = 0, ss = 0;
    // The FXSAVE area (x87, MXCSR, XMM registers).
    uint8_t fxsave[512] = {};
    // False: the registers are unknown (the thread is listed with an empty context).
    bool valid = false;
};

// Bytes of the process's memory from `start` on.
struct MemoryBlock
{
    uint64_t start = 0;
    std::vector<uint8_t> bytes;
};

struct SnapshotThread
{
    uint32_t id = 0;
    // The thread's name (may be empty: no name in the thread names stream).
    std::string name;
    CpuContext context;
    // The stack from near the stack pointer upwards (may be empty).
    MemoryBlock stack;
    // More of the thread's memory, listed in the memory list only: the bottom of a stack too deep
    // to keep whole, with the thread's entry.
    std::vector<MemoryBlock> more;
};

struct SnapshotModule
{
    uint64_t base = 0;
    uint64_t size = 0;
    // The file it was loaded from, full path (the module's name in the dump).
    std::string codeFile;
    // The name symbol stores file it under (its SONAME, else the file's name).
    std::string debugFile;
    // The GNU build id, or for a file without one the 16 bytes that symbol tools derive from its
    // code; empty when neither is known. Written as an ELF CodeView record ("BpEL"), or, when the
    // debug file is not the code file's name, as a PDB 7.0 record ("RSDS": the first 16 bytes as
    // its GUID, age 0, the debug file as its name), the one record that names a debug file; the
    // whole identifier of such a module is kept in kModuleBuildIdsStream.
    std::vector<uint8_t> identifier;
    // The file had been deleted (its path is listed in kDeletedModulesStream).
    bool deleted = false;
};

// One mapping of the address space, for the memory info list.
struct SnapshotRegion
{
    uint64_t start = 0;
    uint64_t size = 0;
    bool read = false, write = false, execute = false;
    // Mapped from an executable file or library (else from another file, or anonymous).
    bool image = false;
    bool privateMapping = true;
};

struct SnapshotException
{
    uint32_t threadId = 0;
    // The signal number and its si_code.
    uint32_t code = 0;
    uint32_t flags = 0;
    uint64_t address = 0;
    CpuContext context;
};

struct SnapshotSystem
{
    uint16_t processorArchitecture = 9; // AMD64
    uint16_t processorLevel = 0;
    uint16_t processorRevision = 0;
    uint8_t processorCount = 0;
    uint32_t majorVersion = 0, minorVersion = 0, buildNumber = 0;
    uint32_t platformId = 0x8201; // Linux
    // The operating system in words (the kernel's name, release, version and machine).
    std::string description;
    uint32_t vendorId[3] = {};
    uint32_t versionInformation = 0, featureInformation = 0, amdExtendedFeatures = 0;
};

// The dynamic linker's list of loaded objects (its debug interface, as the process had it).
struct SnapshotLinkMap
{
    struct Entry
    {
        uint64_t address = 0; // load bias
        std::string name;
        uint64_t dynamic = 0; // address of its dynamic section
    };
    bool present = false;
    uint32_t version = 0;
    uint64_t breakpoint = 0, linkerBase = 0, dynamic = 0;
    std::vector<Entry> entries;
};

struct SnapshotText
{
    uint32_t type = 0;
    std::string bytes;
};

struct MinidumpSnapshot
{
    uint32_t processId = 0;
    // Seconds since 1970 when the dump was taken.
    uint32_t timeDateStamp = 0;
    // Process times: start (seconds since 1970), user and kernel time (seconds).
    bool hasProcessTimes = false;
    uint32_t processCreateTime = 0, processUserTime = 0, processKernelTime = 0;
    SnapshotSystem system;
    std::vector<SnapshotThread> threads;
    bool hasException = false;
    SnapshotException exception;
    std::vector<SnapshotModule> modules;
    // Memory beyond the threads' stacks (around a faulting address, for instance).
    std::vector<MemoryBlock> memory;
    std::vector<SnapshotRegion> regions;
    SnapshotLinkMap linkMap;
    std::vector<std::pair<std::string, std::string>> annotations;
    // Streams of text or bytes written as they are (the Linux streams); an empty one is left out.
    std::vector<SnapshotText> texts;
};

// The minidump of `snapshot`. Memory that several blocks hold is written once, by the first of
// them (thread stacks first, in thread order, then their further blocks, then `memory`), so that
// the memory list has no overlapping ranges. Empty when the dump would be larger than 4 GiB (its
// offsets are 32-bit; the caller bounds the memory it gathers).
std::vector<uint8_t> LayOutMinidump(const MinidumpSnapshot& snapshot);
} // namespace Morvex::CrashHook
