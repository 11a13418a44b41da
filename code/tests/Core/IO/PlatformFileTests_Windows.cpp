// What files are on Windows alone: paths past 260 characters, UTF-16 names, files another handle
// holds open, mandatory locks, '\\' on input, names given back with '/'.

#include "Core/IO/PlatformFile.h"
#include "Core/IO/RawFile.h"
#include "Core/NativeFile_Windows.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace Morvex;
using Morvex::Test::TempDir;

namespace
{
StrView S(const std::string& s)
{
    return StrView(s.data(), static_cast<uint32>(s.size()));
}

std::wstring W(const std::string& path)
{
    std::wstring wide;
    EXPECT_TRUE(ToWindowsPath(S(path), wide)) << path;
    return wide;
}

bool WriteWhole(const std::string& path, const std::string& content)
{
    RawFileRef file(RawFile::Open(S(path), EFileOpenMode::kWrite));
    return file && file->WriteBytes(content.data(), static_cast<uint32>(content.size())) == content.size();
}

std::string ReadWhole(const std::string& path)
{
    RawFileRef file(RawFile::Open(S(path), EFileOpenMode::kRead));
    if (!file)
        return "<cannot open>";
    std::string content(static_cast<size_t>(file->GetSize()), '\0');
    content.resize(file->ReadBytes(content.data(), static_cast<uint32>(content.size())));
    return content;
}

std::vector<std::string> List(const std::string& dir)
{
    std::vector<std::string> paths;
    EXPECT_TRUE(Platform_IterateDirectory(S(dir),
                                          [&paths](const FilePath&, const DirEntry& entry)
                                          {
                                              paths.emplace_back(entry.path.c_str());
                                              return true;
                                          }));
    std::sort(paths.begin(), paths.end());
    return paths;
}

// A folder of `parts` components of 50 characters below `base`: far past the 260 characters of
// the system's short form.
std::string DeepFolder(const std::string& base, int parts)
{
    std::string path = base;
    for (int i = 0; i < parts; ++i)
        path += "/" + std::string(48, static_cast<char>('a' + i)) + std::to_string(i % 10) + "_";
    return path;
}
} // namespace

// Every call on a path longer than 260 characters: created, written, listed, renamed, read back,
// described and removed with its tree.
TEST(PlatformFileWindows, PathsPast260CharactersWorkThroughout)
{
    TempDir tmp;
    const std::string folder = DeepFolder(tmp.Path(), 7);
    ASSERT_GT(folder.size(), 300u);
    ASSERT_EQ(Platform_CreateDirectory(S(folder)), DirCreateResult::Ok);
    const std::string file = folder + "/report.txt";
    ASSERT_TRUE(WriteWhole(file, "long way down"));

    EXPECT_EQ(List(folder), std::vector<std::string>{file});
    const FileInfo info = Platform_GetFileInfo(S(file));
    EXPECT_TRUE(info.exists);
    EXPECT_EQ(info.size, 13u);

    const std::string renamed = folder + "/renamed.txt";
    ASSERT_TRUE(Platform_RenameFile(S(file), S(renamed)));
    EXPECT_FALSE(Platform_PathExists(S(file)));
    EXPECT_EQ(ReadWhole(renamed), "long way down");
    const std::string resolved = Platform_ResolvePath(S(renamed)).c_str();
    EXPECT_GT(resolved.size(), 300u);
    EXPECT_EQ(resolved.substr(resolved.size() - 12), "/renamed.txt");

    // A missing parent of a long path is made by the open itself.
    const std::string deeper = DeepFolder(folder, 2) + "/new.txt";
    EXPECT_TRUE(WriteWhole(deeper, "x"));
    EXPECT_EQ(ReadWhole(deeper), "x");

    const std::string top = tmp.Path() + "/" + std::string(48, 'a') + "0_";
    EXPECT_TRUE(Platform_RemoveDirectoryTree(S(top)));
    EXPECT_FALSE(Platform_PathExists(S(top)));
}

// Names outside ASCII reach the system as UTF-16 and come back as the same UTF-8.
TEST(PlatformFileWindows, NonAsciiNamesRoundTrip)
{
    TempDir tmp;
    const std::string folder = tmp.Path() + "/Grüße 日本語";
    ASSERT_EQ(Platform_CreateDirectory(S(folder)), DirCreateResult::Ok);
    const std::string file = folder + "/Отчёт ñ 🎮.txt";
    ASSERT_TRUE(WriteWhole(file, "utf-8"));
    EXPECT_EQ(List(folder), std::vector<std::string>{file});
    EXPECT_EQ(ReadWhole(file), "utf-8");
    std::vector<FilePath> found;
    Platform_FindFilesInDirectory(found, S(folder), "*.txt");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_STREQ(found[0].c_str(), file.c_str());
    EXPECT_EQ(Platform_GetPathKind(S(file)), PathKind::Regular);
    EXPECT_TRUE(Platform_DeleteFile(S(file)));
    EXPECT_FALSE(Platform_PathExists(S(file)));
}

