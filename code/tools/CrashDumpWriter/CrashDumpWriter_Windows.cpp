// CrashDumpWriter on Windows: started by a crashing game's crash hook with the crash's numbers.
// Writes <dump folder>/<fresh id>.dmp from the waiting game (its annotations as a stream of their
// own), then starts the crash reporter with --id (and --remove-dump when the dump was written) and
// the switches after "--", from the reporter's folder.
//
//   CrashDumpWriter --pid P --tid T --exception-pointers A [--extras A:N] --dump-path DIR
//                   [--max-bytes N] [--max-stack-bytes N] [--reporter PATH] -- <switches>
// A and N are decimal: the addresses of the game's EXCEPTION_POINTERS and of its annotations'
// block, read from the game's memory. Paths are UTF-8 with '/' or '\\'.
//
// Engine call -> Windows call:
//   the command line     -> GetCommandLineW, CommandLineToArgvW
//   reading the game     -> OpenProcess, ReadProcessMemory
//   the dump             -> MiniDumpWriteDump (dbghelp) into CreateFileW(CREATE_NEW), MoveFileExW
//   the dump folder      -> CreateDirectoryW
//   a fresh id           -> BCryptGenRandom
//   the two-minute bound -> CreateThread, Sleep, TerminateProcess (the game, then the writer)
//   starting the reporter -> CreateProcessW (its folder as the working directory)
//
// The game waits for this program; it ends itself after two minutes, whatever it is waiting for.

#include "Core/NativeFile_Windows.h"
#include "Core/StandardStreams.h"
#include "CrashExtras.h"
#include "CrashHook/MinidumpLayout.h"

#include <bcrypt.h>
#include <dbghelp.h>
#include <shellapi.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace Morvex;
using namespace Morvex::CrashHook;

