#pragma once
// What names an ELF file for symbol stores, read from the file's bytes (untrusted: a file of any
// content, cut anywhere, never makes the reader read outside what `read` gives): its GNU build id,
// its SONAME, and the identifier symbol tools derive for a file without a build id.
// Thread-safe (no state).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Morvex::CrashHook
{
// Reads up to `size` bytes at `offset` of the file into `into`; the number of bytes read (fewer at
// the end of the file or on an error).
using ElfReadAt = std::function<size_t(uint64_t offset, void* into, size_t size)>;

struct ElfIdentity
{
    // A 64-bit ELF file (else every other field is empty).
    bool isElf = false;
    // The description of the first "GNU" NT_GNU_BUILD_ID note (1 to 64 bytes), else empty.
    std::vector<uint8_t> buildId;
    // DT_SONAME of the dynamic section (at most 255 bytes, no NUL), else empty.
    std::string soname;
    // The first page (4096 bytes) of the ".text" section XOR-folded into 16 bytes, 16 bytes at a
    // time; a section shorter than a page is read up to the next multiple of 16, with the file's
    // following bytes (zeros past its end). Empty without a ".text" section.
    std::vector<uint8_t> textHash;
};

ElfIdentity ReadElfIdentity(const ElfReadAt& read);

// The 16-byte XOR fold of `size` bytes (a multiple of 16 or not: a last short piece counts as if
// padded with zeros).
std::vector<uint8_t> FoldTextPage(const uint8_t* bytes, size_t size);
} // namespace Morvex::CrashHook
