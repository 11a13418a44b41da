// Raw files on Windows: one file handle per RawFile.
//
// RawFile::Open                -> CreateFileW (kRead OPEN_EXISTING, kWrite CREATE_ALWAYS, kAppend
//                                 OPEN_ALWAYS, kCreateNew CREATE_NEW), FILE_SHARE_READ |
//                                 FILE_SHARE_WRITE | FILE_SHARE_DELETE
// RawFile::CreateAnonymous     -> CreateFileW(CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE) of a unique name
// RawFile::OpenReader          -> ReOpenFile(GENERIC_READ), else DuplicateHandle
// GetSize                      -> GetFileSizeEx
// GetLastWriteTime             -> GetFileTime
// SetLastWriteTime             -> SetFileTime (a handle reopened with FILE_WRITE_ATTRIBUTES when
//                                 the file's own handle may not change them)
// GetIdentity, GetStamp        -> GetFileInformationByHandle (+ FileBasicInfo for the change time)
// Flush                        -> FlushFileBuffers
// ReadBytes, WriteBytes        -> ReadFile, WriteFile in a loop (ReadFully, WriteFully)
// SeekReadBytes, Tell, Seek    -> SetFilePointerEx
// CloseHandle                  -> CloseHandle
//
// Sharing: every handle lets others read, write, rename and delete the file, so that the reporter
// reads files the game still has open and the game's own handles never stop the reporter; this is
// what a descriptor gives on Linux. Handles are opened without security attributes: no child
// process inherits one.
//
// Access: a new file takes the ACL its folder passes on (in the per-user folder: the user's alone);
// there are no mode bits to set. IsWritableOnlyByOwnUser reads no ACL: the settings and scripts it
// guards come from the per-user folder and the program's own folder, whose ACLs are the user's and
// the installer's.
//
// The engine's I/O-error event has no receiver in this program and no event system to carry it,
// so failures show only in the results.

#include "Core/IO/RawFile.h"

#include "ByteSpinLock.h"
#include "Core/Assert.h"
#include "Core/IO/PlatformFile.h"
#include "Core/NativeFile_Windows.h"
#include "Core/Profiler/Profiler.h"
#include "FileStamp_Windows.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <string>

