// The minidump reader on hand-made dumps: a well-formed one read whole, then damaged ones (cut
// short, counts beyond their streams, offsets outside the file, wrapping ranges, foreign contexts)
// that must give an error or a shorter list, never a read outside the bytes.

#include "CrashHook/MinidumpReader.h"
#include "MinidumpTestBuilder.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Morvex::MinidumpReader;
using Morvex::Test::MinidumpBuilder;

namespace
{
// The module covers 0x400000–0x403000, and the stack is 0x100 bytes from 0x7ff000.
constexpr uint64_t kModuleBase = 0x400000;
constexpr uint64_t kStackStart = 0x7ff000;
const uint8_t kBuildId[20] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// What a test may change in the otherwise well-formed dump.
struct Knobs
{
    uint32_t threadCount = 1;
    uint32_t moduleCount = 1;
    uint32_t memoryCount = 1;
    // The full flag set, with integer and control registers. 0x00100001 and 0x00100000 below keep
    // less of it.
    uint32_t contextFlags = 0x0010000f;
    // The context size written in both the thread and the exception. 0x80 is too short.
    uint32_t contextSize = 1232;
    // The architecture in the system info. The context is read only when this matches.
    uint16_t architecture = 9;
    std::u16string moduleName = u"/game/bin/Game";
    // Applied to the dump's bytes once its parts are placed: the offsets of interest are given.
    std::function<void(MinidumpBuilder&, uint32_t moduleEntry, uint32_t memoryEntry, uint32_t threadEntry)>
        patch;
};

// Writes the system info, one context shared by thread and exception, a 0x100-byte stack, the
// thread, exception, module and memory lists, then any patch.
std::vector<uint8_t> MakeDump(const Knobs& k = Knobs())
{
    MinidumpBuilder b;
    // System info is 56 bytes: architecture at 0, platform at 20 and the offset of the description
    // string at 24.
    const uint32_t system = b.Reserve(56);
    b.Put<uint16_t>(system, k.architecture);
    b.Put<uint32_t>(system + 20, 0x8201);
    b.Put<uint32_t>(system + 24, b.AppendName(u"Linux 6.1"));
    b.AddStream(7, 56, system);

    // rip lands inside the module, and rsp and rbp inside the stack.
    const uint32_t context =
        b.AppendContext(kModuleBase + 0x123, kStackStart + 0x10, kStackStart + 0x40, k.contextFlags);
    // Each stack byte equals its index, so the 8 bytes at stack+8 read as 0x0f0e0d0c0b0a0908.
    std::vector<uint8_t> stack(0x100);
    for (size_t i = 0; i < stack.size(); ++i)
        stack[i] = static_cast<uint8_t>(i);
    const uint32_t stackRva = b.Append(stack.data(), stack.size());

    // Only one 48-byte descriptor is present whatever the count says, so a larger count runs past
    // the stream.
    const uint32_t threads = b.Reserve(4 + 48);
    b.Put<uint32_t>(threads, k.threadCount);
    // Thread 77 is also the exception's thread, so both point at the same context.
    b.Put<uint32_t>(threads + 4, 77);
    b.Put<uint64_t>(threads + 4 + 24, kStackStart);
    b.Put<uint32_t>(threads + 4 + 32, static_cast<uint32_t>(stack.size()));
    b.Put<uint32_t>(threads + 4 + 36, stackRva);
    b.Put<uint32_t>(threads + 4 + 40, k.contextSize);
    b.Put<uint32_t>(threads + 4 + 44, context);
    b.AddStream(3, 4 + 48, threads);

    // The exception record is 168 bytes, with its context size and offset at 160 and 164.
    const uint32_t exception = b.Reserve(168);
    b.Put<uint32_t>(exception, 77);
    b.Put<uint32_t>(exception + 8, 11);
    b.Put<uint32_t>(exception + 12, 1);
    b.Put<uint64_t>(exception + 24, 0x10);
    b.Put<uint32_t>(exception + 160, k.contextSize);
    b.Put<uint32_t>(exception + 164, context);
    b.AddStream(6, 168, exception);

    const uint32_t name = b.AppendName(k.moduleName);
    // An ELF-style record: "LEpB" and the 20 id bytes, 24 bytes in all.
    uint8_t cv[4 + sizeof(kBuildId)] = {'L', 'E', 'p', 'B'};
    std::memcpy(cv + 4, kBuildId, sizeof(kBuildId));
    const uint32_t cvRva = b.Append(cv, sizeof(cv));
    const uint32_t modules = b.Reserve(4 + 108);
    b.Put<uint32_t>(modules, k.moduleCount);
    b.Put<uint64_t>(modules + 4, kModuleBase);
    b.Put<uint32_t>(modules + 4 + 8, 0x3000);
    b.Put<uint32_t>(modules + 4 + 20, name);
    b.Put<uint32_t>(modules + 4 + 76, sizeof(cv));
    b.Put<uint32_t>(modules + 4 + 80, cvRva);
    b.AddStream(4, 4 + 108, modules);

    // The 0xe8 at index 4 is what the well-formed test reads at base+0x104.
    const uint8_t code[16] = {0x55, 0x48, 0x89, 0xe5, 0xe8, 1,    2,    3,
                              4,    0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xc3};
    const uint32_t codeRva = b.Append(code, sizeof(code));
    const uint32_t memory = b.Reserve(4 + 16);
    b.Put<uint32_t>(memory, k.memoryCount);
    b.Put<uint64_t>(memory + 4, kModuleBase + 0x100);
    b.Put<uint32_t>(memory + 4 + 8, sizeof(code));
    b.Put<uint32_t>(memory + 4 + 12, codeRva);
    b.AddStream(5, 4 + 16, memory);

    // The patch runs after every part is placed and before Finish. The offsets it gets already
    // point at written bytes.
    if (k.patch)
        k.patch(b, modules + 4, memory + 4, threads + 4);
    return b.Finish();
}

// The source lives only for this call, so callers that later use ReadMemory build their own.
EReadResult Read(const std::vector<uint8_t>& bytes, Minidump& dump)
{
    const MemorySource source(bytes.data(), bytes.size());
    return ReadMinidump(source, dump);
}
} // namespace

