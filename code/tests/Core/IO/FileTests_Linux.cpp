// Buffered files against what Linux alone has: FIFOs, a device that refuses every byte, a
// per-process limit on file sizes.

#include "Core/IO/File.h"
#include "Core/IO/FileSystem.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

using namespace Morvex;
using Morvex::Test::TempDir;

namespace
{
File OpenFile(const std::string& path, EFileOpenMode mode)
{
    File f;
    FileSystem::OpenRaw(f, StrView(path.data(), static_cast<uint32>(path.size())), mode);
    return f;
}

std::vector<char> Bytes(size_t n, char c)
{
    return std::vector<char>(n, c);
}
} // namespace

TEST(File, SpecialFilesDoNotBlockTheOpen)
{
    TempDir tmp;
    // A FIFO without a writer must not block the open, and reads as empty.
    ASSERT_EQ(mkfifo(tmp.Join("fifo").c_str(), 0600), 0);
    File fifo = OpenFile(tmp.Join("fifo"), EFileOpenMode::kRead);
    ASSERT_TRUE(fifo.IsOpen());
    char c;
    EXPECT_EQ(fifo.Read(&c, 1), 0u);
}

TEST(File, FailedWriteOutIsReported)
{
    // The device accepts the open and refuses every byte, like a full disk.
    File f = OpenFile("/dev/full", EFileOpenMode::kWrite);
    ASSERT_TRUE(f.IsOpen());
    EXPECT_EQ(f.Write("buffered", 8), 8u);
    auto block = Bytes(65536, 'x');
    EXPECT_EQ(f.Write(block.data(), 65536), 0u) << "pending bytes could not go out";
    EXPECT_EQ(f.Write("more", 4), 4u);
    EXPECT_FALSE(f.WriteText(std::string(65536, 'y').c_str()));
    EXPECT_EQ(f.Write("tail", 4), 4u);
    EXPECT_FALSE(f.Close()) << "pending bytes lost at close";

    File direct = OpenFile("/dev/full", EFileOpenMode::kWrite);
    direct.SetBufferSize(0);
    EXPECT_EQ(direct.Write("x", 1), 0u);
    EXPECT_FALSE(direct.Printf("%d", 1));
}

TEST(File, ShortWriteAtTheFileSizeLimit)
{
    TempDir tmp;
    uint32 written = 0;
    {
        Morvex::Test::ScopedFileSizeLimit limit(1000);
        ASSERT_TRUE(limit.Active());
        File f = OpenFile(tmp.Join("limit.bin"), EFileOpenMode::kWrite);
        f.SetBufferSize(0);
        auto block = Bytes(5000, 'q');
        written = f.Write(block.data(), 5000);
        f.Close();
    }
    EXPECT_EQ(written, 1000u) << "the bytes that did reach the file";
}
