// Platform file services against real temporary folders.

#include "Core/IO/PlatformFile.h"
#include "Core/IO/RawFile.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace Morvex;
using Morvex::Test::AssertRecorder;
using Morvex::Test::ScopedTmpfs;
using Morvex::Test::TempDir;

namespace
{
// Our path views from test strings.
StrView S(const std::string& s)
{
    return StrView(s.data(), static_cast<uint32>(s.size()));
}

// Uses stat, which follows links, so a link to a directory also counts; any stat failure, such as
// a missing path, gives false.
bool IsDir(const std::string& path)
{
    struct stat st
    {
    };
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat, so a dangling link still exists. The tests use this to check that nothing at all was
// left at a path, not even a link.
bool Exists(const std::string& path)
{
    struct stat st
    {
    };
    return lstat(path.c_str(), &st) == 0;
}

// Copies to strings and sorts them, so comparisons do not depend on the order in which the
// directory was read.
std::vector<std::string> Names(const std::vector<FilePath>& paths)
{
    std::vector<std::string> out;
    for (const FilePath& p : paths)
        out.emplace_back(p.c_str());
    std::sort(out.begin(), out.end());
    return out;
}

// Keeps every visited path in order.
class RecordingVisitor final : public DirectoryVisitor
{
public:
    // Records the listed directory, the entry path and its info at the same index of three
    // parallel vectors. It returns false once paths reaches stopAfter: with stopAfter 2, the
    // second call sees size 2 < 2 fail and asks the listing to stop.
    bool Visit(const FilePath& directory, const DirEntry& entry) override
    {
        directories.emplace_back(directory.c_str());
        paths.emplace_back(entry.path.c_str());
        infos.push_back(entry.info);
        return stopAfter == 0 || paths.size() < stopAfter;
    }
    // Matches anywhere in the full entry path, including the temporary folder's own part, not just
    // the last component.
    bool SkipDirectory(const DirEntry& entry) override
    {
        return std::string(entry.path.c_str()).find("skip") != std::string::npos;
    }

    // Zero means never ask to stop.
    size_t stopAfter = 0;
    std::vector<std::string> directories;
    std::vector<std::string> paths;
    std::vector<FileInfo> infos;
};

// Returns v.size() when s is absent, so "less than size" means present and "equal to size" means
// absent in the checks below.
size_t IndexOf(const std::vector<std::string>& v, const std::string& s)
{
    return static_cast<size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}
} // namespace

// Both '/' and '\\' count as a root separator. A drive letter counts only when a separator follows
// it, so "C:" and "C:x" are relative while "x:/" is absolute. Empty, "./x" and ".." are relative.
TEST(PlatformFile, IsAbsolutePath)
{
    const struct
    {
        const char* path;
        bool absolute;
    } cases[] = {
        {"/x", true},
        {"/", true},
        {"\\x", true},
        {"//server/share", true},
        {"\\\\server\\share", true},
        {"C:/x", true},
        {"c:\\x", true},
        {"C:", false},
        {"C:x", false},
        {"x/y", false},
        {"", false},
        {"./x", false},
        {"x:/", true},
        {"..", false},
    };
    // Streaming the path names the failing case in the report.
    for (const auto& c : cases)
        EXPECT_EQ(Platform_IsAbsolutePath(c.path), c.absolute) << c.path;
}

TEST(PlatformFile, CreateDirectoryMakesEveryParent)
{
    TempDir tmp;
    std::string abc = tmp.Join("a/b/c");
    // Every missing parent is made on the first call. A second call on an existing directory
    // reports AlreadyExists, not Ok, and so does the single-level variant.
    EXPECT_EQ(Platform_CreateDirectory(S(abc)), DirCreateResult::Ok);
    EXPECT_TRUE(IsDir(tmp.Join("a")));
    EXPECT_TRUE(IsDir(tmp.Join("a/b")));
    EXPECT_TRUE(IsDir(abc));
    EXPECT_EQ(Platform_CreateDirectory(S(abc)), DirCreateResult::AlreadyExists);
    EXPECT_EQ(Platform_CreateSingleDirectory(S(abc)), DirCreateResult::AlreadyExists);

    // Backslashes separate too; what is built uses '/'.
    std::string mixed = tmp.Path() + "\\d\\e";
    // The backslashes split "d" and "e" into nested directories, which are then found through a
    // '/' path.
    EXPECT_EQ(Platform_CreateDirectory(S(mixed)), DirCreateResult::Ok);
    EXPECT_TRUE(IsDir(tmp.Join("d/e")));
}

TEST(PlatformFile, CreateDirectoryStopsAtARegularFile)
{
    TempDir tmp;
    tmp.WriteFile("a/b", "file");
    // A regular file in the middle of the path gives Failed. Nothing is created beneath it, and
    // the file's contents stay as they were.
    EXPECT_EQ(Platform_CreateDirectory(S(tmp.Join("a/b/c/d"))), DirCreateResult::Failed);
    EXPECT_FALSE(Exists(tmp.Join("a/b/c")));
    EXPECT_EQ(tmp.ReadFile("a/b"), "file");
    // Making the parents of a path under that same file fails in the same way.
    EXPECT_EQ(Platform_CreateParentDirectories(S(tmp.Join("a/b/x.txt"))), DirCreateResult::Failed);
}

TEST(PlatformFile, CreateParentsLeavesTheFileName)
{
    TempDir tmp;
    // Only the parents are made; the last component, taken as a file name, is not created.
    EXPECT_EQ(Platform_CreateParentDirectories(S(tmp.Join("a/b/file.txt"))), DirCreateResult::Ok);
    EXPECT_TRUE(IsDir(tmp.Join("a/b")));
    EXPECT_FALSE(Exists(tmp.Join("a/b/file.txt")));
    // A trailing separator makes the last component a directory.
    EXPECT_EQ(Platform_CreateParentDirectories(S(tmp.Join("x/y/"))), DirCreateResult::Ok);
    EXPECT_TRUE(IsDir(tmp.Join("x/y")));
}

TEST(PlatformFile, LongPathsWorkAndOverlongOnesAreRefusedNotCut)
{
    TempDir tmp;
    // Paths far past the Windows limit but within Linux's are created whole.
    std::string longPath = tmp.Path() + "/" + std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                           std::string(200, 'c') + "/f.txt";
    EXPECT_EQ(Platform_CreateParentDirectories(S(longPath)), DirCreateResult::Ok);
    // Dropping the 6 characters of "/f.txt" leaves the deepest parent directory.
    EXPECT_TRUE(IsDir(longPath.substr(0, longPath.size() - 6)));
    // Given the full path, CreateDirectory makes "f.txt" itself a directory.
    EXPECT_EQ(Platform_CreateDirectory(S(longPath)), DirCreateResult::Ok);
    EXPECT_TRUE(IsDir(longPath));

    // Longer than a path can be: refused, and nothing of a cut name is created.
    std::string overlong = tmp.Path() + "/x";
    // Appending 101 characters a round until the length passes kCapacity + 10 guarantees the path
    // cannot fit. Adding "/f" below makes it longer still.
    while (overlong.size() <= FilePath::kCapacity + 10)
        overlong += "/" + std::string(100, 'z');
    // PathTooLong is reported distinctly from Failed.
    EXPECT_EQ(Platform_CreateParentDirectories(S(overlong + "/f")), DirCreateResult::PathTooLong);
    EXPECT_EQ(Platform_CreateDirectory(S(overlong)), DirCreateResult::PathTooLong);
    // Each query and action below also refuses the overlong path instead of acting on a shortened
    // prefix of it.
    EXPECT_FALSE(Platform_PathExists(S(overlong)));
    EXPECT_FALSE(Platform_GetFileInfo(S(overlong)).exists);
    EXPECT_FALSE(
        Platform_IterateDirectory(S(overlong), [](const FilePath&, const DirEntry&) { return true; }));
    EXPECT_FALSE(Platform_DeleteFile(S(overlong)));
}

TEST(PlatformFile, CreateDirectoryOfAnEmptyPathIsAnAssertion)
{
    // Records assertions so that a failed one is observable by its condition text instead of
    // stopping the test.
    AssertRecorder asserts;
    EXPECT_EQ(Platform_CreateDirectory(""), DirCreateResult::Failed);
    EXPECT_TRUE(asserts.Saw("!Str::Empty(dir)"));
}

TEST(PlatformFile, FileInfoOfFilesDirectoriesAndNothing)
{
    TempDir tmp;
    tmp.WriteFile("f.txt", "12345");
    // Taken before the file is inspected. Both times must lie within 10000 of it in either
    // direction.
    int64 now = GetTimeMs();
    FileInfo f = Platform_GetFileInfo(S(tmp.Join("f.txt")));
    EXPECT_TRUE(f.exists);
    EXPECT_FALSE(f.isDirectory);
    EXPECT_FALSE(f.isReadOnly);
    EXPECT_EQ(f.size, 5u);
    EXPECT_LE(std::llabs(UtcDateTimeToTime(f.lastWriteTime) - now), 10000);
    EXPECT_LE(std::llabs(UtcDateTimeToTime(f.creationTime) - now), 10000);

    // Clearing every write bit is what isReadOnly reports.
    chmod(tmp.Join("f.txt").c_str(), 0444);
    EXPECT_TRUE(Platform_GetFileInfo(S(tmp.Join("f.txt"))).isReadOnly);

    FileInfo d = Platform_GetFileInfo(S(tmp.Path()));
    EXPECT_TRUE(d.exists);
    EXPECT_TRUE(d.isDirectory);
    // A directory reports size 0 whatever the file system holds for it.
    EXPECT_EQ(d.size, 0u);

    FileInfo none = Platform_GetFileInfo(S(tmp.Join("missing")));
    EXPECT_FALSE(none.exists);
    EXPECT_EQ(none.size, 0u);
    // A missing path leaves the date at year 0, along with size 0.
    EXPECT_EQ(none.lastWriteTime.year, 0);
    EXPECT_TRUE(Platform_PathExists(S(tmp.Join("f.txt"))));
    EXPECT_TRUE(Platform_PathExists(S(tmp.Path())));
    EXPECT_FALSE(Platform_PathExists(S(tmp.Join("missing"))));
    // An empty path never exists.
    EXPECT_FALSE(Platform_PathExists(""));
}

TEST(PlatformFile, ListingReportsHiddenEntriesButNotDots)
{
    TempDir tmp;
    tmp.WriteFile(".hidden", "h");
    tmp.WriteFile("file.txt", "abc");
    Platform_CreateDirectory(S(tmp.Join("sub")));
    tmp.WriteFile("sub/inner.txt", "x");

    RecordingVisitor visitor;
    // The listing is flat: sub/inner.txt is not reported. Names beginning with '.' are, while "."
    // and ".." are not.
    EXPECT_TRUE(Platform_IterateDirectory(S(tmp.Path()), visitor));
    // Sorted on a copy, because the listing order is not fixed; the parallel vectors keep their
    // original order for the loop.
    std::vector<std::string> sorted = visitor.paths;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{tmp.Join(".hidden"), tmp.Join("file.txt"), tmp.Join("sub")}));
    for (size_t i = 0; i < visitor.paths.size(); ++i)
    {
        // The directory handed to the visitor is the path exactly as given.
        EXPECT_EQ(visitor.directories[i], tmp.Path());
        EXPECT_TRUE(visitor.infos[i].exists);
        bool isSub = visitor.paths[i] == tmp.Join("sub");
        EXPECT_EQ(static_cast<bool>(visitor.infos[i].isDirectory), isSub);
        if (isSub)
        {
            // A directory's recorded size is 0; the file's size matches its three bytes.
            EXPECT_EQ(visitor.infos[i].size, 0u);
        }
        if (visitor.paths[i] == tmp.Join("file.txt"))
        {
            EXPECT_EQ(visitor.infos[i].size, 3u);
        }
    }

    // A trailing separator or backslashes do not double the separator in entry paths.
    RecordingVisitor trailing;
    // Backslash separators and a trailing one.
    std::string withBackslash = tmp.Path() + "\\sub\\";
    EXPECT_TRUE(Platform_IterateDirectory(S(withBackslash), trailing));
    // Entry paths come out with '/' and a single separator before the name.
    EXPECT_EQ(trailing.paths, std::vector<std::string>{tmp.Path() + "/sub/inner.txt"});
    // The directory argument is normalised to '/' but keeps its trailing separator.
    EXPECT_EQ(trailing.directories, std::vector<std::string>{tmp.Path() + "/sub/"});
}