TEST(MinidumpReader, AWellFormedDumpIsReadWhole)
{
    const std::vector<uint8_t> bytes = MakeDump();
    const MemorySource source(bytes.data(), bytes.size());
    Minidump dump;
    ASSERT_EQ(ReadMinidump(source, dump), EReadResult::kOk);
    EXPECT_EQ(dump.problems, "");
    ASSERT_TRUE(dump.hasSystemInfo);
    EXPECT_EQ(dump.systemInfo.architecture, 9);
    EXPECT_EQ(dump.systemInfo.platform, 0x8201u);
    EXPECT_EQ(dump.systemInfo.description, "Linux 6.1");
    ASSERT_TRUE(dump.hasException);
    EXPECT_EQ(dump.exception.threadId, 77u);
    EXPECT_EQ(dump.exception.code, 11u);
    EXPECT_EQ(dump.exception.flags, 1u);
    EXPECT_EQ(dump.exception.address, 0x10u);
    ASSERT_TRUE(dump.exception.registers.valid);
    EXPECT_EQ(dump.exception.registers.rip, kModuleBase + 0x123);
    EXPECT_EQ(dump.exception.registers.rsp, kStackStart + 0x10);
    EXPECT_EQ(dump.exception.registers.rbp, kStackStart + 0x40);
    ASSERT_EQ(dump.threads.size(), 1u);
    EXPECT_EQ(dump.threads[0].id, 77u);
    EXPECT_EQ(dump.threads[0].stackStart, kStackStart);
    EXPECT_EQ(dump.threads[0].stackSize, 0x100u);
    EXPECT_TRUE(dump.threads[0].registers.valid);
    ASSERT_EQ(dump.modules.size(), 1u);
    EXPECT_EQ(dump.modules[0].name, "/game/bin/Game");
    // With an ELF record, the debug file is the last path component of the module name.
    EXPECT_EQ(dump.modules[0].debugFile, "Game");
    EXPECT_EQ(dump.modules[0].buildId, std::vector<uint8_t>(kBuildId, kBuildId + sizeof(kBuildId)));
    EXPECT_FALSE(dump.modules[0].buildIdIsGuid);
    EXPECT_EQ(dump.FindModule(kModuleBase + 0x2fff), &dump.modules[0]);
    // The module's end is exclusive: base+0x3000 is one past its 0x3000 bytes.
    EXPECT_EQ(dump.FindModule(kModuleBase + 0x3000), nullptr);
    EXPECT_EQ(dump.FindThread(77), &dump.threads[0]);

    // The memory list's code and the thread's stack are both process memory; a read must lie
    // inside one region.
    uint8_t code[5] = {};
    ASSERT_TRUE(ReadMemory(source, dump, kModuleBase + 0x104, code, sizeof(code)));
    EXPECT_EQ(code[0], 0xe8);
    uint64_t word = 0;
    ASSERT_TRUE(ReadMemory(source, dump, kStackStart + 8, &word, sizeof(word)));
    EXPECT_EQ(word, 0x0f0e0d0c0b0a0908u);
    // stack+0xf8 plus 8 ends exactly at the stack's end. One byte later crosses it.
    EXPECT_TRUE(ReadMemory(source, dump, kStackStart + 0xf8, &word, sizeof(word)));
    EXPECT_FALSE(ReadMemory(source, dump, kStackStart + 0xf9, &word, sizeof(word)));
    // The code region ends at base+0x110, so 8 bytes from base+0x10c run 4 past it.
    EXPECT_FALSE(ReadMemory(source, dump, kModuleBase + 0x10c, &word, sizeof(word)));
    // Address plus size wraps past 2^64.
    EXPECT_FALSE(ReadMemory(source, dump, ~uint64_t(0) - 3, &word, sizeof(word)));
}

