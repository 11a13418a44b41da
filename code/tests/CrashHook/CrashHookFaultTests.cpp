// The crash hook against what games do around a crash: cancel the crashing thread, signal it while
// its crash is handled, recover faults in a handler of their own, hide from debuggers, fork while
// another thread sets annotations. Each through a real crash of a small game of the tests' own.

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace Morvex::Test;
namespace fs = std::filesystem;

namespace
{
const std::string kWriter = fs::path(HOOK_GAME_PATH).parent_path().string() + "/CrashDumpWriter";

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitized = true;
#else
constexpr bool kThreadSanitized = false;
#endif
#else
constexpr bool kThreadSanitized = false;
#endif
// Sanitizers own the crash signals: the games that crash run in the plain build only.
constexpr const char* kCrashesNeedThePlainBuild =
    "sanitizers own the crash signals; the handler path runs in the plain build";

class CrashHookFaults : public testing::Test
{
protected:
    // The game in `mode`, ended by the harness after a minute (a hang then shows as 124), as
    // `prefix` (another user) when given.
    ProcessResult RunGame(const std::string& mode, const std::string& writer = kWriter,
                          const std::vector<std::string>& prefix = {})
    {
        std::vector<std::string> args = prefix;
        args.insert(args.end(), {"/usr/bin/timeout", "--kill-after=5", "60", HOOK_GAME_PATH, mode, writer,
                                 m_dumps.Path()});
        return RunProcess(args, m_work.Path(), {"DISPLAY=", "WAYLAND_DISPLAY="});
    }

    std::vector<fs::path> Dumps() const
    {
        std::vector<fs::path> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(m_dumps.Path(), ec))
            if (e.path().extension() == ".dmp")
                out.push_back(e.path());
        return out;
    }

    // The reader's summary of the only dump, or empty (with a failure) when there is not exactly one.
    std::string OnlyDump(const ProcessResult& game)
    {
        const std::vector<fs::path> dumps = Dumps();
        EXPECT_EQ(dumps.size(), 1u) << game.err;
        if (dumps.size() != 1)
            return {};
        ProcessResult r = RunProcess({"/usr/bin/python3", MINIDUMP_READER_PATH, dumps[0].string()});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out;
    }

    static long long Number(const std::string& json, const std::string& key)
    {
        std::smatch m;
        return std::regex_search(json, m, std::regex("\"" + key + "\": (\\d+)")) ? std::stoll(m[1]) : -1;
    }

    // The stack bytes the dump holds for the thread that crashed.
    static long long CrashingThreadStackBytes(const std::string& json)
    {
        const long long tid = Number(json, "tid");
        std::smatch m;
        const std::regex thread("\\{\"tid\": " + std::to_string(tid) +
                                ", \"stackStart\": \\d+, \"stackSize\": (\\d+)");
        return std::regex_search(json, m, thread) ? std::stoll(m[1]) : -1;
    }

    TempDir m_dumps, m_work;
};
} // namespace

// A thread with a cancellation request pending crashes: the hook's own calls are no cancellation
// points, so the thread is not unwound out of the handler; the game gets its dump and ends with its
// signal instead of living on without either.
TEST_F(CrashHookFaults, ACrashOnAThreadWithACancelPendingIsDumped)
{
    if (kSanitized)
        GTEST_SKIP() << kCrashesNeedThePlainBuild;
    ProcessResult r = RunGame("cancel");
    EXPECT_EQ(r.exitCode, 128 + SIGSEGV) << r.err;
    const std::string dump = OnlyDump(r);
    EXPECT_NE(dump.find("\"errors\": []"), std::string::npos) << dump;
    EXPECT_EQ(Number(dump, "signal"), SIGSEGV) << dump;
}

// A watchdog's SIGABRT that reaches the crashing thread while its crash is handled (the writer is
// slow to start here) waits until the dump is written: the dump is of the fault, and the game ends
// with it.
TEST_F(CrashHookFaults, ASignalSentWhileACrashIsHandledWaitsForTheDump)
{
    if (kSanitized)
        GTEST_SKIP() << kCrashesNeedThePlainBuild;
    m_work.WriteFile("slow-writer", "#!/bin/sh\nsleep 0.3\nexec '" + kWriter + "' \"$@\"\n");
    ASSERT_EQ(chmod(m_work.Join("slow-writer").c_str(), 0755), 0);
    ProcessResult r = RunGame("abort-during", m_work.Join("slow-writer"));
    EXPECT_EQ(r.exitCode, 128 + SIGSEGV) << r.err;
    const std::string dump = OnlyDump(r);
    EXPECT_EQ(Number(dump, "signal"), SIGSEGV) << dump;
}