namespace
{
struct LocalFreeTraits
{
    using Handle = LPWSTR*;
    static constexpr Handle Invalid() { return nullptr; }
    static void Close(LPWSTR* memory) { ::LocalFree(memory); }
};

// A decimal number of the command line: digits alone, within uint64.
bool ParseNumber(const std::string& text, uint64_t& out)
{
    if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
    if (errno == ERANGE)
        return false;
    out = value;
    return true;
}

// 32 hex digits from the system's random source.
std::string FreshId()
{
    unsigned char bytes[16] = {};
    if (BCryptGenRandom(nullptr, bytes, sizeof(bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    {
        // No random source: the time and the process id still make it unique on this machine.
        LARGE_INTEGER now{};
        QueryPerformanceCounter(&now);
        std::memcpy(bytes, &now, sizeof(now));
        const DWORD pid = GetCurrentProcessId();
        std::memcpy(bytes + 8, &pid, sizeof(pid));
    }
    std::string id;
    char hex[3];
    for (unsigned char b : bytes)
    {
        std::snprintf(hex, sizeof(hex), "%02x", b);
        id += hex;
    }
    return id;
}

// mkdir -p.
bool MakeFolders(const std::wstring& path)
{
    // From the separator after the drive (or the share's name) on, each part in turn.
    size_t at = path.rfind(L"\\\\?\\UNC\\", 0) == 0 ? path.find(L'\\', path.find(L'\\', 8) + 1) : 6;
    while (at != std::wstring::npos)
    {
        at = path.find(L'\\', at + 1);
        const std::wstring part = path.substr(0, at);
        if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The annotations as the Linux dumps hold them (kAnnotationsStream).
std::vector<uint8_t> AnnotationsStream(const std::vector<std::pair<std::string, std::string>>& annotations)
{
    std::vector<uint8_t> out;
    auto put = [&](const void* data, size_t size)
    {
        const auto* p = static_cast<const uint8_t*>(data);
        out.insert(out.end(), p, p + size);
    };
    const uint32_t version = 1, count = static_cast<uint32_t>(annotations.size());
    put(&version, 4);
    put(&count, 4);
    for (const auto& [key, value] : annotations)
    {
        const auto keyBytes = static_cast<uint32_t>(key.size()),
                   valueBytes = static_cast<uint32_t>(value.size());
        put(&keyBytes, 4);
        put(key.data(), key.size());
        put(&valueBytes, 4);
        put(value.data(), value.size());
    }
    return out;
}

// Written under a temporary name (created exclusively) and renamed: the reporter never sees half a
// dump.
bool WriteDump(HANDLE process, DWORD pid, DWORD tid, uint64_t pointers, const Extras& extras,
               const std::wstring& path, std::string& error)
{
    const std::wstring temporary = path + L".partial";
    ScopedFileHandle file(CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsValid())
    {
        error = "cannot create the dump (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    MINIDUMP_EXCEPTION_INFORMATION exception{};
    exception.ThreadId = tid;
    exception.ExceptionPointers = reinterpret_cast<PEXCEPTION_POINTERS>(static_cast<uintptr_t>(pointers));
    // The pointers are the game's, read from its memory.
    exception.ClientPointers = TRUE;
    std::vector<uint8_t> annotations = AnnotationsStream(extras.annotations);
    MINIDUMP_USER_STREAM stream{};
    stream.Type = kAnnotationsStream;
    stream.BufferSize = static_cast<ULONG>(annotations.size());
    stream.Buffer = annotations.data();
    MINIDUMP_USER_STREAM_INFORMATION streams{};
    streams.UserStreamCount = extras.annotations.empty() ? 0 : 1;
    streams.UserStreamArray = extras.annotations.empty() ? nullptr : &stream;
    const auto type = static_cast<MINIDUMP_TYPE>(MiniDumpNormal | MiniDumpWithThreadInfo |
                                                 MiniDumpWithUnloadedModules | MiniDumpWithHandleData);
    bool ok = MiniDumpWriteDump(process, pid, file.Get(), type, pointers != 0 ? &exception : nullptr,
                                &streams, nullptr) != FALSE;
    if (!ok)
        error = "MiniDumpWriteDump failed (error " + std::to_string(GetLastError()) + ")";
    ok = ok && FlushFileBuffers(file.Get()) != FALSE;
    file.Reset();
    if (ok && MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH))
        return true;
    if (error.empty())
        error = "cannot write the dump (error " + std::to_string(GetLastError()) + ")";
    DeleteFileW(temporary.c_str());
    return false;
}

// One argument as the reporter's own command-line split reads it back: a token is a run without
// blanks or quotes, or everything between a quote (" or ') and the next one of the same kind; there
// is no escape. A path holds no '"' on Windows, but the game's texts (product, annotations) may hold
// both kinds: then each '"' becomes '\'' rather than letting the text end its token and start
// switches of its own.
void AppendForReporter(std::wstring& line, std::wstring arg)
{
    const bool blank = arg.empty() || arg.find_first_of(L" \t\r\n") != std::wstring::npos;
    const bool doubleQuote = arg.find(L'"') != std::wstring::npos;
    const bool singleQuote = arg.find(L'\'') != std::wstring::npos;
    if (!blank && !doubleQuote && !singleQuote)
    {
        line += arg;
        return;
    }
    wchar_t quote = L'"';
    if (doubleQuote && !singleQuote)
        quote = L'\'';
    else if (doubleQuote)
    {
        for (wchar_t& c : arg)
            if (c == L'"')
                c = L'\'';
        std::fprintf(stderr, "CrashDumpWriter: a switch for the reporter holds both kinds of quotes: its "
                             "double quotes are passed as single ones\n");
    }
    line += quote;
    line += arg;
    line += quote;
}

// The reporter keeps this many bytes of --additional (its field's capacity); more only lengthens a
// command line that the system caps.
constexpr size_t kAdditionalBytes = 1023;
// CreateProcessW's limit on a command line, in UTF-16 units with its NUL.
constexpr size_t kCommandLineUnits = 32767;

// --additional cut to what the reporter keeps, at the end of an item when one ends in time, else at
// the start of a UTF-8 character.
void CutAdditional(std::vector<std::string>& switches)
{
    for (size_t i = 0; i + 1 < switches.size(); ++i)
    {
        if (switches[i] != "--additional" || switches[i + 1].size() <= kAdditionalBytes)
            continue;
        std::string& value = switches[i + 1];
        size_t cut = value.rfind(';', kAdditionalBytes);
        if (cut == std::string::npos || cut == 0)
        {
            cut = kAdditionalBytes;
            while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80)
                --cut;
        }
        value.resize(cut);
        std::fprintf(stderr, "CrashDumpWriter: the annotations are cut to the %zu bytes the reporter keeps\n",
                     kAdditionalBytes);
    }
}

// The reporter, its own folder as the working directory (so that the crash-reporter.cfg beside it
// is read), not waited for: the game is about to end.
void StartReporter(const std::string& reporter, const std::string& id, bool dumpWritten,
                   const std::vector<std::string>& switches)
{
    std::wstring application;
    if (!ToWindowsPath(reporter.c_str(), application) ||
        GetFileAttributesW(application.c_str()) == INVALID_FILE_ATTRIBUTES)
    {
        std::fprintf(stderr, "CrashDumpWriter: the crash reporter '%s' cannot be started: it is missing\n",
                     reporter.c_str());
        return;
    }
    std::vector<std::string> args = {"--id", id};
    // The dump is the report's alone: the reporter removes it once the report holds its copy.
    if (dumpWritten)
        args.push_back("--remove-dump");
    args.insert(args.end(), switches.begin(), switches.end());
    CutAdditional(args);
    std::wstring line;
    // The attachments come last (--wc pairs): a line longer than the system takes loses attachments
    // from its end, not the whole report.
    while (true)
    {
        line = L"\"" + application + L"\"";
        for (const std::string& arg : args)
        {
            std::wstring wide;
            if (!Utf8ToWide(arg.c_str(), wide) && !arg.empty())
            {
                std::fprintf(stderr, "CrashDumpWriter: a switch for the reporter is no UTF-8 and left out\n");
                continue;
            }
            line += L' ';
            AppendForReporter(line, wide);
        }
        if (line.size() < kCommandLineUnits || args.size() < 2 || args[args.size() - 2] != "--wc")
            break;
        std::fprintf(stderr,
                     "CrashDumpWriter: the attachment '%s' is left out: the reporter's command line "
                     "would be longer than the system takes\n",
                     args.back().c_str());
        args.resize(args.size() - 2);
    }
    const std::wstring folder = application.substr(0, application.rfind(L'\\') + 1);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    // The writer runs without a console: a console program started from it would get a console
    // window of its own in front of the player unless told to make none.
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, nullptr,
                        folder.c_str(), &startup, &info))
    {
        std::fprintf(stderr, "CrashDumpWriter: the crash reporter could not be started (error %lu)\n",
                     GetLastError());
        return;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

// The block of annotations and attachments at `address` in the game: a header and its bytes, read
// and checked as anything from a crashed process is.
bool ReadExtras(HANDLE process, uint64_t address, uint64_t size, Extras& out)
{
    MxCrashExtrasHeader header{};
    if (size < sizeof(header) || size > sizeof(header) + kMaxExtrasBytes)
        return false;
    std::vector<uint8_t> bytes(size);
    SIZE_T got = 0;
    if (!ReadProcessMemory(process, reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(address)), bytes.data(),
                           bytes.size(), &got) ||
        got != bytes.size())
        return false;
    std::memcpy(&header, bytes.data(), sizeof(header));
    const std::vector<uint8_t> block(bytes.begin() + sizeof(header), bytes.end());
    return ParseExtras(header, block, out);
}

int Usage()
{
    std::fprintf(
        stderr,
        "usage: CrashDumpWriter --pid P --tid T --exception-pointers A [--extras A:N] --dump-path DIR "
        "[--max-bytes N] [--max-stack-bytes N] [--reporter PATH] -- <reporter switches>\n");
    return 2;
}
// The game, once opened: the watchdog ends it too.
std::atomic<HANDLE> g_game{nullptr};

// Never holds the game for long, whatever happens here: after two minutes the writer ends itself.
// The system's dump writer suspends the game's threads while it reads them, and a writer ended in
// the middle would leave them suspended for good, the game frozen on the player's screen: the
// crashed game is ended first.
DWORD WINAPI Watchdog(LPVOID)
{
    Sleep(120 * 1000);
    std::fprintf(stderr, "CrashDumpWriter: gave up after two minutes\n");
    if (const HANDLE game = g_game.load())
        TerminateProcess(game, 124);
    TerminateProcess(GetCurrentProcess(), 124);
    return 0;
}
} // namespace

int main()
{
    Platform_ReopenClosedStandardStreams();
    const ScopedKernelHandle watchdog(CreateThread(nullptr, 0, Watchdog, nullptr, 0, nullptr));
    int argc = 0;
    const ScopedHandle<LocalFreeTraits> wideArgs(CommandLineToArgvW(GetCommandLineW(), &argc));
    if (!wideArgs.IsValid())
        return Usage();
    std::vector<std::string> argv;
    for (int i = 0; i < argc; ++i)
        argv.push_back(WideToUtf8(wideArgs.Get()[i]));

    uint64_t pid = 0, tid = 0, pointers = 0, extrasAddress = 0, extrasSize = 0, number = 0;
    std::string dumpFolder, reporter;
    std::vector<std::string> reporterSwitches;
    for (size_t i = 1; i < argv.size(); ++i)
    {
        const std::string& arg = argv[i];
        const bool hasValue = i + 1 < argv.size();
        if (arg == "--")
        {
            reporterSwitches.assign(argv.begin() + static_cast<ptrdiff_t>(i) + 1, argv.end());
            break;
        }
        else if (arg == "--pid" && hasValue)
        {
            if (!ParseNumber(argv[++i], pid) || pid == 0 || pid > 0xFFFFFFFFu)
                return Usage();
        }
        else if (arg == "--tid" && hasValue)
        {
            if (!ParseNumber(argv[++i], tid) || tid > 0xFFFFFFFFu)
                return Usage();
        }
        else if (arg == "--exception-pointers" && hasValue)
        {
            if (!ParseNumber(argv[++i], pointers))
                return Usage();
        }
        else if (arg == "--extras" && hasValue)
        {
            const std::string& value = argv[++i];
            const size_t colon = value.find(':');
            if (colon == std::string::npos || !ParseNumber(value.substr(0, colon), extrasAddress) ||
                !ParseNumber(value.substr(colon + 1), extrasSize))
                return Usage();
        }
        else if (arg == "--dump-path" && hasValue)
            dumpFolder = argv[++i];
        else if (arg == "--reporter" && hasValue)
            reporter = argv[++i];
        // The system's writer decides what memory the dump holds: the bounds are taken and checked,
        // not applied.
        else if ((arg == "--max-bytes" || arg == "--max-stack-bytes") && hasValue)
        {
            if (!ParseNumber(argv[++i], number))
                return Usage();
        }
        else
            return Usage();
    }
    std::wstring folder;
    if (pid == 0 || dumpFolder.empty() || !ToWindowsPath(dumpFolder.c_str(), folder))
        return Usage();

    const ScopedKernelHandle process(
        OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | PROCESS_DUP_HANDLE | PROCESS_TERMINATE,
                    FALSE, static_cast<DWORD>(pid)));
    g_game.store(process.Get());
    Extras extras;
    if (process.IsValid() && extrasSize != 0 && !ReadExtras(process.Get(), extrasAddress, extrasSize, extras))
        std::fprintf(stderr,
                     "CrashDumpWriter: the game's annotations and attachments are malformed and left out\n");
    AddExtrasToSwitches(extras, reporterSwitches);

    const std::string id = FreshId();
    // A folder given with a trailing separator keeps it in its long form, where the system does not
    // fold a doubled one: the name is joined with exactly one.
    while (folder.size() > 1 && (folder.back() == L'\\' || folder.back() == L'/'))
        folder.pop_back();
    const std::wstring path = folder + L"\\" + std::wstring(id.begin(), id.end()) + L".dmp";
    bool written = false;
    std::string error;
    if (!process.IsValid())
        std::fprintf(stderr, "CrashDumpWriter: no dump: the game cannot be opened (error %lu)\n",
                     GetLastError());
    else if (!MakeFolders(folder))
        std::fprintf(stderr, "CrashDumpWriter: could not make the dump folder '%s'\n", dumpFolder.c_str());
    else if (!WriteDump(process.Get(), static_cast<DWORD>(pid), static_cast<DWORD>(tid), pointers, extras,
                        path, error))
        std::fprintf(stderr, "CrashDumpWriter: no dump: %s\n", error.c_str());
    else
    {
        written = true;
        std::fprintf(stderr, "CrashDumpWriter: wrote %s\n", FromWindowsPath(path.c_str()).c_str());
    }
    // Without a dump the reporter still sends the game's files.
    if (!reporter.empty())
        StartReporter(reporter, id, written, reporterSwitches);
    return written ? 0 : 1;
}
