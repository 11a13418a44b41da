// The crash signature on hand-made dumps: the walk through a frame-pointer chain, the stack scan
// that keeps only return addresses just after a call, the reason, the stable hash, and the event
// document and fields that carry it.

#include "CrashReporter.h"
#include "CrashSignature.h"
#include "MinidumpTestBuilder.h"

#include "Core/Diagnostics/StackTrace.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace Morvex;
using Morvex::Test::MinidumpBuilder;

namespace
{
constexpr uint64_t kBase = 0x555500000000;
constexpr uint64_t kStack = 0x7ffd0000;
constexpr uint32_t kStackBytes = 0x400;

// A game module "/nonexistent/Game" (no file: code comes from the dump's memory), code at
// kBase + 0x100 ... 0x500, the crash at kBase + 0x123, and a stack the test fills.
struct DumpShape
{
    uint64_t rbp = 0;
    std::vector<std::pair<uint32_t, uint64_t>> stackWords;       // offset in the stack, value
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> code; // offset from kBase, bytes
    uint32_t signal = 11;
    uint32_t signalCode = 1;
    bool exception = true;
    // The module: by default one without a file.
    std::string moduleName = "/nonexistent/Game";
    uint64_t moduleBase = kBase;
    uint32_t moduleSize = 0x1000;
    std::vector<uint8_t> buildId;
    uint64_t rip = kBase + 0x123;
    uint64_t rsp = kStack;
};

std::vector<uint8_t> MakeDump(const DumpShape& shape)
{
    MinidumpBuilder b;
    const uint32_t system = b.Reserve(56);
    b.Put<uint16_t>(system, 9);
    b.Put<uint32_t>(system + 20, 0x8201);
    b.AddStream(7, 56, system);

    std::vector<uint8_t> stack(kStackBytes);
    for (const auto& [at, value] : shape.stackWords)
        std::memcpy(stack.data() + at, &value, 8);
    const uint32_t stackRva = b.Append(stack.data(), stack.size());
    std::vector<uint8_t> code(0x400, 0x90);
    for (const auto& [at, bytes] : shape.code)
        std::copy(bytes.begin(), bytes.end(), code.begin() + (at - 0x100));
    const uint32_t codeRva = b.Append(code.data(), code.size());
    const uint32_t context = b.AppendContext(shape.rip, shape.rsp, shape.rbp);

    const uint32_t threads = b.Reserve(4 + 48);
    b.Put<uint32_t>(threads, 1);
    b.Put<uint32_t>(threads + 4, 9);
    b.Put<uint64_t>(threads + 4 + 24, kStack);
    b.Put<uint32_t>(threads + 4 + 32, kStackBytes);
    b.Put<uint32_t>(threads + 4 + 36, stackRva);
    b.Put<uint32_t>(threads + 4 + 40, 1232);
    b.Put<uint32_t>(threads + 4 + 44, context);
    b.AddStream(3, 4 + 48, threads);
    if (shape.exception)
    {
        const uint32_t exception = b.Reserve(168);
        b.Put<uint32_t>(exception, 9);
        b.Put<uint32_t>(exception + 8, shape.signal);
        b.Put<uint32_t>(exception + 12, shape.signalCode);
        b.Put<uint32_t>(exception + 160, 1232);
        b.Put<uint32_t>(exception + 164, context);
        b.AddStream(6, 168, exception);
    }
    const uint32_t name = b.AppendName(std::u16string(shape.moduleName.begin(), shape.moduleName.end()));
    std::vector<uint8_t> cv = {'L', 'E', 'p', 'B'};
    cv.insert(cv.end(), shape.buildId.begin(), shape.buildId.end());
    const uint32_t cvRva = b.Append(cv.data(), cv.size());
    const uint32_t modules = b.Reserve(4 + 108);
    b.Put<uint32_t>(modules, 1);
    b.Put<uint64_t>(modules + 4, shape.moduleBase);
    b.Put<uint32_t>(modules + 4 + 8, shape.moduleSize);
    b.Put<uint32_t>(modules + 4 + 20, name);
    if (!shape.buildId.empty())
    {
        b.Put<uint32_t>(modules + 4 + 76, static_cast<uint32_t>(cv.size()));
        b.Put<uint32_t>(modules + 4 + 80, cvRva);
    }
    b.AddStream(4, 4 + 108, modules);
    const uint32_t memory = b.Reserve(4 + 16);
    b.Put<uint32_t>(memory, 1);
    b.Put<uint64_t>(memory + 4, kBase + 0x100);
    b.Put<uint32_t>(memory + 4 + 8, static_cast<uint32_t>(code.size()));
    b.Put<uint32_t>(memory + 4 + 12, codeRva);
    b.AddStream(5, 4 + 16, memory);
    return b.Finish();
}

std::vector<std::string> FrameTexts(const CrashSignature& s)
{
    std::vector<std::string> out;
    for (const CrashSignatureFrame& f : s.frames)
        out.push_back(CrashSignatureFrameText(f));
    return out;
}

bool Compute(const DumpShape& shape, CrashSignature& out, std::string& why)
{
    const std::vector<uint8_t> bytes = MakeDump(shape);
    const MinidumpReader::MemorySource source(bytes.data(), bytes.size());
    return ComputeCrashSignature(source, out, why);
}

const std::vector<uint8_t> kCallRel32 = {0xe8, 0x10, 0x20, 0x30, 0x40};
} // namespace

