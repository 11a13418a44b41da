// ELF identity: every size and offset comes from the file, so each is checked against what was read
// before it is used, in 64 bits so that nothing wraps.

#include "CrashHook/ElfIdentity.h"
#include "CrashHook/MinidumpWriter.h"

#include <algorithm>
#include <cstring>
#include <elf.h>

namespace Morvex::CrashHook
{
namespace
{
// Caps how many program or section headers are read, so `count * sizeof(T)` in ReadTable stays
// small.
constexpr size_t kMaxHeaders = 4096;
constexpr uint64_t kMaxNotesBytes = 65536;
constexpr uint64_t kMaxDynamicBytes = 1 << 20;
constexpr size_t kMaxSonameBytes = 255;
constexpr size_t kTextPage = 4096;

template <typename T>
bool ReadStruct(const ElfReadAt& read, uint64_t offset, T& into)
{
    // A short read counts as failure, since `into` would be left partly filled.
    return read(offset, &into, sizeof(T)) == sizeof(T);
}

template <typename T>
bool ReadTable(const ElfReadAt& read, uint64_t offset, size_t count, std::vector<T>& into)
{
    // The vector is sized even when the read fails, so callers must check the result before using
    // the contents.
    into.resize(count);
    const size_t bytes = count * sizeof(T);
    return count == 0 || read(offset, into.data(), bytes) == bytes;
}

// The file offset of virtual address `address` (within a loaded segment's file bytes), or
// UINT64_MAX.
uint64_t FileOffsetOf(const std::vector<Elf64_Phdr>& phdrs, uint64_t address)
{
    // The difference `address - p_vaddr` is compared rather than the sum, so nothing wraps.
    // Addresses in the part of a segment that has no file bytes (past p_filesz) give no offset.
    for (const Elf64_Phdr& p : phdrs)
        if (p.p_type == PT_LOAD && address >= p.p_vaddr && address - p.p_vaddr < p.p_filesz)
            return p.p_offset + (address - p.p_vaddr);
    return UINT64_MAX;
}

std::vector<uint8_t> BuildId(const ElfReadAt& read, const std::vector<Elf64_Phdr>& phdrs)
{
    for (const Elf64_Phdr& p : phdrs)
    {
        // Empty note segments and ones over 64 KiB are skipped without being read.
        if (p.p_type != PT_NOTE || p.p_filesz == 0 || p.p_filesz > kMaxNotesBytes)
            continue;
        std::vector<uint8_t> notes(p.p_filesz);
        // The buffer is cut to the count that read returns, so a short read parses only the bytes
        // that arrived.
        notes.resize(read(p.p_offset, notes.data(), notes.size()));
        std::vector<uint8_t> id = FindGnuBuildId(notes.data(), notes.size());
        if (!id.empty())
            return id;
    }
    return {};
}

std::string Soname(const ElfReadAt& read, const std::vector<Elf64_Phdr>& phdrs)
{
    for (const Elf64_Phdr& p : phdrs)
    {
        if (p.p_type != PT_DYNAMIC || p.p_filesz > kMaxDynamicBytes)
            continue;
        // Any trailing partial entry in p_filesz is dropped by the integer division.
        std::vector<Elf64_Dyn> entries(p.p_filesz / sizeof(Elf64_Dyn));
        entries.resize(read(p.p_offset, entries.data(), entries.size() * sizeof(Elf64_Dyn)) /
                       sizeof(Elf64_Dyn));
        // UINT64_MAX marks a tag that was never seen. Only the first PT_DYNAMIC within the size
        // limit is used, whatever it holds.
        uint64_t table = UINT64_MAX, tableSize = UINT64_MAX, name = UINT64_MAX;
        for (const Elf64_Dyn& entry : entries)
        {
            if (entry.d_tag == DT_NULL)
                break;
            if (entry.d_tag == DT_STRTAB)
                table = entry.d_un.d_ptr;
            else if (entry.d_tag == DT_STRSZ)
                tableSize = entry.d_un.d_val;
            else if (entry.d_tag == DT_SONAME)
                name = entry.d_un.d_val;
        }
        // The SONAME offset must fall inside the string table when DT_STRSZ is present.
        if (name == UINT64_MAX || table == UINT64_MAX || name >= tableSize)
            return {};
        const uint64_t at = FileOffsetOf(phdrs, table);
        // If `at + name` is smaller than `at`, the sum has wrapped past 2^64.
        if (at == UINT64_MAX || at + name < at)
            return {};
        char text[kMaxSonameBytes + 1] = {};
        // Reads at most 256 bytes and never past the table end. A 255-byte name plus its
        // terminator still fits.
        const size_t got = read(at + name, text, std::min<uint64_t>(sizeof(text), tableSize - name));
        // If no terminator lies within `got`, then `length` equals `got`.
        const size_t length = strnlen(text, got);
        // A name without its end in the table, or one that names a path, is no SONAME.
        if (length == 0 || length == got || std::memchr(text, '/', length) != nullptr)
            return {};
        return std::string(text, length);
    }
    return {};
}

std::vector<uint8_t> TextHash(const ElfReadAt& read, const Elf64_Ehdr& header)
{
    // Requires that the section-name index points into the table about to be read.
    if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shnum == 0 || header.e_shnum > kMaxHeaders ||
        header.e_shstrndx >= header.e_shnum)
        return {};
    std::vector<Elf64_Shdr> sections;
    if (!ReadTable(read, header.e_shoff, header.e_shnum, sections))
        return {};
    const Elf64_Shdr& names = sections[header.e_shstrndx];
    for (const Elf64_Shdr& section : sections)
    {
        if (section.sh_type != SHT_PROGBITS || section.sh_size == 0 || section.sh_name >= names.sh_size)
            continue;
        // Six bytes take ".text" and its terminator, so a name such as ".text.hot" does not match.
        char name[6] = {};
        const size_t got = read(names.sh_offset + section.sh_name, name, sizeof(name));
        if (got != sizeof(name) || std::memcmp(name, ".text", sizeof(name)) != 0)
            continue;
        // Whole 16-byte steps over the page, as the symbol tools take them.
        const size_t size = (std::min<uint64_t>(section.sh_size, kTextPage) + 15) & ~size_t(15);
        std::vector<uint8_t> bytes(size, 0);
        // Bytes that a short read leaves untouched stay zero and still enter the fold.
        read(section.sh_offset, bytes.data(), bytes.size());
        return FoldTextPage(bytes.data(), bytes.size());
    }
    return {};
}
} // namespace

