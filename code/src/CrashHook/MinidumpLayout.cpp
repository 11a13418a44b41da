// The minidump layout: each stream is built by a function of its own from the snapshot, into a
// byte image whose structures are packed and checked for size against the format.

#include "CrashHook/MinidumpLayout.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace Morvex::CrashHook
{
namespace
{
// The image is built by copying structures as they lie in memory.
static_assert(std::endian::native == std::endian::little, "the minidump format is little-endian");

#pragma pack(push, 1)
// Turns a MinidumpSnapshot into one little-endian minidump byte image. Layout::Run reserves the
// header at offset 0; each stream function then appends its data to an Image and records a type
// and location with Add, and the directory and the filled-in header are written last. PlaceStack
// and PlaceMemory share m_taken, the sorted address ranges already written, and m_placed, so an
// address range enters the memory list once; MemoryList must therefore follow Threads and
// MoreMemory. Exception reuses the context offset that Threads records, and DeletedModules writes
// the build-id lines that Modules gathers. The packed Raw structures are copied byte for byte and
// size-checked below.
struct RawLocation
{
    uint32_t dataSize;
    uint32_t rva;
};
struct RawHeader
{
    uint32_t signature;
    uint32_t version;
    uint32_t streamCount;
    uint32_t streamDirectoryRva;
    uint32_t checksum;
    uint32_t timeDateStamp;
    uint64_t flags;
};
struct RawDirectory
{
    uint32_t streamType;
    RawLocation location;
};
struct RawMemoryDescriptor
{
    uint64_t start;
    RawLocation memory;
};
struct RawThread
{
    uint32_t threadId;
    uint32_t suspendCount;
    uint32_t priorityClass;
    uint32_t priority;
    uint64_t teb;
    RawMemoryDescriptor stack;
    RawLocation context;
};
struct RawThreadName
{
    uint32_t threadId;
    uint64_t nameRva;
};
struct RawContextAmd64
{
    uint64_t homes[6];
    uint32_t contextFlags;
    uint32_t mxcsr;
    uint16_t cs, ds, es, fs, gs, ss;
    uint32_t eflags;
    uint64_t dr0, dr1, dr2, dr3, dr6, dr7;
    uint64_t rax, rcx, rdx, rbx, rsp, rbp, rsi, rdi;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip;
    uint8_t fltSave[512];
    uint8_t vectorRegisters[26 * 16];
    uint64_t vectorControl;
    uint64_t debugControl;
    uint64_t lastBranchToRip, lastBranchFromRip, lastExceptionToRip, lastExceptionFromRip;
};
struct RawFixedFileInfo
{
    uint32_t fields[13];
};
struct RawModule
{
    uint64_t baseOfImage;
    uint32_t sizeOfImage;
    uint32_t checksum;
    uint32_t timeDateStamp;
    uint32_t moduleNameRva;
    RawFixedFileInfo versionInfo;
    RawLocation cvRecord;
    RawLocation miscRecord;
    uint64_t reserved0;
    uint64_t reserved1;
};
struct RawCodeViewPdb70
{
    uint32_t signature;
    uint8_t guid[16];
    uint32_t age;
    // The file name follows, NUL-terminated.
};
struct RawException
{
    uint32_t threadId;
    uint32_t alignment;
    uint32_t exceptionCode;
    uint32_t exceptionFlags;
    uint64_t exceptionRecord;
    uint64_t exceptionAddress;
    uint32_t numberParameters;
    uint32_t unusedAlignment;
    uint64_t exceptionInformation[15];
    RawLocation threadContext;
};
struct RawSystemInfo
{
    uint16_t processorArchitecture;
    uint16_t processorLevel;
    uint16_t processorRevision;
    uint8_t numberOfProcessors;
    uint8_t productType;
    uint32_t majorVersion;
    uint32_t minorVersion;
    uint32_t buildNumber;
    uint32_t platformId;
    uint32_t csdVersionRva;
    uint16_t suiteMask;
    uint16_t reserved2;
    uint32_t vendorId[3];
    uint32_t versionInformation;
    uint32_t featureInformation;
    uint32_t amdExtendedCpuFeatures;
};
struct RawMiscInfo
{
    uint32_t sizeOfInfo;
    uint32_t flags1;
    uint32_t processId;
    uint32_t processCreateTime;
    uint32_t processUserTime;
    uint32_t processKernelTime;
};
struct RawMemoryInfoList
{
    uint32_t sizeOfHeader;
    uint32_t sizeOfEntry;
    uint64_t numberOfEntries;
};
struct RawMemoryInfo
{
    uint64_t baseAddress;
    uint64_t allocationBase;
    uint32_t allocationProtect;
    uint32_t alignment1;
    uint64_t regionSize;
    uint32_t state;
    uint32_t protect;
    uint32_t type;
    uint32_t alignment2;
};
// The dynamic linker's debug structures in the layout readers expect (natural alignment).
struct RawDebug64
{
    uint32_t version;
    uint32_t mapRva;
    uint32_t dsoCount;
    uint32_t padding;
    uint64_t breakpoint;
    uint64_t linkerBase;
    uint64_t dynamic;
};
struct RawLinkMap64
{
    uint64_t address;
    uint32_t nameRva;
    uint32_t padding;
    uint64_t dynamic;
};
#pragma pack(pop)

// These sizes are checked at compile time, so a field that is added, resized or reordered above
// breaks the build instead of shifting what readers find in every stream.
static_assert(sizeof(RawHeader) == 32);
static_assert(sizeof(RawDirectory) == 12);
static_assert(sizeof(RawMemoryDescriptor) == 16);
static_assert(sizeof(RawThread) == 48);
static_assert(sizeof(RawThreadName) == 12);
static_assert(sizeof(RawContextAmd64) == 1232);
// The reader computes rsp, rbp and rip as offsets from 0x78, so this check keeps the writer and
// the reader in agreement.
static_assert(offsetof(RawContextAmd64, rax) == 0x78 && offsetof(RawContextAmd64, fltSave) == 0x100);
static_assert(sizeof(RawModule) == 108);
static_assert(sizeof(RawCodeViewPdb70) == 24);
static_assert(sizeof(RawException) == 168);
static_assert(sizeof(RawSystemInfo) == 56);
static_assert(sizeof(RawMiscInfo) == 24);
static_assert(sizeof(RawMemoryInfoList) == 16);
static_assert(sizeof(RawMemoryInfo) == 48);
static_assert(sizeof(RawDebug64) == 40);
static_assert(sizeof(RawLinkMap64) == 24);

constexpr uint32_t kSignature = 0x504d444d; // "MDMP"
constexpr uint32_t kVersion = 0xa793;
constexpr uint32_t kContextAmd64Flags = 0x0010000f;   // control, integer, segments, floating point
constexpr uint32_t kContextAmd64Only = 0x00100000;    // the CPU type alone: no register is known
constexpr uint32_t kElfBuildIdSignature = 0x4270454c; // "BpEL"
constexpr uint32_t kPdb70Signature = 0x53445352;      // "RSDS"
constexpr uint32_t kMiscProcessId = 1;
constexpr uint32_t kMiscProcessTimes = 2;
// Memory info values.
constexpr uint32_t kMemCommit = 0x1000;
constexpr uint32_t kMemPrivate = 0x20000;
constexpr uint32_t kMemMapped = 0x40000;
constexpr uint32_t kMemImage = 0x1000000;

// The little-endian byte image of the dump.
class Image
{
public:
    // Offsets in the format are 32-bit, so this cast truncates past 4 GiB; LayOutMinidump catches
    // that case by checking the vector's full size.
    uint32_t Size() const { return static_cast<uint32_t>(m_bytes.size()); }
    // Pads with zero bytes until the size is a multiple of `to`, which must be nonzero; for
    // example, a size of 10 aligned to 4 gains 2 bytes.
    void Align(size_t to)
    {
        while (m_bytes.size() % to != 0)
            m_bytes.push_back(0);
    }
    // Returns the offset at which the data begins, which is the size before the insert; it does no
    // alignment of its own.
    uint32_t Append(const void* data, size_t size)
    {
        const uint32_t at = Size();
        const auto* p = static_cast<const uint8_t*>(data);
        m_bytes.insert(m_bytes.end(), p, p + size);
        return at;
    }
    template <typename T>
    uint32_t AppendStruct(const T& value)
    {
        Align(alignof(uint32_t));
        return Append(&value, sizeof(T));
    }
    // Zero-filled space whose contents are written later with Store; the header uses it because
    // its fields are known only at the end.
    uint32_t Reserve(size_t size)
    {
        const uint32_t at = Size();
        m_bytes.resize(m_bytes.size() + size, 0);
        return at;
    }
    template <typename T>
    void Store(uint32_t at, const T& value)
    {
        std::memcpy(m_bytes.data() + at, &value, sizeof(T));
    }
    uint32_t AppendString(const std::string& text);
    // Moves the bytes out, so it is called once, at the end of Run.
    std::vector<uint8_t> Take() { return std::move(m_bytes); }

private:
    std::vector<uint8_t> m_bytes;
};

// A MINIDUMP_STRING: byte length, UTF-16LE text, a NUL. Bytes that are not UTF-8 become U+FFFD.
uint32_t Image::AppendString(const std::string& text)
{
    std::u16string wide;
    for (size_t i = 0; i < text.size();)
    {
        const auto c = static_cast<unsigned char>(text[i]);
        // The sequence length comes from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2,
        // 1110xxxx gives 3 and 11110xxx gives 4; a continuation byte or any other lead gives 0,
        // which marks it invalid.
        const size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        uint32_t cp = 0xFFFD;
        // An invalid byte is consumed alone and becomes one U+FFFD, so decoding picks up again at
        // the next byte.
        size_t n = 1;
        // A sequence is whole only when it does not run past the end of the text and every byte
        // after the lead has the form 10xxxxxx.
        bool whole = length > 0 && i + length <= text.size();
        for (size_t k = 1; whole && k < length; ++k)
            whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (whole)
        {
            // The mask keeps the lead byte's payload bits. For example, é is C3 A9: cp = 0xC3 &
            // 0x1F = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
            cp = length == 1 ? c : c & (0x7Fu >> length);
            for (size_t k = 1; k < length; ++k)
                cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
            static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
            // Overlong forms and surrogates are not characters.
            if (cp < kSmallest[length] || (cp >= 0xD800 && cp <= 0xDFFF))
                cp = 0xFFFD;
            // An overlong form or a surrogate still consumes its whole length, yielding a single
            // U+FFFD.
            n = length;
        }
        i += n;
        // Code points above the BMP become a surrogate pair. For U+1F600, cp - 0x10000 = 0xF600,
        // so the high unit is 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
        if (cp >= 0x10000 && cp <= 0x10FFFF)
        {
            cp -= 0x10000;
            wide.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        }
        else
            wide.push_back(static_cast<char16_t>(cp > 0xFFFF ? 0xFFFD : cp));
    }
    // The returned offset points at the length field, which must be 4-byte aligned.
    Align(4);
    // The length counts the UTF-16 bytes without the terminating NUL, which is appended but not
    // counted.
    const auto length = static_cast<uint32_t>(2 * wide.size());
    const uint32_t at = Append(&length, sizeof(length));
    for (char16_t unit : wide)
        Append(&unit, sizeof(unit));
    const char16_t nul = 0;
    Append(&nul, sizeof(nul));
    return at;
}

// A directory entry waiting in m_streams until Run writes the directory.
struct Stream
{
    uint32_t type;
    RawLocation location;
};

// Where each block of memory went in the image, in the order the memory list names them.
struct PlacedMemory
{
    uint64_t start;
    uint32_t size;
    // The offset of these bytes inside the image.
    uint32_t rva;
};

// Writes a context at 16-byte alignment and returns its offset. Only the control, integer, segment
// and floating-point parts are filled; the debug and vector fields stay zero.
uint32_t AppendContext(Image& image, const CpuContext& x)
{
    RawContextAmd64 raw{};
    // A thread that could not be stopped has no registers: its context says so, and readers do not
    // take its zeros for a thread at address 0.
    if (!x.valid)
    {
        raw.contextFlags = kContextAmd64Only;
        image.Align(16);
        return image.Append(&raw, sizeof(raw));
    }
    raw.contextFlags = kContextAmd64Flags;
    // MXCSR sits at byte 24 of the 512-byte FXSAVE area, which is also copied whole into fltSave
    // below.
    std::memcpy(&raw.mxcsr, x.fxsave + 24, sizeof(raw.mxcsr));
    raw.cs = x.cs, raw.ds = x.ds, raw.es = x.es, raw.fs = x.fs, raw.gs = x.gs, raw.ss = x.ss;
    raw.eflags = static_cast<uint32_t>(x.eflags);
    raw.rax = x.rax, raw.rcx = x.rcx, raw.rdx = x.rdx, raw.rbx = x.rbx;
    raw.rsp = x.rsp, raw.rbp = x.rbp, raw.rsi = x.rsi, raw.rdi = x.rdi;
    raw.r8 = x.r8, raw.r9 = x.r9, raw.r10 = x.r10, raw.r11 = x.r11;
    raw.r12 = x.r12, raw.r13 = x.r13, raw.r14 = x.r14, raw.r15 = x.r15;
    raw.rip = x.rip;
    std::memcpy(raw.fltSave, x.fxsave, sizeof(raw.fltSave));
    image.Align(16);
    return image.Append(&raw, sizeof(raw));
}

// The parts of [start, start + size) that no range in `taken` (sorted, disjoint) covers.
std::vector<std::pair<uint64_t, uint64_t>> Uncovered(const std::vector<std::pair<uint64_t, uint64_t>>& taken,
                                                     uint64_t start, uint64_t size)
{
    std::vector<std::pair<uint64_t, uint64_t>> out;
    uint64_t at = start;
    const uint64_t end = start + size;
    // Worked example: with taken [10,20) and [30,40), start 15 and size 30 (end 45), the first
    // range gives no gap and moves at to 20, the second emits [20,30) and moves at to 40, and the
    // tail emits [40,45).
    for (const auto& [takenStart, takenEnd] : taken)
    {
        if (takenEnd <= at)
            continue;
        if (takenStart >= end)
            break;
        if (takenStart > at)
            out.emplace_back(at, takenStart);
        at = std::max(at, takenEnd);
        if (at >= end)
            break;
    }
    if (at < end)
        out.emplace_back(at, end);
    return out;
}

// Holds a reference to the snapshot and the layout state that the stream functions share; Run is
// called once.
class Layout
{
public:
    explicit Layout(const MinidumpSnapshot& snapshot) : m_snapshot(snapshot) {}

    std::vector<uint8_t> Run()
    {
        // Reserved first so that the header lies at offset 0; it is filled in by Store once the
        // directory's offset is known.
        const uint32_t header = m_image.Reserve(sizeof(RawHeader));
        // The directory's size is known only at the end: it goes last.
        SystemInfo();
        MiscInfo();
        // Stacks are placed here, before MoreMemory, so a thread's stack descriptor can cover its
        // whole block; later blocks only add what the stacks do not cover.
        Threads();
        ThreadNames();
        Exception();
        Modules();
        MoreMemory();
        MemoryList();
        MemoryInfo();
        LinkMap();
        Annotations();
        DeletedModules();
        // A text with no bytes gets no stream at all.
        for (const SnapshotText& text : m_snapshot.texts)
            if (!text.bytes.empty())
                Add(text.type, m_image.Append(text.bytes.data(), text.bytes.size()), text.bytes.size());

        // The directory follows every stream, 4-byte aligned, with one 12-byte entry per Add call,
        // in call order.
        m_image.Align(4);
        const uint32_t directory = m_image.Size();
        for (const Stream& stream : m_streams)
            m_image.AppendStruct(RawDirectory{stream.type, stream.location});
        // The checksum and flags stay zero.
        RawHeader raw{};
        raw.signature = kSignature;
        raw.version = kVersion;
        raw.streamCount = static_cast<uint32_t>(m_streams.size());
        raw.streamDirectoryRva = directory;
        raw.timeDateStamp = m_snapshot.timeDateStamp;
        m_image.Store(header, raw);
        return m_image.Take();
    }

private:
    void Add(uint32_t type, uint32_t rva, size_t size)
    {
        m_streams.push_back({type, {static_cast<uint32_t>(size), rva}});
    }

    // Puts the bytes of a block that no earlier block covers into the image; the location of the
    // block's first piece (for a thread's stack descriptor), or an empty one.
    RawMemoryDescriptor PlaceMemory(const MemoryBlock& block)
    {
        // If every byte of the block is already covered, the returned descriptor keeps the block's
        // start with size 0 and offset 0.
        RawMemoryDescriptor first{block.start, {0, 0}};
        for (const auto& [start, end] : Uncovered(m_taken, block.start, block.bytes.size()))
        {
            m_image.Align(16);
            const auto size = static_cast<uint32_t>(end - start);
            // The piece's bytes are taken from the block at its distance from the block's start.
            const uint32_t rva = m_image.Append(block.bytes.data() + (start - block.start), size);
            m_placed.push_back({start, size, rva});
            // Inserting at upper_bound keeps m_taken sorted; the pieces are uncovered by
            // construction, so it also stays disjoint, as Uncovered requires.
            m_taken.insert(std::upper_bound(m_taken.begin(), m_taken.end(), std::make_pair(start, end)),
                           {start, end});
            // Only the lowest piece is returned. For example, a block [0,100) with [40,60) already
            // taken yields pieces [0,40) and [60,100), and the descriptor describes [0,40).
            if (first.memory.dataSize == 0)
                first = {start, {size, rva}};
        }
        return first;
    }

    // A thread's stack: its descriptor covers the whole block, which processors need from the stack
    // pointer up, so the block is written whole even where an earlier block (another thread's stack
    // carved from the same arena) holds some of its bytes; only its new parts join the memory list.
    RawMemoryDescriptor PlaceStack(const MemoryBlock& block)
    {
        const auto size = static_cast<uint32_t>(block.bytes.size());
        const std::vector<std::pair<uint64_t, uint64_t>> pieces = Uncovered(m_taken, block.start, size);
        // With nothing covered, a stack is placed like any other block. A fully covered stack
        // yields no pieces: it is still written whole but adds nothing to the memory list.
        if (pieces.size() == 1 && pieces[0].first == block.start && pieces[0].second == block.start + size)
            return PlaceMemory(block);
        m_image.Align(16);
        const uint32_t rva = m_image.Append(block.bytes.data(), size);
        for (const auto& [start, end] : pieces)
        {
            m_placed.push_back({start, static_cast<uint32_t>(end - start),
                                rva + static_cast<uint32_t>(start - block.start)});
            m_taken.insert(std::upper_bound(m_taken.begin(), m_taken.end(), std::make_pair(start, end)),
                           {start, end});
        }
        return {block.start, {size, rva}};
    }

    // The structure is appended first and the description string after it; the structure is then
    // rewritten with the string's offset, which was not known until the string was placed.
    void SystemInfo()
    {
        const SnapshotSystem& s = m_snapshot.system;
        RawSystemInfo raw{};
        raw.processorArchitecture = s.processorArchitecture;
        raw.processorLevel = s.processorLevel;
        raw.processorRevision = s.processorRevision;
        raw.numberOfProcessors = s.processorCount;
        raw.majorVersion = s.majorVersion;
        raw.minorVersion = s.minorVersion;
        raw.buildNumber = s.buildNumber;
        raw.platformId = s.platformId;
        std::memcpy(raw.vendorId, s.vendorId, sizeof(raw.vendorId));
        raw.versionInformation = s.versionInformation;
        raw.featureInformation = s.featureInformation;
        raw.amdExtendedCpuFeatures = s.amdExtendedFeatures;
        const uint32_t at = m_image.AppendStruct(raw);
        raw.csdVersionRva = m_image.AppendString(s.description);
        m_image.Store(at, raw);
        Add(kSystemInfoStream, at, sizeof(raw));
    }

    void MiscInfo()
    {
        RawMiscInfo raw{};
        // The 24-byte size tells readers which fields the structure carries.
        raw.sizeOfInfo = sizeof(raw);
        raw.flags1 = kMiscProcessId;
        raw.processId = m_snapshot.processId;
        // flags1 says which fields hold data; without the times flag, the three time fields stay
        // zero.
        if (m_snapshot.hasProcessTimes)
        {
            raw.flags1 |= kMiscProcessTimes;
            raw.processCreateTime = m_snapshot.processCreateTime;
            raw.processUserTime = m_snapshot.processUserTime;
            raw.processKernelTime = m_snapshot.processKernelTime;
        }
        Add(kMiscInfoStream, m_image.AppendStruct(raw), sizeof(raw));
    }

    // Contexts and stacks are appended while the entries are built in raws, because the count and
    // the entries must then follow each other as one contiguous stream.
    void Threads()
    {
        const auto count = static_cast<uint32_t>(m_snapshot.threads.size());
        std::vector<RawThread> raws(count);
        for (uint32_t i = 0; i < count; ++i)
        {
            const SnapshotThread& thread = m_snapshot.threads[i];
            raws[i].threadId = thread.id;
            raws[i].context = {sizeof(RawContextAmd64), AppendContext(m_image, thread.context)};
            // Remembers the crashing thread's context so that Exception points at it instead of
            // writing another; if ids repeat, the last match wins.
            if (m_snapshot.hasException && thread.id == m_snapshot.exception.threadId)
                m_exceptionContext = raws[i].context.rva;
            // A thread with no stack bytes keeps an all-zero stack descriptor.
            if (!thread.stack.bytes.empty())
                raws[i].stack = PlaceStack(thread.stack);
        }
        m_image.Align(4);
        const uint32_t at = m_image.Append(&count, sizeof(count));
        for (const RawThread& raw : raws)
            m_image.Append(&raw, sizeof(raw));
        // For example, three threads make 4 + 3 * 48 = 148 bytes.
        Add(kThreadListStream, at, sizeof(count) + count * sizeof(RawThread));
    }

    void ThreadNames()
    {
        // The name strings go into the image first, so the list that follows can be one contiguous
        // block.
        std::vector<RawThreadName> names;
        for (const SnapshotThread& thread : m_snapshot.threads)
            if (!thread.name.empty())
                names.push_back({thread.id, m_image.AppendString(thread.name)});
        // No stream is written when no thread has a name.
        if (names.empty())
            return;
        const auto count = static_cast<uint32_t>(names.size());
        m_image.Align(4);
        const uint32_t at = m_image.Append(&count, sizeof(count));
        for (const RawThreadName& name : names)
            m_image.Append(&name, sizeof(name));
        Add(kThreadNamesStream, at, sizeof(count) + count * sizeof(RawThreadName));
    }

    void Exception()
    {
        if (!m_snapshot.hasException)
            return;
        const SnapshotException& e = m_snapshot.exception;
        // The context the crash had; its thread's own when that thread is listed.
        if (m_exceptionContext == 0)
            m_exceptionContext = AppendContext(m_image, e.context);
        // The exception record, parameter count and parameters stay zero; only the thread, code,
        // flags, address and context are filled.
        RawException raw{};
        raw.threadId = e.threadId;
        raw.exceptionCode = e.code;
        raw.exceptionFlags = e.flags;
        raw.exceptionAddress = e.address;
        raw.threadContext = {sizeof(RawContextAmd64), m_exceptionContext};
        Add(kExceptionStream, m_image.AppendStruct(raw), sizeof(raw));
    }

    // Names and debug records are appended while the entries are built; the count and all entries
    // follow as one block.
    void Modules()
    {
        const auto count = static_cast<uint32_t>(m_snapshot.modules.size());
        std::vector<RawModule> raws(count);
        for (uint32_t i = 0; i < count; ++i)
        {
            const SnapshotModule& module = m_snapshot.modules[i];
            RawModule& raw = raws[i];
            raw.baseOfImage = module.base;
            // Sizes that do not fit in 32 bits are clamped to UINT32_MAX.
            raw.sizeOfImage = static_cast<uint32_t>(std::min<uint64_t>(module.size, UINT32_MAX));
            raw.moduleNameRva = m_image.AppendString(module.codeFile);
            // With no slash, find_last_of returns npos and npos + 1 wraps to 0, so the whole name
            // is used; for /usr/lib/libz.so.1 the result is libz.so.1.
            const std::string fileName = module.codeFile.substr(module.codeFile.find_last_of('/') + 1);
            if (!module.debugFile.empty() && module.debugFile != fileName)
            {
                // The ELF record has no name, and readers take the code file's name for the debug
                // file: a library whose SONAME is not its file's name gets a PDB 7.0 record, which
                // names it, with the identifier's first 16 bytes as its GUID and age 0 (the debug
                // identifier readers derive is the same as from the ELF record).
                RawCodeViewPdb70 cv{};
                cv.signature = kPdb70Signature;
                std::memcpy(cv.guid, module.identifier.data(),
                            std::min<size_t>(16, module.identifier.size()));
                m_image.Align(4);
                const uint32_t at = m_image.Append(&cv, sizeof(cv));
                m_image.Append(module.debugFile.c_str(), module.debugFile.size() + 1);
                // The record's size covers the 24-byte head, the name and its NUL.
                raw.cvRecord = {static_cast<uint32_t>(sizeof(cv) + module.debugFile.size() + 1), at};
                // The PDB record keeps only 16 bytes, so a longer identifier is also written in
                // full as a line of hex followed by the code file's path; a 20-byte identifier
                // gives 40 hex digits.
                if (module.identifier.size() > 16)
                {
                    static const char kHex[] = "0123456789abcdef";
                    for (uint8_t byte : module.identifier)
                        m_buildIds += {kHex[byte >> 4], kHex[byte & 15]};
                    m_buildIds += " " + module.codeFile + "\n";
                }
            }
            else if (!module.identifier.empty())
            {
                m_image.Align(4);
                const uint32_t cv = m_image.Append(&kElfBuildIdSignature, sizeof(kElfBuildIdSignature));
                m_image.Append(module.identifier.data(), module.identifier.size());
                // For example, a 20-byte build id makes a 24-byte record. A module with no
                // identifier and no differing debug name gets no record.
                raw.cvRecord = {static_cast<uint32_t>(4 + module.identifier.size()), cv};
            }
        }
        m_image.Align(4);
        const uint32_t at = m_image.Append(&count, sizeof(count));
        for (const RawModule& raw : raws)
            m_image.Append(&raw, sizeof(raw));
        Add(kModuleListStream, at, sizeof(count) + count * sizeof(RawModule));
    }

    // Runs after Threads, so these blocks add only bytes that no stack or earlier block holds; the
    // descriptors they return are not needed here.
    void MoreMemory()
    {
        for (const SnapshotThread& thread : m_snapshot.threads)
            for (const MemoryBlock& block : thread.more)
                PlaceMemory(block);
        for (const MemoryBlock& block : m_snapshot.memory)
            PlaceMemory(block);
    }

    void MemoryList()
    {
        // Entries appear in placement order, not address order, and include every piece that
        // PlaceStack and PlaceMemory recorded.
        const auto count = static_cast<uint32_t>(m_placed.size());
        m_image.Align(4);
        const uint32_t at = m_image.Append(&count, sizeof(count));
        for (const PlacedMemory& placed : m_placed)
        {
            const RawMemoryDescriptor raw{placed.start, {placed.size, placed.rva}};
            m_image.Append(&raw, sizeof(raw));
        }
        Add(kMemoryListStream, at, sizeof(count) + count * sizeof(RawMemoryDescriptor));
    }

    void MemoryInfo()
    {
        // The header states its own size and the entry size; the entry count is 64-bit.
        RawMemoryInfoList list{sizeof(RawMemoryInfoList), sizeof(RawMemoryInfo), m_snapshot.regions.size()};
        const uint32_t at = m_image.AppendStruct(list);
        for (const SnapshotRegion& region : m_snapshot.regions)
        {
            // The Windows page protections the format knows, from the mapping's permissions.
            uint32_t protect = 0x01; // no access
            // Execute or read permission chooses among the five values; a mapping with write
            // permission alone also gets the no-access value.
            if (region.execute)
                protect = region.write ? 0x40 : region.read ? 0x20 : 0x10;
            else if (region.read)
                protect = region.write ? 0x04 : 0x02;
            RawMemoryInfo raw{};
            raw.baseAddress = region.start;
            // Each region is reported as its own committed allocation.
            raw.allocationBase = region.start;
            raw.allocationProtect = protect;
            raw.regionSize = region.size;
            raw.state = kMemCommit;
            raw.protect = protect;
            // An image mapping is reported as such even when it is also private.
            raw.type = region.image ? kMemImage : region.privateMapping ? kMemPrivate : kMemMapped;
            m_image.Append(&raw, sizeof(raw));
        }
        Add(kMemoryInfoListStream, at, sizeof(list) + m_snapshot.regions.size() * sizeof(RawMemoryInfo));
    }

    // The name strings come first, then the 8-aligned entries, then the debug structure, which is
    // the only part the stream's location covers; the entries are reached through mapRva.
    void LinkMap()
    {
        const SnapshotLinkMap& map = m_snapshot.linkMap;
        if (!map.present)
            return;
        std::vector<RawLinkMap64> entries;
        for (const SnapshotLinkMap::Entry& entry : map.entries)
            entries.push_back({entry.address, m_image.AppendString(entry.name), 0, entry.dynamic});
        m_image.Align(8);
        const uint32_t mapRva = m_image.Size();
        for (const RawLinkMap64& entry : entries)
            m_image.Append(&entry, sizeof(entry));
        RawDebug64 raw{};
        raw.version = map.version;
        // With no entries, mapRva is 0 rather than an offset that points at nothing.
        raw.mapRva = entries.empty() ? 0 : mapRva;
        raw.dsoCount = static_cast<uint32_t>(entries.size());
        raw.breakpoint = map.breakpoint;
        raw.linkerBase = map.linkerBase;
        raw.dynamic = map.dynamic;
        m_image.Align(8);
        Add(kLinuxDsoDebugStream, m_image.Append(&raw, sizeof(raw)), sizeof(raw));
    }

    // The layout is a version of 1, a count, then each key and value as a 32-bit length followed
    // by its bytes, with no NUL and no padding. For example, one pair of a and bc makes 4 + 4 + 4
    // + 1 + 4 + 2 = 19 bytes.
    void Annotations()
    {
        if (m_snapshot.annotations.empty())
            return;
        m_image.Align(4);
        const uint32_t version = 1;
        const auto count = static_cast<uint32_t>(m_snapshot.annotations.size());
        const uint32_t at = m_image.Append(&version, sizeof(version));
        m_image.Append(&count, sizeof(count));
        for (const auto& [key, value] : m_snapshot.annotations)
            for (const std::string* text : {&key, &value})
            {
                const auto length = static_cast<uint32_t>(text->size());
                m_image.Append(&length, sizeof(length));
                m_image.Append(text->data(), text->size());
            }
        Add(kAnnotationsStream, at, m_image.Size() - at);
    }

    // Each deleted module's path is written on its own line; the build-id stream uses the lines
    // that Modules gathered, so Modules must run first.
    void DeletedModules()
    {
        std::string lines;
        for (const SnapshotModule& module : m_snapshot.modules)
            if (module.deleted)
                lines += module.codeFile + "\n";
        if (!lines.empty())
            Add(kDeletedModulesStream, m_image.Append(lines.data(), lines.size()), lines.size());
        if (!m_buildIds.empty())
            Add(kModuleBuildIdsStream, m_image.Append(m_buildIds.data(), m_buildIds.size()),
                m_buildIds.size());
    }

    // A reference, so the snapshot must outlive the Layout.
    const MinidumpSnapshot& m_snapshot;
    Image m_image;
    std::vector<Stream> m_streams;
    std::vector<PlacedMemory> m_placed;
    // Half-open [start, end) address ranges already written to the memory list, kept sorted and
    // disjoint.
    std::vector<std::pair<uint64_t, uint64_t>> m_taken;
    // 0 means none: offset 0 always holds the header, so no context can lie there.
    uint32_t m_exceptionContext = 0;
    // The lines of kModuleBuildIdsStream, gathered while the modules are written.
    std::string m_buildIds;
};
} // namespace

// Returns an empty vector when the image outgrows 32-bit offsets.
std::vector<uint8_t> LayOutMinidump(const MinidumpSnapshot& snapshot)
{
    std::vector<uint8_t> image = Layout(snapshot).Run();
    // Past 4 GiB the offsets written into it have wrapped: no dump rather than a damaged one.
    if (image.size() > UINT32_MAX)
        return {};
    return image;
}
} // namespace Morvex::CrashHook