// Two frames through saved frame pointers, each return address just after a call, then the end of
// the chain.
TEST(CrashSignature, FramesFollowTheFramePointerChain)
{
    DumpShape shape;
    shape.rbp = kStack + 0x40;
    shape.stackWords = {{0x40, kStack + 0x80}, {0x48, kBase + 0x205}, {0x80, 0}, {0x88, kBase + 0x305}};
    shape.code = {{0x200, kCallRel32}, {0x300, kCallRel32}};
    CrashSignature s;
    std::string why;
    ASSERT_TRUE(Compute(shape, s, why)) << why;
    EXPECT_EQ(s.reason, "SIGSEGV/SEGV_MAPERR");
    EXPECT_EQ(FrameTexts(s), (std::vector<std::string>{"Game+0x123", "Game+0x205", "Game+0x305"}));
    EXPECT_EQ(s.hash.size(), 16u);
    EXPECT_EQ(s.hash.find_first_not_of("0123456789abcdef"), std::string::npos) << s.hash;
}

// Without frame pointers the scan keeps only words that point into a module just after a call:
// one form of call instruction per case, and words that are no return address.
TEST(CrashSignature, TheStackScanKeepsOnlyAddressesAfterACall)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> code; // placed so that it ends at kBase + 0x210
        bool found;
    };
    const Case cases[] = {
        {"call rel32", kCallRel32, true},
        {"call rax", {0xff, 0xd0}, true},
        {"call r11 (REX prefix)", {0x41, 0xff, 0xd3}, true},
        {"call [rip+disp32]", {0xff, 0x15, 1, 2, 3, 4}, true},
        {"call [rax]", {0xff, 0x10}, true},
        {"call [rbx+disp8]", {0xff, 0x53, 0x08}, true},
        {"call [rsp+disp8] (SIB)", {0xff, 0x54, 0x24, 0x08}, true},
        {"call [rax*8+disp32] (SIB)", {0xff, 0x14, 0xc5, 1, 2, 3, 4}, true},
        {"call [rbx+disp32]", {0xff, 0x93, 1, 2, 3, 4}, true},
        {"jmp rax", {0xff, 0xe0}, false},
        {"no call at all", {0x90, 0x90, 0x90, 0x90, 0x90}, false},
        {"a call whose length does not reach the address", {0xe8, 1, 2, 3, 4, 0x90}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        DumpShape shape;
        shape.code = {{static_cast<uint32_t>(0x210 - c.code.size()), c.code}};
        // Words before it that are no return address: outside every module, and into the module
        // where no call precedes.
        shape.stackWords = {{0x00, 0x1234}, {0x08, kBase + 0x181}, {0x10, kBase + 0x210}};
        CrashSignature s;
        std::string why;
        ASSERT_TRUE(Compute(shape, s, why)) << why;
        if (c.found)
            EXPECT_EQ(FrameTexts(s), (std::vector<std::string>{"Game+0x123", "Game+0x210"}));
        else
            EXPECT_EQ(FrameTexts(s), (std::vector<std::string>{"Game+0x123"}));
    }
}

