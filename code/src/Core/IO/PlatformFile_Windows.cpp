// Platform file services on Windows.
//
// Every path is made UTF-16 and absolute in the "\\?\" form (ToWindowsPath), so no call cuts it at
// 260 characters; every path handed back is UTF-8 with '/'.
//
// Platform_PathExists             -> GetFileAttributesExW
// Platform_GetFileInfo            -> GetFileAttributesExW; a reparse point (a symbolic link, a
//                                    junction) is opened and described by GetFileInformationByHandle,
//                                    so that links are followed as on Linux
// Platform_CreateSingleDirectory  -> CreateDirectoryW (no security attributes: the parent's ACL)
// Platform_GetFileIdentity        -> CreateFileW(0 access, FILE_FLAG_BACKUP_SEMANTICS) +
//                                    GetFileInformationByHandle
// Platform_GetFileStamp           -> the same + GetFileInformationByHandleEx(FileBasicInfo)
// Platform_GetDirectoryOwnership  -> GetFileAttributesExW (no ACL check, see below)
// Platform_GetPathKind            -> GetFileAttributesExW
// Platform_ResolvePath            -> CreateFileW + GetFinalPathNameByHandleW
// Platform_RenameFile             -> MoveFileExW(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
// Platform_SyncDirectory          -> GetFileAttributesExW only (see below)
// Platform_CopyFileData           -> none: Unsupported, the caller copies through memory
// Platform_RemoveDirectoryTree    -> FindFirstFileExW/FindNextFileW, DeleteFileW, RemoveDirectoryW
// Platform_LockFile               -> CreateFileW(OPEN_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT) +
//                                    LockFileEx(LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY)
// Platform_DeleteFile             -> DeleteFileW (RemoveDirectoryW for a directory link)
// Platform_GetCurrentDirectory    -> GetCurrentDirectoryW
// Platform_GetExecutablePath      -> GetModuleFileNameW(null)
// Platform_IterateDirectory       -> FindFirstFileExW(FindExInfoBasic) / FindNextFileW / FindClose
//
// Ownership: Windows keeps who may write a folder in its ACL, not in an owner and mode bits. The
// reporter's folders live in the per-user folder (%LOCALAPPDATA%), whose ACL is the user's, and the
// folders made there inherit it; no ACL is read here, so an existing directory is Private.
//
// Durability: NTFS journals its metadata, and renames are made with MOVEFILE_WRITE_THROUGH, so a
// directory has nothing left to write; a directory handle cannot be flushed without write access.
//
// Handles are opened without security attributes, so no child process inherits one.

#include "Core/IO/PlatformFile.h"

#include "Core/IO/RawFile.h"
#include "Core/NativeFile_Windows.h"
#include "FileStamp_Windows.h"

#include "Core/Profiler/Profiler.h"
#include "Core/Str.h"

#include <string>

