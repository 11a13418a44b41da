#pragma once
// Reads a minidump (the standard layout: little-endian, packed) from any source of bytes: the system
// info, the exception, the threads with their registers and stacks, the modules with their build
// ids, and the memory regions. A dump is untrusted input (a game can be anything, a file can be
// damaged or cut short): every count, offset and size is checked against the stream and the source
// before it is used, so a hostile dump gives an error or a shorter list, never a read outside it.
// Portable: no operating-system call; the bytes come through MinidumpSource.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Morvex::MinidumpReader
{
// Where the dump's bytes come from. Read fills `out` with exactly `size` bytes at `offset` and
// returns true, or returns false (anything beyond the end counts as unreadable). Called from the
// thread that reads the dump only.
class MinidumpSource
{
public:
    virtual uint64_t Size() const = 0;
    virtual bool Read(uint64_t offset, void* out, size_t size) const = 0;

protected:
    ~MinidumpSource() = default;
};

// A dump held in memory; the bytes are not copied and must outlive every use of the source.
class MemorySource final : public MinidumpSource
{
public:
    MemorySource(const void* data, size_t size) : m_data(static_cast<const uint8_t*>(data)), m_size(size) {}
    uint64_t Size() const override { return m_size; }
    bool Read(uint64_t offset, void* out, size_t size) const override;

private:
    const uint8_t* m_data;
    size_t m_size;
};

// The x86-64 registers the stack walk needs, from a thread's context record.
struct Registers
{
    uint64_t rip = 0;
    uint64_t rsp = 0;
    uint64_t rbp = 0;
    // False when the thread has no context, or one that is not x86-64 or too short.
    bool valid = false;
};

struct SystemInfo
{
    // 9: x86-64 (AMD64), 12: arm64.
    uint16_t architecture = 0;
    // 0x8201: Linux, 2: Windows.
    uint32_t platform = 0;
    std::string description;
};

struct Exception
{
    uint32_t threadId = 0;
    // On Linux the signal number, with si_code as the flags.
    uint32_t code = 0;
    uint32_t flags = 0;
    uint64_t address = 0;
    Registers registers;
};

struct Thread
{
    uint32_t id = 0;
    Registers registers;
    // The stack memory the dump holds for the thread (size 0: none).
    uint64_t stackStart = 0;
    uint64_t stackSize = 0;
};

struct Module
{
    uint64_t base = 0;
    uint64_t size = 0;
    // The module's file as the process had it (the code file), UTF-8.
    std::string name;
    // The debug file's name: the CodeView record's name where it has one, else the code file's
    // base name.
    std::string debugFile;
    // The build id from the CodeView record: a "BpEL" record's whole GNU build id, or an "RSDS"
    // record's 16-byte GUID as stored (empty: no record or an unknown kind).
    std::vector<uint8_t> buildId;
    bool buildIdIsGuid = false;
};

struct MemoryRegion
{
    uint64_t start = 0;
    uint64_t size = 0;
    // Where the bytes lie in the source.
    uint64_t offset = 0;
};

enum class EReadResult : uint32_t
{
    kOk = 0,
    kTooSmall,     // shorter than the header
    kNotMinidump,  // no "MDMP" signature
    kBadDirectory, // the stream directory lies outside the source
    kUnreadable,   // the source failed to give bytes it claims to hold
};

// A short English name of the result ("ok", "shorter than a minidump header", ...).
const char* ReadResultText(EReadResult result);

// What was read. A stream that is missing leaves its part empty (`hasException` false, no
// threads...); a damaged one is left out, or cut to its readable entries, and `problems` says
// which ("the module list's count runs past its stream; ...").
struct Minidump
{
    bool hasSystemInfo = false;
    SystemInfo systemInfo;
    bool hasException = false;
    Exception exception;
    std::vector<Thread> threads;
    std::vector<Module> modules;
    std::vector<MemoryRegion> memory;
    std::string problems;

    // The module whose range holds `address`, or null.
    const Module* FindModule(uint64_t address) const;
    // The thread with id `id`, or null.
    const Thread* FindThread(uint32_t id) const;
};

// The most entries of each list that are read; a larger count is cut there (and noted), so that a
// dump claiming millions of modules costs no more than a real one.
constexpr uint32_t kMaxThreads = 16384;
constexpr uint32_t kMaxModules = 8192;
constexpr uint32_t kMaxMemoryRegions = 65536;

// Reads the dump from `source` into `out` (cleared first). kOk when the header and the directory
// could be read, whatever the streams hold; otherwise `out` stays empty. The source must stay
// readable for ReadMemory.
EReadResult ReadMinidump(const MinidumpSource& source, Minidump& out);

// Copies `size` bytes of the process's memory at `address` from the dump's memory regions (the
// threads' stacks included) into `out`. False when no single region holds the whole range or the
// source fails.
bool ReadMemory(const MinidumpSource& source, const Minidump& dump, uint64_t address, void* out, size_t size);
} // namespace Morvex::MinidumpReader