// Damage of every kind: what the reader must still give, and that it says what was wrong.
TEST(MinidumpReader, DamagedDumpsGiveErrorsOrShorterLists)
{
    struct Case
    {
        const char* name;
        Knobs knobs;
        std::function<void(const Minidump&)> check;
        // A substring that must appear in `problems`. Null requires `problems` to be empty.
        const char* problem; // a part of `problems`, or null for none
    };
    // Starts from the defaults and applies one change, so each case differs from the well-formed
    // dump in one place.
    auto k = [](auto change)
    {
        Knobs knobs;
        change(knobs);
        return knobs;
    };
    const Case cases[] = {
        {"a module count far beyond its stream", k([](Knobs& x) { x.moduleCount = 0xffffffff; }),
         [](const Minidump& d) { EXPECT_EQ(d.modules.size(), 1u); }, "module list's count runs past"},
        {"a thread count far beyond its stream", k([](Knobs& x) { x.threadCount = 0x7fffffff; }),
         [](const Minidump& d) { EXPECT_EQ(d.threads.size(), 1u); }, "thread list's count runs past"},
        {"a memory count far beyond its stream", k([](Knobs& x) { x.memoryCount = 0x10000000; }),
         [](const Minidump& d) { EXPECT_EQ(d.memory.size(), 2u); }, "memory list's count runs past"},
        {"a context without integer registers", k([](Knobs& x) { x.contextFlags = 0x00100001; }),
         [](const Minidump& d)
         {
             // Only the integer-register flag is missing. The exception is still read, but neither
             // context is usable.
             EXPECT_TRUE(d.hasException);
             EXPECT_FALSE(d.exception.registers.valid);
             EXPECT_FALSE(d.threads[0].registers.valid);
         },
         "no x86-64 control and integer registers"},
        {"a context that says its thread's registers are unknown",
         k([](Knobs& x) { x.contextFlags = 0x00100000; }),
         [](const Minidump& d)
         {
             // The CPU-type bit alone is a legitimate "unknown", so no problem is recorded.
             EXPECT_FALSE(d.exception.registers.valid);
             EXPECT_FALSE(d.threads[0].registers.valid);
         },
         nullptr},
        {"a context shorter than the registers", k([](Knobs& x) { x.contextSize = 0x80; }),
         [](const Minidump& d) { EXPECT_FALSE(d.exception.registers.valid); }, "too short for x86-64"},
        {"another architecture's context", k([](Knobs& x) { x.architecture = 12; }),
         [](const Minidump& d)
         {
             EXPECT_FALSE(d.exception.registers.valid);
             EXPECT_FALSE(d.threads[0].registers.valid);
         },
         "registers of this architecture"},
        {"a module name outside the dump",
         k(
             [](Knobs& x)
             {
                 // Moves the module's name offset near 2^32.
                 x.patch = [](MinidumpBuilder& b, uint32_t m, uint32_t, uint32_t)
                 { b.Put<uint32_t>(m + 20, 0xfffffff0); };
             }),
         [](const Minidump& d)
         {
             ASSERT_EQ(d.modules.size(), 1u);
             EXPECT_EQ(d.modules[0].name, "");
         },
         "a module's name lies outside"},
        {"a module name longer than the dump",
         k(
             [](Knobs& x)
             {
                 x.patch = [](MinidumpBuilder& b, uint32_t m, uint32_t, uint32_t)
                 {
                     // Follows the name offset and overwrites the string's length prefix, so the
                     // name runs past the dump.
                     uint32_t name = 0;
                     std::memcpy(&name, b.Bytes().data() + m + 20, 4);
                     b.Put<uint32_t>(name, 0x7ffffff0);
                 };
             }),
         [](const Minidump& d) { EXPECT_EQ(d.modules[0].name, ""); }, "a module's name lies outside"},
        {"a module range that wraps",
         k(
             [](Knobs& x)
             {
                 // The module's start is 16 below 2^64, so adding its 0x3000 size wraps and the
                 // module is dropped.
                 x.patch = [](MinidumpBuilder& b, uint32_t m, uint32_t, uint32_t)
                 { b.Put<uint64_t>(m, ~uint64_t(0) - 0x10); };
             }),
         [](const Minidump& d) { EXPECT_TRUE(d.modules.empty()); }, "range is empty or wraps"},
        {"a debug record larger than any",
         k(
             [](Knobs& x)
             {
                 // The debug record claims 1 GiB. The module is kept, but without a build id.
                 x.patch = [](MinidumpBuilder& b, uint32_t m, uint32_t, uint32_t)
                 { b.Put<uint32_t>(m + 76, 0x40000000); };
             }),
         [](const Minidump& d) { EXPECT_TRUE(d.modules[0].buildId.empty()); }, "debug record is too large"},
        {"a memory region whose bytes lie outside the dump",
         k(
             [](Knobs& x)
             {
                 // The region's file offset points past the dump. It is dropped, and only the
                 // stack remains.
                 x.patch = [](MinidumpBuilder& b, uint32_t, uint32_t mem, uint32_t)
                 { b.Put<uint32_t>(mem + 12, 0xfffffff0); };
             }),
         [](const Minidump& d) { EXPECT_EQ(d.memory.size(), 1u); }, "memory region lies outside"},
        {"a memory region that wraps the address space",
         k(
             [](Knobs& x)
             {
                 // The start is 4 below 2^64, so the 16 bytes wrap.
                 x.patch = [](MinidumpBuilder& b, uint32_t, uint32_t mem, uint32_t)
                 { b.Put<uint64_t>(mem, ~uint64_t(0) - 4); };
             }),
         [](const Minidump& d) { EXPECT_EQ(d.memory.size(), 1u); },
         "memory region lies outside the dump or wraps"},
        {"a stack outside the dump",
         k(
             [](Knobs& x)
             {
                 // The stack size runs far past the dump. The thread keeps its registers, its
                 // stack size becomes 0, and the stack is not added to memory.
                 x.patch = [](MinidumpBuilder& b, uint32_t, uint32_t, uint32_t t)
                 { b.Put<uint32_t>(t + 32, 0x7fffffff); };
             }),
         [](const Minidump& d)
         {
             ASSERT_EQ(d.threads.size(), 1u);
             EXPECT_EQ(d.threads[0].stackSize, 0u);
             EXPECT_TRUE(d.threads[0].registers.valid);
             EXPECT_EQ(d.memory.size(), 1u);
         },
         "stack lies outside"},
        {"a context outside the dump",
         k(
             [](Knobs& x)
             {
                 // Only the thread descriptor's context offset is changed. The exception keeps the
                 // good one.
                 x.patch = [](MinidumpBuilder& b, uint32_t, uint32_t, uint32_t t)
                 { b.Put<uint32_t>(t + 44, 0xffffff00); };
             }),
         [](const Minidump& d) { EXPECT_FALSE(d.threads[0].registers.valid); },
         "a thread's context lies outside"},
        {"a lone surrogate and a pair in a module name",
         k([](Knobs& x) { x.moduleName = u"/a\xd800x\xd83d\xde00"; }),
         [](const Minidump& d) { EXPECT_EQ(d.modules[0].name, "/a\xef\xbf\xbdx\xf0\x9f\x98\x80"); }, nullptr},
    };
    // Damage inside streams must never fail the whole read: each case still returns kOk.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Minidump dump;
        ASSERT_EQ(Read(MakeDump(c.knobs), dump), EReadResult::kOk);
        c.check(dump);
        if (c.problem != nullptr)
            EXPECT_NE(dump.problems.find(c.problem), std::string::npos) << dump.problems;
        else
            EXPECT_EQ(dump.problems, "");
    }
}

