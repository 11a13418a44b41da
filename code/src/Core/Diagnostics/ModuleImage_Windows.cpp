// A module's PE file read as the loader lays it out: the headers at the base, each section's file
// bytes at its address. The build id is the CodeView record's GUID (what a dump records for the
// module); functions are the exception table's ranges, named by the export table. Only the headers
// and the section table are read at Open; everything else is read on demand, each read checked
// against the file's size.
//
// ModuleImage::Open: CreateFileW (read, sharing everything) + GetFileSizeEx + ReadFile of the
// headers, the section table and the debug directory's CodeView record.
// ModuleImage::ReadLoaded, ::FindFunction: SetFilePointerEx + ReadFile on the handle Open kept.

#include "Core/Diagnostics/ModuleImage.h"

#include "Core/NativeFile_Windows.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <string>
#include <vector>

namespace Morvex
{
namespace
{
constexpr uint64 kPage = 0x1000;
// More sections than the format's own limit, or exports and functions than any real module has,
// mark a damaged file.
constexpr uint32 kMaxSections = 96;
constexpr uint32 kMaxExports = 1u << 20;
constexpr uint32 kMaxNameLength = 255;

struct Section
{
    uint32 address;
    uint32 extent; // the larger of its size in memory and in the file
    uint32 fileSize;
    uint32 fileOffset;
    bool executable;
};
} // namespace

struct ModuleImage::Impl
{
    ScopedFileHandle file;
    uint64 fileSize = 0;
    StaticString64_t buildId;
    uint64 loadedSize = 0;
    uint32 headerSize = 0;
    std::vector<Section> sections;
    IMAGE_DATA_DIRECTORY exports{};
    IMAGE_DATA_DIRECTORY functions{};

    void Reset()
    {
        file = ScopedFileHandle();
        fileSize = 0;
        buildId.Clear();
        loadedSize = 0;
        headerSize = 0;
        sections.clear();
        exports = {};
        functions = {};
    }

    bool Read(uint64 offset, void* out, uint32 size) const
    {
        if (!file || offset > fileSize || size > fileSize - offset)
            return false;
        LARGE_INTEGER at;
        at.QuadPart = static_cast<LONGLONG>(offset);
        if (!::SetFilePointerEx(file.Get(), at, nullptr, FILE_BEGIN))
            return false;
        const FileTransfer read = ReadFully(ToNativeFile(file.Get()), out, size);
        return !read.failed && read.bytes == size;
    }

    // The file bytes at `address` from the base, when they lie within the headers or within one
    // section's bytes in the file.
    bool ReadAt(uint64 address, void* out, uint32 size, bool* executable = nullptr) const
    {
        if (address < headerSize && size <= headerSize - address)
        {
            if (executable != nullptr)
                *executable = false;
            return Read(address, out, size);
        }
        for (const Section& s : sections)
        {
            if (address < s.address || address - s.address >= s.extent)
                continue;
            const uint64 into = address - s.address;
            if (into > s.fileSize || size > s.fileSize - into)
                return false;
            if (executable != nullptr)
                *executable = s.executable;
            return Read(uint64(s.fileOffset) + into, out, size);
        }
        return false;
    }

    // How many file bytes ReadAt can give from `address` on.
    uint64 AvailableAt(uint64 address) const
    {
        if (address < headerSize)
            return headerSize - address;
        for (const Section& s : sections)
            if (address >= s.address && address - s.address < s.extent)
                return address - s.address < s.fileSize ? s.fileSize - (address - s.address) : 0;
        return 0;
    }

