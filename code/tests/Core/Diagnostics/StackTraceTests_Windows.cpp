// Stack traces on Windows: capture through the system's unwinder, names through dbghelp loaded at
// run time and without it, and the PDB signature read from PE files, hostile ones included.

#include "Core/Diagnostics/StackTrace.h"
#include "Core/NativeFile_Windows.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// windows.h makes CaptureStackBackTrace a macro for the system's own function.
#undef CaptureStackBackTrace

using namespace Morvex;
using Morvex::Test::TempDir;

namespace
{
#define MX_KEEP_FRAME() asm volatile("" ::: "memory")

__attribute__((noipa)) void* FreeProbe()
{
    void* frame = nullptr;
    CaptureStackBackTrace(&frame, 1, 0);
    MX_KEEP_FRAME();
    return frame;
}

// Both captures from one function, so that their outer frames are the same return addresses.
__attribute__((noipa)) void CaptureBoth(void** all, void** skipped)
{
    CaptureStackBackTrace(all, 3, 0);
    CaptureStackBackTrace(skipped, 3, 1);
    MX_KEEP_FRAME();
}

struct CopiedFrame
{
    StackFrameInfo info;
    std::string name, file, module;
};

class CopyingVisitor final : public StackFrameVisitor
{
public:
    void OnFrame(const StackFrameInfo& frame) override
    {
        CopiedFrame c;
        c.info = frame;
        c.name = frame.name != nullptr ? frame.name : "";
        c.file = frame.file != nullptr ? frame.file : "";
        c.module = frame.module != nullptr ? frame.module : "";
        frames.push_back(c);
    }
    std::vector<CopiedFrame> frames;
};

std::vector<CopiedFrame> Symbolize(std::vector<void*> addresses)
{
    CopyingVisitor visitor;
    SymbolizeStack(addresses.data(), static_cast<uint32>(addresses.size()), visitor);
    return visitor.frames;
}

std::string ExecutablePath()
{
    wchar_t path[4096];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, 4096);
    return FromWindowsPath(path, static_cast<int>(n));
}

class DebugInfoOff
{
public:
    DebugInfoOff() { SetStackTraceDebugInfoEnabledForTests(false); }
    ~DebugInfoOff() { SetStackTraceDebugInfoEnabledForTests(true); }
};

void* const kNowhere = reinterpret_cast<void*>(uintptr_t(0x10));

std::string Describe(const std::vector<CopiedFrame>& frames)
{
    std::string text;
    for (const CopiedFrame& f : frames)
        text += f.name + " | " + f.file + ":" + std::to_string(f.info.line) + " | " + f.module + "\n";
    return text;
}

// Captures the stack it is visited on: the frames between it and the caller of SymbolizeStack are
// the library's own, built with the build's flags rather than this suite's.
class CapturingVisitor final : public StackFrameVisitor
{
public:
    void OnFrame(const StackFrameInfo&) override { count = CaptureStackBackTrace(frames, 16, 0); }
    void* frames[16] = {};
    uint16 count = 0;
};

