// Runs the real reporter against the real collector where launchers, daemons and other processes
// leave it little: closed standard streams, a name server that never answers, locks that are never
// let go or are not files at all, and a small descriptor limit. Each run must end on its own with
// its usual exit code, deliver what it can and say in its log what it went without.

#include "CollectorProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Morvex::Test;
namespace fs = std::filesystem;

namespace
{
std::string Slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Has(const std::string& text, const std::string& what)
{
    return text.find(what) != std::string::npos;
}

// A run that would hang is killed after this long, so that a hang fails the test instead of holding
// it; every run here ends well within it.
const char* const kHangGuardSeconds = "90";

class ReporterNeverHangs : public testing::Test
{
protected:
    void SetUp() override
    {
        m_in.WriteFile("dumps/42.dmp", std::string("MDMP\0\x01\xff", 7) + std::string(70000, 'x'));
        m_in.WriteFile("logs/a.log", "first log\n");
    }

    void StartCollector(const std::string& extraConfig = "")
    {
        m_collector = std::make_unique<CollectorProcess>(
            COLLECTOR_PATH, std::vector<std::string>{"--port", "0", "--data", m_received.Path()});
        ASSERT_GT(m_collector->port(), 0) << m_collector->output();
        m_work.WriteFile("crash-reporter.cfg",
                         "set crash_url \"" + m_collector->Url("/submit/") + "\"\nset ElasticsearchUrl \"" +
                             m_collector->Url("/events/prod/") +
                             "\"\nset retry_count 1\nset retry_wait_sec 0\nset pending_backoffBaseSec 0\n" +
                             extraConfig);
    }

    std::vector<std::string> Standard(const std::string& id = "42") const
    {
        return {"--id",        id,
                "--dump-path", m_in.Join("dumps"),
                "--user-path", m_user.Path(),
                "--wc",        m_in.Join("logs") + "/*.log",
                "--product",   "Demo",
                "--silent"};
    }

    // The reporter with these switches in the work folder, with private data and temporary folders
    // and no display, run through `prefix` (a shell that closes streams, setpriv, unshare) and killed
    // if it outlives the hang guard.
    ProcessResult RunArgs(std::vector<std::string> args, std::vector<std::string> prefix = {})
    {
        args.insert(args.begin(), CRASH_REPORTER_PATH);
        args.insert(args.begin(), prefix.begin(), prefix.end());
        args.insert(args.begin(), {"/usr/bin/timeout", "-s", "KILL", kHangGuardSeconds});
        const auto start = std::chrono::steady_clock::now();
        ProcessResult r = RunProcess(
            args, m_work.Path(),
            {"XDG_DATA_HOME=" + m_data.Path(), "TMPDIR=" + m_tmp.Path(), "DISPLAY=", "WAYLAND_DISPLAY="});
        m_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return r;
    }

