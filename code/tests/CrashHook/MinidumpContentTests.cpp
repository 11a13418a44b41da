// What the dumps hold, as crash servers read them: the tests' own games crash through the hook (or
// are dumped while they hold two crashed threads), and the dumps are read by the other stack's
// processor (minidump_stackwalk with dump_syms symbols in a store, minidump_dump), by lldb and by
// the tests' Python reader. The layout alone is checked from synthetic snapshots, and the ELF
// identity from real and damaged files.

#include "CrashHook/ElfIdentity.h"
#include "CrashHook/MinidumpLayout.h"
#include "CrashHook/MinidumpWriter.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/wait.h>
#include <unistd.h>

using namespace Morvex::Test;
using namespace Morvex::CrashHook;
namespace fs = std::filesystem;

namespace
{
// The game's threads start through the hook's pthread_create, which goes past ThreadSanitizer's own
// thread start: a game built with it cannot make threads once the hook is installed.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitized = true;
#else
constexpr bool kThreadSanitized = false;
#endif

std::string ToolsDir()
{
    const char* dir = std::getenv("MORVEX_BREAKPAD_TOOLS");
    return dir != nullptr && *dir != 0 ? dir : BREAKPAD_TOOLS_DIR;
}

bool HaveTools()
{
    return access((ToolsDir() + "/minidump_stackwalk").c_str(), X_OK) == 0 &&
           access((ToolsDir() + "/minidump_dump").c_str(), X_OK) == 0 &&
           access((ToolsDir() + "/dump_syms").c_str(), X_OK) == 0;
}

std::string ReadBinary(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBinary(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The stream of `type` in a dump's bytes (empty when it has none).
std::string StreamOf(const std::string& dump, uint32_t type)
{
    uint32_t count = 0, directory = 0;
    if (dump.size() < 32)
        return {};
    std::memcpy(&count, dump.data() + 8, 4);
    std::memcpy(&directory, dump.data() + 12, 4);
    for (uint32_t i = 0; i < count && directory + 12 * (i + 1) <= dump.size(); ++i)
    {
        uint32_t entry[3];
        std::memcpy(entry, dump.data() + directory + 12 * i, sizeof(entry));
        if (entry[0] == type && uint64_t(entry[2]) + entry[1] <= dump.size())
            return dump.substr(entry[2], entry[1]);
    }
    return {};
}

// Symbols of `binaries` from dump_syms, in a store laid out <debug file>/<debug id>/<debug file>.sym;
// the module lines ("MODULE Linux x86_64 <id> <name>") of each.
std::vector<std::string> MakeSymbolStore(const std::string& store, const std::vector<std::string>& binaries)
{
    std::vector<std::string> modules;
    for (const std::string& binary : binaries)
    {
        ProcessResult r = RunProcess({ToolsDir() + "/dump_syms", binary});
        EXPECT_EQ(r.exitCode, 0) << binary << "\n" << r.err;
        std::smatch m;
        const std::string firstLine = r.out.substr(0, r.out.find('\n'));
        if (!std::regex_match(firstLine, m, std::regex("MODULE Linux x86_64 ([0-9A-F]+) (\\S+)")))
        {
            ADD_FAILURE() << binary << ": " << firstLine;
            continue;
        }
        const fs::path folder = fs::path(store) / m[2].str() / m[1].str();
        fs::create_directories(folder);
        std::ofstream(folder / (m[2].str() + ".sym")) << r.out;
        modules.push_back(firstLine);
    }
    return modules;
}

ProcessResult Stackwalk(const std::string& dump, const std::string& store)
{
    return RunProcess({"/usr/bin/timeout", "120", ToolsDir() + "/minidump_stackwalk", dump, store});
}

// The frames of one thread in minidump_stackwalk's text ("Thread N (crashed)" up to the next
// thread), one line per frame: " 0  module!function ..." lines.
std::vector<std::string> FramesOf(const std::string& walk, const std::string& threadHeader)
{
    std::vector<std::string> frames;
    const size_t at = walk.find(threadHeader);
    if (at == std::string::npos)
        return frames;
    const size_t end = walk.find("\nThread ", at + threadHeader.size());
    const std::string text = walk.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const std::regex frame("\\n ?\\d+  ([^\\n]+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), frame); it != std::sregex_iterator(); ++it)
        frames.push_back((*it)[1]);
    return frames;
}

std::vector<fs::path> Dumps(const fs::path& folder)
{
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (e.path().extension() == ".dmp")
            out.push_back(e.path());
    return out;
}

class DumpContents : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!HaveTools())
            GTEST_SKIP() << "the minidump tools are not installed in " << ToolsDir()
                         << " (scripts/install-deps.sh installs them)";
    }

    // One crash of a game of the tests through the hook; the dump it left.
    std::string Crash(const std::string& game, const std::string& mode, std::vector<std::string> extra = {})
    {
        if (kSanitized)
        {
            // The hook's path runs in the plain build.
            ADD_FAILURE() << "a hook test must skip under the sanitizers";
            return {};
        }
        std::vector<std::string> args = {
            game, "--writer", CRASH_DUMP_WRITER_PATH, "--dumps", m_dumps.Path(), "--crash", mode};
        args.insert(args.end(), extra.begin(), extra.end());
        ProcessResult r = RunProcess(args, m_work.Path());
        EXPECT_EQ(r.exitCode, 128 + SIGSEGV) << r.err;
        const auto dumps = Dumps(m_dumps.Path());
        EXPECT_EQ(dumps.size(), 1u) << r.err;
        return dumps.empty() ? std::string() : dumps[0].string();
    }

    std::string Store(const std::vector<std::string>& binaries)
    {
        MakeSymbolStore(m_store.Path(), binaries);
        return m_store.Path();
    }

    TempDir m_dumps, m_work, m_store;
};

// The games that crash through the hook: the sanitizers own the crash signals.
class HookDumpContents : public DumpContents
{
protected:
    void SetUp() override
    {
        if (kSanitized)
            GTEST_SKIP() << "sanitizers own the crash signals; the handler path runs in the plain build";
        DumpContents::SetUp();
    }
};
} // namespace