    EModuleSignatureResult ReadHeaders();
    void ReadBuildId(const IMAGE_DATA_DIRECTORY& debug);
    bool ExportNamed(uint32 address, StaticString256_t& name) const;
};

EModuleSignatureResult ModuleImage::Impl::ReadHeaders()
{
    IMAGE_DOS_HEADER dos{};
    if (!Read(0, &dos, sizeof(dos)) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0)
        return EModuleSignatureResult::kNotElf;
    const uint64 ntOffset = static_cast<uint64>(dos.e_lfanew);
    DWORD signature = 0;
    IMAGE_FILE_HEADER header{};
    if (!Read(ntOffset, &signature, sizeof(signature)) || signature != IMAGE_NT_SIGNATURE ||
        !Read(ntOffset + sizeof(signature), &header, sizeof(header)))
        return EModuleSignatureResult::kNotElf;
    const uint64 optionalOffset = ntOffset + sizeof(signature) + sizeof(header);
    WORD magic = 0;
    if (!Read(optionalOffset, &magic, sizeof(magic)))
        return EModuleSignatureResult::kMalformed;
    // Crash dumps of this system are of 64-bit x86 processes only.
    if (magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC || header.Machine != IMAGE_FILE_MACHINE_AMD64)
        return EModuleSignatureResult::kUnsupported;
    IMAGE_OPTIONAL_HEADER64 optional{};
    if (header.SizeOfOptionalHeader < sizeof(optional) ||
        !Read(optionalOffset, &optional, sizeof(optional)) || header.NumberOfSections > kMaxSections)
        return EModuleSignatureResult::kMalformed;
    headerSize = static_cast<uint32>(std::min<uint64>(optional.SizeOfHeaders, fileSize));
    loadedSize = (uint64(optional.SizeOfImage) + kPage - 1) / kPage * kPage;
    const uint64 sectionsOffset = optionalOffset + header.SizeOfOptionalHeader;
    for (WORD i = 0; i < header.NumberOfSections; ++i)
    {
        IMAGE_SECTION_HEADER raw{};
        if (!Read(sectionsOffset + uint64(i) * sizeof(raw), &raw, sizeof(raw)))
            return EModuleSignatureResult::kMalformed;
        Section s;
        s.address = raw.VirtualAddress;
        s.fileSize = raw.SizeOfRawData;
        s.fileOffset = raw.PointerToRawData;
        s.extent = std::max<uint32>(raw.Misc.VirtualSize, raw.SizeOfRawData);
        s.executable = (raw.Characteristics & IMAGE_SCN_MEM_EXECUTE) != 0;
        // The loader maps no more than the section's size in memory.
        if (raw.Misc.VirtualSize != 0)
            s.fileSize = std::min<uint32>(s.fileSize, raw.Misc.VirtualSize);
        sections.push_back(s);
    }
    const auto directory = [&optional](uint32 index)
    { return optional.NumberOfRvaAndSizes > index ? optional.DataDirectory[index] : IMAGE_DATA_DIRECTORY{}; };
    exports = directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    functions = directory(IMAGE_DIRECTORY_ENTRY_EXCEPTION);
    ReadBuildId(directory(IMAGE_DIRECTORY_ENTRY_DEBUG));
    return EModuleSignatureResult::kOk;
}

// The GUID of the first CodeView record, as the dump's module list holds it (its 16 bytes in file
// order); none when the module has no such record. Linkers may put other entries (POGO, repro,
// extended flags) before it; a damaged directory's count is bounded.
void ModuleImage::Impl::ReadBuildId(const IMAGE_DATA_DIRECTORY& debug)
{
    constexpr uint32 kMaxDebugEntries = 64;
    const uint32 count = std::min<uint32>(debug.Size / sizeof(IMAGE_DEBUG_DIRECTORY), kMaxDebugEntries);
    uint8 record[20];
    bool found = false;
    for (uint32 i = 0; i < count && !found; ++i)
    {
        IMAGE_DEBUG_DIRECTORY entry{};
        if (!ReadAt(debug.VirtualAddress + i * static_cast<uint32>(sizeof(entry)), &entry, sizeof(entry)))
            return;
        found = entry.Type == IMAGE_DEBUG_TYPE_CODEVIEW && entry.SizeOfData >= 24 &&
                Read(entry.PointerToRawData, record, sizeof(record)) && std::memcmp(record, "RSDS", 4) == 0;
    }
    if (!found)
        return;
    char text[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(text + 2 * i, 3, "%02X", record[4 + i]);
    buildId.Assign(text, 32);
}

// The name of the export at `address`, demangled; false when no export is there.
bool ModuleImage::Impl::ExportNamed(uint32 address, StaticString256_t& name) const
{
    IMAGE_EXPORT_DIRECTORY directory{};
    if (exports.Size < sizeof(directory) || !ReadAt(exports.VirtualAddress, &directory, sizeof(directory)) ||
        directory.NumberOfNames > kMaxExports || directory.NumberOfFunctions > kMaxExports)
        return false;
    const uint32 count = directory.NumberOfNames;
    std::vector<DWORD> names(count);
    std::vector<WORD> ordinals(count);
    std::vector<DWORD> addresses(directory.NumberOfFunctions);
    if (count == 0 || !ReadAt(directory.AddressOfNames, names.data(), count * sizeof(DWORD)) ||
        !ReadAt(directory.AddressOfNameOrdinals, ordinals.data(), count * sizeof(WORD)) ||
        !ReadAt(directory.AddressOfFunctions, addresses.data(), directory.NumberOfFunctions * sizeof(DWORD)))
        return false;
    for (uint32 i = 0; i < count; ++i)
    {
        if (ordinals[i] >= addresses.size() || addresses[ordinals[i]] != address)
            continue;
        // The name ends within its section: read as much of it as the section holds.
        char raw[kMaxNameLength + 1] = {};
        const auto length = static_cast<uint32>(std::min<uint64>(kMaxNameLength, AvailableAt(names[i])));
        if (!ReadAt(names[i], raw, length))
            continue;
        raw[length] = 0;
        if (raw[0] == 0)
            continue;
        int status = -1;
        char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
        const char* text = status == 0 && demangled != nullptr ? demangled : raw;
        name.Assign(text,
                    static_cast<uint32>(std::min<size_t>(std::strlen(text), StaticString256_t::kCapacity)));
        std::free(demangled);
        return true;
    }
    return false;
}

ModuleImage::ModuleImage() : m_impl(std::make_unique<Impl>())
{
}

ModuleImage::~ModuleImage() = default;

EModuleSignatureResult ModuleImage::Open(const char* path)
{
    Impl& m = *m_impl;
    m.Reset();
    if (path == nullptr)
        return EModuleSignatureResult::kCannotOpen;
    std::wstring wide;
    if (!ToWindowsPath(StrView(path, static_cast<uint32>(std::strlen(path))), wide))
        return EModuleSignatureResult::kCannotOpen;
    m.file = ScopedFileHandle(::CreateFileW(wide.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size{};
    if (!m.file || !::GetFileSizeEx(m.file.Get(), &size))
    {
        m.Reset();
        return EModuleSignatureResult::kCannotOpen;
    }
    m.fileSize = static_cast<uint64>(size.QuadPart);
    const EModuleSignatureResult result = m.ReadHeaders();
    if (result != EModuleSignatureResult::kOk)
        m.Reset();
    return result;
}

const StaticString64_t& ModuleImage::BuildId() const
{
    return m_impl->buildId;
}

// Symbol tools derive this identifier for ELF files only: a PE module is known by its CodeView GUID.
bool ModuleImage::TextHash(uint8 (&)[16]) const
{
    return false;
}

uint64 ModuleImage::LoadedSize() const
{
    return m_impl->loadedSize;
}

bool ModuleImage::ReadLoaded(uint64 offset, void* out, uint32 size, bool& executable) const
{
    return m_impl->ReadAt(offset, out, size, &executable);
}

// The exception table lists every function that is not a leaf, sorted by start: a binary search
// finds the one that holds `offset`; its name comes from the exports (a PE file keeps no other
// names: they are in its PDB file).
bool ModuleImage::FindFunction(uint64 offset, StaticString256_t& name, uint64& start) const
{
    const Impl& m = *m_impl;
    const uint32 count = m.functions.Size / sizeof(RUNTIME_FUNCTION);
    if (count == 0 || offset > 0xffffffffu)
        return false;
    uint32 low = 0;
    uint32 high = count;
    RUNTIME_FUNCTION found{};
    bool any = false;
    while (low < high)
    {
        const uint32 middle = low + (high - low) / 2;
        RUNTIME_FUNCTION entry{};
        if (!m.ReadAt(uint64(m.functions.VirtualAddress) + uint64(middle) * sizeof(entry), &entry,
                      sizeof(entry)))
            return false;
        if (entry.BeginAddress <= offset)
        {
            found = entry;
            any = true;
            low = middle + 1;
        }
        else
            high = middle;
    }
    if (!any || offset >= found.EndAddress)
        return false;
    StaticString256_t text;
    if (!m.ExportNamed(found.BeginAddress, text))
        return false;
    name = text;
    start = found.BeginAddress;
    return true;
}
} // namespace Morvex