    // A name server that never answers: a UDP socket on an address of the loopback range `prefix`
    // (of this test's own, so that parallel runs do not meet) that reads nothing, named with the
    // resolver's longest patience (30 s a try, 5 tries) in a resolv.conf in the work folder. Empty
    // `skip` when it listens; the socket closes with the fixture.
    void StartSilentNameServer(const std::string& prefix, std::string& skip)
    {
        if (geteuid() != 0)
            skip = "a private resolver configuration needs a mount namespace (root)";
        else if (access("/usr/bin/unshare", X_OK) != 0 || access("/etc/resolv.conf", F_OK) != 0)
            skip = "unshare or /etc/resolv.conf is missing";
        if (!skip.empty())
            return;
        const std::string server = prefix + "." + std::to_string(getpid() % 250 + 1) + ".53";
        m_silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        inet_pton(AF_INET, server.c_str(), &address.sin_addr);
        if (m_silent < 0 || bind(m_silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        {
            skip = "cannot listen on " + server + ":53";
            return;
        }
        m_work.WriteFile("resolv.conf", "nameserver " + server + "\noptions timeout:30 attempts:5\n");
    }
    // The reporter with the work folder's resolv.conf bound over the system's, in a mount namespace
    // of its own; `skip` says why when no such namespace can be made here.
    ProcessResult RunWithSilentNameServer(std::string& skip)
    {
        ProcessResult r = RunArgs(Standard(), {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                               "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                                               m_work.Join("resolv.conf")});
        if (r.exitCode != 0 && Has(r.err, "mount"))
            skip = "no mount namespace here: " + r.err;
        return r;
    }
    void TearDown() override
    {
        if (m_silent >= 0)
            close(m_silent);
    }

    // Everything the runs' log files hold, oldest run first.
    std::string Logs() const
    {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(
                 fs::path(m_data.Path()) / "Morvex" / "Morvex Crash Reporter" / "logs", ec))
            files.push_back(e.path());
        std::sort(files.begin(), files.end());
        std::string all;
        for (const fs::path& f : files)
            all += Slurp(f);
        return all;
    }

    size_t Received() const
    {
        size_t n = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(fs::path(m_received.Path()) / "reports", ec);
             !ec && it != fs::directory_iterator(); it.increment(ec))
            ++n;
        return n;
    }

    fs::path Exceptions() const { return fs::path(m_user.Path()) / "Exceptions"; }

    // Hands every folder a run writes to the unprivileged user, and lets it read the inputs.
    void GiveFoldersToUnprivilegedUser()
    {
        for (const std::string& root : {m_user.Path(), m_work.Path(), m_data.Path(), m_tmp.Path()})
        {
            chown(root.c_str(), 65534, 65534);
            for (const auto& e : fs::recursive_directory_iterator(root))
                lchown(e.path().c_str(), 65534, 65534);
        }
        for (const std::string& dir : {m_in.Path(), m_in.Join("dumps"), m_in.Join("logs")})
            chmod(dir.c_str(), 0755);
        for (const std::string& file : {m_in.Join("dumps/42.dmp"), m_in.Join("logs/a.log")})
            chmod(file.c_str(), 0644);
    }

    int m_silent = -1;
    TempDir m_in, m_user, m_work, m_data, m_tmp, m_received;
    std::unique_ptr<CollectorProcess> m_collector;
    double m_seconds = 0;
};
} // namespace

// A launcher or daemon starts the reporter with standard streams closed. Before, the event loop's
// descriptor took number 1 or 2 and the loop's close aborted the run after the upload.
TEST_F(ReporterNeverHangs, ClosedStandardStreamsStillDeliverAndExitZero)
{
    StartCollector();
    const std::pair<const char*, const char*> cases[] = {
        {"output and error closed", "exec \"$@\" 1>&- 2>&-"},
        {"all three closed", "exec \"$@\" 0<&- 1>&- 2>&-"},
    };
    size_t expected = 0;
    for (const auto& [name, script] : cases)
    {
        SCOPED_TRACE(name);
        ProcessResult r = RunArgs(Standard(), {"/bin/sh", "-c", script, "sh"});
        EXPECT_EQ(r.exitCode, 0) << Logs();
        EXPECT_EQ(Received(), ++expected) << Logs();
    }
    const std::string logs = Logs();
    size_t sent = 0;
    for (size_t at = logs.find("Sent successfully"); at != std::string::npos;
         at = logs.find("Sent successfully", at + 1))
        ++sent;
    EXPECT_EQ(sent, 2u) << logs;
}

// A name lookup that the name server never answers is still running when the reporter shuts its
// network down. Before, the shutdown asserted on it and the run ended with exit code 133, and the
// process's end then waited for the resolver to give up (here 150 s, past the hang guard). The name
// server here is a UDP socket on the loopback that reads nothing, made the system's through a
// resolver configuration bound over the real one in a mount namespace of the reporter's own.
TEST_F(ReporterNeverHangs, NameLookupThatNeverAnswersDoesNotEndTheRunBadly)
{
    std::string skip;
    StartSilentNameServer("127.91", skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    StartCollector("async_dnsResolve never-answers.crash-reporter.test\n");
    ProcessResult r = RunWithSilentNameServer(skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Received(), 1u) << r.out << r.err;
    EXPECT_TRUE(Has(r.out + r.err, "the name resolution of 'never-answers.crash-reporter.test' did not end"))
        << r.out << r.err;
    EXPECT_TRUE(Has(r.out + r.err, "async_dnsResolve: OPERATION_CANCELLED")) << r.out << r.err;
    // The lookup's thread, still waiting for the name server, holds nothing of the engine's.
    EXPECT_FALSE(Has(r.err, "Memory leaks detected")) << r.err;
    std::printf("[ measured ] the run with an unanswered lookup took %.1f s\n", m_seconds);
}

// The server's own name never gets an answer. The upload gives up at its connection time-out; before,
// libcurl then waited for its resolver thread to end, that is for the system resolver to give up
// (here 150 s, past the hang guard), and the run was killed. Now the transfer lets go of the lookup
// and the run ends with its usual code, the report kept for a later run.
TEST_F(ReporterNeverHangs, ServerNameThatNeverAnswersEndsTheRunAndKeepsTheReport)
{
    std::string skip;
    StartSilentNameServer("127.92", skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    m_work.WriteFile("crash-reporter.cfg",
                     "set crash_url \"http://never-answers.crash-reporter.test:9/submit/\"\n"
                     "set retry_count 1\nset retry_wait_sec 0\nset pending_backoffBaseSec 0\n"
                     "set curl_connectTimeoutSec 3\n");
    ProcessResult r = RunWithSilentNameServer(skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    size_t kept = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Exceptions(), ec))
        kept += e.is_directory() && e.path().filename().string()[0] != '.' ? 1 : 0;
    EXPECT_EQ(kept, 1u) << r.out << r.err;
    EXPECT_FALSE(Has(r.err, "Memory leaks detected")) << r.err;
    std::printf("[ measured ] the run whose server name never resolves took %.1f s\n", m_seconds);
}

// Locks that are never let go, and lock files that are not files: every lock is waited for a few
// seconds at most, and the run goes on without it and says so. Before, a FIFO in a lock's place
// (opened read-only by a player who may not write it) or another process that held the upload
// ledger hung every reporter of the user path. The runs are made as an unprivileged user, as a
// player's are: root may open any FIFO for writing, which does not wait.
TEST_F(ReporterNeverHangs, StuckAndPlantedLocksDoNotHoldTheRun)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run the reporter as another user";
    // A report kept by a run whose server was down, to be sent by the next run.
    StartCollector();
    const int port = m_collector->port();
    m_collector->Stop();
    GiveFoldersToUnprivilegedUser();
    ProcessResult first = RunArgs(Standard("41"), AsUnprivilegedUser());
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(Exceptions()))
        if (e.is_directory() && e.path().filename().string()[0] != '.')
            kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    m_collector = std::make_unique<CollectorProcess>(
        COLLECTOR_PATH,
        std::vector<std::string>{"--port", std::to_string(port), "--data", m_received.Path()});
    ASSERT_EQ(m_collector->port(), port) << m_collector->output();