// The processor finds the symbols of a versioned library under its SONAME and of a game without a
// build id under the identifier dump_syms computes, and names every frame of the game and its
// library; the crash reason is the signal's.
TEST_F(HookDumpContents, EveryFrameOfTheGameAndItsLibrariesIsNamed)
{
    const std::string library = fs::canonical(DUMP_FOO_PATH).string();
    for (const char* game : {DUMP_GAME_PATH, DUMP_GAME_NO_BUILD_ID_PATH})
    {
        SCOPED_TRACE(game);
        for (const fs::path& old : Dumps(m_dumps.Path()))
            fs::remove(old);
        const std::string dump = Crash(game, "library");
        ASSERT_FALSE(dump.empty());
        const std::vector<std::string> modules = MakeSymbolStore(m_store.Path(), {game, library});
        ASSERT_EQ(modules.size(), 2u);
        EXPECT_NE(modules[1].find(" libdumpfoo.so.1"), std::string::npos) << modules[1];
        ProcessResult walk = Stackwalk(dump, m_store.Path());
        ASSERT_EQ(walk.exitCode, 0) << walk.err;
        EXPECT_NE(walk.out.find("Crash reason:  SIGSEGV"), std::string::npos) << walk.out;
        const std::vector<std::string> frames = FramesOf(walk.out, "(crashed)");
        ASSERT_GE(frames.size(), 3u) << walk.out;
        EXPECT_EQ(frames[0].rfind("libdumpfoo.so.1.2.3!DumpFoo_WriteThroughNull", 0), 0u) << walk.out;
        EXPECT_EQ(frames[1].rfind("libdumpfoo.so.1.2.3!DumpFoo_Crash", 0), 0u) << walk.out;
        const std::string gameName = fs::path(game).filename().string();
        EXPECT_EQ(frames[2].rfind(gameName + "!main", 0), 0u) << walk.out;
        // The library's code file is its full path, its debug file its SONAME.
        ProcessResult dumped = RunProcess({ToolsDir() + "/minidump_dump", dump});
        EXPECT_TRUE(std::regex_search(dumped.out, std::regex("\\(code_file\\) += \"" + library +
                                                             "\"\n(.*\n){0,6}.*\\(debug_file\\) += "
                                                             "\"libdumpfoo.so.1\"")))
            << dumped.out;
    }
}