// A handler of the game's that was there before the hook recovers one thread's fault (siglongjmp,
// never returning to the hook); a later crash on another thread still gets its dump and ends the
// game, instead of waiting for ever for the recovered one. Each fault is dumped.
TEST_F(CrashHookFaults, ACrashAfterAHandlerRecoveredAFaultIsDumped)
{
    if (kSanitized)
        GTEST_SKIP() << kCrashesNeedThePlainBuild;
    // The recovered thread ends, or goes on with the game (then the next crash waits a second).
    for (const char* mode : {"recover-then-crash", "recover-on-main-then-crash"})
    {
        SCOPED_TRACE(mode);
        for (const fs::path& old : Dumps())
            fs::remove(old);
        ProcessResult r = RunGame(mode);
        EXPECT_NE(r.err.find("recovered one fault"), std::string::npos) << r.err;
        EXPECT_EQ(r.exitCode, 128 + SIGSEGV) << "124: the game hung; " << r.err;
        EXPECT_EQ(Dumps().size(), 2u) << r.err;
    }
}

// A game that marks itself non-dumpable (anti-cheat does) still gets a dump with the crashing
// thread's stack when it runs as an ordinary user: the writer, running as the same user, may read it.
TEST_F(CrashHookFaults, AGameThatMadeItselfNonDumpableGetsItsDump)
{
    if (kSanitized)
        GTEST_SKIP() << kCrashesNeedThePlainBuild;
    const std::vector<std::string> asNobody = AsUnprivilegedUser();
    if (asNobody.empty())
        GTEST_SKIP() << "needs root to run the game as another user";
    ASSERT_EQ(chown(m_dumps.Path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(m_work.Path().c_str(), 0755), 0);
    ProcessResult r = RunGame("non-dumpable", kWriter, asNobody);
    EXPECT_EQ(r.exitCode, 128 + SIGSEGV) << r.err;
    const std::string dump = OnlyDump(r);
    EXPECT_NE(dump.find("\"errors\": []"), std::string::npos) << dump;
    EXPECT_EQ(Number(dump, "signal"), SIGSEGV) << dump;
    EXPECT_GT(CrashingThreadStackBytes(dump), 0) << dump;
}

// A relative attachment from a working directory longer than a page is refused, and the refusal
// opens no directory (the C library's getcwd would walk the tree then, allocating: not safe in a
// signal handler).
TEST_F(CrashHookFaults, AnAttachmentFromALongWorkingDirectoryIsRefusedWithoutOpeningAnything)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "needs strace";
    const std::string trace = m_work.Join("trace.txt");
    ProcessResult r = RunProcess({"/usr/bin/strace", "-f", "-qq", "-e", "trace=open,openat,getcwd", "-o",
                                  trace, HOOK_GAME_PATH, "long-cwd", kWriter, m_dumps.Path()},
                                 m_work.Path(), {"ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("result 6"), std::string::npos) << r.out;
    const std::string calls = m_work.ReadFile("trace.txt");
    const size_t cwd = calls.find("getcwd(");
    ASSERT_NE(cwd, std::string::npos) << calls;
    EXPECT_EQ(calls.find("open", cwd), std::string::npos) << calls.substr(cwd);
}

// Children forked while another thread sets annotations (and may hold their lock at that instant)
// set their own without waiting for a holder that does not exist in them.
TEST_F(CrashHookFaults, ForkedChildrenSetAnnotationsWhileTheParentSetsThem)
{
    if (kThreadSanitized)
        GTEST_SKIP() << "the hook's pthread_create comes before the thread sanitizer's, whose threads then "
                        "lack its state";
    ProcessResult r = RunGame("fork-annotate");
    EXPECT_EQ(r.exitCode, 0) << r.err;
}
