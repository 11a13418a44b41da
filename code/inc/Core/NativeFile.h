#pragma once
// The system's handle of an open file, as portable code sees it: a value it may keep and pass on,
// but not look into. Only the platform's files turn it into what the system knows (see
// Core/NativeFile_<platform>.h), and only they call the system with it.

#include "Core/ScopedHandle.h"
#include "Core/Types.h"

namespace Morvex
{
// Wide enough for every platform's handle; no named values besides kInvalidNativeFile.
enum class NativeFileHandle : int64
{
};
// Holds no open file. It is the same value on every platform that has one.
inline constexpr NativeFileHandle kInvalidNativeFile = NativeFileHandle(-1);

// Owner of a native file handle: ScopedNativeFile closes it (the platform's close, never retried).
struct NativeFileTraits
{
    using Handle = NativeFileHandle;
    static constexpr NativeFileHandle Invalid() { return kInvalidNativeFile; }
    static void Close(NativeFileHandle file);
};
using ScopedNativeFile = ScopedHandle<NativeFileTraits>;

// What a whole transfer did: the bytes moved, and whether the system failed.
struct FileTransfer
{
    uint64 bytes = 0;
    bool failed = false;
};

// Reads `size` bytes at the handle's position, through as many system calls as it takes (short
// reads and interruptions are continued). Fewer bytes only at the end of the file or when the
// system failed (then `failed` is set and `bytes` counts what arrived before). An invalid handle
// fails at once. Any thread; the caller keeps the handle open for the call.
FileTransfer ReadFully(NativeFileHandle file, void* buffer, uint64 size);
// Writes `size` bytes at the handle's position the same way. Fewer bytes only when the system
// failed or accepted nothing more (a full device): `failed` is then set. Any thread.
FileTransfer WriteFully(NativeFileHandle file, const void* data, uint64 size);
} // namespace Morvex