// A game without a GNU build id: the dump's identifier for it is the one dump_syms computes.
TEST_F(HookDumpContents, AGameWithoutABuildIdHasTheIdentifierSymbolToolsCompute)
{
    const std::string dump = Crash(DUMP_GAME_NO_BUILD_ID_PATH, "library");
    ASSERT_FALSE(dump.empty());
    const std::vector<std::string> modules = MakeSymbolStore(m_store.Path(), {DUMP_GAME_NO_BUILD_ID_PATH});
    ASSERT_EQ(modules.size(), 1u);
    const std::string id = modules[0].substr(std::string("MODULE Linux x86_64 ").size(), 33);
    ProcessResult dumped = RunProcess({ToolsDir() + "/minidump_dump", dump});
    EXPECT_EQ(dumped.exitCode, 0) << dumped.err;
    EXPECT_TRUE(std::regex_search(dumped.out, std::regex("\\(debug_identifier\\) += \"" + id + "\"")))
        << id << "\n"
        << dumped.out;
}

// The identifier of a file without a build id is the one dump_syms computes, for a ".text" of many
// pages and for one shorter than a page whose size is no multiple of 16 (its last 16-byte step
// takes the file's bytes after the section, as the symbol tools do).
TEST_F(DumpContents, IdentifiersFromCodeAreTheSymbolToolsOnes)
{
    for (const char* file : {DUMP_GAME_NO_BUILD_ID_PATH, DUMP_TINY_PATH})
    {
        SCOPED_TRACE(file);
        const std::string bytes = ReadBinary(file);
        const ElfIdentity identity = ReadElfIdentity(
            [&bytes](uint64_t offset, void* into, size_t size) -> size_t
            {
                if (offset >= bytes.size())
                    return 0;
                const size_t n = std::min<uint64_t>(size, bytes.size() - offset);
                std::memcpy(into, bytes.data() + offset, n);
                return n;
            });
        ASSERT_TRUE(identity.buildId.empty());
        ASSERT_EQ(identity.textHash.size(), 16u);
        // The debug identifier: the GUID's first three fields byte-swapped, then age 0.
        const std::vector<uint8_t>& g = identity.textHash;
        const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
        std::string id;
        for (uint8_t k : order)
        {
            char hex[3];
            std::snprintf(hex, sizeof(hex), "%02X", g[k]);
            id += hex;
        }
        id += "0";
        const std::vector<std::string> modules = MakeSymbolStore(m_store.Path(), {file});
        ASSERT_EQ(modules.size(), 1u);
        EXPECT_EQ(modules[0].substr(std::string("MODULE Linux x86_64 ").size(), 33), id) << modules[0];
    }
}

// A stack deeper than 512 KiB is kept whole when the bound allows: the processor walks it from the
// crash down to main, every frame named.
TEST_F(HookDumpContents, ADeepStackIsKeptWholeUpToItsBound)
{
    const std::string dump = Crash(DUMP_GAME_PATH, "deep", {"--max-stack-bytes", std::to_string(8 << 20)});
    ASSERT_FALSE(dump.empty());
    ProcessResult walk = Stackwalk(dump, Store({DUMP_GAME_PATH}));
    ASSERT_EQ(walk.exitCode, 0) << walk.err;
    const std::vector<std::string> frames = FramesOf(walk.out, "(crashed)");
    ASSERT_GT(frames.size(), 500u) << walk.out.substr(0, 4000);
    EXPECT_EQ(frames[0].rfind("DumpGame!DumpGame_WriteThroughNull", 0), 0u) << frames[0];
    size_t descend = 0;
    for (const std::string& frame : frames)
        descend += frame.rfind("DumpGame!DumpGame_Descend", 0) == 0;
    EXPECT_GE(descend, 500u);
    bool reachedMain = false;
    for (const std::string& frame : frames)
        reachedMain = reachedMain || frame.rfind("DumpGame!main", 0) == 0;
    EXPECT_TRUE(reachedMain) << frames.back();
}

