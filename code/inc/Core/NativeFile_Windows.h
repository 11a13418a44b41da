#pragma once
// Windows side of Core/NativeFile.h and Core/ScopedHandle.h: a native file handle is a kernel
// HANDLE, the owners of kernel handles, find handles and loaded modules, and the one conversion
// between the engine's UTF-8 and the UTF-16 of the system's calls. Included only by platform files.

#include "Core/NativeFile.h"
#include "Core/ScopedHandle.h"
#include "Core/StrView.h"

#include <string>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace Morvex
{
inline HANDLE ToWindowsHandle(NativeFileHandle file)
{
    return file == kInvalidNativeFile
               ? INVALID_HANDLE_VALUE
               : reinterpret_cast<HANDLE>(static_cast<intptr_t>(static_cast<int64>(file)));
}
// INVALID_HANDLE_VALUE and null both become kInvalidNativeFile.
inline NativeFileHandle ToNativeFile(HANDLE handle)
{
    return handle == INVALID_HANDLE_VALUE || handle == nullptr
               ? kInvalidNativeFile
               : NativeFileHandle(static_cast<int64>(reinterpret_cast<intptr_t>(handle)));
}

// Handles that CreateFileW and friends return: INVALID_HANDLE_VALUE means none.
struct FileHandleTraits
{
    using Handle = HANDLE;
    static Handle Invalid() { return INVALID_HANDLE_VALUE; }
    static void Close(HANDLE handle) { ::CloseHandle(handle); }
};
using ScopedFileHandle = ScopedHandle<FileHandleTraits>;

// Handles of threads, processes, events, semaphores and mappings: null means none.
struct KernelHandleTraits
{
    using Handle = HANDLE;
    static constexpr Handle Invalid() { return nullptr; }
    static void Close(HANDLE handle) { ::CloseHandle(handle); }
};
using ScopedKernelHandle = ScopedHandle<KernelHandleTraits>;

// FindFirstFileW's search handles, closed by FindClose.
struct FindHandleTraits
{
    using Handle = HANDLE;
    static Handle Invalid() { return INVALID_HANDLE_VALUE; }
    static void Close(HANDLE handle) { ::FindClose(handle); }
};
using ScopedFindHandle = ScopedHandle<FindHandleTraits>;

// Modules loaded with LoadLibraryW.
struct ModuleTraits
{
    using Handle = HMODULE;
    static constexpr Handle Invalid() { return nullptr; }
    static void Close(HMODULE module) { ::FreeLibrary(module); }
};
using ScopedModule = ScopedHandle<ModuleTraits>;

// UTF-8 to UTF-16. False (and `out` empty) when `text` is not valid UTF-8 or holds a NUL: the
// system would read such a name as another one.
bool Utf8ToWide(StrView text, std::wstring& out);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD. `length` < 0: up to the terminating NUL.
std::string WideToUtf8(const wchar_t* text, int length = -1);

// The engine's path (UTF-8, '/' or '\\' between components) as the system's calls take it: UTF-16,
// '\\' between components, made absolute against the working directory, and in the "\\?\" form
// (or "\\?\UNC\" for a share) so that no call cuts it at 260 characters. False when the path is
// not valid UTF-8, holds a NUL or cannot be made absolute.
bool ToWindowsPath(StrView path, std::wstring& out);
// A path the system gave back: the "\\?\" prefix removed, '\\' made '/', UTF-8.
std::string FromWindowsPath(const wchar_t* path, int length = -1);
} // namespace Morvex
