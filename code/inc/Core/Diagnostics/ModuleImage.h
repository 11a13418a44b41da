#pragma once
// A program or library file on disk, read as the loader lays it out in memory: its code bytes and
// function names at offsets from where the module starts in a process (its base, the lowest page
// of its loaded parts). Used to make sense of addresses a crash dump records for the module. The
// file is untrusted: every read is checked against its size, and a damaged file gives false.
// Read for ELF files on Linux and for 64-bit x86 PE files on Windows. On Windows the build id is the
// CodeView record's GUID, TextHash is always false, and FindFunction names exported functions only
// (a PE file keeps no other names); there one image serves one thread at a time.

#include "Core/Diagnostics/StackTrace.h"
#include "Core/StaticString.h"
#include "Core/Types.h"

#include <memory>

namespace Morvex
{
class ModuleImage
{
public:
    ModuleImage();
    ~ModuleImage();
    ModuleImage(const ModuleImage&) = delete;
    ModuleImage& operator=(const ModuleImage&) = delete;

    // Opens the module's file (read-only) and reads its build id and the layout of its loaded
    // parts. kCannotOpen, kNotElf, kUnsupported or kMalformed on failure (then nothing else
    // answers); a file without a build id opens (BuildId() is then empty).
    EModuleSignatureResult Open(const char* path);
    // The GNU build id as upper-case hex digits, empty when the file has none.
    const StaticString64_t& BuildId() const;
    // The 16-byte identifier symbol tools derive from the first page of ".text" (what a dump
    // records for a module without a build id); false when the file has no ".text" section.
    bool TextHash(uint8 (&hash)[16]) const;
    // The bytes from the base to the end of the highest loaded part, rounded up to a page: the size
    // of the module's range in a process.
    uint64 LoadedSize() const;

    // Copies `size` bytes at `offset` from the base into `out` when they lie within one loaded
    // part's file bytes; `executable` tells whether that part holds code. False otherwise.
    bool ReadLoaded(uint64 offset, void* out, uint32 size, bool& executable) const;

    // The function that holds `offset` from the base, from the full symbol table, else the dynamic
    // one: its demangled name (cut at the capacity) and its start as an offset from the base.
    // False when no function symbol covers it.
    bool FindFunction(uint64 offset, StaticString256_t& name, uint64& start) const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
} // namespace Morvex