// A stack overflow with the default bound of 1 MiB: the dump keeps the part near the fault (the
// recursion, named) and the stack's bottom end with the thread's entry, and no more than the bound.
TEST_F(HookDumpContents, AnOverflowKeepsBothEndsOfTheStack)
{
    const std::string dump = Crash(DUMP_GAME_PATH, "overflow");
    ASSERT_FALSE(dump.empty());
    ProcessResult walk = Stackwalk(dump, Store({DUMP_GAME_PATH}));
    ASSERT_EQ(walk.exitCode, 0) << walk.err;
    const std::vector<std::string> frames = FramesOf(walk.out, "(crashed)");
    ASSERT_GT(frames.size(), 100u) << walk.out.substr(0, 4000);
    for (size_t i = 0; i < 100; ++i)
        EXPECT_EQ(frames[i].rfind("DumpGame!DumpGame_Recurse", 0), 0u) << i << frames[i];

    // The main thread's stack mapping, from the dump's own copy of the maps.
    const std::string bytes = ReadBinary(dump);
    const std::string maps = StreamOf(bytes, kLinuxMapsStream);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(maps, m, std::regex("([0-9a-f]+)-([0-9a-f]+) [^\\n]*\\[stack\\]"))) << maps;
    const uint64_t stackEnd = std::stoull(m[2], nullptr, 16);
    const std::string list = StreamOf(bytes, kMemoryListStream);
    ASSERT_GE(list.size(), 4u);
    uint32_t count = 0;
    std::memcpy(&count, list.data(), 4);
    uint64_t onStack = 0;
    bool bottomKept = false;
    for (uint32_t i = 0; i < count && 4 + 16 * (i + 1) <= list.size(); ++i)
    {
        uint64_t start = 0;
        uint32_t size = 0;
        std::memcpy(&start, list.data() + 4 + 16 * i, 8);
        std::memcpy(&size, list.data() + 12 + 16 * i, 4);
        if (start + size <= stackEnd && start + (8u << 20) >= stackEnd)
            onStack += size;
        bottomKept = bottomKept || start + size == stackEnd;
    }
    EXPECT_TRUE(bottomKept) << "the stack's end, with the thread's entry";
    EXPECT_GT(onStack, 900u * 1024);
    EXPECT_LE(onStack, 1u << 20);
}

// Two threads that crashed at the same moment wait in a crash handler on their alternate signal
// stacks: each is dumped with the registers and the stack it crashed with, walked to its entry.
TEST_F(DumpContents, ThreadsWaitingInACrashHandlerAreDumpedAsTheyCrashed)
{
    if (kThreadSanitized)
        GTEST_SKIP() << "the hook's pthread_create starts threads past ThreadSanitizer's own start";
    const std::string ready = m_work.Join("ready");
    // (Under the address sanitizer, the game's own crash handler is let in.)
    ChildProcess game({DUMP_GAME_PATH, "--crash", "held", "--ready", ready}, "",
                      {"ASAN_OPTIONS=allow_user_segv_handler=1:handle_segv=0"});
    for (int i = 0; i < 30000 && access(ready.c_str(), F_OK) != 0; ++i)
        usleep(1000);
    ASSERT_EQ(access(ready.c_str(), F_OK), 0) << "the game's threads never crashed";
    std::vector<uint8_t> bytes;
    const DumpResult result = WriteMinidump(game.Pid(), nullptr, DumpOptions{}, bytes);
    game.Signal(SIGKILL);
    game.Wait();
    ASSERT_TRUE(result.ok) << result.notes;
    const std::string dump = m_dumps.Join("held.dmp");
    WriteBinary(dump, bytes);
    ProcessResult walk = Stackwalk(dump, Store({DUMP_GAME_PATH}));
    ASSERT_EQ(walk.exitCode, 0) << walk.err;
    size_t walked = 0;
    for (size_t at = walk.out.find("\nThread "); at != std::string::npos;
         at = walk.out.find("\nThread ", at + 1))
    {
        const std::string header = walk.out.substr(at + 1, walk.out.find('\n', at + 1) - at - 1);
        const std::vector<std::string> frames = FramesOf(walk.out.substr(at), header);
        if (frames.empty() || frames[0].find("DumpGame_WriteThroughNull") == std::string::npos)
            continue;
        ++walked;
        ASSERT_GE(frames.size(), 3u) << walk.out;
        EXPECT_NE(frames[1].find("DumpGame_CrashTogether"), std::string::npos) << walk.out;
        EXPECT_NE(frames[2].find("DumpGame_HeldThread"), std::string::npos) << walk.out;
    }
    EXPECT_EQ(walked, 2u) << walk.out;
}