TEST(MinidumpReader, HeadersAndDirectoriesThatCannotBeReadAreErrors)
{
    struct Case
    {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        EReadResult expected;
    };
    // Writes a little-endian word in place.
    auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); };
    // The header is 32 bytes. 0x464c457f is the ELF magic, and a count of 0xffffffff entries of 12
    // bytes runs past the end.
    const Case cases[] = {
        {"empty", [](std::vector<uint8_t>& b) { b.clear(); }, EReadResult::kTooSmall},
        {"shorter than the header", [](std::vector<uint8_t>& b) { b.resize(31); }, EReadResult::kTooSmall},
        {"another signature", [&](std::vector<uint8_t>& b) { put32(b, 0, 0x464c457f); },
         EReadResult::kNotMinidump},
        {"a directory past the end", [&](std::vector<uint8_t>& b) { put32(b, 12, 0xfffffff0); },
         EReadResult::kBadDirectory},
        {"a stream count past the end", [&](std::vector<uint8_t>& b) { put32(b, 8, 0xffffffff); },
         EReadResult::kBadDirectory},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = MakeDump();
        c.damage(bytes);
        Minidump dump;
        // Stale text shows that a failed read still clears what the previous use left.
        dump.problems = "left from before";
        EXPECT_EQ(Read(bytes, dump), c.expected);
        EXPECT_FALSE(dump.hasException);
        EXPECT_TRUE(dump.modules.empty());
        EXPECT_EQ(dump.problems, "");
    }
}

