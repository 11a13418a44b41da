// Windows side of the test support: processes (CreateProcessW, output into temporary files),
// temporary folders (GetTempPathW), file times (SetFileTime), the environment (both the C runtime's
// copy and the process's, since the code under test may read either). Windows has no tmpfs, no
// other user to switch to without a password and no file size limit: those helpers are inactive.

#include "TestSupport.h"

#include "Core/NativeFile_Windows.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

namespace Morvex::Test
{
namespace
{
// One argument quoted the way CommandLineToArgvW and the C runtime split it back.
std::wstring QuoteArgument(const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
        return argument;
    std::wstring out = L"\"";
    for (size_t i = 0;; ++i)
    {
        size_t backslashes = 0;
        while (i < argument.size() && argument[i] == L'\\')
        {
            ++i;
            ++backslashes;
        }
        if (i == argument.size())
        {
            out.append(backslashes * 2, L'\\');
            break;
        }
        if (argument[i] == L'"')
            out.append(backslashes * 2 + 1, L'\\');
        else
            out.append(backslashes, L'\\');
        out.push_back(argument[i]);
    }
    out.push_back(L'"');
    return out;
}

std::wstring Wide(const std::string& text)
{
    std::wstring out;
    if (!Utf8ToWide(StrView(text.c_str(), static_cast<uint32>(text.size())), out))
        throw std::runtime_error("not UTF-8: " + text);
    return out;
}

// An inheritable, deleted-on-close file in the temporary folder for a child's output.
HANDLE OutputFile()
{
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    if (::GetTempPathW(MAX_PATH + 1, folder) == 0 || ::GetTempFileNameW(folder, L"out", 0, name) == 0)
        return INVALID_HANDLE_VALUE;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

std::string ReadBack(void* file)
{
    std::string text;
    HANDLE handle = static_cast<HANDLE>(file);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return text;
    LARGE_INTEGER start{};
    ::SetFilePointerEx(handle, start, nullptr, FILE_BEGIN);
    char buffer[65536];
    DWORD n = 0;
    while (::ReadFile(handle, buffer, sizeof(buffer), &n, nullptr) && n > 0)
        text.append(buffer, n);
    ::CloseHandle(handle);
    return text;
}
} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& workingDirectory,
                           const std::vector<std::string>& extraEnvironment)
{
    std::wstring commandLine;
    for (const std::string& argument : argv)
    {
        if (!commandLine.empty())
            commandLine.push_back(L' ');
        commandLine += QuoteArgument(Wide(argument));
    }
    // The child's environment: ours with the extra entries in front (the first of a name wins when
    // a program looks a variable up in the block; CreateProcessW does not sort it).
    std::wstring environment;
    for (const std::string& entry : extraEnvironment)
    {
        environment += Wide(entry);
        environment.push_back(L'\0');
    }
    if (wchar_t* block = ::GetEnvironmentStringsW())
    {
        for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1)
        {
            environment += entry;
            environment.push_back(L'\0');
        }
        ::FreeEnvironmentStringsW(block);
    }
    environment.push_back(L'\0');

    HANDLE out = OutputFile();
    HANDLE err = OutputFile();
    m_out = out;
    m_err = err;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE input = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    const std::wstring folder = workingDirectory.empty() ? std::wstring() : Wide(workingDirectory);
    const BOOL started =
        ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                         environment.data(), folder.empty() ? nullptr : folder.c_str(), &startup, &process);
    if (input != INVALID_HANDLE_VALUE)
        ::CloseHandle(input);
    if (!started)
    {
        // As a failed execv does on POSIX: the program "ran" and exited 127.
        m_result.exitCode = 127;
        return;
    }
    ::CloseHandle(process.hThread);
    m_process = process.hProcess;
    m_pid = static_cast<int>(process.dwProcessId);
}

ChildProcess::~ChildProcess()
{
    if (m_process != nullptr)
    {
        ::TerminateProcess(static_cast<HANDLE>(m_process), 128 + 9);
        Wait();
    }
    else
    {
        ReadBack(m_out);
        ReadBack(m_err);
    }
}

void ChildProcess::Signal(int signal)
{
    if (m_process != nullptr)
        ::TerminateProcess(static_cast<HANDLE>(m_process), static_cast<UINT>(128 + signal));
}

ProcessResult ChildProcess::Wait()
{
    if (m_process != nullptr)
    {
        HANDLE process = static_cast<HANDLE>(m_process);
        ::WaitForSingleObject(process, INFINITE);
        DWORD code = 0;
        ::GetExitCodeProcess(process, &code);
        ::CloseHandle(process);
        m_process = nullptr;
        m_pid = -1;
        m_result.exitCode = static_cast<int>(code);
    }
    if (m_out != nullptr || m_err != nullptr)
    {
        m_result.out = ReadBack(m_out);
        m_result.err = ReadBack(m_err);
        m_out = nullptr;
        m_err = nullptr;
    }
    return m_result;
}