// A frame-pointer chain that points down the stack, or at a word that is no return address, is
// not followed; the scan takes over.
TEST(CrashSignature, ABrokenFramePointerChainFallsBackToTheScan)
{
    DumpShape shape;
    shape.rbp = kStack + 0x100;
    // [rbp + 8] is inside the module but after no call; the scan finds the real caller lower down.
    shape.stackWords = {{0x100, kStack + 0x10}, {0x108, kBase + 0x181}, {0x20, kBase + 0x205}};
    shape.code = {{0x200, kCallRel32}};
    CrashSignature s;
    std::string why;
    ASSERT_TRUE(Compute(shape, s, why)) << why;
    EXPECT_EQ(FrameTexts(s), (std::vector<std::string>{"Game+0x123", "Game+0x205"}));
}

// After a stack overflow the stack pointer lies in the guard page below the recorded stack: the
// walk starts from the stack just above it, by frame pointer and by scan.
TEST(CrashSignature, AStackOverflowIsWalkedFromTheStackAboveTheGuardPage)
{
    const struct
    {
        const char* name;
        uint64_t rbp;
    } cases[] = {{"by frame pointer", kStack + 0x40}, {"by scan", 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        DumpShape shape;
        shape.rsp = kStack - 0x1008;
        shape.rbp = c.rbp;
        shape.stackWords = {{0x40, 0}, {0x48, kBase + 0x205}};
        shape.code = {{0x200, kCallRel32}};
        CrashSignature s;
        std::string why;
        ASSERT_TRUE(Compute(shape, s, why)) << why;
        EXPECT_EQ(FrameTexts(s), (std::vector<std::string>{"Game+0x123", "Game+0x205"}));
    }
}

// The hash: the same crash gives the same one, another reason or caller another one.
TEST(CrashSignature, TheHashGroupsTheSameCrashAndSeparatesOthers)
{
    DumpShape base;
    base.stackWords = {{0x20, kBase + 0x205}};
    base.code = {{0x200, kCallRel32}, {0x300, kCallRel32}};
    DumpShape otherCaller = base;
    otherCaller.stackWords = {{0x20, kBase + 0x305}};
    DumpShape otherReason = base;
    otherReason.signal = 7;
    otherReason.signalCode = 2;
    CrashSignature a, b, c, d;
    std::string why;
    ASSERT_TRUE(Compute(base, a, why));
    ASSERT_TRUE(Compute(base, b, why));
    ASSERT_TRUE(Compute(otherCaller, c, why));
    ASSERT_TRUE(Compute(otherReason, d, why));
    EXPECT_EQ(a.hash, b.hash);
    EXPECT_NE(a.hash, c.hash);
    EXPECT_NE(a.hash, d.hash);
    EXPECT_EQ(d.reason, "SIGBUS/BUS_ADRERR");
}

TEST(CrashSignature, ADumpWithoutACrashOrNoDumpGivesNone)
{
    DumpShape shape;
    shape.exception = false;
    CrashSignature s;
    std::string why;
    EXPECT_FALSE(Compute(shape, s, why));
    EXPECT_EQ(why, "the dump records no crash");
    EXPECT_TRUE(s.frames.empty());
    const char text[] = "this is no dump, only text long enough for a header";
    const MinidumpReader::MemorySource source(text, sizeof(text));
    EXPECT_FALSE(ComputeCrashSignature(source, s, why));
    EXPECT_EQ(why, "not a minidump");
}

// The event gets "signature" and "crash", the upload three fields; without a signature the
// document is as before.
TEST(CrashSignature, TheEventAndTheFieldsCarryIt)
{
    CrashSignature s;
    s.reason = "SIGSEGV/SEGV_MAPERR";
    s.hash = "0123456789abcdef";
    s.frames.resize(2);
    s.frames[0].module = "Game";
    s.frames[0].offset = 0x1159;
    s.frames[0].function = "Crash\"Here\"()";
    s.frames[0].functionOffset = 0x11;
    s.frames[1].address = 0x7f0012345678;
    const String plain = BuildElasticEventDocument("Demo", "a=b", "2022-12-14T10:20:30.123Z");
    const String doc = BuildElasticEventDocument("Demo", "a=b", "2022-12-14T10:20:30.123Z", &s);
    const std::string plainText(plain.c_str(), plain.length());
    const std::string text(doc.c_str(), doc.length());
    EXPECT_EQ(plainText.find("signature"), std::string::npos);
    EXPECT_EQ(text.substr(0, plainText.size() - 2), plainText.substr(0, plainText.size() - 2));
    EXPECT_NE(text.find("\"signature\" : \"0123456789abcdef\""), std::string::npos) << text;
    EXPECT_NE(
        text.find("\"crash\" : {\"reason\" : \"SIGSEGV/SEGV_MAPERR\", \"module\" : \"Game\", \"offset\" : "
                  "\"0x1159\", \"function\" : \"Crash\\\"Here\\\"()\""),
        std::string::npos)
        << text;
    EXPECT_NE(text.find("\"frames\" : [\"Game+0x1159 Crash\\\"Here\\\"()+0x11\", \"0x7f0012345678\"]}\n}"),
              std::string::npos)
        << text;

    Dict fields;
    AddCrashSignatureFields(s, fields);
    ASSERT_EQ(fields.Size(), 3u);
    EXPECT_STREQ(fields.GetString("CrashSignature"), "0123456789abcdef");
    EXPECT_STREQ(fields.GetString("CrashReason"), "SIGSEGV/SEGV_MAPERR");
    EXPECT_STREQ(fields.GetString("CrashFrames"), "Game+0x1159 Crash\"Here\"()+0x11\n0x7f0012345678");
}

namespace
{
__attribute__((noinline)) int SignatureTest_NamedFunction(int x)
{
    return x * 3 + 1;
}
} // namespace

// Function names come from the module's file only when it is the file that crashed: the same build
// id. This test's own program stands in for the game.
TEST(CrashSignature, FunctionsAreNamedOnlyFromTheSameFile)
{
    Dl_info info = {};
    const void* function = reinterpret_cast<const void*>(&SignatureTest_NamedFunction);
    ASSERT_NE(dladdr(function, &info), 0);
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    StaticString64_t hex;
    if (GetModuleSignature(exe.c_str(), hex) != EModuleSignatureResult::kOk)
        GTEST_SKIP() << "the test program has no build id";
    std::vector<uint8_t> id;
    for (uint32 i = 0; i + 1 < hex.length(); i += 2)
        id.push_back(static_cast<uint8_t>(std::stoul(std::string(hex.c_str() + i, 2), nullptr, 16)));

    DumpShape shape;
    shape.moduleName = exe;
    shape.moduleBase = reinterpret_cast<uint64_t>(info.dli_fbase);
    shape.moduleSize = 0x40000000;
    shape.rip = reinterpret_cast<uint64_t>(function) + 1;
    shape.buildId = id;
    CrashSignature s;
    std::string why;
    ASSERT_TRUE(Compute(shape, s, why)) << why;
    EXPECT_NE(s.frames[0].function.find("SignatureTest_NamedFunction"), std::string::npos)
        << CrashSignatureFrameText(s.frames[0]);
    EXPECT_EQ(s.frames[0].functionOffset, 1u);

    shape.buildId[0] ^= 0xff;
    ASSERT_TRUE(Compute(shape, s, why)) << why;
    EXPECT_EQ(s.frames[0].function, "") << CrashSignatureFrameText(s.frames[0]);
    EXPECT_EQ(s.frames[0].module, std::filesystem::path(exe).filename().string());
}

namespace
{
std::string Slurp(const std::string& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first page of the file's ".text" folded into 16 bytes, 16 at a time, as symbol tools
// identify a file without a build id (a short last step takes the bytes after the section).
std::vector<uint8_t> TextFold(const std::string& file)
{
    const std::string bytes = Slurp(file);
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof(header));
    auto section = [&](uint32_t i)
    {
        Elf64_Shdr s;
        std::memcpy(&s, bytes.data() + header.e_shoff + i * sizeof(s), sizeof(s));
        return s;
    };
    const Elf64_Shdr names = section(header.e_shstrndx);
    for (uint32_t i = 0; i < header.e_shnum; ++i)
    {
        const Elf64_Shdr s = section(i);
        if (std::strcmp(bytes.data() + names.sh_offset + s.sh_name, ".text") != 0)
            continue;
        std::vector<uint8_t> out(16, 0);
        for (uint64_t k = 0; k < (std::min<uint64_t>(s.sh_size, 4096) + 15) / 16 * 16; ++k)
            out[k % 16] ^= static_cast<uint8_t>(bytes[s.sh_offset + k]);
        return out;
    }
    return {};
}
} // namespace

// A module without a build id is recorded by the identifier made from its code: its file is found
// by that identifier, and names its functions; a file whose code differs does not.
TEST(CrashSignature, AModuleWithoutABuildIdIsNamedFromItsFileByItsCode)
{
    Dl_info info = {};
    const void* function = reinterpret_cast<const void*>(&SignatureTest_NamedFunction);
    ASSERT_NE(dladdr(function, &info), 0);
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    StaticString64_t hex;
    if (GetModuleSignature(exe.c_str(), hex) != EModuleSignatureResult::kOk)
        GTEST_SKIP() << "the test program has no build id to take away";
    // A copy of this program whose build-id note is turned into a note of another type: the same
    // layout and code, no build id.
    Morvex::Test::TempDir dir;
    std::string bytes = Slurp(exe);
    const size_t gnu =
        bytes.find(std::string("GNU\0", 4) +
                   std::string(1, static_cast<char>(std::stoul(std::string(hex.c_str(), 2), nullptr, 16))));
    ASSERT_NE(gnu, std::string::npos);
    ASSERT_GE(gnu, 4u);
    uint32_t type = 0;
    std::memcpy(&type, bytes.data() + gnu - 4, 4);
    ASSERT_EQ(type, uint32_t(NT_GNU_BUILD_ID));
    type = 0x7fff;
    std::memcpy(bytes.data() + gnu - 4, &type, 4);
    const std::string copy = dir.Join("Game");
    dir.WriteFile("Game", bytes);
    ASSERT_NE(GetModuleSignature(copy.c_str(), hex), EModuleSignatureResult::kOk);

    DumpShape shape;
    shape.moduleName = copy;
    shape.moduleBase = reinterpret_cast<uint64_t>(info.dli_fbase);
    shape.moduleSize = 0x40000000;
    shape.rip = reinterpret_cast<uint64_t>(function) + 1;
    shape.buildId = TextFold(copy);
    ASSERT_EQ(shape.buildId.size(), 16u);
    CrashSignature s;
    std::string why;
    ASSERT_TRUE(Compute(shape, s, why)) << why;
    EXPECT_NE(s.frames[0].function.find("SignatureTest_NamedFunction"), std::string::npos)
        << CrashSignatureFrameText(s.frames[0]);

    shape.buildId[3] ^= 0x01;
    ASSERT_TRUE(Compute(shape, s, why)) << why;
    EXPECT_EQ(s.frames[0].function, "") << CrashSignatureFrameText(s.frames[0]);
}

namespace
{
__attribute__((noinline)) uint64_t SignatureTest_ReturnAddress()
{
    return reinterpret_cast<uint64_t>(__builtin_return_address(0));
}
} // namespace

// A dump that lists thousands of modules, all naming this test's own program (the same build id),
// with a stack word into each: the walk holds only a bounded number of their files open. Under a
// limit of 200 descriptors it still reads the code of the last module the scan reaches and finds
// the return address there.
TEST(CrashSignature, ThousandsOfModulesKeepOnlyAFewFilesOpen)
{
    Dl_info info = {};
    const uint64_t ret = SignatureTest_ReturnAddress();
    ASSERT_NE(dladdr(reinterpret_cast<const void*>(ret), &info), 0);
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    StaticString64_t hex;
    if (GetModuleSignature(exe.c_str(), hex) != EModuleSignatureResult::kOk)
        GTEST_SKIP() << "the test program has no build id";
    std::vector<uint8_t> id;
    for (uint32 i = 0; i + 1 < hex.length(); i += 2)
        id.push_back(static_cast<uint8_t>(std::stoul(std::string(hex.c_str() + i, 2), nullptr, 16)));
    const uint64_t returnOffset = ret - reinterpret_cast<uint64_t>(info.dli_fbase);

    // Module i at kFirst + i * kSpacing; the stack holds one word into each of the first
    // kModules - 1 at offset 8 (the ELF header, no code), then a return address into the last.
    constexpr uint32_t kModules = 8192;
    constexpr uint64_t kFirst = 0x100000000000;
    constexpr uint64_t kSpacing = 0x10000000;
    constexpr uint32_t kWords = kModules;
    MinidumpBuilder b;
    const uint32_t system = b.Reserve(56);
    b.Put<uint16_t>(system, 9);
    b.Put<uint32_t>(system + 20, 0x8201);
    b.AddStream(7, 56, system);
    std::vector<uint64_t> stack(kWords);
    for (uint32_t i = 0; i + 1 < kModules; ++i)
        stack[i] = kFirst + i * kSpacing + 8;
    stack[kModules - 1] = kFirst + (kModules - 1) * kSpacing + returnOffset;
    const uint32_t stackRva = b.Append(stack.data(), stack.size() * 8);
    const uint32_t context = b.AppendContext(kFirst + 8, kStack, 0);
    const uint32_t threads = b.Reserve(4 + 48);
    b.Put<uint32_t>(threads, 1);
    b.Put<uint32_t>(threads + 4, 9);
    b.Put<uint64_t>(threads + 4 + 24, kStack);
    b.Put<uint32_t>(threads + 4 + 32, kWords * 8);
    b.Put<uint32_t>(threads + 4 + 36, stackRva);
    b.Put<uint32_t>(threads + 4 + 40, 1232);
    b.Put<uint32_t>(threads + 4 + 44, context);
    b.AddStream(3, 4 + 48, threads);
    const uint32_t exception = b.Reserve(168);
    b.Put<uint32_t>(exception, 9);
    b.Put<uint32_t>(exception + 8, 11);
    b.Put<uint32_t>(exception + 160, 1232);
    b.Put<uint32_t>(exception + 164, context);
    b.AddStream(6, 168, exception);
    const uint32_t name = b.AppendName(std::u16string(exe.begin(), exe.end()));
    std::vector<uint8_t> cv = {'L', 'E', 'p', 'B'};
    cv.insert(cv.end(), id.begin(), id.end());
    const uint32_t cvRva = b.Append(cv.data(), cv.size());
    const uint32_t modules = b.Reserve(4 + 108 * kModules);
    b.Put<uint32_t>(modules, kModules);
    for (uint32_t i = 0; i < kModules; ++i)
    {
        const uint32_t m = modules + 4 + 108 * i;
        b.Put<uint64_t>(m, kFirst + i * kSpacing);
        b.Put<uint32_t>(m + 8, static_cast<uint32_t>(kSpacing / 2));
        b.Put<uint32_t>(m + 20, name);
        b.Put<uint32_t>(m + 76, static_cast<uint32_t>(cv.size()));
        b.Put<uint32_t>(m + 80, cvRva);
    }
    b.AddStream(4, 4 + 108 * kModules, modules);
    const std::vector<uint8_t> bytes = b.Finish();

    // In a child, so that the descriptor limit stays there.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        const rlimit limit = {200, 200};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            _exit(3);
        const MinidumpReader::MemorySource source(bytes.data(), bytes.size());
        CrashSignature s;
        std::string why;
        if (!ComputeCrashSignature(source, s, why))
            _exit(2);
        // The scan reached the last module and read its code from the file.
        _exit(s.frames.size() == 2 && s.frames[1].address == stack[kModules - 1] &&
                      s.frames[1].function.find("ThousandsOfModulesKeepOnlyAFewFilesOpen") !=
                          std::string::npos
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the last module's return address was not found";
}

// A dump can name any path as a module; one that names a FIFO must not make the reporter wait for
// a writer that never comes.
TEST(CrashSignature, AModulePathThatNamesAFifoDoesNotBlock)
{
    Morvex::Test::TempDir dir;
    const std::string fifo = dir.Join("Game");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    DumpShape shape;
    shape.moduleName = fifo;
    shape.stackWords = {{0x20, kBase + 0x205}};
    CrashSignature s;
    std::string why;
    ASSERT_TRUE(Compute(shape, s, why)) << why;
    EXPECT_EQ(CrashSignatureFrameText(s.frames[0]), "Game+0x123");
}