TEST(PlatformFile, ListingAMissingDirectoryCallsNothing)
{
    TempDir tmp;
    RecordingVisitor visitor;
    // Both the flat and the recursive listing return false for a missing directory and never call
    // the visitor.
    EXPECT_FALSE(Platform_IterateDirectory(S(tmp.Join("missing")), visitor));
    EXPECT_FALSE(Platform_IterateDirectoryRecursively(S(tmp.Join("missing")), visitor));
    tmp.WriteFile("plain", "x");
    // A regular file is not listable either.
    EXPECT_FALSE(Platform_IterateDirectory(S(tmp.Join("plain")), visitor));
    EXPECT_TRUE(visitor.paths.empty());
}

TEST(PlatformFile, VisitorStopsTheListingEarly)
{
    TempDir tmp;
    for (const char* name : {"a", "b", "c", "d"})
        tmp.WriteFile(name, name);
    RecordingVisitor visitor;
    visitor.stopAfter = 2;
    // Stopping early on the visitor's request still counts as success, and exactly 2 entries were
    // visited.
    EXPECT_TRUE(Platform_IterateDirectory(S(tmp.Path()), visitor));
    EXPECT_EQ(visitor.paths.size(), 2u);
}

TEST(PlatformFile, RecursiveListingIsPreOrderAndHonoursSkip)
{
    TempDir tmp;
    tmp.WriteFile("d/sub/x.txt", "x");
    tmp.WriteFile("d/sub/deeper/y.txt", "y");
    tmp.WriteFile("d/skipme/z.txt", "z");
    tmp.WriteFile("d/top.txt", "t");

    RecordingVisitor visitor;
    // The tree gives 6 entries: d/sub, d/sub/x.txt, d/sub/deeper, d/sub/deeper/y.txt, d/skipme and
    // d/top.txt.
    EXPECT_TRUE(Platform_IterateDirectoryRecursively(S(tmp.Join("d")), visitor));
    const auto& p = visitor.paths;
    // Pre-order: each directory comes before what it contains.
    EXPECT_LT(IndexOf(p, tmp.Join("d/sub")), IndexOf(p, tmp.Join("d/sub/x.txt")));
    EXPECT_LT(IndexOf(p, tmp.Join("d/sub/deeper")), IndexOf(p, tmp.Join("d/sub/deeper/y.txt")));
    EXPECT_LT(IndexOf(p, tmp.Join("d/sub/deeper/y.txt")), p.size());
    EXPECT_LT(IndexOf(p, tmp.Join("d/top.txt")), p.size());
    // The skipped directory is visited itself, but not entered.
    EXPECT_LT(IndexOf(p, tmp.Join("d/skipme")), p.size());
    // The visitor's SkipDirectory matched "skipme", so z.txt is absent.
    EXPECT_EQ(IndexOf(p, tmp.Join("d/skipme/z.txt")), p.size());
    EXPECT_EQ(p.size(), 6u);
    // Each entry names the directory being listed.
    EXPECT_EQ(visitor.directories[IndexOf(p, tmp.Join("d/sub/x.txt"))], tmp.Join("d/sub"));
}