// Streams that lie outside the file, overlap the header, or come twice.
TEST(MinidumpReader, StreamsOutsideOverlappingOrRepeatedAreHandled)
{
    MinidumpBuilder b;
    const uint32_t exception = b.Reserve(168);
    b.Put<uint32_t>(exception, 5);
    b.Put<uint32_t>(exception + 8, 6);
    b.AddStream(6, 168, exception);
    // The duplicate is ignored, so the first exception stream's values survive.
    b.AddStream(6, 168, 0);             // again, over the header: ignored
    b.AddStream(4, 0x1000, 0xfffff000); // outside
    // A thread list laid over the header's bytes, which the test does not inspect.
    b.AddStream(3, 0x20, 0);            // a thread list made of the header's bytes
    // Two bytes cannot hold the list's 32-bit count.
    b.AddStream(5, 2, exception);       // a memory list too short for its count
    const std::vector<uint8_t> bytes = b.Finish();
    Minidump dump;
    ASSERT_EQ(Read(bytes, dump), EReadResult::kOk);
    EXPECT_TRUE(dump.hasException);
    EXPECT_EQ(dump.exception.threadId, 5u);
    EXPECT_EQ(dump.exception.code, 6u);
    // The reserved record leaves its context size and offset zero, so no registers are read.
    EXPECT_FALSE(dump.exception.registers.valid);
    EXPECT_TRUE(dump.modules.empty());
    EXPECT_NE(dump.problems.find("stream 6 appears more than once"), std::string::npos) << dump.problems;
    EXPECT_NE(dump.problems.find("stream 4 lies outside the dump"), std::string::npos) << dump.problems;
    EXPECT_NE(dump.problems.find("the memory list is too short"), std::string::npos) << dump.problems;
}

