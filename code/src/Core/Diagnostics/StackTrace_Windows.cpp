// Capture through the system's unwinder; symbolisation through dbghelp, loaded at run time, with the
// modules' own export tables behind it; module signatures from the CodeView record of a PE file.
//
// StackTracePlatform::CaptureFrames: RtlCaptureStackBackTrace (it walks the x64 unwind tables that
// the compiler emits for every function).
// StackTracePlatform::HasStackRoomForDebugInfo: GetCurrentThreadStackLimits.
// StackTracePlatform::LoadDebugInfo: GetSystemDirectoryW + LoadLibraryW("<system>\dbghelp.dll") +
// GetProcAddress, SymGetOptions/SymSetOptions, SymInitialize(own process, invade).
// StackTracePlatform::SymbolizeWithDebugInfo: GetModuleHandleExW(FROM_ADDRESS) + GetModuleFileNameW
// for the module, SymRefreshModuleList for modules loaded since, SymFromAddr, SymGetLineFromAddr64;
// the module's export table when SymFromAddr names nothing.
// StackTracePlatform::SymbolizeWithSymbolTables: GetModuleHandleExW(FROM_ADDRESS) and the module's
// export table as it lies in memory.
// StackTracePlatform::ReadModuleSignature: CreateFileW + ReadFile of the PE headers, the debug
// directory and its CodeView ("RSDS") record.

#include "StackTracePlatform.h"

#include "Core/NativeFile_Windows.h"
#include "Core/Profiler/Profiler.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <dbghelp.h>
#include <string>
#include <type_traits>

namespace Morvex
{
namespace
{
struct DbgHelpApi
{
    decltype(&::SymInitialize) initialize;
    decltype(&::SymCleanup) cleanup;
    decltype(&::SymGetOptions) getOptions;
    decltype(&::SymSetOptions) setOptions;
    decltype(&::SymFromAddr) fromAddr;
    decltype(&::SymGetLineFromAddr64) lineFromAddr;
    decltype(&::SymGetModuleBase64) moduleBase;
    // Missing from old versions: modules loaded later are then not named from debug information.
    decltype(&::SymRefreshModuleList) refreshModules;
};

// The engine's state. Plain data, never destroyed: the leak report symbolises during static
// destruction, after every object with a destructor may be gone.
struct SymbolEngine
{
    bool tried = false;
    bool ready = false;
    HMODULE library = nullptr;
    HANDLE process = nullptr;
    DbgHelpApi api = {};
};
constinit SymbolEngine GEngine;

// Module paths handed out as StackFrameInfo::module: they must outlive the visitor's call, so each
// module's path is kept once, for the life of the process. Used only under the symbolisation lock.
struct ModuleName
{
    HMODULE module;
    char path[kMaxPathLength + 1];
};
constexpr uint32 kMaxModuleNames = 32;
constinit ModuleName GModuleNames[kMaxModuleNames] = {};
constinit uint32 GModuleNameCount = 0;

// The same reading room as on Linux: reading a module's debug information puts large arrays on
// the caller's stack.
constexpr ULONG_PTR kDebugInfoStackRoom = 512 * 1024;

// The module that holds `address`, without taking a reference.
HMODULE ModuleAt(uint64 address)
{
    HMODULE module = nullptr;
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<LPCWSTR>(static_cast<uintptr_t>(address)), &module))
        return nullptr;
    return module;
}

// The module's path as UTF-8 with '/', kept for the process; null when it cannot be told.
const char* ModulePath(HMODULE module)
{
    for (uint32 i = 0; i < GModuleNameCount; ++i)
        if (GModuleNames[i].module == module)
            return GModuleNames[i].path;
    wchar_t wide[MAX_PATH * 4];
    const DWORD length = ::GetModuleFileNameW(module, wide, sizeof(wide) / sizeof(wide[0]));
    if (length == 0 || length >= sizeof(wide) / sizeof(wide[0]))
        return nullptr;
    const std::string path = FromWindowsPath(wide, static_cast<int>(length));
    if (path.empty() || path.size() > kMaxPathLength)
        return nullptr;
    // When the table is full the last slot is reused: a module's name stays valid at least for the
    // frame being visited.
    ModuleName& slot =
        GModuleNames[GModuleNameCount < kMaxModuleNames ? GModuleNameCount++ : kMaxModuleNames - 1];
    slot.module = module;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    return slot.path;
}

void Demangle(const char* raw, char* out, size_t capacity)
{
    int status = -1;
    char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    std::snprintf(out, capacity, "%s", status == 0 && demangled != nullptr ? demangled : raw);
    std::free(demangled);
}