TEST(PlatformFile, StoppingInsideASubdirectoryEndsOnlyThatListing)
{
    TempDir tmp;
    tmp.WriteFile("d/sub/a.txt", "a");
    tmp.WriteFile("d/sub/b.txt", "b");
    tmp.WriteFile("d/sub/c.txt", "c");
    for (const char* name : {"d/p.txt", "d/q.txt", "d/r.txt"})
        tmp.WriteFile(name, "x");

    std::vector<std::string> seen;
    bool stoppedInSub = false;
    // Returns false on the first entry reported from d/sub and true for everything else.
    Platform_IterateDirectoryRecursively(S(tmp.Join("d")),
                                         [&](const FilePath& dir, const DirEntry& entry)
                                         {
                                             seen.emplace_back(entry.path.c_str());
                                             if (std::string(dir.c_str()) == tmp.Join("d/sub") &&
                                                 !stoppedInSub)
                                             {
                                                 stoppedInSub = true;
                                                 return false;
                                             }
                                             return true;
                                         });
    // rfind with position 0 tests only for a prefix, counting entries under d/sub/.
    size_t inSub = std::count_if(seen.begin(), seen.end(),
                                 [&](const std::string& s) { return s.rfind(tmp.Join("d/sub/"), 0) == 0; });
    // The false return ends only the d/sub listing after its first entry. The listing of d goes
    // on: sub, one file in sub, and p, q and r make 5.
    EXPECT_EQ(inSub, 1u);
    EXPECT_EQ(seen.size(), 5u) << "sub, one of its files, and the three files of d";
}