// '\\' is taken on input; every path given back has '/'.
TEST(PlatformFileWindows, BackslashesInSlashesOut)
{
    TempDir tmp;
    std::string windowsForm = tmp.Path() + "/sub";
    std::replace(windowsForm.begin(), windowsForm.end(), '/', '\\');
    ASSERT_EQ(Platform_CreateDirectory(S(windowsForm)), DirCreateResult::Ok);
    tmp.WriteFile("sub/a.txt", "a");
    std::vector<std::string> directories;
    std::vector<std::string> paths;
    ASSERT_TRUE(Platform_IterateDirectory(S(windowsForm),
                                          [&](const FilePath& directory, const DirEntry& entry)
                                          {
                                              directories.emplace_back(directory.c_str());
                                              paths.emplace_back(entry.path.c_str());
                                              return true;
                                          }));
    EXPECT_EQ(directories, std::vector<std::string>{tmp.Path() + "/sub"});
    EXPECT_EQ(paths, std::vector<std::string>{tmp.Path() + "/sub/a.txt"});
    const std::string resolved = Platform_ResolvePath(S(windowsForm + "\\a.txt")).c_str();
    EXPECT_EQ(resolved.find('\\'), std::string::npos) << resolved;
    EXPECT_EQ(resolved.substr(resolved.size() - 6), "/a.txt");
    const std::string cwd = Platform_GetCurrentDirectory().c_str();
    const std::string exe = Platform_GetExecutablePath().c_str();
    EXPECT_EQ(cwd.find('\\'), std::string::npos) << cwd;
    EXPECT_EQ(exe.find('\\'), std::string::npos) << exe;
    EXPECT_TRUE(Platform_IsAbsolutePath(S(exe))) << exe;
    EXPECT_TRUE(Platform_PathExists(S(exe)));
}