namespace Morvex
{
namespace
{
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The system's form of an engine path; false for a path that is too long for the engine, not UTF-8,
// or cannot be made absolute.
bool ToSystemPath(StrView path, std::wstring& out)
{
    if (path.length() > FilePath::kCapacity)
        return false;
    return ToWindowsPath(path, out);
}

DateTime ToDateTime(const FILETIME& time)
{
    return TimeToUtcDateTime(FileTimeToTimeMs(FileTimeTicks(time)));
}

void FillInfo(DWORD attributes, const FILETIME& created, const FILETIME& accessed, const FILETIME& written,
              DWORD sizeHigh, DWORD sizeLow, FileInfo& info)
{
    info = FileInfo();
    const bool isDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.isDirectory = isDirectory ? 1 : 0;
    info.isReadOnly = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 1 : 0;
    info.exists = 1;
    info.size = isDirectory ? 0 : (static_cast<uint64>(sizeHigh) << 32) | sizeLow;
    info.creationTime = ToDateTime(created);
    info.lastAccessTime = ToDateTime(accessed);
    info.lastWriteTime = ToDateTime(written);
}

// A handle that only asks about the file (no read or write access), on directories too; links are
// followed unless `ownEntry`.
ScopedFileHandle OpenForQuery(const std::wstring& path, bool ownEntry = false)
{
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (ownEntry ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    return ScopedFileHandle(
        ::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
}

// The description of what a path names, a link's target rather than the link.
bool QueryInfo(const std::wstring& path, FileInfo& info)
{
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return false;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    {
        BY_HANDLE_FILE_INFORMATION target{};
        const ScopedFileHandle handle = OpenForQuery(path);
        // A dangling link is described as the link itself, as on Linux.
        if (handle && ::GetFileInformationByHandle(handle.Get(), &target))
        {
            FillInfo(target.dwFileAttributes, target.ftCreationTime, target.ftLastAccessTime,
                     target.ftLastWriteTime, target.nFileSizeHigh, target.nFileSizeLow, info);
            return true;
        }
    }
    FillInfo(data.dwFileAttributes, data.ftCreationTime, data.ftLastAccessTime, data.ftLastWriteTime,
             data.nFileSizeHigh, data.nFileSizeLow, info);
    return true;
}

bool GetAttributes(StrView path, DWORD& attributes)
{
    std::wstring p;
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!ToSystemPath(path, p) || !::GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data))
        return false;
    attributes = data.dwFileAttributes;
    return true;
}

bool IsDot(const wchar_t* name)
{
    return (name[0] == L'.' && name[1] == 0) || (name[0] == L'.' && name[1] == L'.' && name[2] == 0);
}

// Starts a listing of `dir` (in the system's form); an invalid handle when it cannot be opened.
ScopedFindHandle FindFirst(const std::wstring& dir, WIN32_FIND_DATAW& data)
{
    std::wstring pattern = dir;
    if (!pattern.empty() && pattern.back() != L'\\')
        pattern += L'\\';
    pattern += L'*';
    return ScopedFindHandle(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                               nullptr, FIND_FIRST_EX_LARGE_FETCH));
}

// Entry callback of the listings; `isLink` marks entries that are reparse points (links, junctions),
// which are reported but never descended into, so a link to an ancestor cannot make a recursive
// listing endless.
template <typename Fn>
bool ListDirectory(StrView dirView, Fn&& onEntry)
{
    const FilePath dir = FilePath::Normalized(dirView);
    if (dir.empty() && !dirView.empty())
        return false;
    std::wstring system;
    if (!ToSystemPath(dir.empty() ? StrView(".") : dir.view(), system))
        return false;
    WIN32_FIND_DATAW data{};
    const ScopedFindHandle find = FindFirst(system, data);
    if (!find)
        return false;
    do
    {
        if (IsDot(data.cFileName))
            continue;
        const std::string name = WideToUtf8(data.cFileName);
        DirEntry entry;
        entry.path = dir;
        // An entry whose full path would not fit a path cannot be named: it is left out.
        if (name.empty() ||
            !entry.path.TryAppendPath(StrView(name.c_str(), static_cast<uint32>(name.size()))))
            continue;
        const bool isLink = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        std::wstring entryPath;
        if (!isLink || !ToSystemPath(entry.path, entryPath) || !QueryInfo(entryPath, entry.info))
            FillInfo(data.dwFileAttributes, data.ftCreationTime, data.ftLastAccessTime, data.ftLastWriteTime,
                     data.nFileSizeHigh, data.nFileSizeLow, entry.info);
        if (!onEntry(dir, entry, isLink))
            break;
    } while (::FindNextFileW(find.Get(), &data));
    return true;
}

bool IterateRecursively(StrView dir, DirectoryVisitor& visitor)
{
    return ListDirectory(dir,
                         [&visitor](const FilePath& directory, const DirEntry& entry, bool isLink)
                         {
                             if (!visitor.Visit(directory, entry))
                                 return false;
                             if (!entry.info.isDirectory || isLink)
                                 return true;
                             if (visitor.SkipDirectory(entry))
                                 return true;
                             // A subdirectory that cannot be opened is left out; the parent's listing goes
                             // on.
                             IterateRecursively(entry.path, visitor);
                             return true;
                         });
}
} // namespace

bool Platform_PathExists(StrView path)
{
    DWORD attributes = 0;
    return GetAttributes(path, attributes);
}

FileInfo Platform_GetFileInfo(StrView path)
{
    FileInfo info;
    std::wstring p;
    if (!ToSystemPath(path, p) || !QueryInfo(p, info))
        return FileInfo();
    return info;
}

DirCreateResult Platform_CreateSingleDirectory(StrView path, DirAccess)
{
    std::wstring p;
    if (!ToSystemPath(path, p))
        return DirCreateResult::Failed;
    if (::CreateDirectoryW(p.c_str(), nullptr))
        return DirCreateResult::Ok;
    return ::GetLastError() == ERROR_ALREADY_EXISTS ? DirCreateResult::AlreadyExists
                                                    : DirCreateResult::Failed;
}

