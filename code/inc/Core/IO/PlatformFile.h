#pragma once
// Platform file services: existence, size, times and attributes of paths, directory creation,
// directory listings with a visitor, and the process's working directory and executable path.
//
// Paths are UTF-8 with '/' as separator; '\\' is accepted as a separator on input, and every path
// these functions build or return uses '/'. A path longer than a FilePath holds is refused (the
// call fails), never cut into the name of another file; a listed entry whose path would not fit is
// left out.
// Nothing here keeps state, takes a lock or logs: failures show only in the results. Any thread
// may call these functions; visitors run synchronously on the calling thread.
//
// This header is itself a platform seam: the path forms, the creation of a path's missing
// directories and the listings' callable and pattern forms are shared (PlatformFile.cpp); the rest
// is implemented once per platform (PlatformFile_Linux.cpp, PlatformFile_Windows.cpp). On Windows
// every path reaches the system as UTF-16 in the "\\?\" form, so paths past 260 characters work.

#include "Core/NativeFile.h"
#include "Core/StaticString.h"
#include "Core/StrView.h"
#include "Core/Timing/PlatformTime.h"
#include "Core/Types.h"

#include <functional>
#include <utility>
#include <vector>

namespace Morvex
{
// The description of one path. All zeros (exists false) when the path cannot be queried. Times
// are in UTC. On Linux the creation time is the birth time where the file system records it,
// else the status-change time; Windows records it.
struct FileInfo
{
    uint64 size = 0; // always 0 for a directory
    DateTime creationTime;
    DateTime lastAccessTime;
    DateTime lastWriteTime;
    uint8 isDirectory : 1 = 0;
    uint8 isReadOnly : 1 = 0; // Linux: no write permission bit set at all; Windows: the read-only attribute
    uint8 exists : 1 = 0;
};

// One entry of a listing: the listed directory, a '/' and the entry's name, then its description.
struct DirEntry
{
    FilePath path;
    FileInfo info;
};

enum class DirCreateResult : uint32
{
    Ok = 0,
    Failed = 1,
    AlreadyExists = 2,
    PathTooLong = 3,
};

// Receives the entries of a listing. Not owned by the listing; must outlive the call.
class DirectoryVisitor
{
public:
    // `directory` is the directory being listed, as passed in with '\\' turned into '/'. Return
    // false to stop listing this directory.
    virtual bool Visit(const FilePath& directory, const DirEntry& entry) = 0;
    // Asked only by the recursive listing, for a directory entry whose Visit returned true: true
    // means the listing does not descend into it.
    virtual bool SkipDirectory(const DirEntry& entry) = 0;

protected:
    ~DirectoryVisitor() = default;
};

using DirectoryVisitFn = std::function<bool(const FilePath& directory, const DirEntry& entry)>;
using DirectorySkipFn = std::function<bool(const DirEntry& entry)>;

// True when the system reports anything (file, directory, other) at the path.
bool Platform_PathExists(StrView path);
FileInfo Platform_GetFileInfo(StrView path);

// True for a path beginning with '/' (or '\\'), and, so that paths written for Windows keep
// their meaning, for the drive form ("C:/x", "c:\\x") longer than 2 bytes. "C:", "C:x" and
// "x/y" are relative.
bool Platform_IsAbsolutePath(StrView path);

// Who may use a directory that is created: Default gives the system's usual access (narrowed by the
// process's umask on Linux); Private keeps it to its owner (0700 on Linux; on Windows both take the
// ACL the parent passes on, which in the per-user folder is the user's alone). Existing directories
// keep theirs.
enum class DirAccess : uint8
{
    Default,
    Private,
};

// One directory creation: Ok, AlreadyExists when something of that name exists already, Failed
// otherwise. Creating is exclusive: Ok means this call made the directory.
DirCreateResult Platform_CreateSingleDirectory(StrView path, DirAccess access = DirAccess::Default);
// Creates every missing directory along the path up to its last separator; the last component is
// taken as a file name and not created. Ok, Failed (a component exists and is not a directory, or
// could not be made) or PathTooLong (a path's capacity reached before the end of the path).
DirCreateResult Platform_CreateParentDirectories(StrView path, DirAccess access = DirAccess::Default);
// Asserts "!Str::Empty(dir)" (and then answers Failed). Creates the parents, then the directory
// itself: Ok, AlreadyExists for an existing directory, Failed, PathTooLong.
DirCreateResult Platform_CreateDirectory(StrView dir, DirAccess access = DirAccess::Default);

// Which file a path or an open file is: equal identities are the same file, whatever the names
// (Linux: device and inode; Windows: volume serial number and file index).
struct FileIdentity
{
    uint64 device = 0;
    uint64 inode = 0;
    bool valid = false;
    bool operator==(const FileIdentity& other) const = default;
};
// The identity of the file a path names (symbolic links followed); not valid when it cannot be
// told.
FileIdentity Platform_GetFileIdentity(StrView path);

// A file's identity together with its size and its modification and status-change times: any write,
// truncation, rename over it or change of its metadata gives another stamp (within the system's
// time resolution). Not valid when the file cannot be queried.
struct FileStamp
{
    FileIdentity identity;
    uint64 size = 0;
    int64 modifiedNs = 0;
    int64 changedNs = 0;
    bool operator==(const FileStamp& other) const = default;
};
// The stamp of the file a path names (symbolic links followed).
FileStamp Platform_GetFileStamp(StrView path);

// Who may change what a directory holds: Private when it is a directory (not a symbolic link) owned by
// this process's effective user that no other user may write to (no write permission for its group
// or for others); Foreign when it is owned by another user or others may write to it; Missing when
// nothing is there or it cannot be queried.
// Windows keeps who may write in ACLs, which are not read here: a directory (not a link or junction)
// is Private, anything else there Foreign. The reporter's folders live in the per-user folder, whose
// ACL is the user's.
enum class DirectoryOwnership : uint32
{
    Missing = 0,
    Private = 1,
    Foreign = 2,
};
DirectoryOwnership Platform_GetDirectoryOwnership(StrView path);

// What is at a path itself; a symbolic link is reported as one, not followed.
enum class PathKind : uint32
{
    Missing = 0,
    Regular = 1,
    Directory = 2,
    SymbolicLink = 3, // on Windows any reparse point (a symbolic link, a junction)
    Other = 4,        // a device, a pipe, a socket
};
PathKind Platform_GetPathKind(StrView path);

// The canonical absolute form of an existing path: every symbolic link followed, "." and ".."
// resolved, '/' only. Empty when the path does not exist or cannot be resolved.
FilePath Platform_ResolvePath(StrView path);

// Renames `from` to `to`, replacing a file of that name in one step (the rename is atomic: a reader
// sees the old file or the new one). False when it cannot be done.
bool Platform_RenameFile(StrView from, StrView to);

// Writes a directory's entries to disk (after a rename or a file made in it), so that they survive
// the machine being switched off. False when it cannot be done. On Windows only checks that the
// directory exists: NTFS journals its metadata and renames are made write-through.
bool Platform_SyncDirectory(StrView dir);

class RawFile;

// Copies `size` bytes from the current position of one open file to the current position of another
// inside the system (a reflink or an in-kernel copy where the file systems allow), advancing both;
// `copied` tells how many bytes went. Unsupported (nothing copied) when the system cannot do it for
// these two files: the caller copies through memory instead. SourceShort when the source ended
// first; Failed on an error (a full disk, a failing device) and when either file is not open.
// Always Unsupported on Windows, which copies inside the system only between names.
enum class CopyDataResult
{
    Copied,
    Unsupported,
    SourceShort,
    Failed,
};
CopyDataResult Platform_CopyFileData(RawFile& from, RawFile& to, uint64 size, uint64& copied);

// Removes a directory and everything below it. Symbolic links inside are removed, never followed;
// nothing outside the directory is touched. False when anything could not be removed.
bool Platform_RemoveDirectoryTree(StrView dir);

// A lock on a file (created when missing; mode 0600 on Linux, the folder's ACL on Windows), held until its
// FileLock unlocks it (Unlock, destruction, or a move over it) or until the process ends, however it ends: a
// lock of a process that died never blocks. With wait false, a lock another process holds is not waited for;
// with wait true it is waited for at most kLockWaitMs, so a process that holds it for ever (or a
// stopped one) never holds the caller. The result is Held, Busy when another process holds the lock
// (after the wait), or Failed when the file cannot be opened or locked at all (a folder without
// rights, a path that is not a regular file: a FIFO, a device or a symbolic link planted there is
// never opened for good and never waited on); a lock file this process may only read is still
// locked. Opening the file never blocks. On Linux it is flock; on Windows LockFileEx of one byte far
// past the end of any real file, since Windows locks are mandatory: the locked file's contents stay
// readable and writable through other handles.
constexpr uint32 kLockWaitMs = 3000;
class FileLock;
FileLock Platform_LockFile(StrView path, bool wait);

// Owner of one lock from Platform_LockFile: move-only; unlocking closes the lock file. A FileLock
// made by default holds nothing and is Failed. One thread at a time.
class FileLock
{
public:
    enum class EState : uint8
    {
        Held,
        Busy,
        Failed,
    };

