// Raw and buffered files: open modes, buffer boundaries, write failures and misuse.

#include "Core/IO/File.h"
#include "Core/IO/FileSystem.h"
#include "Core/Memory/MemoryTag.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace Morvex;
using Morvex::Test::AssertRecorder;
using Morvex::Test::TempDir;

namespace
{
// Our path views from test strings.
StrView S(const std::string& s)
{
    // The view points at the string's own bytes without copying and is valid only while `s` lives.
    return StrView(s.data(), static_cast<uint32>(s.size()));
}

// Size on disk as another reader sees it.
long long DiskSize(const std::string& path)
{
    // Queries the disk directly, so bytes still held in File's buffer are not counted; -1 when the
    // file is missing.
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(std::filesystem::path(path), error);
    return error ? -1 : static_cast<long long>(size);
}

// The File comes back closed when OpenRaw fails, so callers check IsOpen.
File OpenFile(const std::string& path, EFileOpenMode mode)
{
    File f;
    FileSystem::OpenRaw(f, S(path), mode);
    return f;
}

std::vector<char> Bytes(size_t n, char c)
{
    return std::vector<char>(n, c);
}
} // namespace

// Ten bytes stay in the buffer until GetSize, which writes out pending bytes before reporting.
TEST(File, SmallWritesStayBufferedUntilCloseOrSize)
{
    TempDir tmp;
    std::string path = tmp.Join("ten.bin");
    File f = OpenFile(path, EFileOpenMode::kWrite);
    ASSERT_TRUE(f.IsOpen());
    EXPECT_EQ(f.Write("0123456789", 10), 10u);
    EXPECT_EQ(DiskSize(path), 0);
    EXPECT_EQ(f.GetSize(), 10u);
    EXPECT_EQ(DiskSize(path), 10);
    EXPECT_TRUE(f.WriteText("ab"));
    EXPECT_TRUE(f.Close());
    EXPECT_EQ(tmp.ReadFile("ten.bin"), "0123456789ab");
}

// The buffer holds 65536 bytes: 65535 + 1 fill it without a write, and the next byte first sends
// out the full buffer, then is buffered itself.
TEST(File, BufferBoundaries)
{
    TempDir tmp;
    std::string path = tmp.Join("b.bin");
    File f = OpenFile(path, EFileOpenMode::kWrite);
    ASSERT_TRUE(f.IsOpen());
    auto first = Bytes(65535, 'a');
    EXPECT_EQ(f.Write(first.data(), 65535), 65535u);
    EXPECT_EQ(f.Write("b", 1), 1u);
    EXPECT_EQ(DiskSize(path), 0) << "65536 bytes fill the buffer exactly";
    EXPECT_EQ(f.Write("c", 1), 1u);
    EXPECT_EQ(DiskSize(path), 65536) << "the full buffer went out first";
    EXPECT_TRUE(f.Close());
    std::string content = tmp.ReadFile("b.bin");
    ASSERT_EQ(content.size(), 65537u);
    // Offset 65534 is the last 'a', followed by "b" and "c".
    EXPECT_EQ(content.substr(65534), "abc");
}

// A write at least as large as the buffer goes straight to disk instead of through the buffer.
TEST(File, WritesOfTheBufferSizeGoStraightOut)
{
    TempDir tmp;
    std::string path = tmp.Join("big.bin");
    File f = OpenFile(path, EFileOpenMode::kWrite);
    auto block = Bytes(65536, 'x');
    EXPECT_EQ(f.Write(block.data(), 65536), 65536u);
    EXPECT_EQ(DiskSize(path), 65536);
    // Pending bytes precede a direct write, so the file keeps call order.
    EXPECT_EQ(f.Write("12", 2), 2u);
    auto big = Bytes(70000, 'y');
    EXPECT_EQ(f.Write(big.data(), 70000), 70000u);
    EXPECT_EQ(DiskSize(path), 65536 + 2 + 70000);
    f.Close();
    std::string content = tmp.ReadFile("big.bin");
    EXPECT_EQ(content.substr(65536, 3), "12y");
}