TEST(PlatformFile, UnopenableSubdirectoryDoesNotEndTheParentListing)
{
    TempDir tmp;
    for (const char* name : {"d/a.txt", "d/b.txt", "d/c.txt", "d/e.txt", "d/gone/x.txt", "d/ok/y.txt"})
        tmp.WriteFile(name, "x");

    // The visitor removes "gone" when it is reported, so the descent into it cannot open it,
    // whatever order the listing has.
    std::vector<std::string> seen;
    // The visitor deletes "gone" as soon as it is reported, so the later descent into it fails to
    // open.
    bool result = Platform_IterateDirectoryRecursively(S(tmp.Join("d")),
                                                       [&](const FilePath&, const DirEntry& entry)
                                                       {
                                                           std::string path = entry.path.c_str();
                                                           seen.push_back(path);
                                                           if (path == tmp.Join("d/gone"))
                                                               std::filesystem::remove_all(path);
                                                           return true;
                                                       });
    // That failure does not turn the overall result false.
    EXPECT_TRUE(result);
    std::sort(seen.begin(), seen.end());
    // Seven entries. gone/x.txt is missing, while every other entry of d and of ok still appears.
    EXPECT_EQ(seen, (std::vector<std::string>{tmp.Join("d/a.txt"), tmp.Join("d/b.txt"), tmp.Join("d/c.txt"),
                                              tmp.Join("d/e.txt"), tmp.Join("d/gone"), tmp.Join("d/ok"),
                                              tmp.Join("d/ok/y.txt")}));
}

