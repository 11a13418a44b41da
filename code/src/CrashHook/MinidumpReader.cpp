// The minidump reader. Every structure is read field by field from little-endian bytes at checked
// offsets; nothing of the dump is ever cast in place, so neither alignment nor a short stream can
// make a read go astray.

#include "CrashHook/MinidumpReader.h"

#include <algorithm>
#include <cstring>

namespace Morvex::MinidumpReader
{
namespace
{
// Parses a minidump from a MinidumpSource into a Minidump without ever trusting its counts or
// offsets. ReadMinidump checks the header and directory and fails outright only when those are
// unusable. It then passes the first stream of each known type to a Reader method, and damage
// found inside a stream is recorded as text in out.problems while the reading goes on. Every read
// goes through Fetch, which checks bounds against the source's size before it reads. Thread stacks
// are gathered while threads are read and are merged into the memory list once all streams are
// done, and ReadMemory then serves process addresses from those regions.
constexpr uint32_t kSignature = 0x504d444d; // "MDMP"
// These match the 32-byte header and the 12-byte directory entries that the layout writes.
constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kDirectoryEntrySize = 12;
// A real dump has a few dozen streams; the directory of a hostile one is cut here.
constexpr uint32_t kMaxStreams = 4096;

constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kModuleListStream = 4;
constexpr uint32_t kMemoryListStream = 5;
constexpr uint32_t kExceptionStream = 6;
constexpr uint32_t kSystemInfoStream = 7;
constexpr uint32_t kMemory64ListStream = 9;

constexpr uint32_t kThreadEntrySize = 48;
constexpr uint32_t kModuleEntrySize = 108;
constexpr uint32_t kMemoryEntrySize = 16;
constexpr uint32_t kMemory64EntrySize = 16;
constexpr uint32_t kExceptionStreamSize = 168;
constexpr uint32_t kSystemInfoSize = 56;

constexpr uint32_t kArchitectureAmd64 = 9;
// The AMD64 context: the flags at 0x30, then Rax ... R15 and Rip from 0x78.
constexpr uint32_t kContextFlagsOffset = 0x30;
// rsp is the fifth and rbp the sixth 64-bit register from 0x78, at 0x98 and 0xA0; rip is at 0xF8,
// so the minimum size is 0x100 bytes.
constexpr uint32_t kContextRspOffset = 0x78 + 8 * 4;
constexpr uint32_t kContextRbpOffset = 0x78 + 8 * 5;
constexpr uint32_t kContextRipOffset = 0x78 + 8 * 16;
constexpr uint32_t kContextMinSize = kContextRipOffset + 8;
// A flags value equal to this bit alone is the marker that the layout writes for a thread without
// registers.
constexpr uint32_t kContextAmd64 = 0x00100000;
constexpr uint32_t kContextControl = 0x00000001;
constexpr uint32_t kContextInteger = 0x00000002;

constexpr uint32_t kCodeViewElf = 0x4270454c;   // "BpEL"
constexpr uint32_t kCodeViewPdb70 = 0x53445352; // "RSDS"
// Build ids are at most 64 bytes; a debug file name is a file name, not a book.
constexpr uint32_t kMaxCodeViewBytes = 4096;
// Names are paths: longer ones are cut (the cut falls between UTF-16 units and is marked U+FFFD
// where it splits a pair).
constexpr uint32_t kMaxNameUnits = 4096;

uint16_t Get16(const uint8_t* p)
{
    // Decodes little-endian byte by byte, whatever the host's byte order; p must point at enough
    // bytes.
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t Get32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint64_t Get64(const uint8_t* p)
{
    return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32);
}

// A location (size, offset) inside the source.
struct Location
{
    // The values are read from 32-bit fields but kept in 64 bits, so offset and size sums here
    // cannot wrap.
    uint64_t size = 0;
    uint64_t offset = 0;
};

class Reader
{
public:
    Reader(const MinidumpSource& source, Minidump& out) : m_source(source), m_out(out), m_size(source.Size())
    {
    }