    FileLock() = default;
    FileLock(FileLock&& other) noexcept
        : m_file(std::move(other.m_file)), m_state(std::exchange(other.m_state, EState::Failed))
    {
    }
    FileLock& operator=(FileLock&& other) noexcept
    {
        if (this != &other)
        {
            m_file = std::move(other.m_file);
            m_state = std::exchange(other.m_state, EState::Failed);
        }
        return *this;
    }

    EState GetState() const { return m_state; }
    bool IsHeld() const { return m_state == EState::Held; }
    bool IsBusy() const { return m_state == EState::Busy; }
    // Lets the lock go (when held); the state becomes Failed.
    void Unlock()
    {
        m_file.Reset();
        m_state = EState::Failed;
    }

private:
    friend FileLock Platform_LockFile(StrView path, bool wait);
    FileLock(ScopedNativeFile file, EState state) : m_file(std::move(file)), m_state(state) {}

    ScopedNativeFile m_file;
    EState m_state = EState::Failed;
};

// Removes a regular file (or a symbolic link). Refuses directories and devices; false when nothing
// was removed.
bool Platform_DeleteFile(StrView path);

// Empty when the system cannot tell (or the path does not fit in 260 bytes).
FilePath Platform_GetCurrentDirectory();
FilePath Platform_GetExecutablePath();
// The folder of the executable (without a trailing '/', "/" for the root); empty when unknown.
FilePath Platform_GetExecutableFolder();

// Lists one directory, never reporting "." and "..". Returns false when the directory cannot be
// opened (the visitor is then never called), true otherwise, also when the visitor stopped early.
bool Platform_IterateDirectory(StrView dir, DirectoryVisitor& visitor);
bool Platform_IterateDirectory(StrView dir, DirectoryVisitFn visit, DirectorySkipFn skip = {});
// Depth-first, pre-order: a directory's entry is visited before its contents. A Visit that
// returns false inside a subdirectory ends only that subdirectory's listing. A subdirectory that
// cannot be opened is left out and the listing of its parent goes on. An empty skip callable
// skips nothing. The callables are destroyed before the call returns.
bool Platform_IterateDirectoryRecursively(StrView dir, DirectoryVisitor& visitor);
bool Platform_IterateDirectoryRecursively(StrView dir, DirectoryVisitFn visit, DirectorySkipFn skip = {});

// Appends the full path of every non-directory entry of `dir` whose name matches `pattern`
// (Str::WildcardMatch: '*', '?', case-sensitive; null matches every name). Not recursive; the
// order is the system's listing order.
void Platform_FindFilesInDirectory(std::vector<FilePath>& files, StrView dir, const char* pattern);
} // namespace Morvex