namespace Morvex
{
namespace
{
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE OpenHandle(const std::wstring& name, EFileOpenMode mode)
{
    DWORD access = GENERIC_WRITE;
    DWORD disposition = CREATE_ALWAYS;
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    switch (mode)
    {
    case EFileOpenMode::kRead:
        access = GENERIC_READ;
        disposition = OPEN_EXISTING;
        flags |= FILE_FLAG_SEQUENTIAL_SCAN;
        break;
    case EFileOpenMode::kWrite:
        break;
    case EFileOpenMode::kAppend:
        disposition = OPEN_ALWAYS;
        break;
    case EFileOpenMode::kCreateNew:
        // CREATE_NEW fails on any existing name, a link included, so nothing planted is followed.
        disposition = CREATE_NEW;
        break;
    }
    return ::CreateFileW(name.c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
}

// One read of the engine may take several system calls; 0 after a failure.
uint32 ReadLoop(NativeFileHandle file, void* buffer, uint32 size)
{
    const FileTransfer read = ReadFully(file, buffer, size);
    return read.failed ? 0 : static_cast<uint32>(read.bytes);
}

bool SetPosition(HANDLE handle, uint64 position)
{
    if (position > static_cast<uint64>(INT64_MAX))
        return false;
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(position);
    return ::SetFilePointerEx(handle, to, nullptr, FILE_BEGIN) != 0;
}

// A RawFile around a handle this file already holds; the handle is closed on failure.
RawFile* Adopt(HANDLE handle, EFileOpenMode mode, StrView name)
{
    // Constructed closed (an empty name is refused without opening), then given the handle.
    struct Adopted : RawFile
    {
        Adopted(HANDLE h, EFileOpenMode m, StrView n) : RawFile(m)
        {
            m_handle = ToNativeFile(h);
            m_name.Assign(n);
        }
    };
    static_assert(sizeof(Adopted) == sizeof(RawFile));
    RawFile* file = new (RawFile::AllocateStorage()) Adopted(handle, mode, name);
    file->AddRef();
    return file;
}

// Names of anonymous files differ between the processes and the calls of one process.
std::atomic<uint32> GAnonymousCounter{0};
} // namespace

RawFile* RawFile::Open(StrView filename, EFileOpenMode mode)
{
    // A longer name is refused: cut, it would open another file.
    FilePath name;
    if (!name.TryAssign(filename) || name.empty())
        return nullptr;
    RawFile* file = new (AllocateStorage()) RawFile(name.view(), mode);
    if (!file->IsValid())
    {
        file->Release();
        return nullptr;
    }
    file->m_refCount.store(1, std::memory_order_relaxed);
    return file;
}

RawFile::RawFile(EFileOpenMode mode) : m_mode(mode)
{
}

RawFile* RawFile::CreateAnonymous(StrView folderView)
{
    const FilePath folder = FilePath::Normalized(folderView);
    std::wstring base;
    if (folder.empty() || !ToWindowsPath(folder.view(), base))
        return nullptr;
    if (base.back() != L'\\')
        base += L'\\';
    // Windows cannot make a file without a name. FILE_FLAG_DELETE_ON_CLOSE removes it when its last
    // handle closes, which the system does for a process however it ends, so nothing is left
    // behind; CREATE_NEW never takes over a file that exists.
    const DWORD flags = FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE;
    for (uint32 attempt = 0; attempt < 100; ++attempt)
    {
        wchar_t name[64];
        std::swprintf(name, 64, L"morvextmp%lx-%lx-%lx.tmp",
                      static_cast<unsigned long>(::GetCurrentProcessId()),
                      static_cast<unsigned long>(GAnonymousCounter.fetch_add(1)),
                      static_cast<unsigned long>(::GetTickCount64() & 0xffffffu));
        const std::wstring path = base + name;
        HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                                      CREATE_NEW, flags, nullptr);
        if (handle != INVALID_HANDLE_VALUE)
            return Adopt(handle, EFileOpenMode::kCreateNew, folder.view());
        if (::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS)
            return nullptr;
    }
    return nullptr;
}

RawFile* RawFile::OpenReader()
{
    if (!IsValid())
        return nullptr;
    // ReOpenFile gives a handle of its own to the same file, named or about to lose its name, with
    // an offset of its own. Where it is missing a duplicate of a handle that can read does as well:
    // reads of a RawFile seek to their offset first.
    const HANDLE own = ToWindowsHandle(m_handle);
    HANDLE handle = ::ReOpenFile(own, GENERIC_READ, kShareAll, FILE_FLAG_SEQUENTIAL_SCAN);
    if (handle == INVALID_HANDLE_VALUE)
    {
        if (m_mode != EFileOpenMode::kRead && m_mode != EFileOpenMode::kCreateNew)
            return nullptr;
        if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &handle, 0, FALSE,
                               DUPLICATE_SAME_ACCESS))
            return nullptr;
    }
    SetPosition(handle, 0);
    return Adopt(handle, EFileOpenMode::kRead, m_name.view());
}

RawFile::RawFile(StrView filename, EFileOpenMode mode) : m_mode(mode)
{
    MX_PROFILE_ZONE("OpenFile");
    MX_ASSERT(!filename.empty());
    MX_ASSERT(*filename.end() == 0);
    MX_ASSERT(!IsValid());
    if (filename.empty() || *filename.end() != 0)
        return;
    std::wstring name;
    if (!ToWindowsPath(filename, name))
        return;
    HANDLE handle = OpenHandle(name, mode);
    if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_PATH_NOT_FOUND &&
        mode != EFileOpenMode::kRead)
    {
        Platform_CreateParentDirectories(filename);
        handle = OpenHandle(name, mode);
    }
    if (handle == INVALID_HANDLE_VALUE)
        return;
    // CreateFileW opens no directory without FILE_FLAG_BACKUP_SEMANTICS; devices and pipes are
    // taken as on Linux.
    m_handle = ToNativeFile(handle);
    if (mode == EFileOpenMode::kAppend)
        Seek(GetSize());
    m_name.Assign(filename);
}

RawFile::~RawFile()
{
    CloseHandle();
}

void RawFile::CloseHandle()
{
    if (!IsValid())
        return;
    ::CloseHandle(ToWindowsHandle(m_handle));
    m_handle = kInvalidHandle;
}

