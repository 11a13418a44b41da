// The search-path file system: precedence, ids, normalisation, opens, whole-file reads and the
// merged wildcard search.

#include "Core/IO/FileSystem.h"
#include "Core/IO/PlatformFile.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace Morvex;
using Morvex::Test::AssertRecorder;
using Morvex::Test::CapturingSink;
using Morvex::Test::TempDir;

namespace
{
// Our path views from test strings.
StrView S(const std::string& s)
{
    // The view points at the string's own bytes without copying, so it is only valid while `s`
    // lives; the length is narrowed to 32 bits.
    return StrView(s.data(), static_cast<uint32>(s.size()));
}

// A fresh search list and working directory for each test; both are restored afterwards.
class FileSystemTest : public testing::Test
{
protected:
    // Each test starts with an empty search list, and relative paths given to the platform resolve
    // inside the temporary directory.
    void SetUp() override
    {
        FileSystem::ClearSearchPaths();
        m_oldCwd = std::filesystem::current_path();
        std::filesystem::current_path(std::filesystem::path(m_work.Path()));
    }
    // TearDown runs before `m_work`'s destructor, so the process has already left the temporary
    // directory when that member goes away.
    void TearDown() override
    {
        FileSystem::ClearSearchPaths();
        std::filesystem::current_path(m_oldCwd);
    }

    std::string Read(const std::string& path)
    {
        const FileSystem::FileData data = FileSystem::ReadFile(path.c_str());
        if (!data)
            return "<none>";
        std::string out(data.Data(), data.Size());
        EXPECT_EQ(data.Data()[data.Size()], 0);
        return out;
    }

    // Plain strings let gtest compare and print whole result lists in one expectation.
    static std::vector<std::string> Names(const std::vector<FilePath>& files)
    {
        std::vector<std::string> out;
        for (const FilePath& f : files)
            out.emplace_back(f.c_str());
        return out;
    }

    TempDir m_work;
    std::filesystem::path m_oldCwd;
};

// Creates a sparse file of `size` bytes.
bool MakeSparse(const std::string& path, uint64 size)
{
    // The removal ignores its error, so a missing file is fine; the inner scope closes the stream
    // before resize_file grows the empty file to `size`; false means the file could not be created
    // or grown.
    std::error_code error;
    std::filesystem::remove(std::filesystem::path(path), error);
    {
        std::ofstream create(std::filesystem::path(path), std::ios::binary);
        if (!create)
            return false;
    }
    std::filesystem::resize_file(std::filesystem::path(path), size, error);
    return !error;
}
} // namespace

// B is added after A, so B is searched first; a name found only in A still resolves; deleting B's
// copy lets A's copy show through.
TEST_F(FileSystemTest, NewerSearchDirectoriesWin)
{
    m_work.WriteFile("A/x.txt", "from A");
    m_work.WriteFile("B/x.txt", "from B");
    m_work.WriteFile("A/only-a.txt", "a");
    EXPECT_GE(FileSystem::AddSearchDirectory(S(m_work.Join("A"))), 0);
    EXPECT_GE(FileSystem::AddSearchDirectory(S(m_work.Join("B"))), 0);
    EXPECT_EQ(Read("x.txt"), "from B");
    // A leading '/' is not joined to the search directories, and no file "/x.txt" exists at the
    // root.
    EXPECT_EQ(Read("/x.txt"), "<none>") << "a rooted name is absolute here";
    EXPECT_EQ(Read("only-a.txt"), "a");
    EXPECT_TRUE(FileSystem::FileExists("x.txt"));
    EXPECT_TRUE(FileSystem::FileExists("only-a.txt"));

    File f;
    EXPECT_TRUE(FileSystem::Open(f, "x.txt", EFileOpenMode::kRead));
    // The opened file reports the resolved full path, which shows B's directory won.
    EXPECT_EQ(std::string(f.GetName().data()), m_work.Join("B/x.txt"));
    f.Close();

    std::filesystem::remove(std::filesystem::path(m_work.Join("B/x.txt")));
    EXPECT_EQ(Read("x.txt"), "from A");
    EXPECT_EQ(Read("missing.txt"), "<none>");
    EXPECT_FALSE(FileSystem::FileExists("missing.txt"));
}