bool SetFileTime(const std::string& path, int64 secondsSince1970)
{
    std::wstring wide;
    if (!ToWindowsPath(StrView(path.c_str(), static_cast<uint32>(path.size())), wide))
        return false;
    ScopedFileHandle file(::CreateFileW(wide.c_str(), FILE_WRITE_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file)
        return false;
    const uint64 ticks = static_cast<uint64>((secondsSince1970 + 11644473600LL) * 10000000LL);
    FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    return ::SetFileTime(file.Get(), nullptr, &time, &time) != 0;
}

std::vector<std::string> AsUnprivilegedUser()
{
    return {};
}

ScopedTmpfs::ScopedTmpfs(uint64)
{
}

ScopedTmpfs::~ScopedTmpfs()
{
}

TempDir::TempDir()
{
    wchar_t folder[MAX_PATH + 1];
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH)
        throw std::runtime_error("GetTempPathW failed");
    std::string base = FromWindowsPath(folder, static_cast<int>(length));
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        char name[32];
        std::snprintf(name, sizeof(name), "/morvex-test-%08x", static_cast<unsigned>(random()));
        std::wstring wide;
        const std::string path = base + name;
        if (ToWindowsPath(StrView(path.c_str(), static_cast<uint32>(path.size())), wide) &&
            ::CreateDirectoryW(wide.c_str(), nullptr))
        {
            m_path = path;
            return;
        }
    }
    throw std::runtime_error("no temporary folder could be made");
}

ScopedEnvironment::ScopedEnvironment(const char* name, const std::string& value) : m_name(name)
{
    const char* old = std::getenv(name);
    m_had = old != nullptr;
    if (old)
        m_old = old;
    _putenv_s(name, value.c_str());
    ::SetEnvironmentVariableW(Wide(m_name).c_str(), Wide(value).c_str());
}

ScopedEnvironment::~ScopedEnvironment()
{
    // _putenv_s with an empty value removes the variable.
    _putenv_s(m_name.c_str(), m_had ? m_old.c_str() : "");
    ::SetEnvironmentVariableW(Wide(m_name).c_str(), m_had ? Wide(m_old).c_str() : nullptr);
}

ScopedFileSizeLimit::ScopedFileSizeLimit(uint64)
{
}

ScopedFileSizeLimit::~ScopedFileSizeLimit()
{
}

bool EndedByTrap(int exitStatus)
{
    // STATUS_STACK_BUFFER_OVERRUN, the status every fail-fast exit carries.
    return static_cast<uint32>(exitStatus) == 0xC0000409u;
}

uint32 SystemPageSize()
{
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return info.dwPageSize;
}

bool MakeFifo(const std::string&)
{
    return false;
}

struct DebuggerOutputCapture::State
{
    ScopedKernelHandle bufferReady;
    ScopedKernelHandle dataReady;
    ScopedKernelHandle mapping;
    const char* view = nullptr;
    std::atomic<bool> stop{false};
    std::string text;
    std::thread reader;
};

// The protocol debuggers without a debug port use: the writer waits for DBWIN_BUFFER_READY, puts its
// process id and text into the DBWIN_BUFFER mapping and sets DBWIN_DATA_READY.
DebuggerOutputCapture::DebuggerOutputCapture() : m_state(new State)
{
    State& s = *m_state;
    s.bufferReady.Reset(::CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_BUFFER_READY"));
    s.dataReady.Reset(::CreateEventW(nullptr, FALSE, FALSE, L"DBWIN_DATA_READY"));
    s.mapping.Reset(
        ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, L"DBWIN_BUFFER"));
    if (!s.bufferReady || !s.dataReady || !s.mapping)
        throw std::runtime_error("the DBWIN objects cannot be made");
    s.view = static_cast<const char*>(::MapViewOfFile(s.mapping.Get(), FILE_MAP_READ, 0, 0, 4096));
    if (s.view == nullptr)
        throw std::runtime_error("the DBWIN buffer cannot be mapped");
    s.reader = std::thread(
        [&s]
        {
            ::SetEvent(s.bufferReady.Get());
            for (;;)
            {
                // A writer's text is handed over before it returns: once stopped, what is signalled
                // is still read, and a quiet wait ends the capture.
                if (::WaitForSingleObject(s.dataReady.Get(), 50) != WAIT_OBJECT_0)
                {
                    if (s.stop)
                        return;
                    continue;
                }
                s.text.append(s.view + sizeof(DWORD),
                              ::strnlen(s.view + sizeof(DWORD), 4096 - sizeof(DWORD)));
                ::SetEvent(s.bufferReady.Get());
            }
        });
}

DebuggerOutputCapture::~DebuggerOutputCapture()
{
    Text();
    if (m_state->view != nullptr)
        ::UnmapViewOfFile(m_state->view);
    delete m_state;
}

bool DebuggerOutputCapture::GoesToStandardError()
{
    return false;
}

std::string DebuggerOutputCapture::Text()
{
    m_state->stop = true;
    if (m_state->reader.joinable())
        m_state->reader.join();
    return m_state->text;
}

bool LocalTimeFollowsTZ()
{
    return false;
}
} // namespace Morvex::Test
