// A child for the launcher's tests: writes the arguments it received, as the system's own parsing
// (CommandLineToArgvW) reads its command line, to the file named by ARGV_ECHO_OUT, each in UTF-8
// followed by a NUL byte.
//
// Engine call -> Windows call: none (a test program of its own).

#include <windows.h>

#include <shellapi.h>
#include <string>

int main()
{
    wchar_t out[MAX_PATH * 4];
    if (::GetEnvironmentVariableW(L"ARGV_ECHO_OUT", out, MAX_PATH * 4) == 0)
        return 2;
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    if (argv == nullptr)
        return 3;
    std::string text;
    for (int i = 0; i < argc; ++i)
    {
        const int n = ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(n > 0 ? n : 1, '\0');
        if (n > 0)
            ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg.data(), n, nullptr, nullptr);
        text += arg; // ends with the NUL the conversion wrote
    }
    ::LocalFree(argv);
    // Written to a side name and then renamed, so that the test never reads half a file.
    const std::wstring part = std::wstring(out) + L".part";
    HANDLE file = ::CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 4;
    DWORD written = 0;
    const BOOL ok = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    ::CloseHandle(file);
    if (!ok || written != text.size() || !::MoveFileExW(part.c_str(), out, MOVEFILE_REPLACE_EXISTING))
        return 5;
    return 0;
}
