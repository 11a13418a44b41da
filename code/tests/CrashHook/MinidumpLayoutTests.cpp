// The minidump layout from synthetic snapshots (no process, no ptrace): each stream as the format
// wants it, read back by the tests' Python reader and by minidump_dump; and the ELF identity of real
// and damaged files.

#include "CrashHook/ElfIdentity.h"
#include "CrashHook/MinidumpLayout.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

using namespace Morvex::Test;
using namespace Morvex::CrashHook;
namespace fs = std::filesystem;

namespace
{
// Looks up a stream by type through the minidump header. The stream count is at byte 8 and the
// directory's offset is at byte 12. Each directory entry is 12 bytes: type, size, offset. The
// first entry with the type wins, and its bytes come back as a string. The text "(none)" marks a
// missing stream, and callers compare against it.
std::string Stream(const std::vector<uint8_t>& dump, uint32_t type)
{
    uint32_t count = 0, directory = 0;
    std::memcpy(&count, dump.data() + 8, 4);
    std::memcpy(&directory, dump.data() + 12, 4);
    for (uint32_t i = 0; i < count; ++i)
    {
        uint32_t entry[3];
        std::memcpy(entry, dump.data() + directory + 12 * i, sizeof(entry));
        if (entry[0] == type)
            return std::string(dump.begin() + entry[2], dump.begin() + entry[2] + entry[1]);
    }
    return "(none)";
}

// Reads a T at a byte offset. If the read would run past the end, it returns a zero T instead, so
// a check on a short or missing stream fails by comparison rather than by reading outside the
// bytes.
template <typename T>
T At(const std::string& bytes, size_t at)
{
    T value{};
    if (at + sizeof(T) <= bytes.size())
        std::memcpy(&value, bytes.data() + at, sizeof(T));
    return value;
}

// Copies the whole dump into a string so both kinds of buffer share the one bounds check above.
template <typename T>
T At(const std::vector<uint8_t>& bytes, size_t at)
{
    return At<T>(std::string(bytes.begin(), bytes.end()), at);
}

// Every byte of the block is `fill`. The first byte of a written region then shows which source
// its bytes came from when regions overlap.
MemoryBlock Block(uint64_t start, size_t size, uint8_t fill)
{
    return {start, std::vector<uint8_t>(size, fill)};
}

// The context is valid and rip is 0x1000 plus the id, so thread 2's rip is 0x1002. The exception
// case relies on that to find whose registers were written.
SnapshotThread Thread(uint32_t id, const std::string& name)
{
    SnapshotThread thread;
    thread.id = id;
    thread.name = name;
    thread.context.valid = true;
    thread.context.rip = 0x1000 + id;
    thread.context.rsp = 0x7000;
    return thread;
}

// The memory list as (start, size, first byte) triples.
std::vector<std::tuple<uint64_t, uint32_t, uint8_t>> MemoryListOf(const std::vector<uint8_t>& dump)
{
    // The memory list starts with a 32-bit count. Then come 16-byte descriptors: start (64-bit) at
    // +0, size at +8 and file offset at +12. The first byte is read from the dump at that offset.
    const std::string list = Stream(dump, kMemoryListStream);
    std::vector<std::tuple<uint64_t, uint32_t, uint8_t>> out;
    for (uint32_t i = 0; i < At<uint32_t>(list, 0); ++i)
    {
        const uint32_t rva = At<uint32_t>(list, 4 + 16 * i + 12);
        out.emplace_back(At<uint64_t>(list, 4 + 16 * i), At<uint32_t>(list, 4 + 16 * i + 8), dump.at(rva));
    }
    return out;
}
} // namespace