// With an empty search list a relative name fails even though the file sits in the working
// directory; absolute paths still work, and FileExists is true for a directory.
TEST_F(FileSystemTest, RelativeNamesNeedASearchDirectory)
{
    m_work.WriteFile("here.txt", "cwd");
    EXPECT_EQ(Read("here.txt"), "<none>");
    EXPECT_FALSE(FileSystem::FileExists("here.txt"));
    EXPECT_EQ(Read(m_work.Join("here.txt")), "cwd");
    EXPECT_TRUE(FileSystem::FileExists(S(m_work.Path())));
    File raw;
    // OpenRaw takes the name as a plain path relative to the working directory.
    EXPECT_TRUE(FileSystem::OpenRaw(raw, "here.txt", EFileOpenMode::kRead))
        << "exactly the path, no search list";
    EXPECT_FALSE(FileSystem::OpenRaw(raw, "", EFileOpenMode::kRead));
    EXPECT_EQ(Read(""), "<none>");
}

// Ids start at zero or more and grow by one per accepted directory; -1 marks a refusal.
TEST_F(FileSystemTest, AddSearchDirectoryIdsAndRefusals)
{
    Platform_CreateDirectory(S(m_work.Join("data")));
    m_work.WriteFile("plain.txt", "x");
    int32 first = FileSystem::AddSearchDirectory("data");
    EXPECT_GE(first, 0);
    // "./data/", the absolute path and the backslash form with "." all normalise to the directory
    // already added, so each is a duplicate.
    EXPECT_EQ(FileSystem::AddSearchDirectory("./data/"), -1);
    EXPECT_EQ(FileSystem::AddSearchDirectory(S(m_work.Join("data"))), -1);
    EXPECT_EQ(FileSystem::AddSearchDirectory(S(m_work.Path() + "\\data\\.\\")), -1);
    // A regular file and the empty name are refused as directories.
    EXPECT_EQ(FileSystem::AddSearchDirectory("plain.txt"), -1);
    EXPECT_EQ(FileSystem::AddSearchDirectory(""), -1);
    // A directory that does not exist yet is still accepted and gets the next id.
    int32 missing = FileSystem::AddSearchDirectory("not-yet");
    EXPECT_EQ(missing, first + 1);

    FileSystem::ClearSearchPaths();
    int32 afterClear = FileSystem::AddSearchDirectory("data");
    // Clearing empties the list but keeps the counter: the three accepted adds give first, first +
    // 1, first + 2.
    EXPECT_EQ(afterClear, first + 2) << "ids are never reused";
}