void ReleaseEngine()
{
    if (GEngine.ready && GEngine.api.cleanup != nullptr)
        GEngine.api.cleanup(GEngine.process);
    if (GEngine.library != nullptr)
        ::FreeLibrary(GEngine.library);
    GEngine.library = nullptr;
    GEngine.api = {};
    GEngine.ready = false;
}

bool LoadEngine()
{
    MX_PROFILE_ZONE("Initialize");
    if (GEngine.tried)
        return GEngine.ready;
    GEngine.tried = true;
    // From the system folder only: a dbghelp.dll planted beside the program or in the working
    // directory is never loaded.
    wchar_t path[MAX_PATH + 32];
    const UINT length = ::GetSystemDirectoryW(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return false;
    std::wcscpy(path + length, L"\\dbghelp.dll");
    GEngine.library = ::LoadLibraryW(path);
    if (GEngine.library == nullptr)
        return false;
    bool complete = true;
    auto look = [&complete](auto& slot, const char* name, bool required = true)
    {
        FARPROC p = ::GetProcAddress(GEngine.library, name);
        complete = complete && (p != nullptr || !required);
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(reinterpret_cast<void*>(p));
    };
    DbgHelpApi& api = GEngine.api;
    look(api.initialize, "SymInitialize");
    look(api.cleanup, "SymCleanup");
    look(api.getOptions, "SymGetOptions");
    look(api.setOptions, "SymSetOptions");
    look(api.fromAddr, "SymFromAddr");
    look(api.lineFromAddr, "SymGetLineFromAddr64");
    look(api.moduleBase, "SymGetModuleBase64");
    look(api.refreshModules, "SymRefreshModuleList", false);
    if (!complete)
    {
        ReleaseEngine();
        return false;
    }
    // The pseudo-handle of the own process needs no closing; no symbol server is asked (no search
    // path is given), and a missing file never shows a dialog.
    GEngine.process = ::GetCurrentProcess();
    api.setOptions(api.getOptions() | SYMOPT_LOAD_LINES | SYMOPT_FAIL_CRITICAL_ERRORS |
                   SYMOPT_DEFERRED_LOADS);
    if (!api.initialize(GEngine.process, nullptr, TRUE))
    {
        ReleaseEngine();
        return false;
    }
    GEngine.ready = true;
    return true;
}

// The exported function of `module` that holds `offset` from its base: the export with the highest
// address not above it. The headers are the loaded image's own, trusted as the loader trusted them.
bool FindExport(HMODULE module, uint64 offset, const char*& name, uint64& start)
{
    const auto* base = reinterpret_cast<const uint8*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE)
        return false;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
        nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT)
        return false;
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (directory.VirtualAddress == 0 || directory.Size < sizeof(IMAGE_EXPORT_DIRECTORY))
        return false;
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
    const auto* functions = reinterpret_cast<const DWORD*>(base + exports->AddressOfFunctions);
    const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    const auto* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
    bool found = false;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i)
    {
        if (ordinals[i] >= exports->NumberOfFunctions)
            continue;
        const DWORD rva = functions[ordinals[i]];
        // A forwarder's address lies inside the export directory: it names another module's function.
        if (rva >= directory.VirtualAddress && rva < directory.VirtualAddress + directory.Size)
            continue;
        if (rva <= offset && (!found || rva > start))
        {
            found = true;
            start = rva;
            name = reinterpret_cast<const char*>(base + names[i]);
        }
    }
    return found;
}

// Names the frame after the exported function of `module` that holds `pc`, when there is one.
void NameFromExports(HMODULE module, uint64 pc, StackFrameInfo& frame, StackTracePlatform::FrameText& text)
{
    const uint64 base = reinterpret_cast<uintptr_t>(module);
    const char* name = nullptr;
    uint64 start = 0;
    if (pc >= base && FindExport(module, pc - base, name, start))
    {
        Demangle(name, text.name, sizeof(text.name));
        frame.name = text.name;
        frame.address = base + start;
    }
}
} // namespace