// A buffer size of 0 makes every write go out at once; with size 4, the 3-byte write stays
// buffered (disk stays 10), and the 4-byte write first flushes "abc" and then goes out directly:
// 10 + 3 + 4 = 17.
TEST(File, UnbufferedAndResizedBuffers)
{
    TempDir tmp;
    std::string path = tmp.Join("u.bin");
    File f = OpenFile(path, EFileOpenMode::kWrite);
    f.Write("pending", 7);
    f.SetBufferSize(0);
    EXPECT_EQ(DiskSize(path), 7) << "changing the size writes out pending bytes";
    for (int i = 1; i <= 3; ++i)
    {
        EXPECT_EQ(f.Write("z", 1), 1u);
        EXPECT_EQ(DiskSize(path), 7 + i);
    }
    f.SetBufferSize(4);
    EXPECT_EQ(f.Write("abc", 3), 3u);
    EXPECT_EQ(DiskSize(path), 10);
    EXPECT_EQ(f.Write("defg", 4), 4u) << "a write of the capacity bypasses the buffer";
    EXPECT_EQ(DiskSize(path), 17);
    f.SetBufferSize(4); // same size: nothing happens
    EXPECT_TRUE(f.Close());
    // Closing puts the buffer size back to the default.
    EXPECT_EQ(f.GetBufferSize(), File::kDefaultBufferSize);
    EXPECT_EQ(tmp.ReadFile("u.bin"), "pendingzzzabcdefg");
}

// Each Printf keeps at most 2047 formatted bytes, so 3000 'L's become 2047, after the 9-byte first
// line.
TEST(File, PrintfCutsAt2047Bytes)
{
    TempDir tmp;
    File f = OpenFile(tmp.Join("p.txt"), EFileOpenMode::kWrite);
    EXPECT_TRUE(f.Printf("%s=%d\n", "value", 42));
    std::string longText(3000, 'L');
    EXPECT_TRUE(f.Printf("%s", longText.c_str()));
    f.Close();
    std::string content = tmp.ReadFile("p.txt");
    EXPECT_EQ(content.size(), 9u + 2047u);
    EXPECT_EQ(content.substr(0, 9), "value=42\n");
}

// Append starts at the end (Tell is 3) and write truncates; each File's scope end writes its
// buffered bytes, as "oldx" and "new" show.
TEST(File, OpenModes)
{
    TempDir tmp;
    tmp.WriteFile("existing.txt", "old");
    {
        File f = OpenFile(tmp.Join("existing.txt"), EFileOpenMode::kAppend);
        ASSERT_TRUE(f.IsOpen());
        EXPECT_EQ(f.GetRawFile()->Tell(), 3u);
        f.Write("x", 1);
    }
    EXPECT_EQ(tmp.ReadFile("existing.txt"), "oldx");
    {
        File f = OpenFile(tmp.Join("existing.txt"), EFileOpenMode::kWrite);
        ASSERT_TRUE(f.IsOpen());
        f.Write("new", 3);
    }
    EXPECT_EQ(tmp.ReadFile("existing.txt"), "new");
    {
        // Append creates a missing file; read never does.
        File f = OpenFile(tmp.Join("created.txt"), EFileOpenMode::kAppend);
        EXPECT_TRUE(f.IsOpen());
    }
    EXPECT_EQ(DiskSize(tmp.Join("created.txt")), 0);

    File missing = OpenFile(tmp.Join("missing.txt"), EFileOpenMode::kRead);
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_EQ(DiskSize(tmp.Join("missing.txt")), -1) << "reading never creates";
}