    // Written as a subtraction so that offset + size cannot overflow. For example, with m_size
    // 100, offset 90 and size 20, the test 20 <= 10 fails. An empty range at the very end counts
    // as inside.
    bool Inside(uint64_t offset, uint64_t size) const { return offset <= m_size && size <= m_size - offset; }

    // Reads [offset, offset + size) into `bytes`; false (noting `what`) when it lies outside the
    // source or the source fails.
    bool Fetch(uint64_t offset, uint64_t size, std::vector<uint8_t>& bytes, const char* what)
    {
        if (!Inside(offset, size))
        {
            Note(std::string(what) + " lies outside the dump");
            return false;
        }
        // Callers must not use bytes after a false return.
        bytes.resize(static_cast<size_t>(size));
        if (size != 0 && !m_source.Read(offset, bytes.data(), bytes.size()))
        {
            Note(std::string(what) + " cannot be read");
            return false;
        }
        return true;
    }

    void Note(const std::string& text)
    {
        // Problems are joined with a semicolon and a space.
        if (!m_out.problems.empty())
            m_out.problems += "; ";
        m_out.problems += text;
    }

    // Registers from the context at `where`; not valid when it is too short, unreadable, or not an
    // x86-64 context with control and integer registers.
    Registers ReadContext(Location where, const char* what)
    {
        Registers r;
        // A zero size means the writer gave no context; the result is silently invalid.
        if (where.size == 0)
            return r;
        if (where.size < kContextMinSize)
        {
            Note(std::string(what) + " is too short for x86-64 registers");
            return r;
        }
        std::vector<uint8_t> bytes;
        // Only the first 256 bytes are fetched, since the registers used all lie before the
        // floating-point area.
        if (!Fetch(where.offset, kContextMinSize, bytes, what))
            return r;
        const uint32_t flags = Get32(bytes.data() + kContextFlagsOffset);
        const uint32_t needed = kContextAmd64 | kContextControl | kContextInteger;
        // The CPU type alone is how a writer says it could not get the thread's registers: no
        // registers, and nothing wrong with the dump.
        if (flags == kContextAmd64)
            return r;
        // All three bits must be present; the layout's 0x0010000f has them.
        if ((flags & needed) != needed)
        {
            Note(std::string(what) + " holds no x86-64 control and integer registers");
            return r;
        }
        r.rip = Get64(bytes.data() + kContextRipOffset);
        r.rsp = Get64(bytes.data() + kContextRspOffset);
        r.rbp = Get64(bytes.data() + kContextRbpOffset);
        r.valid = true;
        return r;
    }