bool StackTracePlatform::SymbolizeWithDebugInfo(uint64 pc, StackFrameInfo& frame, FrameText& text,
                                                bool& refreshed)
{
    const HMODULE module = ModuleAt(pc);
    if (module == nullptr)
        return false;
    const DbgHelpApi& api = GEngine.api;
    if (api.moduleBase(GEngine.process, pc) == 0 && !refreshed && api.refreshModules != nullptr)
    {
        // Loaded after dbghelp last listed the process's modules.
        refreshed = true;
        api.refreshModules(GEngine.process);
    }
    frame.module = ModulePath(module);
    alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + StaticString512_t::kCapacity];
    std::memset(buffer, 0, sizeof(buffer));
    auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = StaticString512_t::kCapacity;
    DWORD64 displacement = 0;
    if (api.fromAddr(GEngine.process, pc, &displacement, symbol) && symbol->NameLen > 0)
    {
        symbol->Name[symbol->MaxNameLen - 1] = 0;
        Demangle(symbol->Name, text.name, sizeof(text.name));
        frame.name = text.name;
        frame.address = symbol->Address;
        frame.symbolSize = symbol->Size;
    }
    else
    {
        // A module without debug information dbghelp can read (a stripped one, or DWARF on real
        // Windows) still has its exports.
        NameFromExports(module, pc, frame, text);
    }
    IMAGEHLP_LINE64 line{};
    line.SizeOfStruct = sizeof(line);
    DWORD lineDisplacement = 0;
    if (api.lineFromAddr(GEngine.process, pc, &lineDisplacement, &line) && line.FileName != nullptr &&
        line.LineNumber > 0)
    {
        std::snprintf(text.file, sizeof(text.file), "%s", line.FileName);
        frame.file = text.file;
        frame.line = line.LineNumber;
        frame.lineAddress = line.Address;
    }
    return true;
}

void StackTracePlatform::SymbolizeWithSymbolTables(uint64 pc, StackFrameInfo& frame, FrameText& text)
{
    const HMODULE module = ModuleAt(pc);
    if (module == nullptr)
        return;
    frame.module = ModulePath(module);
    NameFromExports(module, pc, frame, text);
}

__attribute__((noinline)) void StackTracePlatform::CaptureFrames(void** frames, uint32 capacity,
                                                                 uint32 framesToSkip, uint32* count)
{
    // The first frame RtlCaptureStackBackTrace gives lies in this function.
    const USHORT captured = ::RtlCaptureStackBackTrace(framesToSkip + 1, capacity, frames, nullptr);
    *count = captured;
}

bool StackTracePlatform::HasStackRoomForDebugInfo()
{
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    ::GetCurrentThreadStackLimits(&low, &high);
    if (low == 0)
        return true;
    const auto here = reinterpret_cast<ULONG_PTR>(__builtin_frame_address(0));
    return here > low && here - low >= kDebugInfoStackRoom;
}

bool StackTracePlatform::LoadDebugInfo()
{
    return LoadEngine();
}

namespace
{
// Reads of an untrusted file, each checked against its size.
class PeFile
{
public:
    explicit PeFile(HANDLE handle) : m_handle(handle)
    {
        LARGE_INTEGER size{};
        if (::GetFileSizeEx(handle, &size) && size.QuadPart > 0)
            m_size = static_cast<uint64>(size.QuadPart);
    }
    bool Read(uint64 offset, void* out, uint32 size) const
    {
        if (offset > m_size || size > m_size - offset)
            return false;
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        if (!::SetFilePointerEx(m_handle, at, nullptr, FILE_BEGIN))
            return false;
        const FileTransfer read = ReadFully(ToNativeFile(m_handle), out, size);
        return !read.failed && read.bytes == size;
    }

private:
    HANDLE m_handle;
    uint64 m_size = 0;
};
} // namespace