// Two threads whose stacks lie side by side in one mapping (a job system's arena): the crashing
// one's stack stops where the other's begins, and the other is walked from its own stack pointer,
// its frames named.
TEST_F(HookDumpContents, StacksCarvedFromOneArenaAreEachWalked)
{
    const std::string dump = Crash(DUMP_GAME_PATH, "arena");
    ASSERT_FALSE(dump.empty());
    // Each thread's stack descriptor holds its own stack pointer, and no two of them overlap by
    // more than the red zone below a stack pointer (128 bytes).
    const std::string bytes = ReadBinary(dump);
    const std::string list = StreamOf(bytes, kThreadListStream);
    ASSERT_GE(list.size(), 4u);
    uint32_t count = 0;
    std::memcpy(&count, list.data(), 4);
    ASSERT_EQ(list.size(), 4 + 48 * size_t(count));
    std::vector<std::pair<uint64_t, uint64_t>> stacks;
    for (uint32_t i = 0; i < count; ++i)
    {
        uint64_t start = 0, rsp = 0;
        uint32_t size = 0, contextRva = 0, flags = 0;
        std::memcpy(&start, list.data() + 4 + 48 * i + 24, 8);
        std::memcpy(&size, list.data() + 4 + 48 * i + 32, 4);
        std::memcpy(&contextRva, list.data() + 4 + 48 * i + 44, 4);
        ASSERT_LE(contextRva + 0x100u, bytes.size());
        std::memcpy(&flags, bytes.data() + contextRva + 0x30, 4);
        std::memcpy(&rsp, bytes.data() + contextRva + 0x98, 8);
        if ((flags & 3u) != 3u)
            continue;
        EXPECT_TRUE(rsp >= start && rsp - start < size)
            << "thread " << i << " rsp " << rsp << " stack " << start << "+" << size;
        for (const auto& [otherStart, otherEnd] : stacks)
        {
            const uint64_t overlap = std::min<uint64_t>(otherEnd, start + size) -
                                     std::min<uint64_t>(std::max<uint64_t>(otherStart, start),
                                                        std::min<uint64_t>(otherEnd, start + size));
            EXPECT_LE(overlap, 128u) << "thread " << i;
        }
        stacks.emplace_back(start, start + size);
    }
    ProcessResult walk = Stackwalk(dump, Store({DUMP_GAME_PATH}));
    ASSERT_EQ(walk.exitCode, 0) << walk.err;
    const std::vector<std::string> crashed = FramesOf(walk.out, "(crashed)");
    ASSERT_GE(crashed.size(), 2u) << walk.out;
    EXPECT_NE(crashed[0].find("DumpGame_WriteThroughNull"), std::string::npos) << walk.out;
    EXPECT_NE(crashed[1].find("DumpGame_ArenaLower"), std::string::npos) << walk.out;
    bool upperWalked = false;
    for (size_t at = walk.out.find("\nThread "); at != std::string::npos;
         at = walk.out.find("\nThread ", at + 1))
    {
        const std::string header = walk.out.substr(at + 1, walk.out.find('\n', at + 1) - at - 1);
        const std::vector<std::string> frames = FramesOf(walk.out.substr(at), header);
        if (frames.size() >= 2 && frames[0].find("DumpGame_ArenaSpin") != std::string::npos)
            upperWalked = frames[1].find("DumpGame_ArenaUpper") != std::string::npos;
    }
    EXPECT_TRUE(upperWalked) << walk.out;
}

