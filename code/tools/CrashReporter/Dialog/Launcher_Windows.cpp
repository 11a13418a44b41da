// Process starts for the crash dialog on Windows.
//
// Engine call -> Windows call:
//   SpawnProgram  -> CreateProcessW (bInheritHandles FALSE, the caller's environment and folder);
//                    PATH lookup with SearchPathW on the PATH variable only; both handles of the
//                    new process closed at once
//   StartLauncher -> SpawnProgram with the launcher's path as the only argument
//
// Windows hands a program one command line, which it splits itself; nearly every program splits it
// the C runtime's way, so each argument is quoted for that parsing and arrives as it was given.

#include "Launcher.h"

#include "Core/NativeFile_Windows.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace Morvex::CrashDialog
{
namespace
{
// One argument as the C runtime's parsing reads it back: quoted when it is empty or holds blanks or
// quotes; backslashes are literal except before a quote, so those (and the ones before the closing
// quote) are doubled.
void AppendQuoted(std::wstring& line, const std::wstring& arg)
{
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    {
        line += arg;
        return;
    }
    line += L'"';
    for (size_t i = 0;; ++i)
    {
        size_t backslashes = 0;
        while (i < arg.size() && arg[i] == L'\\')
        {
            ++i;
            ++backslashes;
        }
        if (i == arg.size())
        {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (arg[i] == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        line += arg[i];
    }
    line += L'"';
}

int ErrnoFromWindows(DWORD error)
{
    switch (error)
    {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_DRIVE:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return EACCES;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
        return ENOEXEC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return ENOMEM;
    case ERROR_FILENAME_EXCED_RANGE:
        return E2BIG;
    default:
        return EINVAL;
    }
}

// A bare name in the folders of PATH alone: the working directory, which CreateProcessW and the
// default SearchPathW order would also try, may be a download folder.
int SearchInPath(const std::wstring& name, std::wstring& found)
{
    const DWORD pathSize = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (pathSize == 0)
        return ENOENT;
    std::wstring path(pathSize, L'\0');
    path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), pathSize));
    std::wstring buffer(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        const DWORD n = ::SearchPathW(path.c_str(), name.c_str(), L".exe", static_cast<DWORD>(buffer.size()),
                                      buffer.data(), nullptr);
        if (n == 0)
            return ENOENT;
        if (n < buffer.size())
        {
            buffer.resize(n);
            found = buffer;
            return 0;
        }
        buffer.assign(n, L'\0');
    }
    return ENOENT;
}
} // namespace

int SpawnProgram(const char* program, const char* const* argv, bool searchPath, int* pidOut)
{
    if (program == nullptr || program[0] == 0 || argv == nullptr || argv[0] == nullptr)
        return ENOENT;

    std::wstring application;
    const bool bare = std::strpbrk(program, "/\\:") == nullptr;
    if (searchPath && bare)
    {
        std::wstring name;
        if (!Utf8ToWide(StrView(program), name))
            return EINVAL;
        const int rc = SearchInPath(name, application);
        if (rc != 0)
            return rc;
    }
    else if (!ToWindowsPath(StrView(program), application))
        return EINVAL;

    std::wstring line;
    for (const char* const* arg = argv; *arg != nullptr; ++arg)
    {
        std::wstring wide;
        if (!Utf8ToWide(StrView(*arg), wide))
            return EINVAL;
        if (!line.empty())
            line += L' ';
        // The program's name is read without escapes: a path cannot hold a quote, so plain quotes do.
        if (arg == argv)
        {
            if (wide.find(L'"') != std::wstring::npos)
                return EINVAL;
            line += L'"' + wide + L'"';
        }
        else
            AppendQuoted(line, wide);
    }

    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    // CreateProcessW may write into the command line: it gets a buffer of its own.
    if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &info))
        return ErrnoFromWindows(::GetLastError());
    const ScopedKernelHandle process(info.hProcess);
    const ScopedKernelHandle thread(info.hThread);
    if (pidOut != nullptr)
        *pidOut = static_cast<int>(info.dwProcessId);
    return 0;
}

int StartLauncher(const char* path)
{
    const char* argv[] = {path, nullptr};
    return SpawnProgram(path, argv, false, nullptr);
}
} // namespace Morvex::CrashDialog