FileIdentity Platform_GetFileIdentity(StrView path)
{
    std::wstring p;
    if (!ToSystemPath(path, p))
        return FileIdentity();
    const ScopedFileHandle handle = OpenForQuery(p);
    return IdentityOfHandle(handle.Get());
}

FileStamp Platform_GetFileStamp(StrView path)
{
    std::wstring p;
    if (!ToSystemPath(path, p))
        return FileStamp();
    const ScopedFileHandle handle = OpenForQuery(p);
    return StampOfHandle(handle.Get());
}

DirectoryOwnership Platform_GetDirectoryOwnership(StrView path)
{
    DWORD attributes = 0;
    if (!GetAttributes(path, attributes))
        return DirectoryOwnership::Missing;
    // A link or a file where a directory belongs may have been planted there.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return DirectoryOwnership::Foreign;
    return DirectoryOwnership::Private;
}

PathKind Platform_GetPathKind(StrView path)
{
    DWORD attributes = 0;
    if (!GetAttributes(path, attributes))
        return PathKind::Missing;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return PathKind::SymbolicLink;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return PathKind::Directory;
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0)
        return PathKind::Other;
    return PathKind::Regular;
}

FilePath Platform_ResolvePath(StrView path)
{
    std::wstring p;
    if (!ToSystemPath(path, p))
        return FilePath();
    const ScopedFileHandle handle = OpenForQuery(p);
    if (!handle)
        return FilePath();
    const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    std::wstring resolved;
    const DWORD needed = ::GetFinalPathNameByHandleW(handle.Get(), nullptr, 0, flags);
    if (needed != 0)
    {
        resolved.resize(needed);
        const DWORD written = ::GetFinalPathNameByHandleW(handle.Get(), resolved.data(), needed, flags);
        resolved.resize(written != 0 && written < needed ? written : 0);
    }
    // Some systems (Wine) give no final name past 260 characters: the absolute form GetFullPathNameW
    // made, with "." and ".." resolved, is the answer then; links inside it stay as they are.
    if (resolved.empty())
        resolved = p;
    const std::string utf8 = FromWindowsPath(resolved.c_str(), static_cast<int>(resolved.size()));
    FilePath out;
    out.TryAssign(StrView(utf8.c_str(), static_cast<uint32>(utf8.size())));
    return out;
}

bool Platform_RenameFile(StrView from, StrView to)
{
    std::wstring a;
    std::wstring b;
    return ToSystemPath(from, a) && ToSystemPath(to, b) &&
           ::MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}

namespace
{
// DeleteFileW refuses a read-only file, which unlink on Linux removes: the attribute is cleared first.
bool DeleteEntry(const std::wstring& path, DWORD attributes)
{
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
        ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    // A directory link is removed as a directory; what it points at is never touched.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return ::RemoveDirectoryW(path.c_str()) != 0;
    return ::DeleteFileW(path.c_str()) != 0;
}

// Removes what a directory holds, then the directory. Reparse points are removed as entries, never
// followed.
bool RemoveTree(const std::wstring& dir)
{
    bool ok = true;
    {
        WIN32_FIND_DATAW data{};
        const ScopedFindHandle find = FindFirst(dir, data);
        if (!find)
            return false;
        do
        {
            if (IsDot(data.cFileName))
                continue;
            const std::wstring path = dir + L'\\' + data.cFileName;
            const DWORD attributes = data.dwFileAttributes;
            if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
                ok = RemoveTree(path) && ok;
            else
                ok = DeleteEntry(path, attributes) && ok;
        } while (::FindNextFileW(find.Get(), &data));
    }
    // The listing is closed before the directory is removed.
    return ::RemoveDirectoryW(dir.c_str()) != 0 && ok;
}
} // namespace