TEST(FileSystemPaths, MakeAbsolutePath)
{
    // The working directory as the engine writes paths: '/' between components.
    const std::string here = std::filesystem::current_path().generic_string();
    // Separators become '/', drive letters are uppercased, "." and ".." are dropped, and a
    // relative input is joined to the working directory; when a ".." cannot be resolved the input
    // comes back as written, as with "/a/../..", while "/a/b/../../c" pops both parts to give
    // "/c".
    const struct
    {
        std::string input;
        std::string expected;
    } cases[] = {
        {"c:\\a\\.\\b\\..\\c", "C:/a/c"},
        {"C:/../..", "C:/../.."}, // the second ".." finds nothing left
        {"/a//b///c", "/a/b/c"},
        {"/a/b/", "/a/b/"},  // untouched when nothing was dropped
        {"/a/./b/", "/a/b"}, // rebuilt without the trailing separator
        {"//server/share/x", "//server/share/x"},
        {"///x", "//x"},
        {"/a/b/../../c", "/c"},
        {"/a/..", "/"},
        {"/a/../..", "/a/../.."},
        {"d:/x", "D:/x"},
        {"x/./y", here + "/x/y"},
        {"x\\y", here + "/x/y"},
        {".", here},
        {"..", here.substr(0, here.rfind('/')).empty() ? "/" : here.substr(0, here.rfind('/'))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::string(FileSystem::MakeAbsolutePath(c.input.c_str()).c_str()), c.expected) << c.input;
}

// A doubled '/' inside a name is logged as an error but the open still succeeds; a leading "//"
// share prefix is not reported.
TEST_F(FileSystemTest, DuplicateSlashesAreReportedAndStillOpened)
{
    m_work.WriteFile("a/b.txt", "ab");
    FileSystem::AddSearchDirectory(S(m_work.Path()));
    CapturingSink sink;
    File f;
    EXPECT_TRUE(FileSystem::Open(f, "a//b.txt", EFileOpenMode::kRead));
    EXPECT_TRUE(sink.Contains(Log::Error, "Duplicate slashes: a//b.txt"));
    sink.Clear();
    File g;
    // The result is ignored; only the log matters.
    FileSystem::Open(g, "//server/share/x", EFileOpenMode::kRead);
    EXPECT_FALSE(sink.Contains("Duplicate slashes"));
}

// A write with no existing candidate lands at the name relative to the working directory, not in
// the search directory; an append to a file that exists in the search directory goes to that file.
TEST_F(FileSystemTest, WritesGoToAnExistingCandidateOrTheWorkingDirectory)
{
    m_work.WriteFile("S/existing.log", "old");
    FileSystem::AddSearchDirectory(S(m_work.Join("S")));
    File f;
    ASSERT_TRUE(FileSystem::Open(f, "new/log.txt", EFileOpenMode::kWrite));
    f.WriteText("created");
    f.Close();
    EXPECT_EQ(m_work.ReadFile("new/log.txt"), "created");
    // The search directory gets no new "new" subdirectory.
    EXPECT_FALSE(Platform_PathExists(S(m_work.Join("S/new"))));

    ASSERT_TRUE(FileSystem::Open(f, "existing.log", EFileOpenMode::kAppend));
    f.WriteText("+1");
    f.Close();
    EXPECT_EQ(m_work.ReadFile("S/existing.log"), "old+1");
    EXPECT_FALSE(Platform_PathExists(S(m_work.Join("existing.log"))));
}

// An empty file still reads successfully with size 0 and a zero byte at index 0, and its write
// time comes back through the optional out-parameter.
TEST_F(FileSystemTest, ReadFileResults)
{
    m_work.WriteFile("empty.txt", "");
    // 2020-02-03 04:05:06 UTC, as 100-ns ticks since 1601.
    ASSERT_TRUE(Morvex::Test::SetFileTime(m_work.Join("empty.txt"), 1580702706));
    FileSystem::AddSearchDirectory(S(m_work.Path()));
    uint64 lastWrite = 0;
    FileSystem::FileData data = FileSystem::ReadFile("empty.txt", &lastWrite);
    ASSERT_TRUE(data);
    EXPECT_EQ(data.Size(), 0u);
    EXPECT_EQ(data.Data()[0], 0);
    // The seconds are scaled by 10^7 to 100-ns ticks and shifted by the span from 1601 to 1970 in
    // the same unit.
    EXPECT_EQ(lastWrite, 1580702706ULL * 10000000ULL + 116444736000000000ULL);

    data = FileSystem::ReadFile("missing");
    EXPECT_FALSE(data);
    EXPECT_EQ(data.Data(), nullptr);
    Platform_CreateDirectory(S(m_work.Join("adir")));
    // A directory does not read as a file.
    EXPECT_FALSE(FileSystem::ReadFile("adir"));
    // Freeing a null buffer is expected to do nothing.
    FileSystem::FreeFileData(nullptr);
}

TEST_F(FileSystemTest, ReadFileRefusesFilesBeyondThe32BitSize)
{
    // 0xFFFFFFFF bytes would need a buffer of 2^32 bytes; 4 GiB does not fit the size at all.
    for (uint64 size : {uint64(0xFFFFFFFFULL), uint64(0x100000005ULL)})
    {
        std::string path = m_work.Join("huge.bin");
        // Sparse files take no real disk space; the test is skipped where the file system cannot
        // create them.
        if (!MakeSparse(path, size))
            GTEST_SKIP() << "no sparse files here";
        CapturingSink sink;
        const FileSystem::FileData data = FileSystem::ReadFile(path.c_str());
        EXPECT_FALSE(data);
        EXPECT_EQ(data.Data(), nullptr);
        // The error log line must contain the full path.
        EXPECT_TRUE(sink.Contains(Log::Error, path)) << "the error names the file";
        std::filesystem::remove(std::filesystem::path(path));
    }
}

// Results from both directories are merged, sorted and given once each (b.cfg is in A and B),
// named relative to their search directory with '/', found in every subdirectory, and limited to
// names matching the pattern.
TEST_F(FileSystemTest, FindFilesMergesSortsAndDeduplicates)
{
    for (const char* name :
         {"A/z.cfg", "A/b.cfg", "A/sub/c.cfg", "A/note.txt", "B/b.cfg", "B/a.cfg", "B/deep/er/d.cfg"})
        m_work.WriteFile(name, "x");
    FileSystem::AddSearchDirectory(S(m_work.Join("A")));
    FileSystem::AddSearchDirectory(S(m_work.Join("B")));
    std::vector<FilePath> files;
    FileSystem::FindFiles(files, "*.cfg");
    EXPECT_EQ(Names(files),
              (std::vector<std::string>{"a.cfg", "b.cfg", "deep/er/d.cfg", "sub/c.cfg", "z.cfg"}));

    std::vector<FilePath> capped;
    // The third argument caps how many names are returned.
    FileSystem::FindFiles(capped, "*.cfg", 1);
    EXPECT_EQ(capped.size(), 1u);
    std::vector<FilePath> none;
    // `~0u` passes the largest limit; no name matches, so the list stays empty.
    FileSystem::FindFiles(none, "*.nothing", ~0u);
    EXPECT_TRUE(none.empty());
}

// With a directory part, the search starts only at "strings" under each search root, so
// "other/strings" and "stringsX" are not entered, but subdirectories of "strings" are.
TEST_F(FileSystemTest, FindFilesDescendsOnlyTowardsTheDirectoryPart)
{
    for (const char* name : {"S/strings/en/menu.txt", "S/strings/top.txt", "S/other/strings/x.txt",
                             "S/stringsX/y.txt", "S/root.txt"})
        m_work.WriteFile(name, "x");
    FileSystem::AddSearchDirectory(S(m_work.Join("S")));
    std::vector<FilePath> files;
    FileSystem::FindFiles(files, "strings/*.txt");
    EXPECT_EQ(Names(files), (std::vector<std::string>{"strings/en/menu.txt", "strings/top.txt"}));

    std::vector<FilePath> nested;
    // Backslashes in the pattern are accepted; results still use '/'.
    FileSystem::FindFiles(nested, "strings\\en\\*.txt");
    EXPECT_EQ(Names(nested), std::vector<std::string>{"strings/en/menu.txt"});
}

// A wildcard in the directory part and an empty pattern each trip an assertion, which the recorder
// sees by its text.
TEST_F(FileSystemTest, FindFilesAssertsOnWildcardsInTheDirectoryPart)
{
    m_work.WriteFile("S/d1/x.txt", "x");
    FileSystem::AddSearchDirectory(S(m_work.Join("S")));
    AssertRecorder asserts;
    std::vector<FilePath> files;
    FileSystem::FindFiles(files, "d*/x.txt");
    EXPECT_TRUE(asserts.Saw("FindWildcards(dirName) == dirName.end()"));
    FileSystem::FindFiles(files, "");
    EXPECT_TRUE(asserts.Saw("!fullWildcards.empty()"));
}

TEST(FileSystemPaths, FindWildcards)
{
    const char* text = "dir/a*b?";
    // Offset 5 of "dir/a*b?" is the '*', the first wildcard character.
    EXPECT_EQ(FileSystem::FindWildcards(text), text + 5);
    StrView plain("no/wild");
    EXPECT_EQ(FileSystem::FindWildcards(plain), plain.end());
    EXPECT_EQ(FileSystem::FindWildcards(StrView("?", 1)), FileSystem::FindWildcards(StrView("?", 1)));
}

TEST(FileSystemPaths, CriticalIOErrorIsLogged)
{
    CapturingSink sink;
    FileSystem::ReportCriticalIOError();
    EXPECT_TRUE(sink.Contains(Log::Error, "CriticalIOError."));
}

// Skipped when the file system is already running, since this test needs to start and stop it
// itself.
TEST(FileSystemLifecycle, StartStopAndTheLeakReport)
{
    if (IsFileSystemInitialized())
        GTEST_SKIP() << "started by the kernel in this process";
    TempDir tmp;
    tmp.WriteFile("kept.txt", "open");
    InitFileSystem();
    EXPECT_TRUE(IsFileSystemInitialized());
    {
        AssertRecorder asserts;
        // A second InitFileSystem without a shutdown trips the assertion.
        InitFileSystem();
        EXPECT_TRUE(asserts.Saw("!GFileSystemInitialized"));
    }
    ASSERT_GE(FileSystem::AddSearchDirectory(S(tmp.Path())), 0);
    File kept;
    ASSERT_TRUE(FileSystem::Open(kept, "kept.txt", EFileOpenMode::kRead));
    {
        CapturingSink sink;
        // `kept` still holds its raw file, so shutdown reports it as not released.
        ShutdownFileSystem();
        EXPECT_TRUE(sink.Contains(Log::Error, "raw files were never released"));
    }
    EXPECT_FALSE(IsFileSystemInitialized());
    EXPECT_FALSE(FileSystem::FileExists("kept.txt")) << "the search list is empty after shutdown";
    // The file that outlived the shutdown is still usable and closes cleanly.
    char buffer[4];
    // "open" is four bytes, so the full request is served after shutdown.
    EXPECT_EQ(kept.Read(buffer, 4), 4u);
    kept.Close();
    InitFileSystem();
    Memory::Pool::Info pool;
    // After the restart the raw-file pool holds at least one page again.
    ASSERT_TRUE(Morvex::Test::FindPool("Core/RawFile:", &pool));
    EXPECT_GE(pool.numPages, 1u);
    CapturingSink clean;
    ShutdownFileSystem();
    EXPECT_FALSE(clean.Contains("never released"));
    // A clean shutdown gives the raw files' pages back, with nothing to report.
    ASSERT_TRUE(Morvex::Test::FindPool("Core/RawFile:", &pool));
    // With no raw file left open, shutdown returns every page of the pool.
    EXPECT_EQ(pool.numPages, 0u);
    EXPECT_FALSE(clean.Contains("objects still alive"));
}

// Three reader threads read and search in a loop while the main thread adds 200 directories; any
// failed read or empty search counts as a failure.
TEST_F(FileSystemTest, LookupsRunBesideAddingDirectories)
{
    m_work.WriteFile("base/common.txt", "common");
    FileSystem::AddSearchDirectory(S(m_work.Join("base")));
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
    {
        readers.emplace_back(
            [&]
            {
                while (!stop.load())
                {
                    const FileSystem::FileData data = FileSystem::ReadFile("common.txt");
                    // Building the string from `Data()` alone relies on the zero byte after the
                    // contents.
                    if (!data || std::string(data.Data()) != "common")
                        failures.fetch_add(1);
                    std::vector<FilePath> files;
                    FileSystem::FindFiles(files, "*.txt");
                    if (files.empty())
                        failures.fetch_add(1);
                }
            });
    }
    // These directories do not exist; they are accepted and only lengthen the search list.
    for (int i = 0; i < 200; ++i)
        FileSystem::AddSearchDirectory(S(m_work.Join("extra" + std::to_string(i))));
    stop.store(true);
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}