// Each case builds a snapshot and checks what its dump holds; every dump is also read whole by the
// Python reader (no inconsistency) and by minidump_dump where it is installed.
TEST(MinidumpLayout, SyntheticSnapshotsGiveTheStreamsTheFormatWants)
{
    // `build` fills a snapshot that already has a process id, and `check` inspects the laid-out
    // bytes.
    struct Case
    {
        const char* what;
        std::function<void(MinidumpSnapshot&)> build;
        std::function<void(const std::vector<uint8_t>&)> check;
    };
    const Case cases[] = {
        {"nothing: the fixed streams, empty, and none of the optional ones", [](MinidumpSnapshot&) {},
         [](const std::vector<uint8_t>& dump)
         {
             // The memory info list keeps its 64-bit entry count at offset 8, after two 32-bit
             // header fields.
             EXPECT_EQ(At<uint32_t>(Stream(dump, kThreadListStream), 0), 0u);
             EXPECT_EQ(At<uint32_t>(Stream(dump, kModuleListStream), 0), 0u);
             EXPECT_EQ(At<uint64_t>(Stream(dump, kMemoryInfoListStream), 8), 0u);
             // Offset 4 of the misc info holds the flags word. The value 1 here becomes 3 once
             // process times are added, as in the last case.
             EXPECT_EQ(At<uint32_t>(Stream(dump, kMiscInfoStream), 4), 1u) << "the process id alone";
             for (uint32_t type :
                  {kExceptionStream, kThreadNamesStream, kLinuxDsoDebugStream, kAnnotationsStream,
                   kDeletedModulesStream, kModuleBuildIdsStream, kLinuxEnvironStream})
                 EXPECT_EQ(Stream(dump, type), "(none)") << type;
         }},
        {"overlapping memory is written once, the stacks' bytes first",
         [](MinidumpSnapshot& s)
         {
             // Stack 0x1000–0x3000 (0xAA), extra block 0x800–0x1800 (0xBB), memory 0x2000–0x4000
             // (0xCC) and 0x1800–0x1900 (0xDD).
             SnapshotThread a = Thread(7, "");
             a.stack = Block(0x1000, 0x2000, 0xAA);
             a.more.push_back(Block(0x800, 0x1000, 0xBB));
             s.threads.push_back(a);
             s.memory.push_back(Block(0x2000, 0x2000, 0xCC));
             s.memory.push_back(Block(0x1800, 0x100, 0xDD)); // inside the stack: nothing
         },
         [](const std::vector<uint8_t>& dump)
         {
             using R = std::tuple<uint64_t, uint32_t, uint8_t>;
             // Stack bytes are placed first and later regions are cut around them. 0x800–0x1800
             // keeps only 0x800–0x1000, and 0x2000–0x4000 keeps only 0x3000–0x4000. 0xDD lies
             // wholly inside the stack and is dropped.
             EXPECT_EQ(
                 MemoryListOf(dump),
                 (std::vector<R>{{0x1000, 0x2000, 0xAA}, {0x800, 0x800, 0xBB}, {0x3000, 0x1000, 0xCC}}));
             // A thread descriptor is 48 bytes after the 4-byte count. The stack start is at +24,
             // its size at +32 and its offset at +36. The context size is at +40 and its offset at
             // +44.
             const std::string threads = Stream(dump, kThreadListStream);
             EXPECT_EQ(At<uint64_t>(threads, 4 + 24), 0x1000u);
             EXPECT_EQ(At<uint32_t>(threads, 4 + 32), 0x2000u);
         }},
        {"stacks carved from one arena: each thread's descriptor holds its whole stack",
         [](MinidumpSnapshot& s)
         {
             // The two stacks overlap over 0x11000–0x12000.
             SnapshotThread a = Thread(1, ""), b = Thread(2, "");
             a.stack = Block(0x10000, 0x2000, 0xAA);
             b.stack = Block(0x11000, 0x2000, 0xBB);
             s.threads = {a, b};
         },
         [](const std::vector<uint8_t>& dump)
         {
             using R = std::tuple<uint64_t, uint32_t, uint8_t>;
             // The memory list trims the second stack to 0x12000–0x13000, but its descriptor below
             // still points at 0x2000 bytes of 0xBB.
             EXPECT_EQ(MemoryListOf(dump),
                       (std::vector<R>{{0x10000, 0x2000, 0xAA}, {0x12000, 0x1000, 0xBB}}));
             const std::string threads = Stream(dump, kThreadListStream);
             EXPECT_EQ(At<uint64_t>(threads, 4 + 48 + 24), 0x11000u) << "from the second thread's own start";
             EXPECT_EQ(At<uint32_t>(threads, 4 + 48 + 32), 0x2000u);
             const uint32_t rva = At<uint32_t>(threads, 4 + 48 + 36);
             EXPECT_EQ(dump.at(rva), 0xBB);
             EXPECT_EQ(dump.at(rva + 0x1FFF), 0xBB);
         }},
        {"the exception shares its listed thread's context",
         [](MinidumpSnapshot& s)
         {
             // Thread 2's context has rip 0x1002. The exception names thread 2.
             s.threads = {Thread(1, "Main"), Thread(2, "Worker")};
             s.hasException = true;
             s.exception.threadId = 2;
             s.exception.code = 11;
             s.exception.address = 0x42;
         },
         [](const std::vector<uint8_t>& dump)
         {
             // Exception stream layout: thread id at 0, code at 8, address at 24, context size and
             // offset at 160 and 164.
             const std::string e = Stream(dump, kExceptionStream);
             const std::string threads = Stream(dump, kThreadListStream);
             EXPECT_EQ(At<uint32_t>(e, 0), 2u);
             EXPECT_EQ(At<uint32_t>(e, 8), 11u);
             EXPECT_EQ(At<uint64_t>(e, 24), 0x42u);
             // The exception reuses the second thread's context offset rather than writing a
             // second copy.
             EXPECT_EQ(At<uint32_t>(e, 164), At<uint32_t>(threads, 4 + 48 + 44));
             // rip sits at 0xF8 in the x86-64 context.
             EXPECT_EQ(At<uint64_t>(dump, At<uint32_t>(e, 164) + 0xF8), 0x1002u) << "rip";
             const std::string names = Stream(dump, kThreadNamesStream);
             // The thread names stream has a count, then 12-byte entries that begin with the
             // thread id, so +4+12 is the second entry.
             EXPECT_EQ(At<uint32_t>(names, 0), 2u);
             EXPECT_EQ(At<uint32_t>(names, 4 + 12), 2u);
         }},
        {"an exception on a thread missing from the list has a context of its own",
         [](MinidumpSnapshot& s)
         {
             // Thread 9 is in no thread list, so the exception's own context must be written. A
             // zero offset would mean it had none.
             s.hasException = true;
             s.exception.threadId = 9;
             s.exception.context.valid = true;
             s.exception.context.rip = 0x99;
         },
         [](const std::vector<uint8_t>& dump)
         {
             const std::string e = Stream(dump, kExceptionStream);
             ASSERT_NE(At<uint32_t>(e, 164), 0u);
             EXPECT_EQ(At<uint64_t>(dump, At<uint32_t>(e, 164) + 0xF8), 0x99u);
         }},
        {"a thread whose registers are unknown has a context that claims none",
         [](MinidumpSnapshot& s)
         {
             // A default CpuContext is not valid.
             s.threads = {Thread(1, "Main"), Thread(2, "Stuck")};
             s.threads[1].context = CpuContext();
         },
         [](const std::vector<uint8_t>& dump)
         {
             const std::string threads = Stream(dump, kThreadListStream);
             const uint32_t known = At<uint32_t>(threads, 4 + 44);
             const uint32_t unknown = At<uint32_t>(threads, 4 + 48 + 44);
             // The context flags word is at 0x30. A valid context claims the full flag set, while
             // an unknown one keeps only the CPU-type bit that the next check expects.
             EXPECT_EQ(At<uint32_t>(dump, known + 0x30), 0x0010000fu);
             EXPECT_EQ(At<uint64_t>(dump, known + 0xF8), 0x1001u) << "rip";
             EXPECT_EQ(At<uint32_t>(dump, unknown + 0x30), 0x00100000u) << "the CPU type alone";
         }},
        {"modules: a SONAME apart from the file's name gets a named PDB 7.0 record, others the ELF one",
         [](MinidumpSnapshot& s)
         {
             // Entry fields are start, size, path, SONAME, identifier and a flag. The flag set on
             // liby is what places it in the deleted-modules stream.
             const std::vector<uint8_t> id(20, 0x5A);
             s.modules = {{0x10000, 0x1000, "/lib/libx.so.1.2", "libx.so.1", id, false},
                          {0x20000, 0x1000, "/lib/liby.so.2", "liby.so.2", id, true},
                          {0x30000, 0x1000, "/game/Game", "Game", {}, false}};
         },
         [](const std::vector<uint8_t>& dump)
         {
             const std::string list = Stream(dump, kModuleListStream);
             ASSERT_EQ(At<uint32_t>(list, 0), 3u);
             // A module entry is 108 bytes. The name offset is at +20, and the debug record size
             // and offset are at +76 and +80.
             const uint32_t cv0 = At<uint32_t>(list, 4 + 80), size0 = At<uint32_t>(list, 4 + 76);
             // "RSDS" read as a little-endian word. The name starts at +24, after 16 GUID bytes
             // and the 4-byte age at +20, and includes its terminating NUL.
             EXPECT_EQ(At<uint32_t>(dump, cv0), 0x53445352u);
             EXPECT_EQ(std::string(dump.begin() + cv0 + 24, dump.begin() + cv0 + size0),
                       std::string("libx.so.1\0", 10));
             EXPECT_EQ(At<uint32_t>(dump, cv0 + 20), 0u) << "age";
             const uint32_t cv1 = At<uint32_t>(list, 4 + 108 + 80);
             // "LEpB" read as a little-endian word. The signature plus the 20-byte identifier
             // makes 24 bytes.
             EXPECT_EQ(At<uint32_t>(dump, cv1), 0x4270454cu);
             EXPECT_EQ(At<uint32_t>(list, 4 + 108 + 76), 24u);
             EXPECT_EQ(At<uint32_t>(list, 4 + 216 + 76), 0u) << "no identifier, no record";
             EXPECT_EQ(Stream(dump, kDeletedModulesStream), "/lib/liby.so.2\n");
             // A PDB 7.0 record holds only 16 identifier bytes in its GUID, so all 20 are listed
             // here in hex. liby's whole identifier is already in its ELF record, and it does not
             // appear.
             EXPECT_EQ(Stream(dump, kModuleBuildIdsStream),
                       "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a /lib/libx.so.1.2\n")
                 << "the whole identifier of the module with a PDB 7.0 record";
         }},
        {"annotations, in order, as documented",
         [](MinidumpSnapshot& s) {
             s.annotations = {{"level", "e1m1"}, {"build", ""}};
         },
         [](const std::vector<uint8_t>& dump)
         {
             // First a word of 1, then the count 2. Each key and value follows as a 32-bit length
             // and its bytes with no terminator, so the empty value is four zero bytes.
             const std::string expected = std::string("\1\0\0\0\2\0\0\0", 8) +
                                          std::string("\5\0\0\0level", 9) + std::string("\4\0\0\0e1m1", 8) +
                                          std::string("\5\0\0\0build", 9) + std::string("\0\0\0\0", 4);
             EXPECT_EQ(Stream(dump, kAnnotationsStream), expected);
         }},
        {"process times, the linker's list and texts (an empty text is left out)",
         [](MinidumpSnapshot& s)
         {
             s.hasProcessTimes = true;
             s.processCreateTime = 1700000000;
             s.linkMap.present = true;
             s.linkMap.version = 1;
             s.linkMap.entries = {{0x1000, "/lib/a.so", 0x2000}, {0x3000, "", 0x4000}};
             s.texts = {{kLinuxCpuInfoStream, "processor : 0\n"}, {kLinuxEnvironStream, ""}};
         },
         [](const std::vector<uint8_t>& dump)
         {
             const std::string misc = Stream(dump, kMiscInfoStream);
             // Flags 3 means process id plus process times. The 32-bit create time sits at 12.
             EXPECT_EQ(At<uint32_t>(misc, 4), 3u);
             EXPECT_EQ(At<uint32_t>(misc, 12), 1700000000u);
             const std::string debug = Stream(dump, kLinuxDsoDebugStream);
             // The DSO debug header is 40 bytes. The link-map offset is at 4 and the entry count
             // at 8. The entry with an empty name is still counted.
             ASSERT_EQ(debug.size(), 40u);
             EXPECT_EQ(At<uint32_t>(debug, 8), 2u);
             const uint32_t map = At<uint32_t>(debug, 4);
             // Link-map entries are 24 bytes: address at 0, name offset at 8, dynamic address at
             // 16. This reads the second entry's 0x4000.
             EXPECT_EQ(At<uint64_t>(dump, map + 24 + 16), 0x4000u);
             // A string's 32-bit length is in bytes: 9 UTF-16 code units make 18.
             EXPECT_EQ(At<uint32_t>(dump, At<uint32_t>(dump, map + 8)), 18u) << "\"/lib/a.so\" in UTF-16";
             EXPECT_EQ(Stream(dump, kLinuxCpuInfoStream), "processor : 0\n");
             EXPECT_EQ(Stream(dump, kLinuxEnvironStream), "(none)");
         }},
    };
    // minidump_dump is optional and is run only when it exists and is executable.
    const std::string tools = fs::path(BREAKPAD_TOOLS_DIR).string();
    const bool haveDump = access((tools + "/minidump_dump").c_str(), X_OK) == 0;
    TempDir dir;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        MinidumpSnapshot snapshot;
        // The process id is set before each build, so even the empty case carries the process-id
        // flag.
        snapshot.processId = 4242;
        c.build(snapshot);
        const std::vector<uint8_t> dump = LayOutMinidump(snapshot);
        ASSERT_GE(dump.size(), 32u);
        // "MDMP" read as a little-endian word.
        EXPECT_EQ(At<uint32_t>(dump, 0), 0x504d444du);
        c.check(dump);
        // Each case overwrites the same file before the readers run on it.
        const std::string path = dir.Join("synthetic.dmp");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(dump.data()), static_cast<std::streamsize>(dump.size()));
        ProcessResult read = RunProcess({"/usr/bin/python3", MINIDUMP_READER_PATH, path});
        EXPECT_EQ(read.exitCode, 0) << read.err;
        // The Python reader's JSON output must list no errors, not just exit with 0.
        EXPECT_NE(read.out.find("\"errors\": []"), std::string::npos) << read.out;
        if (haveDump)
        {
            ProcessResult dumped = RunProcess({tools + "/minidump_dump", path});
            EXPECT_EQ(dumped.exitCode, 0) << dumped.err;
        }
    }
}

