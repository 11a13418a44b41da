// The dialog's process starts on Windows: every argument arrives as it was given, whatever quotes,
// backslashes, blanks or characters it holds; a bare name is looked up in PATH only.

#include "Launcher.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>
#include <windows.h>

using namespace Morvex;
using namespace Morvex::Test;

namespace
{
// Starts the echo child with these arguments and returns what it received after its own name.
std::vector<std::string> Echo(const char* program, bool searchPath, const std::vector<std::string>& args,
                              const TempDir& dir, int& rc)
{
    const std::string out = dir.Join("argv.txt");
    // Removes any output an earlier call left, so an earlier child's arguments cannot be read as
    // this child's.
    std::remove(out.c_str());
    // The echo child is told through ARGV_ECHO_OUT where to write the arguments it received.
    ScopedEnvironment where("ARGV_ECHO_OUT", out);
    // argv starts with the program as its own argv[0] and ends with a null pointer; its pointers
    // stay valid because `args` outlives the spawn.
    std::vector<const char*> argv = {program};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    int pid = 0;
    // rc is 0 when the child started and an errno code such as ENOENT otherwise; the pid is only
    // used after a start.
    rc = CrashDialog::SpawnProgram(program, argv.data(), searchPath, &pid);
    if (rc != 0)
        return {};
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr)
        return {"<cannot open the child>"};
    // Waits at most 60000 ms; a timeout or failed open returns a marker string, which can never
    // equal an expected list.
    const DWORD waited = ::WaitForSingleObject(process, 60000);
    ::CloseHandle(process);
    if (waited != WAIT_OBJECT_0)
        return {"<the child did not end>"};
    const std::string text = dir.ReadFile("argv.txt");
    std::vector<std::string> got;
    // The child ends each argument with a NUL, so "a\0\0b c\0" splits into {"a", "", "b c"},
    // keeping empty arguments; a last piece without a NUL still counts, since find gives npos and
    // substr takes the rest.
    for (size_t at = 0; at < text.size();)
    {
        const size_t end = text.find('\0', at);
        got.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    if (!got.empty())
        got.erase(got.begin()); // its own name
    return got;
}
} // namespace

TEST(LauncherWindows, ArgumentsArriveAsGiven)
{
    TempDir dir;
    // Covers what Windows command-line quoting must survive: blanks, an empty argument, quotes,
    // backslashes before a quote or at the end, UTF-8 bytes and leading dashes.
    const std::vector<std::string> args = {"plain",
                                           "two words",
                                           "",
                                           "tab\there",
                                           "quote\"inside",
                                           "back\\slash",
                                           "trailing\\",
                                           "ends \\",
                                           "\\\"escaped\\\"",
                                           "double\\\\\"quote",
                                           "\"all\"",
                                           "caf\xc3\xa9 \xe2\x82\xac",
                                           "--id",
                                           "-x"};
    int rc = -1;
    EXPECT_EQ(Echo(ARGV_ECHO_PATH, false, args, dir, rc), args);
    EXPECT_EQ(rc, 0);
}

TEST(LauncherWindows, ProgramsThatCannotStart)
{
    TempDir dir;
    int rc = -1;
    // Only the missing file and the empty name are pinned to ENOENT; a text file named .exe just
    // must fail.
    Echo(dir.Join("missing.exe").c_str(), false, {}, dir, rc);
    EXPECT_EQ(rc, ENOENT);
    dir.WriteFile("notaprogram.exe", "text, not a program");
    Echo(dir.Join("notaprogram.exe").c_str(), false, {}, dir, rc);
    EXPECT_NE(rc, 0);
    Echo("", false, {}, dir, rc);
    EXPECT_EQ(rc, ENOENT);
}

// A bare name is found in PATH, with ".exe" added; the working directory is not searched.
TEST(LauncherWindows, BareNamesComeFromPathOnly)
{
    TempDir dir;
    const std::filesystem::path echo(ARGV_ECHO_PATH);
    // stem() drops both the folder and ".exe", so a start proves the launcher adds the extension.
    const std::string name = echo.stem().string();
    int rc = -1;
    {
        ScopedEnvironment path("PATH", echo.parent_path().string());
        EXPECT_EQ(Echo(name.c_str(), true, {"found"}, dir, rc), std::vector<std::string>{"found"});
        EXPECT_EQ(rc, 0);
    }
    // PATH now holds only an empty folder while the working directory holds the echo child, so any
    // start could only come from the working directory.
    ScopedEnvironment path("PATH", dir.Path());
    const std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(echo.parent_path());
    Echo(name.c_str(), true, {}, dir, rc);
    // Restored before the expectation, so a failure does not leave later tests in the echo child's
    // folder.
    std::filesystem::current_path(cwd);
    EXPECT_EQ(rc, ENOENT) << "found in the working directory";
}