// The streams servers show: thread names, the process's start time, the distribution, the CPU,
// the memory info list and the dynamic linker's modules; minidump_dump reads the whole dump.
TEST_F(HookDumpContents, TheDumpHasTheStreamsServersShow)
{
    const std::string dump = Crash(DUMP_GAME_PATH, "named");
    ASSERT_FALSE(dump.empty());
    ProcessResult dumped = RunProcess({ToolsDir() + "/minidump_dump", dump});
    EXPECT_EQ(dumped.exitCode, 0) << dumped.err << dumped.out.substr(0, 4000);
    for (const char* name : {"GameMain", "Render", "Audio"})
        EXPECT_NE(dumped.out.find(std::string("\"") + name + "\""), std::string::npos) << name;
    EXPECT_NE(dumped.out.find("MinidumpMemoryInfoList"), std::string::npos);

    // The dynamic linker's list: its objects' names, the versioned library among them.
    const std::string bytes = ReadBinary(dump);
    const std::string debug = StreamOf(bytes, kLinuxDsoDebugStream);
    ASSERT_EQ(debug.size(), 40u);
    uint32_t mapRva = 0, dsoCount = 0;
    std::memcpy(&mapRva, debug.data() + 4, 4);
    std::memcpy(&dsoCount, debug.data() + 8, 4);
    EXPECT_GE(dsoCount, 4u) << "the game, the vdso, the library, the C library, the linker";
    std::string names;
    for (uint32_t i = 0; i < dsoCount && mapRva + 24 * (i + 1) <= bytes.size(); ++i)
    {
        uint32_t nameRva = 0, length = 0;
        std::memcpy(&nameRva, bytes.data() + mapRva + 24 * i + 8, 4);
        std::memcpy(&length, bytes.data() + nameRva, 4);
        for (uint32_t k = 0; k < length / 2 && nameRva + 4 + 2 * k < bytes.size(); ++k)
            names += bytes[nameRva + 4 + 2 * k];
        names += '\n';
    }
    EXPECT_NE(names.find("libdumpfoo.so.1\n"), std::string::npos) << names;

    const std::string release = StreamOf(bytes, kLinuxLsbReleaseStream);
    std::string expected = ReadBinary("/etc/os-release");
    EXPECT_EQ(release, expected);
    EXPECT_NE(StreamOf(bytes, kLinuxCpuInfoStream).find("processor"), std::string::npos);
    const std::string misc = StreamOf(bytes, kMiscInfoStream);
    ASSERT_EQ(misc.size(), 24u);
    uint32_t flags = 0, created = 0;
    std::memcpy(&flags, misc.data() + 4, 4);
    std::memcpy(&created, misc.data() + 12, 4);
    EXPECT_EQ(flags & 2u, 2u) << "process times";
    const auto now = static_cast<uint32_t>(time(nullptr));
    EXPECT_LE(created, now);
    EXPECT_GT(created + 120, now) << "the game started moments ago";
    EXPECT_TRUE(StreamOf(bytes, kLinuxEnvironStream).empty()) << "no environment unless asked for";

    ProcessResult walk = Stackwalk(dump, Store({DUMP_GAME_PATH}));
    EXPECT_EQ(walk.exitCode, 0) << walk.err;
    EXPECT_EQ(walk.out.find("uptime not available"), std::string::npos) << walk.out.substr(0, 2000);
}