    // A MINIDUMP_STRING (a 32-bit byte count, then UTF-16LE) as UTF-8.
    bool ReadName(uint64_t offset, std::string& out, const char* what)
    {
        std::vector<uint8_t> head;
        if (!Fetch(offset, 4, head, what))
            return false;
        uint64_t bytes = Get32(head.data());
        // An odd count loses its last byte, with a note.
        if (bytes % 2 != 0)
        {
            Note(std::string(what) + " has an odd length");
            bytes -= 1;
        }
        // Capped at 8192 bytes without a note; a cut that leaves a high surrogate last turns it
        // into U+FFFD.
        bytes = std::min<uint64_t>(bytes, 2ull * kMaxNameUnits);
        std::vector<uint8_t> text;
        if (!Fetch(offset + 4, bytes, text, what))
            return false;
        out.clear();
        const size_t units = text.size() / 2;
        for (size_t i = 0; i < units; ++i)
        {
            uint32_t cp = Get16(text.data() + 2 * i);
            // A high surrogate followed by a low one forms a single code point. For example, D83D
            // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units)
            {
                const uint32_t low = Get16(text.data() + 2 * (i + 1));
                if (low >= 0xDC00 && low <= 0xDFFF)
                {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
            // A lone surrogate (or a NUL inside a path) cannot be carried as text.
            if ((cp >= 0xD800 && cp <= 0xDFFF) || cp == 0)
                cp = 0xFFFD;
            // Encodes as UTF-8 in 1 to 4 bytes, by the range of the code point.
            if (cp < 0x80)
                out += static_cast<char>(cp);
            else if (cp < 0x800)
            {
                out += static_cast<char>(0xC0 | (cp >> 6));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            }
            else if (cp < 0x10000)
            {
                out += static_cast<char>(0xE0 | (cp >> 12));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            }
            else
            {
                out += static_cast<char>(0xF0 | (cp >> 18));
                out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            }
        }
        return true;
    }

    // How many entries of a list stream (a header of `headerSize` bytes, then entries) fit both the
    // count it claims and the stream, at most `limit`.
    uint64_t FittingEntries(uint64_t claimed, uint64_t streamSize, uint64_t headerSize, uint64_t entrySize,
                            uint32_t limit, const char* what)
    {
        // Only whole entries count. For example, a 100-byte stream with a 4-byte header and
        // 48-byte entries has room for 2.
        const uint64_t room = streamSize > headerSize ? (streamSize - headerSize) / entrySize : 0;
        uint64_t count = claimed;
        if (count > room)
        {
            Note(std::string(what) + "'s count runs past its stream");
            count = room;
        }
        if (count > limit)
        {
            Note(std::string(what) + " has more entries than are read");
            count = limit;
        }
        return count;
    }

    void ReadSystemInfo(Location where)
    {
        std::vector<uint8_t> b;
        // The size is checked first, so a short stream is reported as short rather than read past
        // its end.
        if (where.size < kSystemInfoSize)
        {
            Note("the system info stream is too short");
            return;
        }
        if (!Fetch(where.offset, kSystemInfoSize, b, "the system info stream"))
            return;
        SystemInfo& info = m_out.systemInfo;
        info.architecture = Get16(b.data());
        // The fields are read at their RawSystemInfo offsets: platform at 20 and the description's
        // offset at 24.
        info.platform = Get32(b.data() + 20);
        const uint32_t csd = Get32(b.data() + 24);
        // An offset of 0 means no description. A failed name read only adds a note; the system
        // info still counts as present.
        if (csd != 0)
            ReadName(csd, info.description, "the system description");
        m_out.hasSystemInfo = true;
    }

    void ReadException(Location where)
    {
        std::vector<uint8_t> b;
        if (where.size < kExceptionStreamSize)
        {
            Note("the exception stream is too short");
            return;
        }
        if (!Fetch(where.offset, kExceptionStreamSize, b, "the exception stream"))
            return;
        Exception& e = m_out.exception;
        // These are the RawException offsets: code at 8, flags at 12, address at 24, and the
        // context's size and offset at 160 and 164.
        e.threadId = Get32(b.data());
        e.code = Get32(b.data() + 8);
        e.flags = Get32(b.data() + 12);
        e.address = Get64(b.data() + 24);
        e.registers = ReadContext({Get32(b.data() + 160), Get32(b.data() + 164)}, "the exception's context");
        m_out.hasException = true;
    }

    void ReadThreads(Location where)
    {
        std::vector<uint8_t> head;
        // A stream shorter than 4 bytes yields fewer bytes from Fetch and is then reported by the
        // size test.
        if (!Fetch(where.offset, std::min<uint64_t>(where.size, 4), head, "the thread list") ||
            head.size() < 4)
        {
            Note("the thread list is too short");
            return;
        }
        const uint64_t count = FittingEntries(Get32(head.data()), where.size, 4, kThreadEntrySize,
                                              kMaxThreads, "the thread list");
        std::vector<uint8_t> b;
        // count never exceeds the room in the stream, so this product stays inside it.
        if (!Fetch(where.offset + 4, count * kThreadEntrySize, b, "the thread list"))
            return;
        for (uint64_t i = 0; i < count; ++i)
        {
            const uint8_t* e = b.data() + i * kThreadEntrySize;
            Thread t;
            t.id = Get32(e);
            // These are the RawThread offsets: the stack's start at 24, its size at 32 and its
            // offset at 36, then the context at 40 and 44.
            const uint64_t stackStart = Get64(e + 24);
            const uint64_t stackSize = Get32(e + 32);
            const uint64_t stackOffset = Get32(e + 36);
            // A stack that wraps the address space or lies outside the dump is left out; the
            // thread and its registers stay.
            if (stackSize != 0)
            {
                if (stackStart + stackSize < stackStart || !Inside(stackOffset, stackSize))
                    Note("a thread's stack lies outside the dump");
                else
                {
                    t.stackStart = stackStart;
                    t.stackSize = stackSize;
                    m_stacks.push_back({stackStart, stackSize, stackOffset});
                }
            }
            t.registers = ReadContext({Get32(e + 40), Get32(e + 44)}, "a thread's context");
            m_out.threads.push_back(t);
        }
    }

    void ReadCodeView(Location where, Module& m)
    {
        // A record shorter than its 4-byte signature is ignored without a note.
        if (where.size < 4)
            return;
        if (where.size > kMaxCodeViewBytes)
        {
            Note("a module's debug record is too large");
            return;
        }
        std::vector<uint8_t> b;
        if (!Fetch(where.offset, where.size, b, "a module's debug record"))
            return;
        const uint32_t kind = Get32(b.data());
        if (kind == kCodeViewElf)
        {
            // Everything after the signature is the build id, which may be empty.
            m.buildId.assign(b.begin() + 4, b.end());
            return;
        }
        // GUID (16), age (4), then the debug file's NUL-terminated name.
        if (kind == kCodeViewPdb70 && b.size() >= 24)
        {
            // Bytes 4 to 20 become the id; the age at bytes 20 to 24 is not read.
            m.buildId.assign(b.begin() + 4, b.begin() + 20);
            m.buildIdIsGuid = true;
            const auto nameStart = b.begin() + 24;
            const auto nameEnd = std::find(nameStart, b.end(), uint8_t(0));
            // A name with no NUL runs to the end of the record.
            if (nameEnd != nameStart)
                m.debugFile.assign(nameStart, nameEnd);
        }
    }

    void ReadModules(Location where)
    {
        std::vector<uint8_t> head;
        if (!Fetch(where.offset, std::min<uint64_t>(where.size, 4), head, "the module list") ||
            head.size() < 4)
        {
            Note("the module list is too short");
            return;
        }
        const uint64_t count = FittingEntries(Get32(head.data()), where.size, 4, kModuleEntrySize,
                                              kMaxModules, "the module list");
        std::vector<uint8_t> b;
        if (!Fetch(where.offset + 4, count * kModuleEntrySize, b, "the module list"))
            return;
        for (uint64_t i = 0; i < count; ++i)
        {
            const uint8_t* e = b.data() + i * kModuleEntrySize;
            Module m;
            m.base = Get64(e);
            m.size = Get32(e + 8);
            // Such a module is skipped entirely, so module positions in the output can differ from
            // those in the stream.
            if (m.size == 0 || m.base + m.size < m.base)
            {
                Note("a module's range is empty or wraps");
                continue;
            }
            // These are the RawModule offsets: the name at 20 and the debug record's size and
            // offset at 76 and 80.
            ReadName(Get32(e + 20), m.name, "a module's name");
            ReadCodeView({Get32(e + 76), Get32(e + 80)}, m);
            // With no name in the debug record, the debug file is the module's base name; the
            // layout writes a name only when the two differ.
            if (m.debugFile.empty())
            {
                const size_t slash = m.name.find_last_of('/');
                m.debugFile = slash == std::string::npos ? m.name : m.name.substr(slash + 1);
            }
            m_out.modules.push_back(std::move(m));
        }
    }

    void ReadMemoryList(Location where)
    {
        std::vector<uint8_t> head;
        if (!Fetch(where.offset, std::min<uint64_t>(where.size, 4), head, "the memory list") ||
            head.size() < 4)
        {
            Note("the memory list is too short");
            return;
        }
        const uint64_t count = FittingEntries(Get32(head.data()), where.size, 4, kMemoryEntrySize,
                                              kMaxMemoryRegions, "the memory list");
        std::vector<uint8_t> b;
        if (!Fetch(where.offset + 4, count * kMemoryEntrySize, b, "the memory list"))
            return;
        for (uint64_t i = 0; i < count; ++i)
        {
            const uint8_t* e = b.data() + i * kMemoryEntrySize;
            // Each entry holds a 64-bit start, a 32-bit size and a 32-bit offset.
            AddRegion({Get64(e), Get32(e + 8), Get32(e + 12)});
        }
    }

    // A count (64-bit), the offset where all the bytes start, then (start, size) pairs whose bytes
    // follow each other from there.
    void ReadMemory64List(Location where)
    {
        std::vector<uint8_t> head;
        if (where.size < 16 || !Fetch(where.offset, 16, head, "the 64-bit memory list"))
        {
            Note("the 64-bit memory list is too short");
            return;
        }
        const uint64_t count = FittingEntries(Get64(head.data()), where.size, 16, kMemory64EntrySize,
                                              kMaxMemoryRegions, "the 64-bit memory list");
        // All the bytes lie back to back from this base offset, so each region's offset is the
        // base plus the sizes of the regions before it.
        uint64_t offset = Get64(head.data() + 8);
        std::vector<uint8_t> b;
        if (!Fetch(where.offset + 16, count * kMemory64EntrySize, b, "the 64-bit memory list"))
            return;
        for (uint64_t i = 0; i < count; ++i)
        {
            const uint8_t* e = b.data() + i * kMemory64EntrySize;
            const uint64_t size = Get64(e + 8);
            // Offsets add up from entry to entry, so once one region is rejected, the offsets of
            // all later ones are unknown.
            if (!AddRegion({Get64(e), size, offset}))
                return; // every later region's bytes would be misplaced
            offset += size;
        }
    }

    bool AddRegion(const MemoryRegion& r)
    {
        // An empty region is dropped but counts as a success, so a 64-bit list keeps going.
        if (r.size == 0)
            return true;
        if (r.start + r.size < r.start || !Inside(r.offset, r.size))
        {
            Note("a memory region lies outside the dump or wraps");
            return false;
        }
        m_out.memory.push_back(r);
        return true;
    }

    // Runs after every stream, so it sees the whole memory list whatever the directory's order. A
    // stack counts as listed only when a region has exactly its start and size; otherwise it is
    // added too.
    void AddStacks()
    {
        // A thread's stack is memory of the process as much as any listed region, whether or not
        // the writer listed it again.
        for (const MemoryRegion& s : m_stacks)
        {
            const bool listed =
                std::any_of(m_out.memory.begin(), m_out.memory.end(),
                            [&s](const MemoryRegion& r) { return r.start == s.start && r.size == s.size; });
            if (!listed)
                m_out.memory.push_back(s);
        }
    }

private:
    const MinidumpSource& m_source;
    Minidump& m_out;
    uint64_t m_size;
    // Filled by ReadThreads with each stack's start, size and offset.
    std::vector<MemoryRegion> m_stacks;
};
} // namespace

bool MemorySource::Read(uint64_t offset, void* out, size_t size) const
{
    // Uses the same overflow-proof test as Reader::Inside.
    if (offset > m_size || size > m_size - offset)
        return false;
    if (size != 0)
        std::memcpy(out, m_data + offset, size);
    return true;
}

const char* ReadResultText(EReadResult result)
{
    switch (result)
    {
    case EReadResult::kOk:
        return "ok";
    case EReadResult::kTooSmall:
        return "shorter than a minidump header";
    case EReadResult::kNotMinidump:
        return "not a minidump";
    case EReadResult::kBadDirectory:
        return "the stream directory lies outside the file";
    case EReadResult::kUnreadable:
        return "the file cannot be read";
    }
    // Reached only for values outside the enumerators.
    return "unknown";
}

const Module* Minidump::FindModule(uint64_t address) const
{
    // Returns the first module that holds the address; the subtraction avoids overflow at the top
    // of the address space.
    for (const Module& m : modules)
        if (address >= m.base && address - m.base < m.size)
            return &m;
    return nullptr;
}

const Thread* Minidump::FindThread(uint32_t id) const
{
    for (const Thread& t : threads)
        if (t.id == id)
            return &t;
    return nullptr;
}

EReadResult ReadMinidump(const MinidumpSource& source, Minidump& out)
{
    // The output is reset first, so nothing is left over from an earlier dump.
    out = Minidump();
    const uint64_t size = source.Size();
    if (size < kHeaderSize)
        return EReadResult::kTooSmall;
    uint8_t header[kHeaderSize];
    if (!source.Read(0, header, sizeof(header)))
        return EReadResult::kUnreadable;
    if (Get32(header) != kSignature)
        return EReadResult::kNotMinidump;
    // Kept in 64 bits so that the product with the entry size cannot wrap.
    uint64_t streams = Get32(header + 8);
    const uint64_t directory = Get32(header + 12);
    // The directory must hold every entry it claims, even when fewer than that will be read.
    if (directory > size || streams * kDirectoryEntrySize > size - directory)
        return EReadResult::kBadDirectory;

    Reader reader(source, out);
    if (streams > kMaxStreams)
    {
        reader.Note("the directory has more streams than are read");
        streams = kMaxStreams;
    }
    std::vector<uint8_t> entries(static_cast<size_t>(streams * kDirectoryEntrySize));
    if (!entries.empty() && !source.Read(directory, entries.data(), entries.size()))
    {
        // On a failed read the output is reset, notes included, so the caller never sees a
        // half-read dump.
        out = Minidump();
        return EReadResult::kUnreadable;
    }
    // The first stream of each kind counts; a writer never writes two.
    std::vector<uint32_t> seen;
    for (uint64_t i = 0; i < streams; ++i)
    {
        const uint8_t* e = entries.data() + i * kDirectoryEntrySize;
        const uint32_t type = Get32(e);
        const Location where{Get32(e + 4), Get32(e + 8)};
        // Checked before the duplicate test, so several unused entries draw no note.
        if (type == 0)
            continue; // unused entry
        if (std::find(seen.begin(), seen.end(), type) != seen.end())
        {
            reader.Note("stream " + std::to_string(type) + " appears more than once");
            continue;
        }
        seen.push_back(type);
        // This checks the stream as a whole; each reader still checks its own reads against the
        // dump.
        if (!reader.Inside(where.offset, where.size))
        {
            reader.Note("stream " + std::to_string(type) + " lies outside the dump");
            continue;
        }
        switch (type)
        {
        case kSystemInfoStream:
            reader.ReadSystemInfo(where);
            break;
        case kExceptionStream:
            reader.ReadException(where);
            break;
        case kThreadListStream:
            reader.ReadThreads(where);
            break;
        case kModuleListStream:
            reader.ReadModules(where);
            break;
        case kMemoryListStream:
            reader.ReadMemoryList(where);
            break;
        case kMemory64ListStream:
            reader.ReadMemory64List(where);
            break;
        default:
            break;
        }
    }
    reader.AddStacks();
    // Another architecture's context read as x86-64 registers would give a walk through nonsense.
    if (out.hasSystemInfo && out.systemInfo.architecture != kArchitectureAmd64)
    {
        reader.Note("the registers of this architecture are not read");
        out.exception.registers = Registers();
        for (Thread& t : out.threads)
            t.registers = Registers();
    }
    return EReadResult::kOk;
}

bool ReadMemory(const MinidumpSource& source, const Minidump& dump, uint64_t address, void* out, size_t size)
{
    for (const MemoryRegion& r : dump.memory)
        if (address >= r.start && address - r.start <= r.size && size <= r.size - (address - r.start))
            return source.Read(r.offset + (address - r.start), out, size);
    return false;
}
} // namespace Morvex::MinidumpReader
