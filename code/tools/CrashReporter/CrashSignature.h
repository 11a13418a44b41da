#pragma once
// The crash signature: what a report's dump says about where the game crashed, in a form a server
// can group by without a symbol store. The crashing thread's stack is walked from the dump alone
// (frame pointers, then a scan for return addresses), and each frame is named by its module and
// offset, plus its function where the module's file on this machine is the one that crashed and
// has a symbol table.

#include "Core/Containers/Dict.h"
#include "Core/StrView.h"
#include "Core/Types.h"
#include "CrashHook/MinidumpReader.h"

#include <string>
#include <vector>

namespace Morvex
{
struct CrashSignatureFrame
{
    // The return address (the faulting instruction for frame 0).
    uint64 address = 0;
    // The module's file name without its folder; empty when no module holds the address.
    std::string module;
    uint64 offset = 0;
    // The function's (demangled) name and the address's offset into it; empty when unknown.
    std::string function;
    uint64 functionOffset = 0;
};

struct CrashSignature
{
    // The signal with its code ("SIGSEGV/SEGV_MAPERR"), or the exception code in hex.
    std::string reason;
    // Innermost first; frame 0 is where the crash happened.
    std::vector<CrashSignatureFrame> frames;
    // 16 lower-case hex digits: a hash of the reason, the crashing module and offset, and the first
    // frames' modules with their functions (or offsets where the function is unknown). The same
    // crash in the same build always gets the same hash.
    std::string hash;
};

// The most frames a signature lists; the hash covers the first kSignatureHashFrames of them.
constexpr uint32 kSignatureMaxFrames = 10;
constexpr uint32 kSignatureHashFrames = 5;

// One frame as text: "module+0xoffset", then " function+0xoff" when the function is known; an
// address outside every module is "0x<address>".
std::string CrashSignatureFrameText(const CrashSignatureFrame& frame);

// Computes the signature of the dump in `source`. False, with the reason in `why`, when the dump
// cannot be read or has no exception with x86-64 registers; `out` is then empty. Module files are
// looked for at the paths the dump names (read-only; never trusted beyond their build id). Any
// thread; no engine state.
bool ComputeCrashSignature(const MinidumpReader::MinidumpSource& source, CrashSignature& out,
                           std::string& why);

// The signature of the dump at `path` (read through the file system, in pieces, whatever its
// size). Logs at Info "Crash signature <hash>: <reason> at <frame 0>", or, returning false when the
// file cannot be opened or read or gives none, why.
bool ReadCrashSignature(StrView path, CrashSignature& out);

// The upload fields: "CrashSignature" (the hash), "CrashReason", "CrashFrames" (one frame a line).
void AddCrashSignatureFields(const CrashSignature& signature, Dict& fields);
} // namespace Morvex
