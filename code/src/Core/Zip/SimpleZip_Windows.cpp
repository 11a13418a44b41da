// minizip's file functions over Windows file handles.
//
// open  -> ToWindowsPath (UTF-8 name to UTF-16 in the "\\?\" form, so that a long or non-ASCII
//          archive path works) + CreateFileW, or DuplicateHandle of the caller's handle
// read  -> ReadFile in a loop (ReadFully)
// write -> WriteFile in a loop (WriteFully): a full disk shows up as a short count, which minizip
//          reports as ZIP_ERRNO
// tell, seek -> SetFilePointerEx
// close -> CloseHandle
//
// Handles are opened without security attributes and duplicated without inheritance, so that the
// launcher and other children never inherit an archive. The shared code reports errno after a
// failure: the system's error is mapped to the nearest errno value.

#include "SimpleZipPlatform.h"

#include "Core/NativeFile_Windows.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace Morvex
{
namespace
{
struct ZipStream
{
    HANDLE handle;
    int error; // errno of the last failed call, 0 when none failed
};

int ErrnoOf(DWORD error)
{
    switch (error)
    {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_FILENAME_EXCED_RANGE:
        return ENAMETOOLONG;
    default:
        return EIO;
    }
}

// Records the system's last error for minizip and for the caller's errno.
void Fail(ZipStream* stream)
{
    const int error = ErrnoOf(::GetLastError());
    if (stream != nullptr)
        stream->error = error;
    errno = error;
}

// The stream of an open handle; the handle is closed when no stream can be made.
ZipStream* WrapHandle(HANDLE handle)
{
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr)
    {
        Fail(nullptr);
        return nullptr;
    }
    auto* stream = new (std::nothrow) ZipStream{handle, 0};
    if (stream == nullptr)
    {
        ::CloseHandle(handle);
        errno = ENOMEM;
    }
    return stream;
}

voidpf ZCALLBACK ZipOpen(voidpf opaque, const void* filename, int mode)
{
    // An archive written into a file the caller opened (an anonymous temporary file).
    if (opaque != nullptr)
    {
        HANDLE duplicate = nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(),
                               ToWindowsHandle(*static_cast<const NativeFileHandle*>(opaque)),
                               ::GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS))
            duplicate = nullptr;
        return WrapHandle(duplicate);
    }
    if (filename == nullptr)
        return nullptr;
    DWORD access;
    DWORD disposition;
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ)
    {
        access = GENERIC_READ;
        disposition = OPEN_EXISTING;
    }
    else if (mode & ZLIB_FILEFUNC_MODE_EXISTING)
    {
        access = GENERIC_READ | GENERIC_WRITE;
        disposition = OPEN_EXISTING;
    }
    else if (mode & ZLIB_FILEFUNC_MODE_CREATE)
    {
        access = GENERIC_READ | GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
    }
    else
        return nullptr;
    const char* name = static_cast<const char*>(filename);
    std::wstring path;
    if (!ToWindowsPath(StrView(name, static_cast<uint32>(std::strlen(name))), path))
    {
        errno = ENOENT;
        return nullptr;
    }
    // Others may read the archive while it is written, as on Linux.
    return WrapHandle(::CreateFileW(path.c_str(), access,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
}

uLong ZCALLBACK ZipRead(voidpf, voidpf s, void* buf, uLong size)
{
    auto* stream = static_cast<ZipStream*>(s);
    const FileTransfer read = ReadFully(ToNativeFile(stream->handle), buf, size);
    if (read.failed)
        Fail(stream);
    return static_cast<uLong>(read.bytes);
}

uLong ZCALLBACK ZipWrite(voidpf, voidpf s, const void* buf, uLong size)
{
    auto* stream = static_cast<ZipStream*>(s);
    const FileTransfer written = WriteFully(ToNativeFile(stream->handle), buf, size);
    if (written.failed)
        Fail(stream);
    return static_cast<uLong>(written.bytes);
}

ZPOS64_T ZCALLBACK ZipTell(voidpf, voidpf s)
{
    auto* stream = static_cast<ZipStream*>(s);
    LARGE_INTEGER zero{};
    LARGE_INTEGER position{};
    if (!::SetFilePointerEx(stream->handle, zero, &position, FILE_CURRENT))
    {
        Fail(stream);
        return static_cast<ZPOS64_T>(-1);
    }
    return static_cast<ZPOS64_T>(position.QuadPart);
}

long ZCALLBACK ZipSeek(voidpf, voidpf s, ZPOS64_T offset, int origin)
{
    auto* stream = static_cast<ZipStream*>(s);
    DWORD method;
    switch (origin)
    {
    case ZLIB_FILEFUNC_SEEK_SET:
        method = FILE_BEGIN;
        break;
    case ZLIB_FILEFUNC_SEEK_CUR:
        method = FILE_CURRENT;
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        method = FILE_END;
        break;
    default:
        return -1;
    }
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(stream->handle, to, nullptr, method))
    {
        Fail(stream);
        return -1;
    }
    return 0;
}

int ZCALLBACK ZipClose(voidpf, voidpf s)
{
    auto* stream = static_cast<ZipStream*>(s);
    const bool closed = ::CloseHandle(stream->handle) != 0;
    delete stream;
    return closed ? 0 : -1;
}

int ZCALLBACK ZipError(voidpf, voidpf s)
{
    return static_cast<ZipStream*>(s)->error;
}
} // namespace

void SimpleZip_FillFileFunctions(zlib_filefunc64_def* functions, const NativeFileHandle* file)
{
    functions->zopen64_file = ZipOpen;
    functions->zread_file = ZipRead;
    functions->zwrite_file = ZipWrite;
    functions->ztell64_file = ZipTell;
    functions->zseek64_file = ZipSeek;
    functions->zclose_file = ZipClose;
    functions->zerror_file = ZipError;
    functions->opaque = const_cast<NativeFileHandle*>(file);
}
} // namespace Morvex