// Opening for write or append creates missing parent directories.
TEST(File, WritingCreatesMissingDirectories)
{
    TempDir tmp;
    std::string path = tmp.Join("newdir/sub/file.txt");
    File f = OpenFile(path, EFileOpenMode::kWrite);
    ASSERT_TRUE(f.IsOpen());
    f.WriteText("hi");
    f.Close();
    EXPECT_EQ(tmp.ReadFile("newdir/sub/file.txt"), "hi");
    File a = OpenFile(tmp.Join("other/app.log"), EFileOpenMode::kAppend);
    EXPECT_TRUE(a.IsOpen());
}

// Every mode refuses a directory path.
TEST(File, DirectoriesDoNotOpenAsFiles)
{
    TempDir tmp;
    for (EFileOpenMode mode : {EFileOpenMode::kRead, EFileOpenMode::kWrite, EFileOpenMode::kAppend})
        EXPECT_FALSE(OpenFile(tmp.Path(), mode).IsOpen()) << static_cast<int>(mode);
}

// A default-constructed File is closed, has an empty name and the default buffer size; writes take
// no bytes and Close still succeeds.
TEST(File, NamesAndClosedFiles)
{
    TempDir tmp;
    File closed;
    EXPECT_FALSE(closed.IsOpen());
    EXPECT_TRUE(closed.GetName().empty());
    EXPECT_EQ(closed.GetBufferSize(), File::kDefaultBufferSize);
    EXPECT_EQ(closed.Write("x", 1), 0u);
    EXPECT_EQ(closed.GetSize(), 0u);
    EXPECT_TRUE(closed.Close());

    std::string path = tmp.Join("named.txt");
    File f = OpenFile(path, EFileOpenMode::kWrite);
    EXPECT_EQ(std::string(f.GetName().data(), f.GetName().length()), path);
    // The name view is followed by a zero byte.
    EXPECT_EQ(*f.GetName().end(), 0);
}

// Buffered bytes move with the file; the source stays closed with buffer size 0 until Close resets
// it to the default.
TEST(File, MovingLeavesTheSourceClosed)
{
    TempDir tmp;
    File a = OpenFile(tmp.Join("m.txt"), EFileOpenMode::kWrite);
    a.Write("abc", 3);
    File b(std::move(a));
    EXPECT_FALSE(a.IsOpen());
    EXPECT_EQ(a.GetBufferSize(), 0u);
    EXPECT_TRUE(b.IsOpen());
    File c;
    c = std::move(b);
    EXPECT_FALSE(b.IsOpen());
    c.Write("d", 1);
    c.Close();
    a.Close();
    EXPECT_EQ(a.GetBufferSize(), File::kDefaultBufferSize);
    EXPECT_EQ(tmp.ReadFile("m.txt"), "abcd");
}

// 300000 bytes span several buffers; a read larger than the file returns just the file's size.
TEST(File, ReadsWholeAndPositioned)
{
    TempDir tmp;
    std::string content;
    for (int i = 0; i < 300000; ++i)
        content.push_back(static_cast<char>('a' + i % 26));
    tmp.WriteFile("r.bin", content);
    // 2020-02-03 04:05:06 UTC, as 100-ns ticks since 1601.
    ASSERT_TRUE(Morvex::Test::SetFileTime(tmp.Join("r.bin"), 1580702706));
    File f = OpenFile(tmp.Join("r.bin"), EFileOpenMode::kRead);
    ASSERT_TRUE(f.IsOpen());
    EXPECT_EQ(f.GetSize(), content.size());
    std::vector<char> buffer(content.size() + 10);
    EXPECT_EQ(f.Read(buffer.data(), static_cast<uint32>(buffer.size())), content.size());
    EXPECT_EQ(std::string(buffer.data(), content.size()), content);
    // Offset 26 * 1000 + 3 is 3 mod 26, so the bytes read are "defg".
    EXPECT_EQ(f.SeekRead(buffer.data(), 26 * 1000 + 3, 4), 4u);
    EXPECT_EQ(std::string(buffer.data(), 4), "defg");
    // A read past the end returns no bytes.
    EXPECT_EQ(f.SeekRead(buffer.data(), content.size() + 5, 4), 0u);

    EXPECT_EQ(f.GetLastWriteTime(), 1580702706ULL * 10000000ULL + 116444736000000000ULL);
}