TEST(PlatformFile, UnreadableSubdirectoryIsSkipped)
{
    // Root ignores permission bits, so the locked directory would open and the count would differ.
    if (geteuid() == 0)
        GTEST_SKIP() << "permission bits do not stop root";
    TempDir tmp;
    tmp.WriteFile("d/locked/x.txt", "x");
    tmp.WriteFile("d/z.txt", "z");
    tmp.WriteFile("d/a.txt", "a");
    // Mode 0 removes read and search, so listing d/locked fails.
    chmod(tmp.Join("d/locked").c_str(), 0);
    std::vector<std::string> seen;
    Platform_IterateDirectoryRecursively(S(tmp.Join("d")),
                                         [&](const FilePath&, const DirEntry& entry)
                                         {
                                             seen.emplace_back(entry.path.c_str());
                                             return true;
                                         });
    // locked, z.txt and a.txt only; x.txt inside the locked directory is never seen.
    EXPECT_EQ(seen.size(), 3u);
}

TEST(PlatformFile, LinkedDirectoriesAreReportedButNotEntered)
{
    TempDir tmp;
    tmp.WriteFile("d/real/x.txt", "x");
    // A link back to d: following it would recurse without end.
    ASSERT_EQ(symlink(tmp.Join("d").c_str(), tmp.Join("d/real/loop").c_str()), 0);
    ASSERT_EQ(symlink(tmp.Join("nowhere").c_str(), tmp.Join("d/dangling").c_str()), 0);
    RecordingVisitor visitor;
    // Still true, with both links visited and neither entered.
    EXPECT_TRUE(Platform_IterateDirectoryRecursively(S(tmp.Join("d")), visitor));
    const auto& p = visitor.paths;
    ASSERT_LT(IndexOf(p, tmp.Join("d/real/loop")), p.size());
    // The link's info follows it to its target, so it reports a directory even though the listing
    // does not descend into it.
    EXPECT_TRUE(visitor.infos[IndexOf(p, tmp.Join("d/real/loop"))].isDirectory);
    EXPECT_LT(IndexOf(p, tmp.Join("d/dangling")), p.size());
    // d/real, d/real/x.txt, d/real/loop and d/dangling; nothing from a pass through loop.
    EXPECT_EQ(p.size(), 4u);
}

