// CrashDumpWriter: started by a crashing game's crash hook. Reads the crash record the hook sends
// on --record-fd, writes <dump folder>/<fresh id>.dmp from the stopped game, lets the game go and
// starts the crash reporter with --id (and --remove-dump when the dump was written, since it exists
// for the report alone) and the switches after "--", from the reporter's folder.
//
//   CrashDumpWriter --record-fd N --dump-path DIR [<dump switches>] [--reporter PATH] -- <switches>
//   CrashDumpWriter --pid PID --dump-path DIR [--id ID] [<dump switches>]     (a snapshot, no crash)
// Dump switches: --max-bytes N (memory in the dump), --max-stack-bytes N (a crashed thread's
// stack; both at most 2 GiB), --with-environment (the process's environment goes into the dump).
//
// It never waits long: after two minutes the system ends it, and the game's threads, seized rather
// than attached, run on by themselves.

#include "Core/StandardStreams.h"
#include "CrashExtras.h"
#include "CrashHook/MinidumpWriter.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

using namespace Morvex::CrashHook;

namespace
{
bool ReadAll(int fd, void* into, size_t size)
{
    auto* p = static_cast<char*>(into);
    while (size > 0)
    {
        const ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const void* data, size_t size)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0)
    {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// 32 hex digits from the system's random source.
std::string FreshId()
{
    unsigned char bytes[16] = {};
    size_t got = 0;
    while (got < sizeof(bytes))
    {
        const ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof(bytes))
    {
        // No random source: the time and the process id still make it unique on this machine.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::snprintf(reinterpret_cast<char*>(bytes), sizeof(bytes), "%lx%x", static_cast<long>(now.tv_nsec),
                      static_cast<unsigned>(getpid()));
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

// mkdir -p, new folders private to the player.
bool MakeFolders(const std::string& path)
{
    for (size_t at = 1; at <= path.size(); ++at)
    {
        if (at != path.size() && path[at] != '/')
            continue;
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st
    {
    };
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr const char* kPartialSuffix = ".dmp.partial";
// A writer lives at most two minutes (its alarm); a half-written dump older than this is a dead
// writer's.
constexpr time_t kPartialMaxAgeSec = 300;

// "<32 hex digits>.dmp.partial": the name this writer gives a dump while it writes it.
// Whether another user than the file's owner may write to it through its mode: others may, or a group
// that is not the owner's private one (systems that give every user a group of their own, with a
// umask of 002, make the user's files writable by it). getpwuid_r and getgrgid_r: a private group is
// the owner's primary group and lists no other member.
bool OthersMayWrite(const struct stat& st)
{
    if ((st.st_mode & S_IWOTH) != 0)
        return true;
    if ((st.st_mode & S_IWGRP) == 0)
        return false;
    char userBuffer[4096];
    char groupBuffer[16384];
    passwd pw{};
    passwd* foundUser = nullptr;
    if (getpwuid_r(st.st_uid, &pw, userBuffer, sizeof(userBuffer), &foundUser) != 0 || foundUser == nullptr ||
        pw.pw_gid != st.st_gid)
        return true;
    group gr{};
    group* foundGroup = nullptr;
    if (getgrgid_r(st.st_gid, &gr, groupBuffer, sizeof(groupBuffer), &foundGroup) != 0 ||
        foundGroup == nullptr)
        return true;
    for (char** member = gr.gr_mem; member != nullptr && *member != nullptr; ++member)
        if (std::strcmp(*member, pw.pw_name) != 0)
            return true;
    return false;
}

bool IsPartialDumpName(const char* name)
{
    const size_t length = std::strlen(name);
    if (length != 32 + std::strlen(kPartialSuffix) || std::strcmp(name + 32, kPartialSuffix) != 0)
        return false;
    for (size_t i = 0; i < 32; ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return false;
    return true;
}

// Removes what writers killed while they wrote (a kill -9, a machine switched off) left in the dump
// folder: old half-written dumps of this writer's naming that no live writer holds. Nothing else of
// the folder is touched.
void RemoveDeadWritersLeftovers(const std::string& folder)
{
    const int dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return;
    DIR* dir = fdopendir(dirFd);
    if (dir == nullptr)
    {
        close(dirFd);
        return;
    }
    const time_t now = time(nullptr);
    while (const dirent* entry = readdir(dir))
    {
        if (!IsPartialDumpName(entry->d_name))
            continue;
        const int fd = openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st
        {
        };
        // A live writer holds its file locked; the age covers the instant between its create and
        // its lock.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && now - st.st_mtime > kPartialMaxAgeSec &&
            flock(fd, LOCK_EX | LOCK_NB) == 0)
            unlinkat(dirFd, entry->d_name, 0);
        close(fd);
    }
    closedir(dir);
}

// Written under a temporary name and renamed: the reporter never sees half a dump.
bool WriteDump(const std::string& path, const std::vector<uint8_t>& bytes)
{
    const std::string temporary = path + ".partial";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Held while it is written, so that another writer's clean-up leaves it alone.
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR)
    {
    }
    bool ok = WriteAll(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    unlink(temporary.c_str());
    return false;
}

// The reporter, in a session of its own (the game is about to end) and its own folder as the
// working directory, so that the crash-reporter.cfg beside it is read.
void StartReporter(const std::string& reporter, const std::string& id, bool dumpWritten,
                   const std::vector<std::string>& switches)
{
    if (access(reporter.c_str(), X_OK) != 0)
    {
        std::fprintf(stderr, "CrashDumpWriter: the crash reporter '%s' cannot be started: %s\n",
                     reporter.c_str(), std::strerror(errno));
        return;
    }
    // The reporter runs as the player with the dump at hand: only a file that root or the player
    // owns and that nobody else may change, run through the descriptor that was checked (a file
    // swapped in at the path afterwards is not run).
    const int file = open(reporter.c_str(), O_PATH | O_CLOEXEC);
    struct stat st
    {
    };
    if (file < 0 || fstat(file, &st) != 0)
    {
        std::fprintf(stderr, "CrashDumpWriter: the crash reporter '%s' cannot be started: %s\n",
                     reporter.c_str(), std::strerror(errno));
        if (file >= 0)
            close(file);
        return;
    }
    const char* refused = !S_ISREG(st.st_mode)                       ? "it is not a regular file"
                          : st.st_uid != 0 && st.st_uid != geteuid() ? "it belongs to another user"
                          : OthersMayWrite(st)                       ? "group or others may change it"
                                                                     : nullptr;
    if (refused != nullptr)
    {
        std::fprintf(stderr, "CrashDumpWriter: refusing the crash reporter '%s': %s\n", reporter.c_str(),
                     refused);
        close(file);
        return;
    }
    std::vector<std::string> args = {reporter, "--id", id};
    // The dump is the report's alone: the reporter removes it once the report holds its copy, so
    // that the dump folder does not fill up crash after crash.
    if (dumpWritten)
        args.push_back("--remove-dump");
    args.insert(args.end(), switches.begin(), switches.end());
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string folder =
        reporter.find('/') == std::string::npos ? "." : reporter.substr(0, reporter.rfind('/') + 1);
    const pid_t child = fork();
    if (child == 0)
    {
        // Nothing of the game's terminal input: the reporter asks the player through its dialog.
        const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0)
            dup2(null, 0);
        setsid();
        if (chdir(folder.c_str()) != 0)
            _exit(126);
        // execveat(file, "", AT_EMPTY_PATH) is fexecve; a script's interpreter opens it as
        // /dev/fd/N, which the kernel refuses (ENOENT) while the descriptor closes on exec.
        syscall(SYS_execveat, file, "", argv.data(), environ, AT_EMPTY_PATH);
        if (errno == ENOENT)
        {
            fcntl(file, F_SETFD, 0);
            syscall(SYS_execveat, file, "", argv.data(), environ, AT_EMPTY_PATH);
        }
        _exit(127);
    }
    close(file);
    if (child < 0)
        std::fprintf(stderr, "CrashDumpWriter: the crash reporter could not be started: %s\n",
                     std::strerror(errno));
}

// Reads what may follow the record: nothing (the game set nothing: false `present`), or the extras
// block. Returns false when a block is there but cut short.
bool ReadExtrasBlock(int fd, bool& present, MxCrashExtrasHeader& header, std::vector<uint8_t>& block)
{
    present = false;
    auto* p = reinterpret_cast<uint8_t*>(&header);
    size_t got = 0;
    while (got < sizeof(header))
    {
        const ssize_t n = read(fd, p + got, sizeof(header) - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (got == 0)
        return true;
    present = true;
    if (got < sizeof(header) || header.magic != MX_CRASH_EXTRAS_MAGIC || header.bytes > kMaxExtrasBytes)
        return false;
    block.resize(header.bytes);
    return ReadAll(fd, block.data(), block.size());
}

// A byte count of the command line: decimal digits alone (no sign, no suffix), capped at what a
// dump can hold (with a word on stderr). False for anything else.
bool ParseByteBound(const char* name, const char* text, uint64_t& out)
{
    if (*text == 0 || std::strspn(text, "0123456789") != std::strlen(text))
    {
        std::fprintf(stderr, "CrashDumpWriter: %s wants a number of bytes, not '%s'\n", name, text);
        return false;
    }
    errno = 0;
    const unsigned long long value = std::strtoull(text, nullptr, 10);
    if (errno == ERANGE || value > kMaxDumpMemoryBytes)
    {
        std::fprintf(stderr, "CrashDumpWriter: %s %s is more than a dump can hold; %llu is used\n", name,
                     text, static_cast<unsigned long long>(kMaxDumpMemoryBytes));
        out = kMaxDumpMemoryBytes;
        return true;
    }
    out = value;
    return true;
}

int Usage()
{
    std::fprintf(
        stderr,
        "usage: CrashDumpWriter --record-fd N --dump-path DIR [--max-bytes N] [--max-stack-bytes N] "
        "[--with-environment] [--reporter PATH] -- <reporter switches>\n"
        "       CrashDumpWriter --pid PID --dump-path DIR [--id ID] [--max-bytes N] [--max-stack-bytes N] "
        "[--with-environment]\n");
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    Morvex::Platform_ReopenClosedStandardStreams();
    // Never hold the game for long, whatever happens here.
    alarm(120);
    signal(SIGPIPE, SIG_IGN);
    int recordFd = -1;
    int pid = 0;
    std::string dumpFolder, reporter, id;
    DumpOptions options;
    std::vector<std::string> reporterSwitches;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--")
        {
            reporterSwitches.assign(argv + i + 1, argv + argc);
            break;
        }
        else if (arg == "--record-fd" && hasValue)
            recordFd = std::atoi(argv[++i]);
        else if (arg == "--pid" && hasValue)
            pid = std::atoi(argv[++i]);
        else if (arg == "--dump-path" && hasValue)
            dumpFolder = argv[++i];
        else if (arg == "--reporter" && hasValue)
            reporter = argv[++i];
        else if (arg == "--id" && hasValue)
            id = argv[++i];
        else if (arg == "--max-bytes" && hasValue)
        {
            if (!ParseByteBound("--max-bytes", argv[++i], options.maxMemoryBytes))
                return Usage();
        }
        else if (arg == "--max-stack-bytes" && hasValue)
        {
            if (!ParseByteBound("--max-stack-bytes", argv[++i], options.maxStackBytes))
                return Usage();
        }
        else if (arg == "--with-environment")
            options.includeEnvironment = true;
        else
            return Usage();
    }
    if (dumpFolder.empty() || (recordFd < 0) == (pid <= 0))
        return Usage();
    // For the tests: the writer dies with the game's threads stopped, as a writer that crashes would.
    if (const char* fail = std::getenv("MX_CRASH_DUMP_WRITER_TEST_FAIL");
        fail != nullptr && std::strcmp(fail, "after-stop") == 0)
        options.afterThreadsStopped = [] { _exit(70); };

    MxCrashRecord record{};
    const MxCrashRecord* crash = nullptr;
    if (recordFd >= 0)
    {
        // The record comes from our parent, the crashed game, and describes it.
        if (!ReadAll(recordFd, &record, sizeof(record)) || record.magic != MX_CRASH_RECORD_MAGIC ||
            record.version != MX_CRASH_RECORD_VERSION || record.size != sizeof(record) ||
            record.pid != getppid())
        {
            std::fprintf(stderr, "CrashDumpWriter: no valid crash record on descriptor %d\n", recordFd);
            return 3;
        }
        Extras extras;
        bool present = false;
        MxCrashExtrasHeader header{};
        std::vector<uint8_t> block;
        if (!ReadExtrasBlock(recordFd, present, header, block) ||
            (present && !ParseExtras(header, block, extras)))
            std::fprintf(
                stderr,
                "CrashDumpWriter: the game's annotations and attachments are malformed and left out\n");
        close(recordFd);
        options.annotations = extras.annotations;
        AddExtrasToSwitches(extras, reporterSwitches);
        crash = &record;
        pid = record.pid;
    }
    if (id.empty())
        id = FreshId();
    for (char c : id)
        if (c == '/' || c == 0)
            return Usage();

    std::vector<uint8_t> bytes;
    const DumpResult result = WriteMinidump(pid, crash, options, bytes);
    const std::string path = dumpFolder + "/" + id + ".dmp";
    bool written = false;
    if (!result.ok)
        std::fprintf(stderr, "CrashDumpWriter: no dump: %s\n", result.notes.c_str());
    else if (!MakeFolders(dumpFolder) || !WriteDump(path, bytes))
        std::fprintf(stderr, "CrashDumpWriter: could not write '%s': %s\n", path.c_str(),
                     std::strerror(errno));
    else
    {
        written = true;
        std::fprintf(stderr, "CrashDumpWriter: wrote %s (%u threads, %u modules, %llu bytes of memory)%s%s\n",
                     path.c_str(), result.threads, result.modules,
                     static_cast<unsigned long long>(result.memoryBytes), result.notes.empty() ? "" : "; ",
                     result.notes.c_str());
    }
    // The dump first, the housekeeping after.
    RemoveDeadWritersLeftovers(dumpFolder);
    // Without a dump the reporter still sends the game's files.
    if (!reporter.empty())
        StartReporter(reporter, id, written, reporterSwitches);
    return written ? 0 : 1;
}