// The identity of ELF files: real ones (a versioned library's SONAME; a game without a build id, its
// .text folded), and every cut of a real file read without going past it (the sanitizers watch).
TEST(MinidumpLayout, ElfIdentityOfRealAndDamagedFiles)
{
    // The callback copies what lies in the buffer and returns how many bytes it copied. That is
    // fewer near the end and 0 at or past it, so a cut file gives short reads rather than
    // failures.
    auto identityOf = [](const std::string& bytes)
    {
        return ReadElfIdentity(
            [&bytes](uint64_t offset, void* into, size_t size) -> size_t
            {
                if (offset >= bytes.size())
                    return 0;
                const size_t n = std::min<uint64_t>(size, bytes.size() - offset);
                std::memcpy(into, bytes.data() + offset, n);
                return n;
            });
    };
    // Reads the whole file into a string; a missing file gives an empty one.
    auto fileOf = [](const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string library = fileOf(DUMP_FOO_PATH);
    const ElfIdentity foo = identityOf(library);
    EXPECT_TRUE(foo.isElf);
    // A library with a SONAME yields all three parts: name, 20-byte build id and 16-byte text
    // fold.
    EXPECT_EQ(foo.soname, "libdumpfoo.so.1");
    EXPECT_EQ(foo.buildId.size(), 20u);
    EXPECT_EQ(foo.textHash.size(), 16u);

    // Without a build id, the folded .text is still produced.
    const ElfIdentity game = identityOf(fileOf(DUMP_GAME_NO_BUILD_ID_PATH));
    EXPECT_TRUE(game.isElf);
    EXPECT_TRUE(game.buildId.empty());
    EXPECT_EQ(game.soname, "");
    EXPECT_EQ(game.textHash.size(), 16u);

    EXPECT_FALSE(identityOf("").isElf);
    EXPECT_FALSE(identityOf("#!/bin/sh\n").isElf);
    // Every cut, and the whole file with its section and program header tables pointed far away.
    for (size_t size = 0; size < library.size(); size += 61)
        identityOf(library.substr(0, size));
    // e_phoff is at 0x20 and e_shoff at 0x28 of the ELF64 header. Pointing both at 2^64−17 makes
    // offset plus size wrap. The file is still recognised as ELF, but nothing past the header is
    // read.
    std::string far = library;
    const uint64_t huge = ~uint64_t(0) - 16;
    std::memcpy(far.data() + 0x20, &huge, 8); // e_phoff
    std::memcpy(far.data() + 0x28, &huge, 8); // e_shoff
    const ElfIdentity broken = identityOf(far);
    EXPECT_TRUE(broken.isElf);
    EXPECT_TRUE(broken.buildId.empty() && broken.soname.empty() && broken.textHash.empty());
}

// The fold symbol tools use: 16 bytes at a time, XORed.
TEST(MinidumpLayout, TextPagesFoldSixteenBytesAtATime)
{
    // Three 16-byte rows. Byte 0 folds to 1^2^4 = 0x07, and byte 15 to 0xF0^0x0F = 0xFF.
    std::vector<uint8_t> page(48, 0);
    page[0] = 0x01, page[16] = 0x02, page[32] = 0x04, page[15] = 0xF0, page[47] = 0x0F;
    const std::vector<uint8_t> fold = FoldTextPage(page.data(), page.size());
    ASSERT_EQ(fold.size(), 16u);
    EXPECT_EQ(fold[0], 0x07);
    EXPECT_EQ(fold[15], 0xFF);
    // A zero length still returns 16 bytes, all zero.
    EXPECT_EQ(FoldTextPage(page.data(), 0), std::vector<uint8_t>(16, 0));
}