std::string ReadText(const std::string& path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The signature as llvm-readobj --coff-debug-directory prints the record: "PDBGUID: (b0 ... b15)"
// in file order (the first three fields little-endian) and "PDBAge: n".
std::string SignatureFromReadobj(const std::string& text)
{
    std::smatch guid, age;
    if (!std::regex_search(text, guid, std::regex(R"(PDBGUID: \(((?:[0-9A-Fa-f]{2} ?){16})\))")) ||
        !std::regex_search(text, age, std::regex(R"(PDBAge: (\d+))")))
        return "";
    std::vector<std::string> b;
    std::istringstream bytes(guid[1].str());
    for (std::string byte; bytes >> byte;)
        b.push_back(byte);
    std::string out = b[3] + b[2] + b[1] + b[0] + b[5] + b[4] + b[7] + b[6];
    for (size_t i = 8; i < 16; ++i)
        out += b[i];
    char ageText[16];
    std::snprintf(ageText, sizeof(ageText), "%X", unsigned(std::stoul(age[1].str())));
    std::transform(out.begin(), out.end(), out.begin(), ::toupper);
    return out + ageText;
}

// The signature as llvm-pdbutil dump --summary prints the PDB's own: "GUID: {8-4-4-4-12}", "Age: n".
std::string SignatureFromPdbutil(const std::string& text)
{
    std::smatch guid, age;
    if (!std::regex_search(text, guid, std::regex(R"(GUID: \{([0-9A-Fa-f-]{36})\})")) ||
        !std::regex_search(text, age, std::regex(R"(\n\s*Age: (\d+))")))
        return "";
    std::string out = guid[1].str();
    out.erase(std::remove(out.begin(), out.end(), '-'), out.end());
    std::transform(out.begin(), out.end(), out.begin(), ::toupper);
    char ageText[16];
    std::snprintf(ageText, sizeof(ageText), "%X", unsigned(std::stoul(age[1].str())));
    return out + ageText;
}

using ProbeCapture = USHORT (*)(void**, ULONG);

// A small PE32+ file: headers, one section at file offset 0x200 (address 0x1000) holding a debug
// directory entry at 0x200 and a CodeView record at 0x240.
struct TinyPe
{
    std::vector<uint8> bytes = std::vector<uint8>(0x400, 0);

    template <typename T>
    T& At(size_t offset)
    {
        return *reinterpret_cast<T*>(bytes.data() + offset);
    }

    static constexpr size_t kNt = 0x40;
    static constexpr size_t kOptional = kNt + 4 + sizeof(IMAGE_FILE_HEADER);
    static constexpr size_t kSection = kOptional + sizeof(IMAGE_OPTIONAL_HEADER64);
    static constexpr size_t kDebug = 0x200;
    static constexpr size_t kCodeView = 0x240;

    TinyPe()
    {
        At<IMAGE_DOS_HEADER>(0).e_magic = IMAGE_DOS_SIGNATURE;
        At<IMAGE_DOS_HEADER>(0).e_lfanew = kNt;
        At<DWORD>(kNt) = IMAGE_NT_SIGNATURE;
        IMAGE_FILE_HEADER& file = At<IMAGE_FILE_HEADER>(kNt + 4);
        file.Machine = IMAGE_FILE_MACHINE_AMD64;
        file.NumberOfSections = 1;
        file.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER64);
        IMAGE_OPTIONAL_HEADER64& optional = At<IMAGE_OPTIONAL_HEADER64>(kOptional);
        optional.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
        optional.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
        optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG] = {0x1000, sizeof(IMAGE_DEBUG_DIRECTORY)};
        IMAGE_SECTION_HEADER& section = At<IMAGE_SECTION_HEADER>(kSection);
        section.VirtualAddress = 0x1000;
        section.SizeOfRawData = 0x200;
        section.PointerToRawData = 0x200;
        IMAGE_DEBUG_DIRECTORY& debug = At<IMAGE_DEBUG_DIRECTORY>(kDebug);
        debug.Type = IMAGE_DEBUG_TYPE_CODEVIEW;
        debug.SizeOfData = 24 + 6;
        debug.PointerToRawData = kCodeView;
        std::memcpy(&bytes[kCodeView], "RSDS", 4);
        const uint8 guid[16] = {0x78, 0x56, 0x34, 0x12, 0xbc, 0x9a, 0xf0, 0xde,
                                0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
        std::memcpy(&bytes[kCodeView + 4], guid, 16);
        At<uint32>(kCodeView + 20) = 0x2a;
        std::memcpy(&bytes[kCodeView + 24], "x.pdb", 6);
    }

    std::string Write(const TempDir& dir, const std::string& name) const
    {
        std::ofstream(std::filesystem::path(dir.Join(name)), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return dir.Join(name);
    }
};
} // namespace

// dbghelp.dll is part of every Windows (and of Wine): the checks below would otherwise test only
// the fallback.
TEST(StackTraceWindows, DebugHelpIsLoadedFromTheSystemFolder)
{
    EXPECT_TRUE(IsStackTraceDebugInfoAvailable());
    DebugInfoOff off;
    EXPECT_FALSE(IsStackTraceDebugInfoAvailable());
}

