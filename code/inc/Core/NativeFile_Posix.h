#pragma once
// POSIX side of Core/NativeFile.h and Core/ScopedHandle.h: a native file handle is a descriptor,
// and the owners of descriptors, directory streams and loaded libraries. Included only by platform
// files.

#include "Core/NativeFile.h"
#include "Core/ScopedHandle.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

namespace Morvex
{
inline int ToDescriptor(NativeFileHandle file)
{
    return static_cast<int>(static_cast<int64>(file));
}
// Any negative descriptor becomes kInvalidNativeFile.
inline NativeFileHandle ToNativeFile(int descriptor)
{
    return descriptor >= 0 ? NativeFileHandle(descriptor) : kInvalidNativeFile;
}

struct DescriptorTraits
{
    using Handle = int;
    static constexpr int Invalid() { return -1; }
    // close(2). Linux frees the descriptor even when close is interrupted: it is never retried.
    static void Close(int descriptor) { ::close(descriptor); }
};
using ScopedDescriptor = ScopedHandle<DescriptorTraits>;

struct DirectoryStreamTraits
{
    using Handle = DIR*;
    static constexpr DIR* Invalid() { return nullptr; }
    // closedir(3); also closes the descriptor an fdopendir stream took over.
    static void Close(DIR* stream) { ::closedir(stream); }
};
using ScopedDirectoryStream = ScopedHandle<DirectoryStreamTraits>;

struct LibraryTraits
{
    using Handle = void*;
    static constexpr void* Invalid() { return nullptr; }
    // dlclose(3).
    static void Close(void* library) { ::dlclose(library); }
};
using ScopedLibrary = ScopedHandle<LibraryTraits>;
} // namespace Morvex
