// Under Wine, CreateProcessW starts a Linux program given on the Z: drive (the root of the Linux
// file system), but does not wait for it: the process handle it gives back ends at once. The
// program therefore runs inside a shell script that leaves its output and then its exit status in
// files, and the test waits for the status file. wine_get_unix_file_name, looked up in kernel32 at
// run time, turns a Windows path into the Linux one. On a real Windows machine the lookup fails and
// the program cannot start: the checks fail visibly rather than pass unread.

#include "ZipTestHost.h"

#include "Core/NativeFile_Windows.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace Morvex::Test
{
namespace
{
// One argument for the shell, in single quotes.
std::string Quoted(const std::string& text)
{
    std::string out = "'";
    for (const char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string Slurp(const std::string& path)
{
    std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
} // namespace

ProcessResult RunHostProgram(const std::vector<std::string>& argv)
{
    ProcessResult result;
    TempDir work;
    std::string script = "exec >" + Quoted(HostPath(work.Join("out"))) + " 2>" +
                         Quoted(HostPath(work.Join("err"))) + "\n" + Quoted("/usr/bin/" + argv[0]);
    for (size_t i = 1; i < argv.size(); ++i)
        script += " " + Quoted(argv[i]);
    const std::string status = HostPath(work.Join("status"));
    script += "\necho $? >" + Quoted(status + ".part") + "\nmv " + Quoted(status + ".part") + " " +
              Quoted(status) + "\n";
    work.WriteFile("run.sh", script);
    const ProcessResult started = RunProcess({"Z:/bin/sh", HostPath(work.Join("run.sh"))});
    (void)started;
    // The status file appears whole (a rename) once the program has ended; a program that never
    // ends fails the test after two minutes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!std::filesystem::exists(std::filesystem::path(work.Join("status"))))
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            result.err = "the host program did not finish: " + argv[0];
            return result;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    result.exitCode = std::stoi(Slurp(work.Join("status")));
    result.out = Slurp(work.Join("out"));
    result.err = Slurp(work.Join("err"));
    return result;
}

std::string HostPath(const std::string& path)
{
    using UnixName = char* (*)(const wchar_t*);
    const auto unixName = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    std::wstring wide;
    if (unixName == nullptr || !ToWindowsPath(StrView(path.c_str(), static_cast<uint32>(path.size())), wide))
        return path;
    char* name = unixName(wide.c_str());
    if (name == nullptr)
        return path;
    std::string out(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
    return out;
}
} // namespace Morvex::Test