TEST(PlatformFile, FindFilesInDirectoryMatchesNamesOnly)
{
    TempDir tmp;
    for (const char* name :
         {"dumps/a.dmp", "dumps/b.dmp", "dumps/a.DMP", "dumps/notes.txt", "dumps/sub/c.dmp"})
        tmp.WriteFile(name, "x");
    // A directory whose name matches the pattern, used to show that only files are returned.
    Platform_CreateDirectory(S(tmp.Join("dumps/dir.dmp")));

    std::vector<FilePath> files;
    // Only a.dmp and b.dmp match. a.DMP is excluded, so the match is case-sensitive. sub/c.dmp is
    // not searched and dir.dmp is a directory.
    Platform_FindFilesInDirectory(files, S(tmp.Join("dumps")), "*.dmp");
    EXPECT_EQ(Names(files), (std::vector<std::string>{tmp.Join("dumps/a.dmp"), tmp.Join("dumps/b.dmp")}));

    // Appends; a null pattern takes every file.
    Platform_FindFilesInDirectory(files, S(tmp.Join("dumps")), nullptr);
    // The 2 earlier results plus the 4 files of dumps give 6. The directories sub and dir.dmp are
    // not added.
    EXPECT_EQ(files.size(), 6u);

    std::vector<FilePath> single;
    // '?' matches exactly one character, giving a.dmp and b.dmp.
    Platform_FindFilesInDirectory(single, S(tmp.Join("dumps")), "?.dmp");
    EXPECT_EQ(single.size(), 2u);
    std::vector<FilePath> none;
    // A missing directory adds nothing and leaves the vector empty.
    Platform_FindFilesInDirectory(none, S(tmp.Join("missing")), "*");
    EXPECT_TRUE(none.empty());
}

TEST(PlatformFile, NamesWithSpacesQuotesAndUtf8)
{
    TempDir tmp;
    const std::string names[] = {"with space.log", "quote'\"s.log", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC.log"};
    for (const std::string& n : names)
        tmp.WriteFile(n, n);
    std::vector<FilePath> files;
    // Each name comes back byte for byte, spaces, quotes and non-ASCII bytes included.
    Platform_FindFilesInDirectory(files, S(tmp.Path()), "*.log");
    std::vector<std::string> expected;
    for (const std::string& n : names)
        expected.push_back(tmp.Join(n));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(files), expected);
}

TEST(PlatformFile, DeleteFileRemovesOnlyFiles)
{
    TempDir tmp;
    tmp.WriteFile("f", "x");
    Platform_CreateDirectory(S(tmp.Join("dir")));
    EXPECT_TRUE(Platform_DeleteFile(S(tmp.Join("f"))));
    EXPECT_FALSE(Exists(tmp.Join("f")));
    // A second delete fails because the file is gone.
    EXPECT_FALSE(Platform_DeleteFile(S(tmp.Join("f"))));
    // A directory is refused and left in place.
    EXPECT_FALSE(Platform_DeleteFile(S(tmp.Join("dir"))));
    EXPECT_TRUE(IsDir(tmp.Join("dir")));
    // A device node is refused and still exists afterwards.
    EXPECT_FALSE(Platform_DeleteFile("/dev/null"));
    EXPECT_TRUE(Exists("/dev/null"));
}

// A folder is this user's own only when no one else may change what it holds.
TEST(PlatformFile, DirectoryOwnership)
{
    TempDir tmp;
    const std::string dir = tmp.Join("store");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    tmp.WriteFile("file", "x");
    ASSERT_EQ(symlink(dir.c_str(), tmp.Join("link").c_str()), 0);
    // Mode 0700 and owned by the current user gives Private.
    EXPECT_EQ(Platform_GetDirectoryOwnership(S(dir)), DirectoryOwnership::Private);
    EXPECT_EQ(Platform_GetDirectoryOwnership(S(tmp.Join("missing"))), DirectoryOwnership::Missing);
    // A regular file and a link to the private directory are both Foreign, so the link is judged
    // as itself and not by its target.
    EXPECT_EQ(Platform_GetDirectoryOwnership(S(tmp.Join("file"))), DirectoryOwnership::Foreign);
    EXPECT_EQ(Platform_GetDirectoryOwnership(S(tmp.Join("link"))), DirectoryOwnership::Foreign);
    // Write access for others makes it Foreign. This holds with the sticky bit (01777) too.
    for (mode_t mode : {0702, 0777, 01777})
    {
        ASSERT_EQ(chmod(dir.c_str(), mode), 0);
        EXPECT_EQ(Platform_GetDirectoryOwnership(S(dir)), DirectoryOwnership::Foreign) << std::oct << mode;
    }
    // Others may read and search but not write, so it is Private again.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    EXPECT_EQ(Platform_GetDirectoryOwnership(S(dir)), DirectoryOwnership::Private);
    if (geteuid() == 0)
    {
        // Owned by uid 65534 rather than by root, so Foreign. This needs root to chown.
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        EXPECT_EQ(Platform_GetDirectoryOwnership(S(dir)), DirectoryOwnership::Foreign);
        // Writable by a group: another's when the group is of others, still the owner's alone when it
        // is the owner's private group (root's, listing nobody, as a umask of 002 leaves folders).
        ASSERT_EQ(chown(dir.c_str(), 0, 65534), 0);
        // Group-writable with group 65534, a group other than root's.
        ASSERT_EQ(chmod(dir.c_str(), 0770), 0);
        EXPECT_EQ(Platform_GetDirectoryOwnership(S(dir)), DirectoryOwnership::Foreign);
        ASSERT_EQ(chown(dir.c_str(), 0, 0), 0);
        // Checks the private-group case only when root's group lists no members.
        const group* rootGroup = getgrgid(0);
        if (rootGroup != nullptr && (rootGroup->gr_mem == nullptr || rootGroup->gr_mem[0] == nullptr))
        {
            EXPECT_EQ(Platform_GetDirectoryOwnership(S(dir)), DirectoryOwnership::Private);
        }
    }
}

