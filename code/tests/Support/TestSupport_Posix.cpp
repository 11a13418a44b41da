// POSIX side of the test support: processes (fork, execv, waitpid), temporary folders (mkdtemp),
// tmpfs mounts, file times, the environment and the file size limit.

#include "TestSupport.h"

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace Morvex::Test
{
namespace
{
std::string ReadAll(int fd)
{
    std::string s;
    char buf[65536];
    while (true)
    {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}
} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& workingDirectory,
                           const std::vector<std::string>& extraEnvironment)
{
    // Output goes to temporary files rather than pipes so that a chatty child can never block.
    FILE* out = std::tmpfile();
    FILE* err = std::tmpfile();
    m_out = out;
    m_err = err;
    pid_t pid = fork();
    if (pid == 0)
    {
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            dup2(devnull, 0);
        if (!workingDirectory.empty() && chdir(workingDirectory.c_str()) != 0)
            _exit(126);
        for (const std::string& entry : extraEnvironment)
            putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    m_pid = pid;
}

ChildProcess::~ChildProcess()
{
    if (m_pid > 0)
    {
        Signal(SIGKILL);
        Wait();
    }
}

void ChildProcess::Signal(int signal)
{
    if (m_pid > 0)
        kill(m_pid, signal);
}

ProcessResult ChildProcess::Wait()
{
    if (m_pid <= 0)
        return m_result;
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    m_pid = -1;
    if (WIFEXITED(status))
        m_result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        m_result.exitCode = 128 + WTERMSIG(status);
    FILE* out = static_cast<FILE*>(m_out);
    FILE* err = static_cast<FILE*>(m_err);
    std::rewind(out);
    std::rewind(err);
    m_result.out = ReadAll(fileno(out));
    m_result.err = ReadAll(fileno(err));
    std::fclose(out);
    std::fclose(err);
    return m_result;
}

bool SetFileTime(const std::string& path, int64 secondsSince1970)
{
    timespec times[2] = {{static_cast<time_t>(secondsSince1970), 0},
                         {static_cast<time_t>(secondsSince1970), 0}};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

std::vector<std::string> AsUnprivilegedUser()
{
    if (geteuid() != 0)
        return {};
    return {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

ScopedTmpfs::ScopedTmpfs(uint64 bytes)
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/morvex-tmpfs-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) == nullptr)
        return;
    m_path = buffer.data();
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    m_active = geteuid() == 0 && mount("tmpfs", m_path.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

ScopedTmpfs::~ScopedTmpfs()
{
    if (m_active)
        umount2(m_path.c_str(), MNT_DETACH);
    if (!m_path.empty())
        rmdir(m_path.c_str());
}

TempDir::TempDir()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/morvex-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back(0);
    if (mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = buffer.data();
}

ScopedEnvironment::ScopedEnvironment(const char* name, const std::string& value) : m_name(name)
{
    const char* old = std::getenv(name);
    m_had = old != nullptr;
    if (old)
        m_old = old;
    setenv(name, value.c_str(), 1);
}

ScopedEnvironment::~ScopedEnvironment()
{
    if (m_had)
        setenv(m_name.c_str(), m_old.c_str(), 1);
    else
        unsetenv(m_name.c_str());
}

ScopedFileSizeLimit::ScopedFileSizeLimit(uint64 bytes)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0)
        return;
    m_savedCurrent = limit.rlim_cur;
    m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
    limit.rlim_cur = bytes;
    m_active = setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

ScopedFileSizeLimit::~ScopedFileSizeLimit()
{
    if (m_active)
    {
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = m_savedCurrent;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (m_savedHandler != nullptr)
        std::signal(SIGXFSZ, m_savedHandler);
}

bool EndedByTrap(int exitStatus)
{
    return WIFSIGNALED(exitStatus) && WTERMSIG(exitStatus) == SIGTRAP;
}

uint32 SystemPageSize()
{
    return static_cast<uint32>(sysconf(_SC_PAGESIZE));
}

bool MakeFifo(const std::string& path)
{
    return ::mkfifo(path.c_str(), 0600) == 0;
}

struct DebuggerOutputCapture::State
{
};

DebuggerOutputCapture::DebuggerOutputCapture() = default;
DebuggerOutputCapture::~DebuggerOutputCapture() = default;

bool DebuggerOutputCapture::GoesToStandardError()
{
    return true;
}

std::string DebuggerOutputCapture::Text()
{
    return std::string();
}

bool LocalTimeFollowsTZ()
{
    return true;
}
} // namespace Morvex::Test
