#pragma once
// Seam between the portable stack traces (StackTrace.cpp) and the operating system's unwinder,
// debug-information library and module format. Implemented once per platform (StackTrace_Linux.cpp
// and ElfFile_Linux.cpp; StackTrace_Windows.cpp); used only by StackTrace.cpp, which holds the symbolisation
// lock, the tests' switch and the walk over the frames.

#include "Core/Diagnostics/StackTrace.h"
#include "Core/StaticString.h"
#include "Core/Types.h"

namespace Morvex
{
namespace StackTracePlatform
{
// Where a symbolised frame's texts live while the visitor runs: StackFrameInfo::name and ::file
// point into one of these.
struct FrameText
{
    char name[StaticString512_t::kCapacity + 1];
    char file[kMaxPathLength + 1];
};

// Writes up to `capacity` return addresses of the calling thread into `frames`, innermost first, and
// their number into *count. With `framesToSkip` 0 the first address lies in the function that called
// CaptureFrames; each further skip drops one more frame. Preconditions: `frames` and `count` are
// not null, 1 <= capacity <= 65535. Never inlined and never a tail call of its own, so that the
// frame count is exact; the caller must not call it as a tail call either (the result through
// `count` keeps the caller's frame alive). Any thread; no lock, no allocation after the first call
// of the process.
void CaptureFrames(void** frames, uint32 capacity, uint32 framesToSkip, uint32* count);

// True when the calling thread has stack enough left for reading line tables (true when that
// cannot be told). Any thread; no lock.
bool HasStackRoomForDebugInfo();

// The symboliser below must hold the caller's symbolisation lock (one process-wide lock held by
// StackTrace.cpp) for every call; the platform's debug-information library is not thread-safe.
// They work during static destruction (the leak report), so they keep no state with a destructor.

// Loads the debug-information library on the first call; later calls return the first call's
// outcome at once. False when it is missing or unusable (then only the symbol tables name frames).
bool LoadDebugInfo();
// Names the frame at `pc` (an address inside the call instruction) from the debug information: the
// module, and when found the function (name, start in frame.address, size) and the source line
// (file, line, lineAddress). Requires LoadDebugInfo() to have returned true. `refreshed` starts
// false for each stack and lets the platform look once per stack at modules loaded since it last
// looked. False when no module holds `pc` (then `frame` is unchanged).
bool SymbolizeWithDebugInfo(uint64 pc, StackFrameInfo& frame, FrameText& text, bool& refreshed);
// Names the frame at `pc` from the modules' own symbol tables (module, function name, start and
// size; no source line), or leaves `frame` as it is when nothing is found.
void SymbolizeWithSymbolTables(uint64 pc, StackFrameInfo& frame, FrameText& text);

// Reads the signature of the module file at `path` (null: kCannotOpen) into `out`, which the caller
// has emptied and empties again on failure. Linux: the ELF file's GNU build id. Windows: the PE
// file's PDB signature, the GUID and age of its first debug entry's CodeView ("RSDS") record;
// kNotElf then means no PE header, kUnsupported an optional header of neither PE32 nor PE32+ and
// kNoSignature no CodeView record. The file is untrusted: every read is checked against
// its size. Any thread; no lock.
EModuleSignatureResult ReadModuleSignature(const char* path, StaticString64_t& out);
} // namespace StackTracePlatform
} // namespace Morvex