TEST(PlatformFile, WorkingDirectoryAndExecutable)
{
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The current directory is compared only when it is at most 260 characters long; longer ones
    // go unchecked.
    if (std::string(cwd).size() <= 260)
    {
        EXPECT_STREQ(Platform_GetCurrentDirectory().c_str(), cwd);
    }
    std::string exe = Platform_GetExecutablePath().c_str();
    // canonical resolves the /proc/self/exe link to the real executable path.
    EXPECT_EQ(exe, std::filesystem::canonical("/proc/self/exe").string());
    EXPECT_TRUE(Platform_IsAbsolutePath(exe.c_str()));
}

// A lock another holder has is busy; a path that cannot be a lock file at all is told apart from it;
// a lock file this process may only read still locks; a link is never followed.
TEST(PlatformFile, LockFileTellsBusyFromUnusable)
{
    Morvex::Test::TempDir dir;
    const std::string path = dir.Join("report.lock");
    FileLock first = Platform_LockFile(StrView(path.c_str()), false);
    ASSERT_TRUE(first.IsHeld());
    // flock belongs to the open file description: a second open, here as in another process, waits.
    EXPECT_EQ(Platform_LockFile(StrView(path.c_str()), false).GetState(), FileLock::EState::Busy);
    // Unlocking lets a fresh open take the lock.
    first.Unlock();
    FileLock again = Platform_LockFile(StrView(path.c_str()), false);
    EXPECT_TRUE(again.IsHeld()) << "unlocked with its holder";
    again.Unlock();

    // Read-only for the owner: the lock is still taken and still excludes a second open.
    chmod(path.c_str(), 0400);
    FileLock readOnly = Platform_LockFile(StrView(path.c_str()), false);
    EXPECT_TRUE(readOnly.IsHeld());
    EXPECT_EQ(Platform_LockFile(StrView(path.c_str()), false).GetState(), FileLock::EState::Busy);
    readOnly.Unlock();

    // A directory, a path under a missing folder and a link to the lock file each give Failed, not
    // Busy. The symlink call's result is not checked.
    std::filesystem::create_directories(dir.Join("folder"));
    symlink(path.c_str(), dir.Join("link.lock").c_str());
    for (const std::string& unusable :
         {dir.Join("folder"), dir.Join("missing/x.lock"), dir.Join("link.lock")})
        EXPECT_EQ(Platform_LockFile(StrView(unusable.c_str()), false).GetState(), FileLock::EState::Failed)
            << unusable;
}

// A FIFO, a socket or a device in a lock file's place is never a lock: opening it must not wait for
// a writer, and locking it would give a lock nobody else takes. A holder that never lets go is
// waited for a bounded time only.
TEST(PlatformFile, LockFileNeverWaitsForEver)
{
    Morvex::Test::TempDir dir;
    const std::string fifo = dir.Join("fifo.lock");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opening the FIFO must not block waiting for a writer, even with true as the second argument;
    // it fails at once.
    EXPECT_EQ(Platform_LockFile(StrView(fifo.c_str()), true).GetState(), FileLock::EState::Failed);
    // A device is refused as a lock file.
    EXPECT_EQ(Platform_LockFile(StrView("/dev/null"), false).GetState(), FileLock::EState::Failed);

    const std::string path = dir.Join("held.lock");
    FileLock held = Platform_LockFile(StrView(path.c_str()), false);
    ASSERT_TRUE(held.IsHeld());
    // With true, a lock held elsewhere still comes back Busy, so the wait ends.
    EXPECT_EQ(Platform_LockFile(StrView(path.c_str()), true).GetState(), FileLock::EState::Busy);
    held.Unlock();
    // Once unlocked, the same call with true takes the lock.
    FileLock free = Platform_LockFile(StrView(path.c_str()), true);
    EXPECT_TRUE(free.IsHeld());
}

