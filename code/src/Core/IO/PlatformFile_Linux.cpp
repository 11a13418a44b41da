// Platform file services on Linux.
//
// Mapping: attributes come from statx (following symbolic links; a dangling link is described as
// the link itself), the creation time is the birth time where the file system records it, else
// the status-change time; "read-only" means no write permission bit is set. Listings use
// opendir/readdir with one statx per entry, because d_type may be unknown. Directories reached
// through a symbolic link are reported but never descended into, so a link to an ancestor cannot
// make a recursive listing endless. Platform_LockFile is open (O_NONBLOCK, regular files only) and
// flock(LOCK_EX | LOCK_NB), tried again until its deadline on CLOCK_MONOTONIC.

#include "Core/IO/PlatformFile.h"

#include "Core/IO/RawFile.h"
#include "Core/NativeFile_Posix.h"
#include "FileStamp_Linux.h"
#include "PrivateGroup_Linux.h"

#include "Core/Assert.h"
#include "Core/Profiler/Profiler.h"
#include "Core/Str.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Morvex
{
namespace
{
// A NUL-terminated copy with '/' as the only separator. A text longer than a path is refused
// (empty): cut, it would name another file.
FilePath ToSystemPath(StrView path)
{
    return FilePath::Normalized(path);
}

// A stream over a directory descriptor (fdopendir), which then owns the descriptor; the descriptor is
// closed when no stream can be made.
ScopedDirectoryStream StreamOf(ScopedDescriptor directory)
{
    if (!directory)
        return ScopedDirectoryStream();
    DIR* stream = ::fdopendir(directory.Get());
    if (stream != nullptr)
        (void)directory.Release();
    return ScopedDirectoryStream(stream);
}

DateTime ToDateTime(const statx_timestamp& ts)
{
    return TimeToUtcDateTime(static_cast<int64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
}

void FillInfo(const struct statx& st, FileInfo& info)
{
    info = FileInfo();
    bool isDirectory = S_ISDIR(st.stx_mode);
    info.isDirectory = isDirectory ? 1 : 0;
    info.isReadOnly = (st.stx_mode & 0222) == 0 ? 1 : 0;
    info.exists = 1;
    info.size = isDirectory ? 0 : st.stx_size;
    info.creationTime = ToDateTime((st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_ctime);
    info.lastAccessTime = ToDateTime(st.stx_atime);
    info.lastWriteTime = ToDateTime(st.stx_mtime);
}

// Describes `name` relative to `dirFd`; isLink tells whether the name itself is a symbolic link.
bool QueryInfo(int dirFd, const char* name, FileInfo& info, bool& isLink)
{
    struct statx st
    {
    };
    const unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
    if (statx(dirFd, name, AT_SYMLINK_NOFOLLOW, mask, &st) != 0)
        return false;
    isLink = S_ISLNK(st.stx_mode);
    if (isLink)
    {
        struct statx target
        {
        };
        if (statx(dirFd, name, 0, mask, &target) == 0)
            st = target;
    }
    FillInfo(st, info);
    return true;
}

// Entry callback of the shared listing; `isLink` marks entries reached through a symbolic link.
template <typename Fn>
bool ListDirectory(StrView dirView, Fn&& onEntry)
{
    FilePath dir = ToSystemPath(dirView);
    if (dir.empty() && !dirView.empty())
        return false;
    const ScopedDirectoryStream stream = StreamOf(
        ScopedDescriptor(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!stream)
        return false;
    DIR* const d = stream.Get();
    while (true)
    {
        errno = 0;
        dirent* e = readdir(d);
        if (!e)
            break;
        const char* name = e->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        DirEntry entry;
        bool isLink = false;
        // An entry removed between readdir and statx is simply not reported.
        if (!QueryInfo(dirfd(d), name, entry.info, isLink))
            continue;
        entry.path = dir;
        // An entry whose full path would not fit a path cannot be named: it is left out.
        if (!entry.path.TryAppendPath(name))
            continue;
        if (!onEntry(dir, entry, isLink))
            break;
    }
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
    FilePath p = ToSystemPath(path);
    struct stat st
    {
    };
    return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

FileInfo Platform_GetFileInfo(StrView path)
{
    FileInfo info;
    FilePath p = ToSystemPath(path);
    bool isLink = false;
    if (p.empty() || !QueryInfo(AT_FDCWD, p.c_str(), info, isLink))
        return FileInfo();
    return info;
}

namespace
{
// DirAccess as mkdir's mode: Default 0777 and Private 0700, both before the umask.
mode_t DirMode(DirAccess access)
{
    return access == DirAccess::Private ? S_IRWXU : S_IRWXU | S_IRWXG | S_IRWXO;
}
} // namespace

DirCreateResult Platform_CreateSingleDirectory(StrView path, DirAccess access)
{
    FilePath p = ToSystemPath(path);
    if (p.empty())
        return DirCreateResult::Failed;
    if (::mkdir(p.c_str(), DirMode(access)) == 0)
        return DirCreateResult::Ok;
    return errno == EEXIST ? DirCreateResult::AlreadyExists : DirCreateResult::Failed;
}

FileIdentity Platform_GetFileIdentity(StrView path)
{
    FilePath p = ToSystemPath(path);
    struct stat st
    {
    };
    FileIdentity identity;
    if (p.empty() || ::stat(p.c_str(), &st) != 0)
        return identity;
    identity.device = static_cast<uint64>(st.st_dev);
    identity.inode = static_cast<uint64>(st.st_ino);
    identity.valid = true;
    return identity;
}

FileStamp Platform_GetFileStamp(StrView path)
{
    FilePath p = ToSystemPath(path);
    struct stat st
    {
    };
    if (p.empty() || ::stat(p.c_str(), &st) != 0)
        return FileStamp();
    return StampOf(st);
}

// lstat: st_uid against geteuid, S_IWOTH in st_mode, and S_IWGRP unless the group is the owner's
// private one.
DirectoryOwnership Platform_GetDirectoryOwnership(StrView path)
{
    FilePath p = ToSystemPath(path);
    struct stat st
    {
    };
    if (p.empty() || ::lstat(p.c_str(), &st) != 0)
        return DirectoryOwnership::Missing;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || OthersMayWrite(st))
        return DirectoryOwnership::Foreign;
    return DirectoryOwnership::Private;
}

PathKind Platform_GetPathKind(StrView path)
{
    FilePath p = ToSystemPath(path);
    struct stat st
    {
    };
    if (p.empty() || ::lstat(p.c_str(), &st) != 0)
        return PathKind::Missing;
    if (S_ISREG(st.st_mode))
        return PathKind::Regular;
    if (S_ISDIR(st.st_mode))
        return PathKind::Directory;
    if (S_ISLNK(st.st_mode))
        return PathKind::SymbolicLink;
    return PathKind::Other;
}

FilePath Platform_ResolvePath(StrView path)
{
    FilePath p = ToSystemPath(path);
    char resolved[PATH_MAX];
    if (p.empty() || ::realpath(p.c_str(), resolved) == nullptr)
        return FilePath();
    FilePath out;
    out.TryAssign(StrView(resolved));
    return out;
}

bool Platform_RenameFile(StrView from, StrView to)
{
    const FilePath a = ToSystemPath(from);
    const FilePath b = ToSystemPath(to);
    return !a.empty() && !b.empty() && ::rename(a.c_str(), b.c_str()) == 0;
}

namespace
{
int64 MonotonicMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Removes what a directory descriptor holds, then the entry `name` of `parentFd` itself. Links are
// unlinked, never followed; a subdirectory is opened with O_NOFOLLOW so that it cannot be swapped
// for a link to somewhere else.
bool RemoveTreeAt(int parentFd, const char* name)
{
    ScopedDirectoryStream stream =
        StreamOf(ScopedDescriptor(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (!stream)
        return false;
    DIR* const d = stream.Get();
    bool ok = true;
    while (dirent* e = readdir(d))
    {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
            continue;
        struct stat st
        {
        };
        if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        {
            ok = false;
            continue;
        }
        if (S_ISDIR(st.st_mode))
            ok = RemoveTreeAt(dirfd(d), e->d_name) && ok;
        else
            ok = ::unlinkat(dirfd(d), e->d_name, 0) == 0 && ok;
    }
    // The directory is closed before its entry is removed.
    stream.Reset();
    return ::unlinkat(parentFd, name, AT_REMOVEDIR) == 0 && ok;
}
} // namespace

bool Platform_RemoveDirectoryTree(StrView dir)
{
    const FilePath p = ToSystemPath(dir);
    if (p.empty())
        return false;
    return RemoveTreeAt(AT_FDCWD, p.c_str());
}

FileLock Platform_LockFile(StrView path, bool wait)
{
    const FilePath p = ToSystemPath(path);
    if (p.empty())
        return FileLock();
    // O_NONBLOCK: opening a FIFO planted in the lock's place (read-only, without a writer) would
    // otherwise wait for a writer that never comes.
    const int flags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd;
    do
        fd = ::open(p.c_str(), O_RDWR | O_CREAT | flags, 0600);
    while (fd < 0 && errno == EINTR);
    // flock needs no write access: a lock file left by another user (or in a folder now read-only)
    // still serves as one.
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
    {
        do
            fd = ::open(p.c_str(), O_RDONLY | flags);
        while (fd < 0 && errno == EINTR);
    }
    ScopedNativeFile file(ToNativeFile(fd));
    if (!file)
        return FileLock();
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return FileLock();
    // flock belongs to the open file description: it goes with the descriptor, also when the
    // process is killed, so a dead holder never blocks the next reporter. A live holder is waited
    // for by polling with LOCK_NB up to a deadline: a blocking flock cannot be given a time-out
    // without a signal, which would reach every thread of the process.
    const int64 deadline = MonotonicMs() + (wait ? kLockWaitMs : 0);
    int64 pauseMs = 1;
    for (;;)
    {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return FileLock(std::move(file), FileLock::EState::Held);
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            break;
        const int64 left = deadline - MonotonicMs();
        if (left <= 0)
            return FileLock(ScopedNativeFile(), FileLock::EState::Busy);
        const int64 pause = pauseMs < left ? pauseMs : left;
        const timespec ts{static_cast<time_t>(pause / 1000), static_cast<long>(pause % 1000) * 1000000L};
        ::nanosleep(&ts, nullptr);
        pauseMs = pauseMs < 50 ? pauseMs * 2 : 50;
    }
    return FileLock();
}

CopyDataResult Platform_CopyFileData(RawFile& fromFile, RawFile& toFile, uint64 size, uint64& copied)
{
    copied = 0;
    const int from = ToDescriptor(fromFile.GetHandle());
    const int to = ToDescriptor(toFile.GetHandle());
    if (from < 0 || to < 0)
        return CopyDataResult::Failed;
    while (copied < size)
    {
        const uint64 left = size - copied;
        const size_t piece = left > (1u << 30) ? (1u << 30) : static_cast<size_t>(left);
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, piece, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
        {
            // Kernels and file systems without the call (or without it between these two files)
            // say so at once; anything later is a real error.
            if (copied == 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP ||
                                errno == EBADF || errno == EPERM || errno == ETXTBSY))
                return CopyDataResult::Unsupported;
            return CopyDataResult::Failed;
        }
        if (n == 0)
            // Some file systems (proc, sys) answer 0 for what they cannot copy: only a source that
            // already gave bytes has really ended.
            return copied == 0 ? CopyDataResult::Unsupported : CopyDataResult::SourceShort;
        copied += static_cast<uint64>(n);
    }
    return CopyDataResult::Copied;
}

bool Platform_SyncDirectory(StrView dir)
{
    const FilePath p = ToSystemPath(dir);
    if (p.empty())
        return false;
    int fd;
    do
        fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    const ScopedDescriptor directory(fd);
    if (!directory)
        return false;
    int rc;
    do
        rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

bool Platform_DeleteFile(StrView path)
{
    FilePath p = ToSystemPath(path);
    struct stat st
    {
    };
    if (p.empty() || ::lstat(p.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)))
        return false;
    return ::unlink(p.c_str()) == 0;
}

FilePath Platform_GetCurrentDirectory()
{
    char buffer[PATH_MAX];
    // A working directory longer than a FilePath cannot be named honestly: answer empty.
    if (!::getcwd(buffer, sizeof(buffer)) || std::strlen(buffer) > FilePath::kCapacity)
        return FilePath();
    return FilePath(buffer);
}

FilePath Platform_GetExecutableFolder()
{
    const FilePath path = Platform_GetExecutablePath();
    return FilePath(path.Directory());
}

FilePath Platform_GetExecutablePath()
{
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0 || static_cast<size_t>(n) > FilePath::kCapacity)
        return FilePath();
    return FilePath(StrView(buffer, static_cast<uint32>(n)));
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