// Writing to a file opened for reading, or reading one opened for writing, asserts and moves no
// bytes; the reader's file stays unchanged.
TEST(RawFile, ModeMisuseIsAnAssertion)
{
    TempDir tmp;
    tmp.WriteFile("r.txt", "abc");
    File reader = OpenFile(tmp.Join("r.txt"), EFileOpenMode::kRead);
    File writer = OpenFile(tmp.Join("w.txt"), EFileOpenMode::kWrite);
    ASSERT_TRUE(reader.IsOpen() && writer.IsOpen());
    AssertRecorder asserts;
    EXPECT_EQ(reader.GetRawFile()->WriteBytes("x", 1), 0u);
    EXPECT_TRUE(asserts.Saw("m_mode != EFileOpenMode::kRead"));
    char c;
    EXPECT_EQ(writer.GetRawFile()->ReadBytes(&c, 1), 0u);
    EXPECT_TRUE(asserts.Saw("m_mode == EFileOpenMode::kRead"));
    EXPECT_EQ(tmp.ReadFile("r.txt"), "abc");
}

// Open hands back one reference and adds one to the live count, and each live raw file is one pool
// element; the File releases its reference at scope end, the extra one keeps the file alive, and
// the last DropRef releases it.
TEST(RawFile, SharedReferencesReleaseOnce)
{
    TempDir tmp;
    uint32 before = RawFile::GetLiveCount();
    RawFile* raw = RawFile::Open(S(tmp.Join("shared.txt")), EFileOpenMode::kWrite);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->GetRefCount(), 1);
    EXPECT_EQ(RawFile::GetLiveCount(), before + 1);
    // Raw files are the elements of their pool.
    Memory::Pool::Info pool;
    ASSERT_TRUE(Morvex::Test::FindPool("Core/RawFile:", &pool));
    EXPECT_EQ(pool.numElements, before + 1);
    // The pool is tagged with the index of the "Core/RawFiles" memory tag.
    EXPECT_EQ(pool.tag, static_cast<int16>(MemoryTags::Register("Core/RawFiles").m_index));
    raw->AddRef();
    {
        File owner(raw);
        owner.Write("one", 3);
    }
    EXPECT_EQ(RawFile::GetLiveCount(), before + 1) << "the second reference keeps it";
    EXPECT_EQ(raw->WriteBytes("two", 3), 3u);
    raw->DropRef();
    EXPECT_EQ(RawFile::GetLiveCount(), before);
    // "one" came from the File's buffer when it went out of scope, before "two" was written.
    EXPECT_EQ(tmp.ReadFile("shared.txt"), "onetwo");

    // Failed opens return null and leave the live count unchanged.
    EXPECT_EQ(RawFile::Open(S(tmp.Join("missing")), EFileOpenMode::kRead), nullptr);
    EXPECT_EQ(RawFile::Open("", EFileOpenMode::kWrite), nullptr);
    EXPECT_EQ(RawFile::GetLiveCount(), before) << "failed opens are released at once";
}

TEST(RawFile, ConstructionChecksItsName)
{
    AssertRecorder asserts;
    char notTerminated[] = {'a', 'b', 'c'};
    // The name view stops at index 2, where the byte is 'c', not a terminator, so the constructor
    // asserts and leaves the raw file invalid with an empty name; Release returns the pool storage
    // obtained from AllocateStorage.
    RawFile* raw = new (RawFile::AllocateStorage()) RawFile(StrView(notTerminated, 2), EFileOpenMode::kRead);
    EXPECT_TRUE(asserts.Saw("*filename.end() == 0"));
    EXPECT_FALSE(raw->IsValid());
    EXPECT_TRUE(raw->GetName().empty());
    raw->Release();
}