uint64 RawFile::GetSize()
{
    MX_PROFILE_ZONE("Morvex::RawFile::GetSize");
    LARGE_INTEGER size{};
    if (!IsValid() || !::GetFileSizeEx(ToWindowsHandle(m_handle), &size) || size.QuadPart < 0)
        return 0;
    return static_cast<uint64>(size.QuadPart);
}

uint64 RawFile::GetLastWriteTime()
{
    FILETIME written{};
    if (!IsValid() || !::GetFileTime(ToWindowsHandle(m_handle), nullptr, nullptr, &written))
        return 0;
    return FileTimeTicks(written);
}

bool RawFile::SetLastWriteTime(uint64 fileTime)
{
    // Before 1970 is refused as on Linux, so that both platforms take the same times.
    if (!IsValid() || fileTime < kFileTimeUnixEpochTicks)
        return false;
    const FILETIME time = ToFileTime(fileTime);
    if (::SetFileTime(ToWindowsHandle(m_handle), nullptr, &time, &time))
        return true;
    // A handle opened for reading may not change the times; one that may only do that is asked.
    const ScopedFileHandle attributes(
        ::ReOpenFile(ToWindowsHandle(m_handle), FILE_WRITE_ATTRIBUTES, kShareAll, 0));
    return attributes && ::SetFileTime(attributes.Get(), nullptr, &time, &time);
}

FileIdentity RawFile::GetIdentity() const
{
    if (!IsValid())
        return FileIdentity();
    return IdentityOfHandle(ToWindowsHandle(m_handle));
}

FileStamp RawFile::GetStamp() const
{
    if (!IsValid())
        return FileStamp();
    return StampOfHandle(ToWindowsHandle(m_handle));
}

bool RawFile::IsWritableOnlyByOwnUser() const
{
    return IsValid() && ::GetFileType(ToWindowsHandle(m_handle)) == FILE_TYPE_DISK;
}

bool RawFile::Flush()
{
    if (!IsValid())
        return false;
    // A handle that may not write has written nothing (FlushFileBuffers refuses it).
    if (m_mode == EFileOpenMode::kRead)
        return true;
    if (::FlushFileBuffers(ToWindowsHandle(m_handle)))
        return true;
    // Consoles and pipes have nothing to flush.
    const DWORD error = ::GetLastError();
    return error == ERROR_INVALID_HANDLE || error == ERROR_INVALID_FUNCTION;
}

uint32 RawFile::ReadBytes(void* buffer, uint32 size)
{
    MX_PROFILE_ZONE("ReadBytes");
    MX_ASSERT(IsValid());
    MX_ASSERT(m_mode == EFileOpenMode::kRead);
    if (!IsValid() || m_mode != EFileOpenMode::kRead)
        return 0;
    ByteSpinLock lock(m_lock);
    return ReadLoop(m_handle, buffer, size);
}

uint32 RawFile::SeekReadBytes(void* buffer, uint64 offset, uint32 size)
{
    MX_PROFILE_ZONE("SeekReadBytes");
    MX_ASSERT(IsValid());
    MX_ASSERT(m_mode == EFileOpenMode::kRead);
    if (!IsValid() || m_mode != EFileOpenMode::kRead)
        return 0;
    ByteSpinLock lock(m_lock);
    if (!SetPosition(ToWindowsHandle(m_handle), offset))
        return 0;
    return ReadLoop(m_handle, buffer, size);
}

uint32 RawFile::WriteBytes(const void* data, uint32 size)
{
    MX_PROFILE_ZONE("WriteBytes");
    MX_ASSERT(IsValid());
    MX_ASSERT(m_mode != EFileOpenMode::kRead);
    if (!IsValid() || m_mode == EFileOpenMode::kRead)
        return 0;
    ByteSpinLock lock(m_lock);
    return static_cast<uint32>(WriteFully(m_handle, data, size).bytes);
}

uint64 RawFile::Tell()
{
    if (!IsValid())
        return 0;
    LARGE_INTEGER zero{};
    LARGE_INTEGER position{};
    if (!::SetFilePointerEx(ToWindowsHandle(m_handle), zero, &position, FILE_CURRENT) ||
        position.QuadPart < 0)
        return 0;
    return static_cast<uint64>(position.QuadPart);
}

void RawFile::Seek(uint64 position)
{
    if (!IsValid())
        return;
    SetPosition(ToWindowsHandle(m_handle), position);
}
} // namespace Morvex