// Threads the writer cannot stop (every ptrace call of the writer refused, injected with strace)
// are listed with a context that claims no registers, not with zeros a reader takes for a thread at
// address 0; the crashing thread keeps the registers its crash record carries.
TEST_F(HookDumpContents, ThreadsThatCouldNotBeStoppedClaimNoRegisters)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    const std::string writer = m_work.Join("writer");
    m_work.WriteFile("writer", "#!/bin/sh\nexec /usr/bin/strace -D -f -qq -o /dev/null -e trace=ptrace "
                               "-e inject=ptrace:error=EPERM '" CRASH_DUMP_WRITER_PATH "' \"$@\"\n");
    fs::permissions(writer, fs::perms::owner_all);
    ProcessResult r = RunProcess(
        {DUMP_GAME_PATH, "--writer", writer, "--dumps", m_dumps.Path(), "--crash", "named"}, m_work.Path());
    EXPECT_EQ(r.exitCode, 128 + SIGSEGV) << r.err;
    const auto dumps = Dumps(m_dumps.Path());
    ASSERT_EQ(dumps.size(), 1u) << r.err;
    const std::string bytes = ReadBinary(dumps[0].string());
    const std::string list = StreamOf(bytes, kThreadListStream);
    ASSERT_GE(list.size(), 4u);
    uint32_t count = 0;
    std::memcpy(&count, list.data(), 4);
    ASSERT_EQ(list.size(), 4 + 48 * size_t(count));
    uint32_t withoutRegisters = 0, withRegisters = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        uint32_t contextRva = 0, flags = 0;
        uint64_t rip = 0;
        std::memcpy(&contextRva, list.data() + 4 + 48 * i + 44, 4);
        ASSERT_LE(contextRva + 0x100u, bytes.size());
        std::memcpy(&flags, bytes.data() + contextRva + 0x30, 4);
        std::memcpy(&rip, bytes.data() + contextRva + 0xF8, 8);
        if (flags == 0x00100000u)
            ++withoutRegisters;
        else if ((flags & 3u) == 3u)
        {
            ++withRegisters;
            EXPECT_NE(rip, 0u) << "thread " << i << " claims registers with rip 0";
        }
    }
    EXPECT_EQ(withRegisters, 1u) << "the crashing thread, from its crash record";
    EXPECT_EQ(withoutRegisters, count - 1) << "the waiting threads could not be stopped";
    ProcessResult dumped = RunProcess({ToolsDir() + "/minidump_dump", dumps[0].string()});
    EXPECT_EQ(dumped.exitCode, 0) << dumped.err;
    ProcessResult walk = Stackwalk(dumps[0].string(), Store({DUMP_GAME_PATH}));
    ASSERT_EQ(walk.exitCode, 0) << walk.err;
    const std::vector<std::string> frames = FramesOf(walk.out, "(crashed)");
    ASSERT_GE(frames.size(), 1u) << walk.out;
    EXPECT_NE(frames[0].find("DumpGame_WriteThroughNull"), std::string::npos) << walk.out;
}

// A plugin deleted after loading: the module is named by its path without the "(deleted)" mark,
// listed in a stream of its own, and its frames are named from its symbols.
TEST_F(HookDumpContents, ADeletedPluginIsNamedByItsPath)
{
    const std::string plugin = m_work.Join("libdumpplugin.so");
    fs::copy_file(DUMP_PLUGIN_PATH, plugin);
    const std::string dump = Crash(DUMP_GAME_PATH, "plugin", {"--plugin", plugin});
    ASSERT_FALSE(dump.empty());
    ASSERT_FALSE(fs::exists(plugin));
    const std::string bytes = ReadBinary(dump);
    EXPECT_EQ(StreamOf(bytes, kDeletedModulesStream), plugin + "\n");
    ProcessResult walk = Stackwalk(dump, Store({DUMP_GAME_PATH, DUMP_PLUGIN_PATH}));
    ASSERT_EQ(walk.exitCode, 0) << walk.err;
    EXPECT_EQ(walk.out.find("(deleted)"), std::string::npos) << walk.out;
    const std::vector<std::string> frames = FramesOf(walk.out, "(crashed)");
    ASSERT_GE(frames.size(), 3u) << walk.out;
    EXPECT_EQ(frames[0].rfind("libdumpplugin.so!DumpPlugin_WriteThroughNull", 0), 0u) << walk.out;
    EXPECT_EQ(frames[1].rfind("libdumpplugin.so!DumpPlugin_Crash", 0), 0u) << walk.out;
    EXPECT_EQ(frames[2].rfind("DumpGame!main", 0), 0u) << walk.out;
}

// lldb reads the same dumps: the crash in the versioned library, called from the game.
TEST_F(HookDumpContents, LldbShowsTheFramesOfTheGameAndItsLibrary)
{
    if (access("/usr/bin/lldb", X_OK) != 0)
        GTEST_SKIP() << "lldb is not installed";
    const std::string dump = Crash(DUMP_GAME_PATH, "library");
    ASSERT_FALSE(dump.empty());
    ProcessResult bt = RunProcess(
        {"/usr/bin/timeout", "120", "/usr/bin/lldb", "--batch", "-c", dump, "-o", "thread backtrace"});
    for (const char* frame : {"DumpFoo_WriteThroughNull", "DumpFoo_Crash", "main"})
        EXPECT_NE(bt.out.find(frame), std::string::npos) << frame << "\n" << bt.out << bt.err;
    EXPECT_NE(bt.out.find("SIGSEGV"), std::string::npos) << bt.out;
}