// A captured frame lies in the function that captured it and names the program as its module, with
// dbghelp and without it; a function dbghelp names is named by its source name.
TEST(StackTraceWindows, CapturedFramesNameTheirModule)
{
    void* const frame = FreeProbe();
    ASSERT_NE(frame, nullptr);
    const std::string exe = ExecutablePath();
    for (const bool debugInfo : {true, false})
    {
        SCOPED_TRACE(debugInfo);
        SetStackTraceDebugInfoEnabledForTests(debugInfo);
        const std::vector<CopiedFrame> frames = Symbolize({frame});
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].module, exe);
        if (!debugInfo)
            continue;
        // The suite is built with DWARF 4, which dbghelp reads (Wine's reads no DWARF 5).
        EXPECT_NE(frames[0].name.find("FreeProbe"), std::string::npos) << frames[0].name;
        EXPECT_LE(frames[0].info.address, reinterpret_cast<uintptr_t>(frame));
        EXPECT_EQ(frames[0].info.displacement, reinterpret_cast<uintptr_t>(frame) - frames[0].info.address);
        EXPECT_NE(frames[0].file.find("StackTraceTests_Windows.cpp"), std::string::npos) << frames[0].file;
        EXPECT_GT(frames[0].info.line, 0u);
    }
    SetStackTraceDebugInfoEnabledForTests(true);
}

// The library's own frames (built with the build type's debug level, not this suite's -g) are named
// with their source file and line, and the trace's text shows them.
TEST(StackTraceWindows, LibraryFramesAreNamedWithFileAndLine)
{
    CapturingVisitor capture;
    void* const one[] = {FreeProbe()};
    SymbolizeStack(one, 1, capture);
    ASSERT_GE(capture.count, 3u);
    const std::vector<CopiedFrame> frames =
        Symbolize(std::vector<void*>(capture.frames, capture.frames + capture.count));
    const auto library =
        std::find_if(frames.begin(), frames.end(),
                     [](const CopiedFrame& f) { return f.name.find("SymbolizeStack") != std::string::npos; });
    ASSERT_NE(library, frames.end()) << Describe(frames);
    EXPECT_NE(library->file.find("Diagnostics"), std::string::npos) << Describe(frames);
    EXPECT_NE(library->file.find("StackTrace.cpp"), std::string::npos) << Describe(frames);
    EXPECT_GT(library->info.line, 0u) << Describe(frames);
    // This suite's frame above it.
    EXPECT_TRUE(
        std::any_of(library, frames.end(),
                    [](const CopiedFrame& f)
                    { return f.name.find("LibraryFramesAreNamedWithFileAndLine") != std::string::npos; }))
        << Describe(frames);
    const std::string text = FormatStackTrace(capture.frames, capture.count, nullptr, false).c_str();
    EXPECT_NE(text.find("StackTrace.cpp("), std::string::npos) << text;
    EXPECT_NE(text.find("SymbolizeStack"), std::string::npos) << text;
}

// A module without debug information (a stripped DLL) is named by its export table, with dbghelp
// and without it: the function's name, its start and the module's path.
TEST(StackTraceWindows, StrippedModuleIsNamedByItsExports)
{
    ScopedModule module(::LoadLibraryW(std::filesystem::path(STACK_PROBE_DLL).wstring().c_str()));
    ASSERT_TRUE(module) << STACK_PROBE_DLL;
    const auto capture = reinterpret_cast<ProbeCapture>(
        reinterpret_cast<void*>(::GetProcAddress(module.Get(), "MorvexStackProbeCapture")));
    ASSERT_NE(capture, nullptr);
    void* frames[4] = {};
    ASSERT_GE(capture(frames, 4), 2u);
    wchar_t path[4096];
    const DWORD n = ::GetModuleFileNameW(module.Get(), path, 4096);
    const std::string dll = FromWindowsPath(path, static_cast<int>(n));
    for (const bool debugInfo : {true, false})
    {
        SCOPED_TRACE(debugInfo);
        SetStackTraceDebugInfoEnabledForTests(debugInfo);
        const std::vector<CopiedFrame> named = Symbolize({frames[0], frames[1]});
        ASSERT_EQ(named.size(), 2u);
        EXPECT_EQ(named[0].name, "MorvexStackProbeCapture") << Describe(named);
        EXPECT_EQ(named[0].info.address, reinterpret_cast<uintptr_t>(capture)) << Describe(named);
        EXPECT_EQ(named[0].module, dll);
        // The caller is this suite, never the DLL's export.
        EXPECT_EQ(named[1].module, ExecutablePath());
    }
    SetStackTraceDebugInfoEnabledForTests(true);
}