// The game keeps its log open for writing while the reporter copies it; a handle that shares
// nothing is refused with an error, not a crash.
TEST(PlatformFileWindows, AFileAnotherHandleHoldsIsStillRead)
{
    TempDir tmp;
    const std::string path = tmp.Join("game.log");
    for (const DWORD gameShares : {DWORD(FILE_SHARE_READ), DWORD(FILE_SHARE_READ | FILE_SHARE_WRITE)})
    {
        SCOPED_TRACE(gameShares);
        const ScopedFileHandle game(::CreateFileW(W(path).c_str(), GENERIC_WRITE, gameShares, nullptr,
                                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(game);
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(game.Get(), "still running", 13, &written, nullptr));
        EXPECT_EQ(ReadWhole(path), "still running");
        EXPECT_EQ(Platform_GetFileInfo(S(path)).size, 13u);
        EXPECT_TRUE(Platform_GetFileStamp(S(path)).identity.valid);
    }
    const ScopedFileHandle exclusive(::CreateFileW(W(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(exclusive);
    EXPECT_EQ(RawFileRef(RawFile::Open(S(path), EFileOpenMode::kRead)).Get(), nullptr);
}

// The reporter's own handles let others in: a file it reads may be renamed and deleted meanwhile.
TEST(PlatformFileWindows, OwnHandlesShareReadingRenamingAndDeleting)
{
    TempDir tmp;
    tmp.WriteFile("held.txt", "held");
    RawFileRef reader(RawFile::Open(S(tmp.Join("held.txt")), EFileOpenMode::kRead));
    ASSERT_TRUE(reader);
    EXPECT_EQ(ReadWhole(tmp.Join("held.txt")), "held");
    const FileIdentity opened = reader->GetIdentity();
    ASSERT_TRUE(opened.valid);
    ASSERT_TRUE(Platform_RenameFile(S(tmp.Join("held.txt")), S(tmp.Join("moved.txt"))));
    EXPECT_EQ(Platform_GetFileIdentity(S(tmp.Join("moved.txt"))), opened);
    char buffer[4] = {};
    EXPECT_EQ(reader->ReadBytes(buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "held");
    EXPECT_TRUE(Platform_DeleteFile(S(tmp.Join("moved.txt"))));
}

// LockFileEx from a second handle is Busy at once; the locked file's contents stay readable and
// writable (the run log is written while it is locked); unlocking lets the next holder in.
TEST(PlatformFileWindows, LockIsBusyFromASecondHandleAndLeavesTheContentsFree)
{
    TempDir tmp;
    const std::string path = tmp.Join("run.log");
    FileLock first = Platform_LockFile(S(path), false);
    ASSERT_EQ(first.GetState(), FileLock::EState::Held);
    EXPECT_EQ(Platform_LockFile(S(path), false).GetState(), FileLock::EState::Busy);
    EXPECT_TRUE(WriteWhole(path, "written under the lock"));
    EXPECT_EQ(ReadWhole(path), "written under the lock");
    first.Unlock();
    EXPECT_EQ(Platform_LockFile(S(path), false).GetState(), FileLock::EState::Held);
    // A folder is no lock file.
    EXPECT_EQ(Platform_LockFile(S(tmp.Path()), false).GetState(), FileLock::EState::Failed);
}

// A lock file left read-only (by an older run, another tool) still serves as one.
TEST(PlatformFileWindows, ReadOnlyLockFileIsStillLocked)
{
    TempDir tmp;
    const std::string path = tmp.Join("ro.lock");
    tmp.WriteFile("ro.lock", "");
    ASSERT_TRUE(::SetFileAttributesW(W(path).c_str(), FILE_ATTRIBUTE_READONLY));
    FileLock lock = Platform_LockFile(S(path), false);
    EXPECT_EQ(lock.GetState(), FileLock::EState::Held);
    EXPECT_EQ(Platform_LockFile(S(path), false).GetState(), FileLock::EState::Busy);
    lock.Unlock();
    EXPECT_TRUE(Platform_GetFileInfo(S(path)).isReadOnly);
    // Removed like any other file, as unlink would.
    EXPECT_TRUE(Platform_DeleteFile(S(path)));
}

// Exclusive creation never takes over an existing file; an anonymous file is read back through a
// second handle and leaves nothing behind.
TEST(PlatformFileWindows, CreateNewAndAnonymousFiles)
{
    TempDir tmp;
    tmp.WriteFile("taken.txt", "mine");
    EXPECT_EQ(RawFileRef(RawFile::Open(S(tmp.Join("taken.txt")), EFileOpenMode::kCreateNew)).Get(), nullptr);
    EXPECT_EQ(tmp.ReadFile("taken.txt"), "mine");
    {
        RawFileRef writer(RawFile::CreateAnonymous(S(tmp.Path())));
        ASSERT_TRUE(writer);
        ASSERT_EQ(writer->WriteBytes("anonymous", 9), 9u);
        RawFileRef reader(writer->OpenReader());
        ASSERT_TRUE(reader);
        writer.Reset();
        char buffer[9] = {};
        EXPECT_EQ(reader->SeekReadBytes(buffer, 0, 9), 9u);
        EXPECT_EQ(std::string(buffer, 9), "anonymous");
    }
    EXPECT_EQ(List(tmp.Path()), std::vector<std::string>{tmp.Join("taken.txt")});
}

// File times go through FILETIME both ways; a write gives another stamp.
TEST(PlatformFileWindows, TimesAndStamps)
{
    TempDir tmp;
    const std::string path = tmp.Join("t.txt");
    ASSERT_TRUE(WriteWhole(path, "1"));
    // 2021-06-15 12:34:56 UTC in 100-ns ticks since 1601.
    const uint64 fileTime = (1623760496ULL + 11644473600ULL) * 10000000ULL;
    {
        RawFileRef file(RawFile::Open(S(path), EFileOpenMode::kRead));
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->SetLastWriteTime(fileTime));
        EXPECT_EQ(file->GetLastWriteTime(), fileTime);
    }
    const FileInfo info = Platform_GetFileInfo(S(path));
    EXPECT_EQ(info.lastWriteTime.year, 2021);
    EXPECT_EQ(info.lastWriteTime.month, 6);
    EXPECT_EQ(info.lastWriteTime.day, 15);
    EXPECT_EQ(info.lastWriteTime.hour, 12);
    EXPECT_EQ(info.lastWriteTime.minute, 34);
    EXPECT_EQ(info.lastWriteTime.second, 56);
    const FileStamp before = Platform_GetFileStamp(S(path));
    ASSERT_TRUE(before.identity.valid);
    ASSERT_TRUE(WriteWhole(path, "22"));
    const FileStamp after = Platform_GetFileStamp(S(path));
    EXPECT_EQ(after.identity, before.identity);
    EXPECT_NE(after, before);
    EXPECT_EQ(after.size, 2u);
}

// A rename replaces the target in one step, a directory cannot be deleted as a file, a tree with
// read-only files is removed whole.
TEST(PlatformFileWindows, RenameReplacesAndTreesGoWhole)
{
    TempDir tmp;
    tmp.WriteFile("new.txt", "new");
    tmp.WriteFile("old.txt", "old");
    ASSERT_TRUE(Platform_RenameFile(S(tmp.Join("new.txt")), S(tmp.Join("old.txt"))));
    EXPECT_EQ(tmp.ReadFile("old.txt"), "new");
    EXPECT_FALSE(Platform_RenameFile(S(tmp.Join("missing.txt")), S(tmp.Join("old.txt"))));

    ASSERT_EQ(Platform_CreateDirectory(S(tmp.Join("tree/a/b"))), DirCreateResult::Ok);
    tmp.WriteFile("tree/a/b/ro.txt", "x");
    ASSERT_TRUE(::SetFileAttributesW(W(tmp.Join("tree/a/b/ro.txt")).c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(Platform_DeleteFile(S(tmp.Join("tree"))));
    EXPECT_EQ(Platform_GetDirectoryOwnership(S(tmp.Join("tree"))), DirectoryOwnership::Private);
    EXPECT_EQ(Platform_GetDirectoryOwnership(S(tmp.Join("old.txt"))), DirectoryOwnership::Foreign);
    EXPECT_EQ(Platform_GetDirectoryOwnership(S(tmp.Join("none"))), DirectoryOwnership::Missing);
    EXPECT_TRUE(Platform_RemoveDirectoryTree(S(tmp.Join("tree"))));
    EXPECT_FALSE(Platform_PathExists(S(tmp.Join("tree"))));
}
