// A module's ELF file read as it is laid out once loaded. The base of a module in a process is where
// the page of its lowest PT_LOAD segment went, so an offset from the base is that page's link-time
// address plus the offset; the segment holding that address gives the file offset of its bytes.
//
// Engine call -> OS call: Open -> open(O_RDONLY | O_CLOEXEC) + fstat; ReadLoaded, TextHash -> pread (through
// ElfFile, looping on EINTR and short reads).

#include "Core/Diagnostics/ModuleImage.h"

#include "ElfFile_Linux.h"

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>

namespace Morvex
{
namespace
{
constexpr uint64 kPageSize = 4096;
// A real module has a handful of segments; the table of a hostile one is cut here.
constexpr uint32 kMaxSegments = 256;
} // namespace

struct ModuleImage::Impl
{
    ElfFile file;
    StaticString64_t buildId;
    // The page-aligned link-time address of the lowest loaded part (what the base corresponds to).
    uint64 firstPage = 0;
    uint64 loadedSize = 0;
    Elf64_Phdr loads[kMaxSegments] = {};
    uint32 loadCount = 0;
};

ModuleImage::ModuleImage() : m_impl(std::make_unique<Impl>())
{
}

ModuleImage::~ModuleImage() = default;

EModuleSignatureResult ModuleImage::Open(const char* path)
{
    Impl& m = *m_impl;
    m.loadCount = 0;
    m.buildId.Clear();
    const EModuleSignatureResult opened = m.file.Open(path);
    if (opened != EModuleSignatureResult::kOk)
        return opened;
    uint64 lowest = ~uint64(0);
    uint64 highest = 0;
    for (uint32 i = 0; i < m.file.ProgramHeaderCount() && m.loadCount < kMaxSegments; ++i)
    {
        Elf64_Phdr segment;
        if (!m.file.ReadProgramHeader(i, segment))
            return EModuleSignatureResult::kMalformed;
        if (segment.p_type != PT_LOAD)
            continue;
        // A segment that wraps, or claims more file bytes than it occupies, is no loadable part.
        if (segment.p_vaddr + segment.p_memsz < segment.p_vaddr || segment.p_filesz > segment.p_memsz)
            return EModuleSignatureResult::kMalformed;
        m.loads[m.loadCount++] = segment;
        lowest = segment.p_vaddr < lowest ? segment.p_vaddr : lowest;
        highest = segment.p_vaddr + segment.p_memsz > highest ? segment.p_vaddr + segment.p_memsz : highest;
    }
    if (m.loadCount == 0)
        return EModuleSignatureResult::kMalformed;
    m.firstPage = lowest / kPageSize * kPageSize;
    m.loadedSize = (highest - m.firstPage + kPageSize - 1) / kPageSize * kPageSize;
    const EModuleSignatureResult id = m.file.ReadBuildId(m.buildId);
    if (id == EModuleSignatureResult::kMalformed)
        return id;
    if (id != EModuleSignatureResult::kOk)
        m.buildId.Clear();
    return EModuleSignatureResult::kOk;
}

const StaticString64_t& ModuleImage::BuildId() const
{
    return m_impl->buildId;
}

bool ModuleImage::TextHash(uint8 (&hash)[16]) const
{
    return m_impl->loadCount != 0 && m_impl->file.ReadTextHash(hash);
}

uint64 ModuleImage::LoadedSize() const
{
    return m_impl->loadedSize;
}

bool ModuleImage::ReadLoaded(uint64 offset, void* out, uint32 size, bool& executable) const
{
    const Impl& m = *m_impl;
    if (offset > ~uint64(0) - m.firstPage)
        return false;
    const uint64 address = m.firstPage + offset;
    for (uint32 i = 0; i < m.loadCount; ++i)
    {
        const Elf64_Phdr& s = m.loads[i];
        // Only bytes the file holds: the rest of a segment (its .bss) is zeros made at load time.
        if (address < s.p_vaddr || address - s.p_vaddr > s.p_filesz ||
            size > s.p_filesz - (address - s.p_vaddr))
            continue;
        executable = (s.p_flags & PF_X) != 0;
        return m.file.ReadBytes(s.p_offset + (address - s.p_vaddr), out, size);
    }
    return false;
}

bool ModuleImage::FindFunction(uint64 offset, StaticString256_t& name, uint64& start) const
{
    const Impl& m = *m_impl;
    if (m.loadCount == 0 || offset > ~uint64(0) - m.firstPage)
        return false;
    ElfFile::Symbol symbol;
    if (!m.file.FindFunction(m.firstPage + offset, symbol) || symbol.value < m.firstPage)
        return false;
    int status = -1;
    char* demangled = abi::__cxa_demangle(symbol.name.c_str(), nullptr, nullptr, &status);
    const char* text = status == 0 && demangled != nullptr ? demangled : symbol.name.c_str();
    name.Assign(text, static_cast<uint32>(std::strlen(text)));
    std::free(demangled);
    start = symbol.value - m.firstPage;
    return true;
}
} // namespace Morvex