// The debug directory's address is relative to the loaded image: the section that holds it gives
// its file offset. Only the first debug entry counts, as symbol stores read it.
EModuleSignatureResult StackTracePlatform::ReadModuleSignature(const char* path, StaticString64_t& out)
{
    if (path == nullptr)
        return EModuleSignatureResult::kCannotOpen;
    std::wstring wide;
    if (!ToWindowsPath(StrView(path, static_cast<uint32>(std::strlen(path))), wide))
        return EModuleSignatureResult::kCannotOpen;
    const ScopedFileHandle handle(::CreateFileW(wide.c_str(), GENERIC_READ,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle)
        return EModuleSignatureResult::kCannotOpen;
    const PeFile file(handle.Get());
    IMAGE_DOS_HEADER dos{};
    if (!file.Read(0, &dos, sizeof(dos)) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0)
        return EModuleSignatureResult::kNotElf;
    const uint64 ntOffset = static_cast<uint64>(dos.e_lfanew);
    DWORD signature = 0;
    IMAGE_FILE_HEADER header{};
    if (!file.Read(ntOffset, &signature, sizeof(signature)) || signature != IMAGE_NT_SIGNATURE ||
        !file.Read(ntOffset + sizeof(signature), &header, sizeof(header)))
        return EModuleSignatureResult::kNotElf;
    const uint64 optionalOffset = ntOffset + sizeof(signature) + sizeof(header);
    WORD magic = 0;
    if (!file.Read(optionalOffset, &magic, sizeof(magic)))
        return EModuleSignatureResult::kMalformed;
    IMAGE_DATA_DIRECTORY debug{};
    if (magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC)
    {
        IMAGE_OPTIONAL_HEADER64 optional{};
        if (header.SizeOfOptionalHeader < sizeof(optional) ||
            !file.Read(optionalOffset, &optional, sizeof(optional)))
            return EModuleSignatureResult::kMalformed;
        if (optional.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_DEBUG)
            debug = optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
    }
    else if (magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC)
    {
        IMAGE_OPTIONAL_HEADER32 optional{};
        if (header.SizeOfOptionalHeader < sizeof(optional) ||
            !file.Read(optionalOffset, &optional, sizeof(optional)))
            return EModuleSignatureResult::kMalformed;
        if (optional.NumberOfRvaAndSizes > IMAGE_DIRECTORY_ENTRY_DEBUG)
            debug = optional.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG];
    }
    else
        return EModuleSignatureResult::kUnsupported;
    if (debug.VirtualAddress == 0 || debug.Size < sizeof(IMAGE_DEBUG_DIRECTORY))
        return EModuleSignatureResult::kNoSignature;
    // The section that holds the debug directory gives its place in the file.
    const uint64 sectionsOffset = optionalOffset + header.SizeOfOptionalHeader;
    uint64 debugOffset = 0;
    bool placed = false;
    for (WORD i = 0; i < header.NumberOfSections && !placed; ++i)
    {
        IMAGE_SECTION_HEADER section{};
        if (!file.Read(sectionsOffset + uint64(i) * sizeof(section), &section, sizeof(section)))
            return EModuleSignatureResult::kMalformed;
        const uint64 size = section.SizeOfRawData;
        if (debug.VirtualAddress >= section.VirtualAddress &&
            debug.VirtualAddress - section.VirtualAddress < size)
        {
            debugOffset = uint64(section.PointerToRawData) + (debug.VirtualAddress - section.VirtualAddress);
            placed = true;
        }
    }
    if (!placed)
        return EModuleSignatureResult::kMalformed;
    // Linkers may put other entries (POGO, repro, extended flags) before the CodeView one; a damaged
    // directory's count is bounded.
    constexpr uint32 kMaxDebugEntries = 64;
    const uint32 entries = std::min<uint32>(debug.Size / sizeof(IMAGE_DEBUG_DIRECTORY), kMaxDebugEntries);
    IMAGE_DEBUG_DIRECTORY entry{};
    bool codeViewFound = false;
    for (uint32 i = 0; i < entries && !codeViewFound; ++i)
    {
        if (!file.Read(debugOffset + uint64(i) * sizeof(entry), &entry, sizeof(entry)))
            return EModuleSignatureResult::kMalformed;
        codeViewFound = entry.Type == IMAGE_DEBUG_TYPE_CODEVIEW;
    }
    if (!codeViewFound)
        return EModuleSignatureResult::kNoSignature;
    struct
    {
        char magic[4];
        uint8 guid[16];
        uint32 age;
    } codeView{};
    static_assert(sizeof(codeView) == 24);
    if (entry.SizeOfData < sizeof(codeView) ||
        !file.Read(entry.PointerToRawData, &codeView, sizeof(codeView)))
        return EModuleSignatureResult::kMalformed;
    if (std::memcmp(codeView.magic, "RSDS", 4) != 0)
        return EModuleSignatureResult::kNoSignature;
    const uint8* g = codeView.guid;
    // The GUID's first three fields are little-endian numbers, the last eight bytes are bytes.
    const uint32 data1 = uint32(g[0]) | uint32(g[1]) << 8 | uint32(g[2]) << 16 | uint32(g[3]) << 24;
    const uint32 data2 = uint32(g[4]) | uint32(g[5]) << 8;
    const uint32 data3 = uint32(g[6]) | uint32(g[7]) << 8;
    char text[StaticString64_t::kCapacity + 1];
    std::snprintf(text, sizeof(text), "%08X%04X%04X%02X%02X%02X%02X%02X%02X%02X%02X%X", data1, data2, data3,
                  g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15], codeView.age);
    out.Assign(text, static_cast<uint32>(std::strlen(text)));
    return EModuleSignatureResult::kOk;
}
} // namespace Morvex