// The signature read from real modules equals what LLVM's readers print: the GUID and age of the
// CodeView record of a GNU ld DLL and of a clang/lld DLL, and the clang DLL's PDB file's own.
TEST(ModuleSignatureWindows, RealModulesMatchAnExternalReader)
{
    if (std::strlen(STACK_PROBE_READOBJ) == 0)
        GTEST_SKIP() << "llvm-readobj is missing (package llvm)";
    StaticString64_t signature;
    ASSERT_EQ(GetModuleSignature(STACK_PROBE_DLL, signature), EModuleSignatureResult::kOk);
    const std::string gnu = SignatureFromReadobj(ReadText(STACK_PROBE_READOBJ));
    ASSERT_FALSE(gnu.empty()) << ReadText(STACK_PROBE_READOBJ);
    EXPECT_EQ(signature.c_str(), gnu);
    if (std::strlen(STACK_PROBE_CLANG_DLL) == 0)
        GTEST_SKIP() << "clang, lld or llvm-pdbutil is missing (packages clang, lld, llvm)";
    const std::string clangDll = STACK_PROBE_CLANG_DLL;
    const std::string stem = clangDll.substr(0, clangDll.size() - 4);
    ASSERT_EQ(GetModuleSignature(clangDll.c_str(), signature), EModuleSignatureResult::kOk);
    const std::string fromDll = SignatureFromReadobj(ReadText(stem + ".readobj.txt"));
    const std::string fromPdb = SignatureFromPdbutil(ReadText(stem + ".pdbutil.txt"));
    ASSERT_FALSE(fromDll.empty()) << ReadText(stem + ".readobj.txt");
    ASSERT_FALSE(fromPdb.empty()) << ReadText(stem + ".pdbutil.txt");
    EXPECT_EQ(signature.c_str(), fromDll);
    EXPECT_EQ(signature.c_str(), fromPdb);
    EXPECT_STREQ(GetModulePdbSignature(clangDll.c_str()).c_str(), signature.c_str());
}

// Skipping one frame drops exactly the innermost one.
TEST(StackTraceWindows, CaptureSkipsExactly)
{
    void* all[3] = {};
    void* skipped[3] = {};
    CaptureBoth(all, skipped);
    ASSERT_NE(all[2], nullptr);
    EXPECT_EQ(skipped[0], all[1]);
    EXPECT_EQ(skipped[1], all[2]);
    void* one = nullptr;
    EXPECT_EQ(CaptureStackBackTrace(&one, 1, 0), 1u);
}

// An address that no module holds stays bare; a null address ends the list.
TEST(StackTraceWindows, AnAddressOfNoModuleStaysBare)
{
    const std::vector<CopiedFrame> frames = Symbolize({kNowhere, nullptr, FreeProbe()});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].name.empty());
    EXPECT_TRUE(frames[0].module.empty());
    EXPECT_EQ(frames[0].info.address, reinterpret_cast<uintptr_t>(kNowhere));
    void* const nowhere[] = {kNowhere};
    const std::string text = FormatStackTrace(nowhere, 1, nullptr, false).c_str();
    EXPECT_NE(text.find("] ?"), std::string::npos) << text;
}

// The signature is the CodeView GUID (its first three fields as numbers) followed by the age.
TEST(ModuleSignatureWindows, CodeViewRecordGivesGuidAndAge)
{
    TempDir dir;
    const std::string path = TinyPe().Write(dir, "tiny.exe");
    StaticString64_t signature;
    ASSERT_EQ(GetModuleSignature(path.c_str(), signature), EModuleSignatureResult::kOk);
    EXPECT_STREQ(signature.c_str(), "123456789ABCDEF00123456789ABCDEF2A");
    EXPECT_STREQ(GetModulePdbSignature(path.c_str()).c_str(), "123456789ABCDEF00123456789ABCDEF2A");
}