// A dump cut at every length reads without a fault (the sanitizer builds catch a read outside), and
// whatever it still lists only reads within the cut bytes.
TEST(MinidumpReader, ADumpCutAtAnyLengthIsReadSafely)
{
    const std::vector<uint8_t> whole = MakeDump();
    // Every length from 0 through the whole dump. Lengths that fail at the header are skipped.
    for (size_t length = 0; length <= whole.size(); ++length)
    {
        const std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        const MemorySource source(cut.data(), cut.size());
        Minidump dump;
        const EReadResult result = ReadMinidump(source, dump);
        if (result != EReadResult::kOk)
            continue;
        for (const MemoryRegion& r : dump.memory)
        {
            // `offset` is the region's position in the file, so every listed region must end
            // within the cut.
            EXPECT_LE(r.offset + r.size, cut.size()) << length;
            std::vector<uint8_t> bytes(r.size);
            EXPECT_TRUE(ReadMemory(source, dump, r.start, bytes.data(), bytes.size())) << length;
        }
    }
}

// Debug records of the PDB kind carry a GUID (the first 16 bytes of the build id) and the debug
// file's own name; a 64-bit memory list places its regions one after the other.
TEST(MinidumpReader, GuidRecordsAndTheSixtyFourBitMemoryListAreRead)
{
    MinidumpBuilder b;
    // "RSDS", 16 GUID bytes 0xa0–0xaf, a zero age, then the debug file name with its NUL.
    std::vector<uint8_t> cv = {'R', 'S', 'D', 'S'};
    for (int i = 0; i < 16; ++i)
        cv.push_back(static_cast<uint8_t>(0xa0 + i));
    cv.insert(cv.end(), {0, 0, 0, 0});
    const char debugName[] = "libgame.so.1";
    cv.insert(cv.end(), debugName, debugName + sizeof(debugName));
    const uint32_t cvRva = b.Append(cv.data(), cv.size());
    const uint32_t name = b.AppendName(u"/opt/game/libgame.so.1.2.3");
    const uint32_t modules = b.Reserve(4 + 108);
    b.Put<uint32_t>(modules, 1);
    b.Put<uint64_t>(modules + 4, 0x10000);
    b.Put<uint32_t>(modules + 4 + 8, 0x1000);
    b.Put<uint32_t>(modules + 4 + 20, name);
    b.Put<uint32_t>(modules + 4 + 76, static_cast<uint32_t>(cv.size()));
    b.Put<uint32_t>(modules + 4 + 80, cvRva);
    b.AddStream(4, 4 + 108, modules);

    // A 64-bit memory list stores one base offset. The regions' bytes follow each other from
    // there: 4 bytes (1–4) for 0x5000, then 8 bytes (5–12) for 0x9000.
    const uint8_t bytes[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const uint32_t data = b.Append(bytes, sizeof(bytes));
    const uint32_t list = b.Reserve(16 + 2 * 16);
    // Count and base offset are 64-bit, and each descriptor is a 64-bit start and size.
    b.Put<uint64_t>(list, 2);
    b.Put<uint64_t>(list + 8, data);
    b.Put<uint64_t>(list + 16, 0x5000);
    b.Put<uint64_t>(list + 24, 4);
    b.Put<uint64_t>(list + 32, 0x9000);
    b.Put<uint64_t>(list + 40, 8);
    b.AddStream(9, 16 + 2 * 16, list);
    const std::vector<uint8_t> dumpBytes = b.Finish();

    const MemorySource source(dumpBytes.data(), dumpBytes.size());
    Minidump dump;
    ASSERT_EQ(ReadMinidump(source, dump), EReadResult::kOk);
    EXPECT_EQ(dump.problems, "");
    ASSERT_EQ(dump.modules.size(), 1u);
    EXPECT_TRUE(dump.modules[0].buildIdIsGuid);
    EXPECT_EQ(dump.modules[0].buildId, std::vector<uint8_t>(cv.begin() + 4, cv.begin() + 20));
    // The debug file comes from the record's name, not from the module path's last component.
    EXPECT_EQ(dump.modules[0].debugFile, "libgame.so.1");
    uint8_t out[8] = {};
    ASSERT_TRUE(ReadMemory(source, dump, 0x9000, out, 8));
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[7], 12);
    ASSERT_TRUE(ReadMemory(source, dump, 0x5000, out, 4));
    EXPECT_EQ(out[3], 4);
}
