// The owners of system handles and the whole-transfer pair: every handle freed exactly once, by
// whoever holds it last, and transfers that survive short counts, interruptions and full disks.

#include "Core/IO/FileSystem.h"
#include "Core/IO/PlatformFile.h"
#include "Core/IO/RawFile.h"
#include "Core/NativeFile_Posix.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace Morvex;
using Morvex::Test::ProcessResult;
using Morvex::Test::RunProcess;
using Morvex::Test::ScopedTmpfs;
using Morvex::Test::TempDir;

namespace
{
int OpenDescriptorCount()
{
    int count = 0;
    if (DIR* fds = ::opendir("/proc/self/fd"))
    {
        while (::readdir(fds) != nullptr)
            ++count;
        ::closedir(fds);
    }
    return count;
}

std::string Pattern(size_t size)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 7919) >> 5);
    return data;
}

// Set in the child that runs under strace.
constexpr const char* kTracedChild = "MX_OWNER_TESTS_TRACED_CHILD";
} // namespace

// A lock lives exactly as long as its last owner: a move hands it over without a moment unlocked,
// and every way a FileLock ends (destruction, Unlock, a move over it) unlocks and closes its file.
TEST(Owners, FileLockIsHeldByItsLastOwnerOnly)
{
    TempDir dir;
    const std::string path = dir.Join("owned.lock");
    const StrView name(path.c_str());
    const int before = OpenDescriptorCount();
    {
        FileLock held = Platform_LockFile(name, false);
        ASSERT_TRUE(held.IsHeld());
        FileLock moved = std::move(held);
        EXPECT_EQ(held.GetState(), FileLock::EState::Failed) << "the source of a move holds nothing";
        EXPECT_TRUE(moved.IsHeld());
        EXPECT_TRUE(Platform_LockFile(name, false).IsBusy()) << "the move kept the lock";

        FileLock other = Platform_LockFile(StrView(dir.Join("other.lock").c_str()), false);
        ASSERT_TRUE(other.IsHeld());
        other = std::move(moved);
        EXPECT_TRUE(Platform_LockFile(StrView(dir.Join("other.lock").c_str()), false).IsHeld())
            << "the lock moved over was let go";
        EXPECT_TRUE(Platform_LockFile(name, false).IsBusy());
    }
    EXPECT_TRUE(Platform_LockFile(name, false).IsHeld()) << "the last owner unlocked when it went";
    // Busy and failed results hold no descriptor either.
    for (int i = 0; i < 50; ++i)
    {
        const FileLock held = Platform_LockFile(name, false);
        EXPECT_TRUE(Platform_LockFile(name, false).IsBusy());
        EXPECT_EQ(Platform_LockFile(StrView(dir.Path().c_str()), false).GetState(), FileLock::EState::Failed);
    }
    EXPECT_EQ(OpenDescriptorCount(), before);
}

// Raw-file references: an owner drops its reference once, Share adds one, and a file read whole is
// freed by its result. Nothing stays open or alive afterwards.
TEST(Owners, RawFileReferencesAndWholeFilesFreeThemselves)
{
    TempDir dir;
    dir.WriteFile("a.txt", "whole");
    const int before = OpenDescriptorCount();
    const uint32 liveBefore = RawFile::GetLiveCount();
    {
        RawFileRef first(RawFile::Open(StrView(dir.Join("a.txt").c_str()), EFileOpenMode::kRead));
        ASSERT_TRUE(first);
        EXPECT_EQ(first->GetRefCount(), 1);
        RawFileRef second = RawFileRef::Share(first.Get());
        EXPECT_EQ(first->GetRefCount(), 2);
        first.Reset();
        EXPECT_EQ(second->GetRefCount(), 1) << "one reset drops one reference";
        RawFileRef third = std::move(second);
        EXPECT_FALSE(second);
        EXPECT_EQ(third->GetRefCount(), 1);
        EXPECT_FALSE(RawFileRef(RawFile::Open(StrView(dir.Join("missing").c_str()), EFileOpenMode::kRead)));

        FileSystem::FileData data = FileSystem::ReadRawFile(StrView(dir.Join("a.txt").c_str()));
        ASSERT_TRUE(data);
        EXPECT_EQ(std::string(data.View().data(), data.View().length()), "whole");
        FileSystem::FileData moved = std::move(data);
        EXPECT_FALSE(data);
        EXPECT_EQ(data.Size(), 0u);
        EXPECT_EQ(moved.Size(), 5u);
        // A buffer handed on is freed by whoever took it.
        char* released = moved.Release();
        EXPECT_FALSE(moved);
        FileSystem::FreeFileData(released);
    }
    EXPECT_EQ(RawFile::GetLiveCount(), liveBefore);
    EXPECT_EQ(OpenDescriptorCount(), before);
}