// Every damaged or foreign file gives its error and an empty signature, never a read outside it.
TEST(ModuleSignatureWindows, DamagedAndForeignFiles)
{
    struct Case
    {
        const char* label;
        std::function<void(TinyPe&)> damage;
        EModuleSignatureResult expected;
    };
    const Case cases[] = {
        {"no MZ", [](TinyPe& p) { p.bytes[0] = 'X'; }, EModuleSignatureResult::kNotElf},
        {"no PE signature", [](TinyPe& p) { p.At<DWORD>(TinyPe::kNt) = 0; }, EModuleSignatureResult::kNotElf},
        {"PE header past the end", [](TinyPe& p) { p.At<IMAGE_DOS_HEADER>(0).e_lfanew = 0x7ffffff0; },
         EModuleSignatureResult::kNotElf},
        {"unknown optional header", [](TinyPe& p) { p.At<WORD>(TinyPe::kOptional) = 0x999; },
         EModuleSignatureResult::kUnsupported},
        {"no debug directory",
         [](TinyPe& p) {
             p.At<IMAGE_OPTIONAL_HEADER64>(TinyPe::kOptional).DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG] = {
                 0, 0};
         },
         EModuleSignatureResult::kNoSignature},
        {"not CodeView", [](TinyPe& p) { p.At<IMAGE_DEBUG_DIRECTORY>(TinyPe::kDebug).Type = 4; },
         EModuleSignatureResult::kNoSignature},
        {"old CodeView form", [](TinyPe& p) { std::memcpy(&p.bytes[TinyPe::kCodeView], "NB10", 4); },
         EModuleSignatureResult::kNoSignature},
        {"debug directory in no section",
         [](TinyPe& p)
         {
             p.At<IMAGE_OPTIONAL_HEADER64>(TinyPe::kOptional)
                 .DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG]
                 .VirtualAddress = 0x90000;
         },
         EModuleSignatureResult::kMalformed},
        {"section past the end",
         [](TinyPe& p) { p.At<IMAGE_SECTION_HEADER>(TinyPe::kSection).PointerToRawData = 0x7fff0000; },
         EModuleSignatureResult::kMalformed},
        {"record past the end",
         [](TinyPe& p) { p.At<IMAGE_DEBUG_DIRECTORY>(TinyPe::kDebug).PointerToRawData = 0xfffffff0; },
         EModuleSignatureResult::kMalformed},
        {"record too small", [](TinyPe& p) { p.At<IMAGE_DEBUG_DIRECTORY>(TinyPe::kDebug).SizeOfData = 8; },
         EModuleSignatureResult::kMalformed},
        {"sections past the end",
         [](TinyPe& p)
         {
             p.At<IMAGE_FILE_HEADER>(TinyPe::kNt + 4).NumberOfSections = 60000;
             p.At<IMAGE_SECTION_HEADER>(TinyPe::kSection).VirtualAddress = 0x5000;
         },
         EModuleSignatureResult::kMalformed},
        {"truncated headers", [](TinyPe& p) { p.bytes.resize(TinyPe::kOptional + 8); },
         EModuleSignatureResult::kMalformed},
        {"empty file", [](TinyPe& p) { p.bytes.clear(); }, EModuleSignatureResult::kNotElf},
    };
    TempDir dir;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        TinyPe pe;
        c.damage(pe);
        const std::string path = pe.Write(dir, "damaged.exe");
        StaticString64_t signature;
        signature.Assign("stale");
        EXPECT_EQ(GetModuleSignature(path.c_str(), signature), c.expected);
        EXPECT_TRUE(signature.empty());
    }
    StaticString64_t signature;
    EXPECT_EQ(GetModuleSignature(dir.Join("missing.exe").c_str(), signature),
              EModuleSignatureResult::kCannotOpen);
    EXPECT_EQ(GetModuleSignature(nullptr, signature), EModuleSignatureResult::kCannotOpen);
}
