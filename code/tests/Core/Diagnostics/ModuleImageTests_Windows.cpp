// A PE module's file read as the loader lays it out, checked against the loader itself (the same
// DLL loaded into this process) and against llvm-readobj; damaged files give their error.

#include "Core/Diagnostics/ModuleImage.h"
#include "Core/NativeFile_Windows.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <psapi.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace Morvex;
using Morvex::Test::TempDir;

namespace
{
class LoadedProbe
{
public:
    LoadedProbe() : module(::LoadLibraryW(std::filesystem::path(STACK_PROBE_DLL).wstring().c_str()))
    {
        if (module)
            function = reinterpret_cast<const uint8*>(
                reinterpret_cast<void*>(::GetProcAddress(module.Get(), "MorvexStackProbeCapture")));
    }
    uint64 Base() const { return reinterpret_cast<uintptr_t>(module.Get()); }
    uint64 FunctionOffset() const { return reinterpret_cast<uintptr_t>(function) - Base(); }

    ScopedModule module;
    const uint8* function = nullptr;
};

std::string ReadText(const std::string& path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<char> ReadBytes(const std::string& path)
{
    const std::string text = ReadText(path);
    return std::vector<char>(text.begin(), text.end());
}
} // namespace

// The file's layout is the loader's: the loaded size, the code bytes at the function's address, the
// headers (not code) at the base; the function is found by its address inside it.
TEST(ModuleImageWindows, ProbeDllMatchesTheLoadedModule)
{
    LoadedProbe probe;
    ASSERT_TRUE(probe.module);
    ASSERT_NE(probe.function, nullptr);
    ModuleImage image;
    ASSERT_EQ(image.Open(STACK_PROBE_DLL), EModuleSignatureResult::kOk);

    MODULEINFO info{};
    ASSERT_TRUE(::GetModuleInformation(::GetCurrentProcess(), probe.module.Get(), &info, sizeof(info)));
    EXPECT_EQ(image.LoadedSize(), (uint64(info.SizeOfImage) + 0xfff) / 0x1000 * 0x1000);

    uint8 code[16] = {};
    bool executable = false;
    ASSERT_TRUE(image.ReadLoaded(probe.FunctionOffset(), code, sizeof(code), executable));
    EXPECT_TRUE(executable);
    EXPECT_EQ(std::memcmp(code, probe.function, sizeof(code)), 0);
    char header[2] = {};
    ASSERT_TRUE(image.ReadLoaded(0, header, 2, executable));
    EXPECT_FALSE(executable);
    EXPECT_EQ(std::memcmp(header, "MZ", 2), 0);
    EXPECT_FALSE(image.ReadLoaded(image.LoadedSize(), code, 1, executable));
    EXPECT_FALSE(image.ReadLoaded(~uint64(0) - 4, code, 8, executable));

    StaticString256_t name;
    uint64 start = 0;
    ASSERT_TRUE(image.FindFunction(probe.FunctionOffset() + 3, name, start));
    EXPECT_STREQ(name.c_str(), "MorvexStackProbeCapture");
    EXPECT_EQ(start, probe.FunctionOffset());
    // Before the first function (the headers) and far past the last one: no function.
    EXPECT_FALSE(image.FindFunction(0x10, name, start));
    EXPECT_FALSE(image.FindFunction(image.LoadedSize() + 0x10000, name, start));
}

// The build id is the CodeView GUID's 16 bytes in file order, as llvm-readobj prints them (and as a
// crash dump's module list records them).
TEST(ModuleImageWindows, BuildIdIsTheCodeViewGuid)
{
    if (std::strlen(STACK_PROBE_READOBJ) == 0)
        GTEST_SKIP() << "llvm-readobj is missing (package llvm)";
    std::smatch guid;
    const std::string text = ReadText(STACK_PROBE_READOBJ);
    ASSERT_TRUE(std::regex_search(text, guid, std::regex(R"(PDBGUID: \(((?:[0-9A-F]{2} ?){16})\))"))) << text;
    std::string expected = guid[1].str();
    expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
    ModuleImage image;
    ASSERT_EQ(image.Open(STACK_PROBE_DLL), EModuleSignatureResult::kOk);
    EXPECT_EQ(image.BuildId().c_str(), expected);
    uint8 hash[16];
    EXPECT_FALSE(image.TextHash(hash));
}

// Damaged copies of the probe: each gives its error or no answer, never a read outside the file.
TEST(ModuleImageWindows, DamagedFiles)
{
    const std::vector<char> original = ReadBytes(STACK_PROBE_DLL);
    ASSERT_GT(original.size(), 0x400u);
    const auto peOffset = [&original] { return *reinterpret_cast<const int32*>(&original[0x3c]); };
    struct Case
    {
        const char* label;
        std::function<void(std::vector<char>&)> damage;
        EModuleSignatureResult expected;
    };
    const int32 pe = peOffset();
    const size_t file = size_t(pe) + 4;
    const size_t optional = file + sizeof(IMAGE_FILE_HEADER);
    const Case cases[] = {
        {"no MZ", [](std::vector<char>& b) { b[0] = 'X'; }, EModuleSignatureResult::kNotElf},
        {"PE header past the end",
         [](std::vector<char>& b) { *reinterpret_cast<int32*>(&b[0x3c]) = 0x7ffffff0; },
         EModuleSignatureResult::kNotElf},
        {"32-bit",
         [=](std::vector<char>& b)
         { *reinterpret_cast<WORD*>(&b[optional]) = IMAGE_NT_OPTIONAL_HDR32_MAGIC; },
         EModuleSignatureResult::kUnsupported},
        {"too many sections",
         [=](std::vector<char>& b)
         { reinterpret_cast<IMAGE_FILE_HEADER*>(&b[file])->NumberOfSections = 60000; },
         EModuleSignatureResult::kMalformed},
        {"cut after the headers", [=](std::vector<char>& b) { b.resize(optional + 16); },
         EModuleSignatureResult::kMalformed},
        {"empty", [](std::vector<char>& b) { b.clear(); }, EModuleSignatureResult::kNotElf},
    };
    TempDir dir;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        std::vector<char> bytes = original;
        c.damage(bytes);
        const std::string path = dir.Join("damaged.dll");
        std::ofstream(std::filesystem::path(path), std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ModuleImage image;
        EXPECT_EQ(image.Open(path.c_str()), c.expected);
        EXPECT_EQ(image.LoadedSize(), 0u);
        EXPECT_TRUE(image.BuildId().empty());
    }

    // Tables that point outside the file: the image opens, and lookups answer nothing.
    std::vector<char> bytes = original;
    auto& headers = *reinterpret_cast<IMAGE_OPTIONAL_HEADER64*>(&bytes[optional]);
    headers.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXCEPTION] = {0x7ffff000, 0x7fffffff};
    const std::string path = dir.Join("tables.dll");
    std::ofstream(std::filesystem::path(path), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ModuleImage image;
    ASSERT_EQ(image.Open(path.c_str()), EModuleSignatureResult::kOk);
    StaticString256_t name;
    uint64 start = 0;
    EXPECT_FALSE(image.FindFunction(0x1010, name, start));
    EXPECT_EQ(image.Open(dir.Join("missing.dll").c_str()), EModuleSignatureResult::kCannotOpen);
    EXPECT_EQ(image.Open(nullptr), EModuleSignatureResult::kCannotOpen);
}