// The writer's byte bounds come from the command line: anything but a plain number is refused with
// the usage, and a bound past what the format's 32-bit offsets can address is capped (and said so)
// rather than wrapping them.
TEST(MinidumpWriter, ByteBoundsAreCheckedAndCapped)
{
    struct Case
    {
        const char* maxBytes;
        const char* maxStackBytes;
        int exitCode;
        const char* message;
    };
    const Case cases[] = {
        {"abc", "65536", 2, "--max-bytes wants a number of bytes, not 'abc'"},
        {"1048576", "-1", 2, "--max-stack-bytes wants a number of bytes, not '-1'"},
        {"", "65536", 2, "--max-bytes wants a number of bytes, not ''"},
        {"1048576", "12k", 2, "--max-stack-bytes wants a number of bytes"},
        {"5000000000", "65536", 0, "--max-bytes 5000000000 is more than a dump can hold; 2147483648 is used"},
        {"1048576", "99999999999999999999999", 0,
         "--max-stack-bytes 99999999999999999999999 is more than a dump can hold; 2147483648 is used"},
    };
    ChildProcess sleeper({"/bin/sleep", "60"});
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.maxBytes) + " " + c.maxStackBytes);
        TempDir dumps;
        ProcessResult r = RunProcess({CRASH_DUMP_WRITER_PATH, "--pid", std::to_string(sleeper.Pid()),
                                      "--dump-path", dumps.Path(), "--id", "bounds", "--max-bytes",
                                      c.maxBytes, "--max-stack-bytes", c.maxStackBytes});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(fs::exists(dumps.Join("bounds.dmp")), c.exitCode == 0) << r.err;
        if (c.exitCode == 0 && HaveTools())
        {
            ProcessResult dumped = RunProcess({ToolsDir() + "/minidump_dump", dumps.Join("bounds.dmp")});
            EXPECT_EQ(dumped.exitCode, 0) << dumped.err;
        }
    }
    sleeper.Signal(SIGKILL);
    sleeper.Wait();
}

// The environment goes into the dump only when asked for: its own stream and its text on the main
// thread's stack.
TEST(MinidumpWriter, TheEnvironmentIsLeftOutUnlessAskedFor)
{
    const std::string marker = "MX_DUMP_TEST_SECRET=a1b2c3d4e5f6";
    const pid_t child = fork();
    if (child == 0)
    {
        char* const argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("60"), nullptr};
        char* const envp[] = {const_cast<char*>(marker.c_str()), nullptr};
        execve("/bin/sleep", argv, envp);
        _exit(127);
    }
    ASSERT_GT(child, 0);
    // The child has exec'd once its command line names sleep.
    for (int i = 0; i < 5000; ++i)
    {
        std::ifstream in("/proc/" + std::to_string(child) + "/cmdline");
        std::string line;
        std::getline(in, line);
        if (line.rfind("/bin/sleep", 0) == 0)
            break;
        usleep(1000);
    }
    DumpOptions options;
    options.maxStackBytes = 8 << 20;
    std::vector<uint8_t> without, with;
    const DumpResult a = WriteMinidump(child, nullptr, options, without);
    options.includeEnvironment = true;
    const DumpResult b = WriteMinidump(child, nullptr, options, with);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(a.ok && b.ok) << a.notes << b.notes;
    const std::string withoutText(without.begin(), without.end());
    const std::string withText(with.begin(), with.end());
    EXPECT_EQ(withoutText.find("a1b2c3d4e5f6"), std::string::npos);
    EXPECT_TRUE(StreamOf(withoutText, kLinuxEnvironStream).empty());
    EXPECT_EQ(StreamOf(withText, kLinuxEnvironStream), marker + std::string(1, '\0'));
}