    // The kept report's lock is a FIFO the player may only read; the upload ledger's lock is held by
    // this process (an open file of its own, as another reporter's would be) for the whole run.
    const fs::path reportLock = Exceptions() / ".morvex-state" / (kept[0].filename().string() + ".lock");
    fs::remove(reportLock);
    ASSERT_EQ(mkfifo(reportLock.c_str(), 0644), 0);
    const fs::path ledgerLock = Exceptions() / ".morvex-uploads.lock";
    const int held = open(ledgerLock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);

    ProcessResult second = RunArgs(Standard("43"), AsUnprivilegedUser());
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_TRUE(Has(second.out + second.err, "The lock of report '" + kept[0].string() + "' cannot be taken"))
        << second.out << second.err;
    EXPECT_TRUE(Has(second.out + second.err, "stayed locked by another process")) << second.out << second.err;
    // Both reports went: the new one and, without its lock, the kept one.
    EXPECT_EQ(Received(), 2u) << second.out << second.err;
    std::printf("[ measured ] the run with a FIFO lock and a held ledger took %.1f s\n", m_seconds);

    // The ledger's lock is a FIFO as well: the ledger in the store cannot be used, so uploads are
    // counted in the user data folder's.
    close(held);
    fs::remove(ledgerLock);
    ASSERT_EQ(mkfifo(ledgerLock.c_str(), 0644), 0);
    ProcessResult third = RunArgs(Standard("44"), AsUnprivilegedUser());
    EXPECT_EQ(third.exitCode, 0) << third.out << third.err;
    EXPECT_TRUE(Has(third.out + third.err, "cannot be written; uploads are counted in"))
        << third.out << third.err;
    EXPECT_EQ(Received(), 3u) << third.out << third.err;
}

// A silent send under a limit of 16 descriptors. Before, the run needed 17 and could not build the
// archive.
TEST_F(ReporterNeverHangs, SilentSendWorksWithSixteenDescriptors)
{
    StartCollector();
    ProcessResult r = RunArgs(Standard(), {"/usr/bin/prlimit", "--nofile=16:16", "--"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Received(), 1u) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "Sent successfully")) << r.out << r.err;
}