bool Platform_RemoveDirectoryTree(StrView dir)
{
    std::wstring p;
    if (!ToSystemPath(dir, p))
        return false;
    while (p.size() > 7 && p.back() == L'\\')
        p.pop_back();
    DWORD attributes = ::GetFileAttributesW(p.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return false;
    // A link given as the tree is removed itself, as unlinkat removes a link on Linux.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return ::RemoveDirectoryW(p.c_str()) != 0;
    return RemoveTree(p);
}

FileLock Platform_LockFile(StrView path, bool wait)
{
    std::wstring p;
    if (!ToSystemPath(path, p))
        return FileLock();
    // FILE_FLAG_OPEN_REPARSE_POINT: a link planted in the lock's place is opened as itself and
    // refused below, never followed.
    const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE handle = ::CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS,
                                  flags, nullptr);
    // LockFileEx needs only read access: a lock file left read-only still serves as one.
    if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_ACCESS_DENIED)
        handle = ::CreateFileW(p.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
    ScopedFileHandle file(handle);
    if (!file)
        return FileLock();
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file.Get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file.Get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return FileLock();
    // Windows locks are mandatory: a locked range cannot be read or written through any other
    // handle. The lock therefore covers one byte far past the end of any real file, so that a file
    // locked while it is written (the run log) stays readable and writable. The lock belongs to the
    // handle: closing it, or the end of the process however it ends, lets it go, so a dead holder
    // never blocks. A live holder is waited for by polling up to a deadline.
    constexpr DWORD kLockOffsetHigh = 0x7fffffffu;
    const ULONGLONG deadline = ::GetTickCount64() + (wait ? kLockWaitMs : 0);
    DWORD pauseMs = 1;
    for (;;)
    {
        OVERLAPPED at{};
        at.OffsetHigh = kLockOffsetHigh;
        if (::LockFileEx(file.Get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
            return FileLock(ScopedNativeFile(ToNativeFile(file.Release())), FileLock::EState::Held);
        const DWORD error = ::GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING)
            break;
        const ULONGLONG now = ::GetTickCount64();
        if (now >= deadline)
            return FileLock(ScopedNativeFile(), FileLock::EState::Busy);
        const ULONGLONG left = deadline - now;
        ::Sleep(static_cast<DWORD>(pauseMs < left ? pauseMs : left));
        pauseMs = pauseMs < 50 ? pauseMs * 2 : 50;
    }
    return FileLock();
}

CopyDataResult Platform_CopyFileData(RawFile& from, RawFile& to, uint64, uint64& copied)
{
    copied = 0;
    // Windows copies inside the system only between names (CopyFileExW), never between two open
    // handles.
    if (!from.IsValid() || !to.IsValid())
        return CopyDataResult::Failed;
    return CopyDataResult::Unsupported;
}

bool Platform_SyncDirectory(StrView dir)
{
    DWORD attributes = 0;
    return GetAttributes(dir, attributes) && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool Platform_DeleteFile(StrView path)
{
    std::wstring p;
    if (!ToSystemPath(path, p))
        return false;
    const DWORD attributes = ::GetFileAttributesW(p.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DEVICE) != 0)
        return false;
    // Directories are refused, except a link to one, which is removed as a link.
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        return false;
    return DeleteEntry(p, attributes);
}

FilePath Platform_GetCurrentDirectory()
{
    const DWORD needed = ::GetCurrentDirectoryW(0, nullptr);
    if (needed == 0)
        return FilePath();
    std::wstring buffer(needed, L'\0');
    const DWORD written = ::GetCurrentDirectoryW(needed, buffer.data());
    if (written == 0 || written >= needed)
        return FilePath();
    const std::string utf8 = FromWindowsPath(buffer.c_str(), static_cast<int>(written));
    // A working directory longer than a FilePath cannot be named honestly: answer empty.
    FilePath out;
    out.TryAssign(StrView(utf8.c_str(), static_cast<uint32>(utf8.size())));
    return out;
}

FilePath Platform_GetExecutableFolder()
{
    const FilePath path = Platform_GetExecutablePath();
    return FilePath(path.Directory());
}

FilePath Platform_GetExecutablePath()
{
    // GetModuleFileNameW cuts the name to the buffer without saying how much it needs: the buffer
    // grows until the name fits, up to the longest path the system has.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;)
    {
        const DWORD written = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (written == 0)
            return FilePath();
        if (written < buffer.size())
        {
            const std::string utf8 = FromWindowsPath(buffer.c_str(), static_cast<int>(written));
            FilePath out;
            out.TryAssign(StrView(utf8.c_str(), static_cast<uint32>(utf8.size())));
            return out;
        }
        if (buffer.size() >= 32768)
            return FilePath();
        buffer.resize(buffer.size() * 2);
    }
}

bool Platform_IterateDirectory(StrView dir, DirectoryVisitor& visitor)
{
    return ListDirectory(dir, [&visitor](const FilePath& directory, const DirEntry& entry, bool)
                         { return visitor.Visit(directory, entry); });
}

bool Platform_IterateDirectoryRecursively(StrView dir, DirectoryVisitor& visitor)
{
    MX_PROFILE_ZONE("Platform_IterateDirectoryRecursively");
    return IterateRecursively(dir, visitor);
}
} // namespace Morvex