std::vector<uint8_t> FindGnuBuildId(const uint8_t* notes, size_t size)
{
    // Sizes are rounded in 64 bits: a 32-bit size near 4 GiB must not wrap to a small one.
    size_t at = 0;
    // The size check comes first, so `size - sizeof(Elf64_Nhdr)` cannot underflow.
    while (notes != nullptr && size >= sizeof(Elf64_Nhdr) && at <= size - sizeof(Elf64_Nhdr))
    {
        Elf64_Nhdr note{};
        std::memcpy(&note, notes + at, sizeof(note));
        const uint64_t name = at + sizeof(note);
        // For example, a note at 0 with n_namesz 4 and n_descsz 20 gives name 12, desc 16 and next
        // 36.
        const uint64_t desc = name + ((uint64_t(note.n_namesz) + 3) & ~uint64_t(3));
        const uint64_t next = desc + ((uint64_t(note.n_descsz) + 3) & ~uint64_t(3));
        // Checking `next <= at` makes every step move forward, so the loop always ends.
        if (desc > size || note.n_descsz > size - desc || next <= at)
            break;
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(notes + name, "GNU", 4) == 0)
        {
            // A GNU build-id note with an empty or over-64-byte descriptor ends the search with no
            // ID; later notes are not tried.
            if (note.n_descsz == 0 || note.n_descsz > 64)
                return {};
            return std::vector<uint8_t>(notes + desc, notes + desc + note.n_descsz);
        }
        if (next > size)
            break;
        at = static_cast<size_t>(next);
    }
    return {};
}

std::vector<uint8_t> FoldTextPage(const uint8_t* bytes, size_t size)
{
    // Byte i is XORed into slot i % 16, so bytes 0, 16 and 32 all fold into out[0].
    std::vector<uint8_t> out(16, 0);
    for (size_t i = 0; i < size; ++i)
        out[i % 16] ^= bytes[i];
    return out;
}

ElfIdentity ReadElfIdentity(const ElfReadAt& read)
{
    ElfIdentity out;
    Elf64_Ehdr header{};
    if (!ReadStruct(read, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64)
        return out;
    // isElf is set once the magic and the 64-bit class match, even if no other field is found
    // later.
    out.isElf = true;
    std::vector<Elf64_Phdr> phdrs;
    // If the program headers are unusable, the build ID and SONAME stay empty, but the text hash
    // is still tried from the section headers.
    if (header.e_phentsize == sizeof(Elf64_Phdr) && header.e_phnum <= kMaxHeaders &&
        ReadTable(read, header.e_phoff, header.e_phnum, phdrs))
    {
        out.buildId = BuildId(read, phdrs);
        out.soname = Soname(read, phdrs);
    }
    out.textHash = TextHash(read, header);
    return out;
}
} // namespace Morvex::CrashHook
