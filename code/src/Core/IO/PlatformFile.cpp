// Platform file services: the parts that are the same on every platform (path forms, creating a
// path's missing directories one by one, and the listings' callable and pattern forms), over the
// platform's calls of PlatformFile_<Platform>.cpp.

#include "Core/IO/PlatformFile.h"

#include "Core/Assert.h"
#include "Core/Str.h"

#include <cstring>

namespace Morvex
{
namespace
{
// Adapts a pair of callables to the visitor interface. It holds references, so it lives only
// inside the function that owns the callables. An empty visit callable keeps the listing going,
// and an empty skip callable descends into every directory.
class CallableVisitor final : public DirectoryVisitor
{
public:
    CallableVisitor(DirectoryVisitFn& visit, DirectorySkipFn& skip) : m_visit(visit), m_skip(skip) {}
    bool Visit(const FilePath& directory, const DirEntry& entry) override
    {
        return m_visit ? m_visit(directory, entry) : true;
    }
    bool SkipDirectory(const DirEntry& entry) override { return m_skip ? m_skip(entry) : false; }

private:
    DirectoryVisitFn& m_visit;
    DirectorySkipFn& m_skip;
};
} // namespace

// "/x" and "C:/x" are absolute, while "C:" and "C:x" are not.
bool Platform_IsAbsolutePath(StrView path)
{
    if (path.length() >= 1 && FilePath::IsSeparator(path[0]))
        return true;
    return path.length() > 2 && path[1] == ':' && FilePath::IsSeparator(path[2]);
}

// Creates each directory named before a separator, one at a time. The text after the last
// separator is not created: "a/b/c.txt" makes "a" and "a/b".
DirCreateResult Platform_CreateParentDirectories(StrView path, DirAccess access)
{
    const uint32 length = path.length();
    // Refused before anything is made: no directory of a path that cannot be used is left behind.
    if (length > FilePath::kCapacity)
        return DirCreateResult::PathTooLong;
    uint32 start = 0;
    // A single leading '/' is kept as the root and never created; "//" is handled as the network
    // form below.
    if (length >= 1 && path[0] == '/' && !(length >= 2 && path[1] == '/'))
        start = 1;
    if (length >= 3 && path[1] == ':' && FilePath::IsSeparator(path[2]))
        start += 3;
    // For "//srv/share/x" the start moves past "//srv/" to 6, so creation begins with
    // "//srv/share".
    if (length >= 2 && ((path[0] == '/' && path[1] == '/') || (path[0] == '\\' && path[1] == '\\')))
    {
        // Network form: "//server/" is a root that is never created.
        start += 2;
        while (start < length && !FilePath::IsSeparator(path[start]))
            ++start;
        if (start < length)
            ++start;
        if (start >= FilePath::kCapacity)
            return DirCreateResult::PathTooLong;
    }
    if (start > length)
        start = length;

    char buffer[FilePath::kCapacity + 1];
    std::memcpy(buffer, path.data(), start);
    uint32 pos = start;
    for (uint32 i = start; i < length; ++i)
    {
        // Checking before each write keeps pos within the capacity, leaving room for the
        // terminator in buffer.
        if (pos >= FilePath::kCapacity)
            return DirCreateResult::PathTooLong;
        char c = path[i];
        if (FilePath::IsSeparator(c))
        {
            buffer[pos] = 0;
            // An empty component, such as the start of "/a", is never queried.
            if (pos > 0)
            {
                FileInfo info = Platform_GetFileInfo(StrView(buffer, pos));
                // A file standing where a directory belongs fails the whole call. AlreadyExists
                // counts as success, so a directory made at the same moment by someone else does
                // no harm.
                if (info.exists && !info.isDirectory)
                    return DirCreateResult::Failed;
                if (!info.exists &&
                    Platform_CreateSingleDirectory(StrView(buffer, pos), access) == DirCreateResult::Failed)
                    return DirCreateResult::Failed;
            }
            // Separators are stored as '/' whatever the input used.
            c = '/';
        }
        buffer[pos++] = c;
    }
    return DirCreateResult::Ok;
}

// The parents are created first, then the directory itself, whose AlreadyExists result is returned
// to the caller as it is.
DirCreateResult Platform_CreateDirectory(StrView dirView, DirAccess access)
{
    FilePath path;
    if (!path.TryAssign(dirView))
        return DirCreateResult::PathTooLong;
    const char* dir = path.c_str();
    MX_ASSERT(!Str::Empty(dir));
    if (Str::Empty(dir))
        return DirCreateResult::Failed;
    const DirCreateResult parents = Platform_CreateParentDirectories(path, access);
    if (parents != DirCreateResult::Ok)
        return parents;
    return Platform_CreateSingleDirectory(path, access);
}

bool Platform_IterateDirectory(StrView dir, DirectoryVisitFn visit, DirectorySkipFn skip)
{
    CallableVisitor visitor(visit, skip);
    return Platform_IterateDirectory(dir, visitor);
}

bool Platform_IterateDirectoryRecursively(StrView dir, DirectoryVisitFn visit, DirectorySkipFn skip)
{
    CallableVisitor visitor(visit, skip);
    return Platform_IterateDirectoryRecursively(dir, visitor);
}

// Lists one level only and skips directories. The pattern is matched against the file name alone,
// and a null pattern takes every file. Results are appended to files, which is not cleared first.
void Platform_FindFilesInDirectory(std::vector<FilePath>& files, StrView dir, const char* pattern)
{
    Platform_IterateDirectory(dir,
                              [&files, pattern](const FilePath&, const DirEntry& entry)
                              {
                                  if (entry.info.isDirectory)
                                      return true;
                                  FilePath name(entry.path.FileName());
                                  if (pattern == nullptr || Str::WildcardMatch(name.c_str(), pattern))
                                      files.push_back(entry.path);
                                  return true;
                              });
}
} // namespace Morvex