// Copies inside the system: exactly the bytes asked for from where each file stands, a source that
// ends early told apart from a full disk, and files the system cannot copy left to the caller.
TEST(PlatformFile, CopyFileDataInsideTheSystem)
{
    TempDir dir;
    // 3 MiB plus 17 bytes, so the size is not a whole number of any power-of-two block.
    std::string data(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>((i * 131) >> 3);
    dir.WriteFile("source", data);
    // Each call opens its own file; RawFileRef drops the reference when reset or destroyed.
    auto open = [](const std::string& path, EFileOpenMode mode)
    { return RawFileRef(RawFile::Open(StrView(path.c_str()), mode)); };

    struct Case
    {
        const char* what;
        // Where the copy starts: the source is positioned here before copying.
        uint64 skip; // bytes of the source already read
        // Bytes requested, which may exceed what the source holds.
        uint64 size;
        CopyDataResult expected;
        uint64 expectedCopied;
    };
    // Case two copies source bytes 1000 through 5999. Case three asks 100 bytes past the end: it
    // gets SourceShort with every real byte counted as copied.
    const Case cases[] = {
        {"whole", 0, data.size(), CopyDataResult::Copied, data.size()},
        {"from where the source stands", 1000, 5000, CopyDataResult::Copied, 5000},
        {"a source that ends first", 0, data.size() + 100, CopyDataResult::SourceShort, data.size()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        RawFileRef from = open(dir.Join("source"), EFileOpenMode::kRead);
        RawFileRef to = open(dir.Join("copy"), EFileOpenMode::kWrite);
        ASSERT_TRUE(from);
        ASSERT_TRUE(to);
        // The copy starts from the source's current position, so Tell must confirm the seek.
        from->Seek(c.skip);
        ASSERT_EQ(from->Tell(), c.skip);
        uint64 copied = 0;
        const CopyDataResult result = Platform_CopyFileData(*from, *to, c.size, copied);
        // Both files are released before the copy is read back.
        from.Reset();
        to.Reset();
        // Unsupported is skipped rather than failed.
        if (result == CopyDataResult::Unsupported)
            GTEST_SKIP() << "this file system copies only through memory";
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(copied, c.expectedCopied);
        // For case two, substr(1000, 5000) must equal the whole copy.
        EXPECT_TRUE(dir.ReadFile("copy") == data.substr(c.skip, c.expectedCopied));
    }

    // A file the system makes up as it is read: left to the caller, nothing written.
    {
        // A /proc file whose contents are produced as it is read.
        RawFileRef from = open("/proc/self/status", EFileOpenMode::kRead);
        RawFileRef to = open(dir.Join("status"), EFileOpenMode::kWrite);
        ASSERT_TRUE(from);
        ASSERT_TRUE(to);
        // Starts at 7 so the test can see Unsupported reset the count to 0.
        uint64 copied = 7;
        EXPECT_EQ(Platform_CopyFileData(*from, *to, 100, copied), CopyDataResult::Unsupported);
        EXPECT_EQ(copied, 0u);
    }

    // A full disk is an error, not a short source.
    ScopedTmpfs small(256 * 1024);
    if (small.Active())
    {
        RawFileRef from = open(dir.Join("source"), EFileOpenMode::kRead);
        RawFileRef to = open(small.Path() + "/copy", EFileOpenMode::kWrite);
        ASSERT_TRUE(from);
        ASSERT_TRUE(to);
        uint64 copied = 0;
        const CopyDataResult result = Platform_CopyFileData(*from, *to, data.size(), copied);
        // A tmpfs may reject the in-system copy, so Unsupported is accepted alongside Failed;
        // SourceShort is not.
        EXPECT_TRUE(result == CopyDataResult::Failed || result == CopyDataResult::Unsupported)
            << static_cast<int>(result);
        // Whatever did fit is counted, and it is less than the whole.
        EXPECT_LT(copied, data.size());
    }
}
