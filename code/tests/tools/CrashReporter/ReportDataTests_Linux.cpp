// Report preparation where POSIX files decide: modes, the umask, links, pipes, /dev/full and the
// file-size limit that makes a disk full.

#include "ReportDataTestFixture.h"

#include "Core/Timing/PlatformTime.h"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Morvex;
using namespace Morvex::Test::ReportDataCases;

TEST_F(ReportData, ReadOnlyUserPath)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "permission bits do not stop root";
    m_work.WriteFile("D/42.dmp", "dump");
    Platform_CreateDirectory(S(m_work.Join("ro")));
    chmod(m_work.Join("ro").c_str(), 0555);
    m_settings.userPath.Assign(S(m_work.Join("ro")));
    CapturingSink sink;
    EXPECT_EQ(Prepare(), 1u);
    EXPECT_TRUE(sink.Contains(Log::Error, "Could not make the report folder"));
    ASSERT_EQ(m_report.reportFiles.size(), 1u);
    EXPECT_FALSE(m_report.reportFiles[0].copied);
}

// The report folder and the copies are the player's alone, whatever the umask and the sources' modes.
TEST_F(ReportData, FolderAndCopiesArePrivate)
{
    m_work.WriteFile("D/42.dmp", "dump");
    chmod(m_work.Join("D/42.dmp").c_str(), 0644);
    mode_t old = umask(022);
    EXPECT_EQ(Prepare(), 1u);
    umask(old);
    struct stat folder
    {
    }, copy{}, exceptions{};
    ASSERT_EQ(stat(m_report.reportFolder.c_str(), &folder), 0);
    ASSERT_EQ(stat((std::string(m_report.reportFolder.c_str()) + "/42.dmp").c_str(), &copy), 0);
    ASSERT_EQ(stat(m_work.Join("U/Exceptions").c_str(), &exceptions), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(exceptions.st_mode & 0777, 0700u);
    EXPECT_EQ(copy.st_mode & 0777, 0600u);
}

// A pattern's matches: regular files, and links whose target lies in the pattern's folder. A link to
// a file elsewhere (a player's private file) and anything that is not a file are skipped by name.
TEST_F(ReportData, LinksOutsideThePatternFolderAreNotFollowed)
{
    m_work.WriteFile("L/game.log", "game");
    m_work.WriteFile("L/old/rotated.log.txt", "rotated");
    m_work.WriteFile("private/secret.txt", "secret");
    ASSERT_EQ(symlink("game.log", m_work.Join("L/current.log").c_str()), 0);
    ASSERT_EQ(symlink(m_work.Join("L/old/rotated.log.txt").c_str(), m_work.Join("L/inner.log").c_str()), 0);
    ASSERT_EQ(symlink(m_work.Join("private/secret.txt").c_str(), m_work.Join("L/secret.log").c_str()), 0);
    ASSERT_EQ(symlink("../L/../private/secret.txt", m_work.Join("L/sneaky.log").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", m_work.Join("L/dangling.log").c_str()), 0);
    ASSERT_EQ(mkfifo(m_work.Join("L/pipe.log").c_str(), 0600), 0);
    AddWildcard(m_work.Join("L/*.log"));
    CapturingSink sink;
    EXPECT_EQ(Prepare(), 3u);
    EXPECT_EQ(Reported(), (std::vector<std::string>{"current.log", "game.log", "inner.log"}));
    EXPECT_EQ(ReportFile("current.log"), "game");
    EXPECT_EQ(ReportFile("inner.log"), "rotated");
    for (const char* skipped : {"L/secret.log", "L/sneaky.log"})
        EXPECT_TRUE(sink.Contains(Log::Warning, "Skipping '" + m_work.Join(skipped) + "': a link to"))
            << skipped;
    EXPECT_TRUE(
        sink.Contains(Log::Warning, "Skipping '" + m_work.Join("L/pipe.log") + "': not a regular file"));
    EXPECT_FALSE(sink.Contains("secret\n"));
}

// A copy that fails (here: a full disk, made with a file-size limit) no longer drops the file: it is
// sent from its source.
TEST_F(ReportData, AFileThatCannotBeCopiedIsSentFromItsSource)
{
    m_work.WriteFile("D/42.dmp", std::string(100000, 'd'));
    m_work.WriteFile("L/small.log", "small");
    AddWildcard(m_work.Join("L/*.log"));
    CapturingSink sink;
    {
        Morvex::Test::ScopedFileSizeLimit limit(4096);
        ASSERT_TRUE(limit.Active());
        EXPECT_EQ(Prepare(), 2u);
    }
    ASSERT_EQ(m_report.reportFiles.size(), 2u);
    EXPECT_FALSE(m_report.reportFiles[0].copied);
    EXPECT_EQ(std::string(m_report.reportFiles[0].source.c_str()), m_work.Join("D/42.dmp"));
    EXPECT_TRUE(m_report.reportFiles[1].copied);
    EXPECT_TRUE(sink.Contains(Log::Warning, "'" + m_work.Join("D/42.dmp") + "' could not be copied"));
    EXPECT_FALSE(Exists(std::string(m_report.reportFolder.c_str()) + "/42.dmp")) << "no partial copy is left";
}

// A copy is always a new file: whatever exists under its name (another run's file, a device, a link
// planted to make the reporter write through it) is left alone.
TEST(CopyReportFile, NeverWritesThroughAnExistingName)
{
    TempDir tmp;
    tmp.WriteFile("src.txt", "some report text");
    tmp.WriteFile("victim", "precious");
    tmp.WriteFile("existing", "previous");
    ASSERT_EQ(symlink(tmp.Join("victim").c_str(), tmp.Join("link").c_str()), 0);
    for (const std::string& destination : {tmp.Join("link"), tmp.Join("existing"), std::string("/dev/full")})
    {
        CapturingSink sink;
        EXPECT_FALSE(CopyReportFile(S(tmp.Join("src.txt")), S(destination))) << destination;
        EXPECT_TRUE(sink.Contains(Log::Error, "Failed to create file '" + destination + "'")) << destination;
    }
    EXPECT_EQ(tmp.ReadFile("victim"), "precious");
    EXPECT_EQ(tmp.ReadFile("existing"), "previous");
    EXPECT_TRUE(Exists("/dev/full"));
}

TEST(CopyReportFile, ShortWriteRemovesThePartialCopy)
{
    TempDir tmp;
    tmp.WriteFile("src.bin", std::string(100000, 'p'));
    CapturingSink sink;
    bool copied = false;
    {
        Morvex::Test::ScopedFileSizeLimit limit(4096);
        ASSERT_TRUE(limit.Active());
        copied = CopyReportFile(S(tmp.Join("src.bin")), S(tmp.Join("copy.bin")));
    }
    EXPECT_FALSE(copied);
    EXPECT_TRUE(sink.Contains(Log::Error, "Failed to write file '" + tmp.Join("copy.bin") + "'"));
    EXPECT_FALSE(Exists(tmp.Join("copy.bin")));
    EXPECT_EQ(tmp.ReadFile("src.bin").size(), 100000u);
}

// A copy made after the file was checked refuses a source whose path now names another file.
TEST(CopyReportFile, ASourceThatIsNoLongerTheListedFileIsLeftOut)
{
    TempDir tmp;
    tmp.WriteFile("listed.log", "listed");
    tmp.WriteFile("other", "something else");
    const FileIdentity listed = Platform_GetFileIdentity(S(tmp.Join("listed.log")));
    ASSERT_EQ(unlink(tmp.Join("listed.log").c_str()), 0);
    ASSERT_EQ(symlink(tmp.Join("other").c_str(), tmp.Join("listed.log").c_str()), 0);
    CapturingSink sink;
    bool opened = true;
    EXPECT_FALSE(CopyReportFile(S(tmp.Join("listed.log")), S(tmp.Join("copy.log")), &opened, &listed));
    EXPECT_FALSE(opened) << "treated like a file that cannot be read: it is not sent from its source either";
    EXPECT_FALSE(Exists(tmp.Join("copy.log")));
    EXPECT_TRUE(sink.Contains(Log::Warning, "is no longer the file that was listed"));
}