// Short counts (a pipe fed in small pieces), the end of the file, a full device and a handle that
// holds nothing: each told apart by what the pair returns.
TEST(Owners, WholeTransfersOverShortCountsEndsAndFullDevices)
{
    const std::string data = Pattern(1 << 20);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ScopedDescriptor readEnd(ends[0]);
    ScopedDescriptor writeEnd(ends[1]);
    std::thread feeder(
        [&data, &writeEnd]
        {
            // Pieces far smaller than the read asks for: every read returns short.
            for (size_t at = 0; at < data.size(); at += 1000)
            {
                const size_t piece = data.size() - at < 1000 ? data.size() - at : 1000;
                EXPECT_FALSE(WriteFully(ToNativeFile(writeEnd.Get()), data.data() + at, piece).failed);
            }
            writeEnd.Reset();
        });
    std::string got(data.size() + 100, '\0');
    const FileTransfer read = ReadFully(ToNativeFile(readEnd.Get()), got.data(), got.size());
    feeder.join();
    EXPECT_FALSE(read.failed);
    EXPECT_EQ(read.bytes, data.size()) << "the end of the stream ends the read";
    got.resize(static_cast<size_t>(read.bytes));
    EXPECT_TRUE(got == data);

    char byte = 0;
    EXPECT_TRUE(ReadFully(kInvalidNativeFile, &byte, 1).failed);
    EXPECT_TRUE(WriteFully(kInvalidNativeFile, &byte, 1).failed);
    EXPECT_FALSE(ReadFully(kInvalidNativeFile, &byte, 0).failed) << "nothing asked, nothing failed";

    ScopedTmpfs small(256 * 1024);
    if (!small.Active())
        GTEST_SKIP() << "no tmpfs can be mounted here for a full device";
    const ScopedDescriptor full(
        ::open((small.Path() + "/full").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(full);
    const FileTransfer written = WriteFully(ToNativeFile(full.Get()), data.data(), data.size());
    EXPECT_TRUE(written.failed);
    EXPECT_LT(written.bytes, data.size());
    EXPECT_GT(written.bytes, 0u) << "what fitted is counted";
}

// Every read and write of the file interrupted before it moves a byte (strace turns the first
// attempts into EINTR): the pair tries again and moves everything.
TEST(Owners, WholeTransfersContinueAfterInterruptions)
{
    const char* child = std::getenv(kTracedChild);
    if (child != nullptr)
    {
        const std::string data = Pattern(256 * 1024);
        const ScopedDescriptor file(::open(child, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(file);
        const FileTransfer written = WriteFully(ToNativeFile(file.Get()), data.data(), data.size());
        EXPECT_FALSE(written.failed);
        EXPECT_EQ(written.bytes, data.size());
        ASSERT_EQ(::lseek(file.Get(), 0, SEEK_SET), 0);
        std::string back(data.size(), '\0');
        const FileTransfer read = ReadFully(ToNativeFile(file.Get()), back.data(), back.size());
        EXPECT_FALSE(read.failed);
        EXPECT_EQ(read.bytes, data.size());
        EXPECT_TRUE(back == data);
        return;
    }
    if (::access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    const std::string path = dir.Join("interrupted.bin");
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(length, 0);
    self[length] = 0;
    // -P: only the calls on this file are traced, so only they are interrupted.
    const ProcessResult result =
        RunProcess({"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", path, "-e", "trace=read,write",
                    "-e", "inject=read,write:error=EINTR:when=1..3", self,
                    "--gtest_filter=Owners.WholeTransfersContinueAfterInterruptions"},
                   "", {std::string(kTracedChild) + "=" + path, "ASAN_OPTIONS=detect_leaks=0"});
    if (result.exitCode != 0 && result.err.find("ptrace") != std::string::npos)
        GTEST_SKIP() << "strace cannot trace here: " << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}
