// The crash hook end to end: the example game crashes for real, the dump writer writes the dump, an
// independent reader (Python) and a debugger (lldb) read it, and the reporter sends it. Also the
// writer alone, on a live child of the test.

#include "CollectorProcess.h"
#include "CrashExtras.h"
#include "CrashHook/CrashHook.h"
#include "CrashHook/MinidumpWriter.h"
#include "NetTestServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace Morvex::Test;
namespace fs = std::filesystem;

namespace
{
const std::string kBin = fs::path(CRASH_DEMO_GAME_PATH).parent_path().string();

// The reader's JSON summary, with a few fields pulled out by pattern (the summary is flat enough).
struct Summary
{
    std::string json;
    bool Has(const std::string& text) const { return json.find(text) != std::string::npos; }
    long long Number(const std::string& key) const
    {
        std::smatch m;
        return std::regex_search(json, m, std::regex("\"" + key + "\": (\\d+)")) ? std::stoll(m[1]) : -1;
    }
};

Summary ReadDump(const fs::path& dump)
{
    ProcessResult r = RunProcess({"/usr/bin/python3", MINIDUMP_READER_PATH, dump.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return {r.out};
}

std::vector<fs::path> Dumps(const fs::path& folder)
{
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        out.push_back(e.path());
    return out;
}

// "Build ID: <hex>" of an ELF file, as readelf prints it.
std::string ReadelfBuildId(const std::string& path)
{
    ProcessResult r = RunProcess({"/usr/bin/readelf", "-n", path});
    std::smatch m;
    return std::regex_search(r.out, m, std::regex("Build ID: ([0-9a-f]+)")) ? std::string(m[1]) : "";
}

// The report folder the collector made under `received` (empty after a minute without one).
fs::path WaitForReport(const std::string& received)
{
    for (int i = 0; i < 600; ++i)
    {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fs::path(received) / "reports", ec))
            if (fs::exists(e.path() / "meta.json"))
                return e.path();
        usleep(100 * 1000);
    }
    return {};
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class CrashHook : public testing::Test
{
protected:
    void SetUp() override
    {
        if (kSanitized)
            GTEST_SKIP() << "sanitizers own the crash signals; the handler path runs in the plain build";
    }

    // One run of the example game; the writer beside the test's binaries unless named (empty:
    // the hook's default, beside the reporter).
    struct GameRun
    {
        std::string mode = "segv";
        std::string thread = "main";
        std::vector<std::string> extra;
        std::string reporter = "/nonexistent/CrashReporter";
        std::string writer = kBin + "/CrashDumpWriter";
        std::vector<std::string> env;
    };

    ProcessResult Crash(const GameRun& run)
    {
        std::vector<std::string> args = {
            CRASH_DEMO_GAME_PATH, "--reporter", run.reporter, "--dumps",  m_dumps.Path(), "--user",
            m_user.Path(),        "--crash",    run.mode,     "--thread", run.thread};
        if (!run.writer.empty())
            args.insert(args.end(), {"--writer", run.writer});
        args.insert(args.end(), run.extra.begin(), run.extra.end());
        std::vector<std::string> env = {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_DATA_HOME=" + m_data.Path()};
        env.insert(env.end(), run.env.begin(), run.env.end());
        return RunProcess(args, m_work.Path(), env);
    }

    ProcessResult Crash(const std::string& mode, const std::string& thread,
                        std::vector<std::string> extra = {},
                        const std::string& reporter = "/nonexistent/CrashReporter")
    {
        GameRun run;
        run.mode = mode;
        run.thread = thread;
        run.extra = std::move(extra);
        run.reporter = reporter;
        return Crash(run);
    }

    TempDir m_dumps, m_user, m_work, m_data;
};
} // namespace

// Every way the example crashes, on the main thread and on the other one: the game ends with its
// own signal, one dump is written (the reporter is missing here: the dump is written all the
// same), and the dump holds the crash, both threads and the modules with their build ids.
TEST_F(CrashHook, EveryCrashWritesOneDumpAndEndsWithItsSignal)
{
    struct Case
    {
        const char* mode;
        const char* thread;
        int signal;
        bool hasAddress; // a fault the kernel saw at an address (not null, not a signal sent)
    };
    const Case cases[] = {
        {"segv", "main", SIGSEGV, false},          {"segv", "worker", SIGSEGV, false},
        {"stack-overflow", "main", SIGSEGV, true}, {"stack-overflow", "worker", SIGSEGV, true},
        {"abort", "worker", SIGABRT, false},       {"fpe", "main", SIGFPE, true},
        {"ill", "worker", SIGILL, true},           {"bus", "main", SIGBUS, true},
        {"trap", "main", SIGTRAP, false},          {"heap", "worker", SIGABRT, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.mode) + " on " + c.thread);
        for (const fs::path& old : Dumps(m_dumps.Path()))
            fs::remove(old);
        ProcessResult r = Crash(c.mode, c.thread);
        EXPECT_EQ(r.exitCode, 128 + c.signal) << r.err;
        EXPECT_NE(r.err.find("the crash reporter '/nonexistent/CrashReporter' cannot be started"),
                  std::string::npos)
            << r.err;
        auto dumps = Dumps(m_dumps.Path());
        ASSERT_EQ(dumps.size(), 1u) << r.err;
        EXPECT_TRUE(std::regex_match(dumps[0].filename().string(), std::regex("[0-9a-f]{32}\\.dmp")));
        EXPECT_EQ(fs::status(dumps[0]).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);

        Summary s = ReadDump(dumps[0]);
        EXPECT_TRUE(s.Has("\"errors\": []")) << s.json;
        EXPECT_TRUE(s.Has("\"signature\": \"MDMP\"")) << s.json;
        for (const char* stream : {"ThreadList", "ModuleList", "MemoryList", "Exception", "SystemInfo",
                                   "MiscInfo", "LinuxProcStatus", "LinuxMaps"})
            EXPECT_TRUE(s.Has("\"" + std::string(stream) + "\"")) << stream;
        EXPECT_EQ(s.Number("signal"), c.signal) << s.json;
        EXPECT_EQ(s.Number("address") != 0, c.hasAddress) << s.json;
        // The data file the bus case maps is no module.
        EXPECT_FALSE(std::regex_search(s.json, std::regex("\"name\": \"[^\"]*crash-demo-bus"))) << s.json;
        EXPECT_EQ(s.Number("arch"), 9);
        EXPECT_EQ(s.Number("platform"), 0x8201);
        // The crashing thread is in the list, first, with its stack.
        std::smatch m;
        ASSERT_TRUE(std::regex_search(s.json, m, std::regex("\"exception\": \\{\"tid\": (\\d+)")));
        EXPECT_TRUE(s.Has("\"threads\": [{\"tid\": " + std::string(m[1]))) << s.json;
        EXPECT_TRUE(std::regex_search(s.json, std::regex("\"threads\": \\[\\{[^}]*\"stackSize\": [1-9]")))
            << s.json;
        const std::regex context("\"contextSize\": 1232");
        EXPECT_EQ(std::distance(std::sregex_iterator(s.json.begin(), s.json.end(), context),
                                std::sregex_iterator()),
                  2)
            << "both threads";
    }
}

// The modules' build ids are those readelf reads from the files.
TEST_F(CrashHook, ModulesCarryTheirBuildIds)
{
    ProcessResult r = Crash("segv", "main");
    ASSERT_EQ(r.exitCode, 128 + SIGSEGV) << r.err;
    auto dumps = Dumps(m_dumps.Path());
    ASSERT_EQ(dumps.size(), 1u);
    Summary s = ReadDump(dumps[0]);
    std::smatch m;
    int checked = 0;
    const std::regex module("\\{\"name\": \"([^\"]+)\", \"base\": \\d+, \"size\": \\d+, \"buildId\": "
                            "\"([0-9a-f]*)\", \"debugFile\": \"([^\"]+)\"\\}");
    for (auto it = std::sregex_iterator(s.json.begin(), s.json.end(), module); it != std::sregex_iterator();
         ++it)
    {
        const std::string name = (*it)[1];
        const std::string expected = ReadelfBuildId(name);
        if (expected.empty())
            continue;
        // A library named apart from its file carries the id's first 16 bytes (a PDB 7.0 record).
        if ((*it)[3].str() != fs::path(name).filename().string())
            EXPECT_EQ((*it)[2].str(), expected.substr(0, 32)) << name;
        else
            EXPECT_EQ((*it)[2].str(), expected) << name;
        ++checked;
    }
    EXPECT_GE(checked, 2) << "the game and the C library at least\n" << s.json;
    EXPECT_TRUE(s.Has(fs::canonical(CRASH_DEMO_GAME_PATH).string())) << s.json;
}

// A debugger opens the dump and shows where the game crashed, with the example's own names.
TEST_F(CrashHook, LldbShowsTheCrashingThreadsBacktrace)
{
    if (access("/usr/bin/lldb", X_OK) != 0)
        GTEST_SKIP() << "lldb is not installed";
    struct Case
    {
        const char* mode;
        const char* thread;
        std::vector<const char*> frames;
    };
    const Case cases[] = {
        {"segv", "worker", {"CrashDemo_WriteThroughNull", "CrashDemo_Crash", "UpdateLevel", "RenderThread"}},
        {"stack-overflow", "main", {"CrashDemo_Recurse"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mode);
        for (const fs::path& old : Dumps(m_dumps.Path()))
            fs::remove(old);
        Crash(c.mode, c.thread);
        auto dumps = Dumps(m_dumps.Path());
        ASSERT_EQ(dumps.size(), 1u);
        ProcessResult bt = RunProcess({"/usr/bin/timeout", "120", "/usr/bin/lldb", "--batch", "-c",
                                       dumps[0].string(), "-o", "thread backtrace"});
        for (const char* frame : c.frames)
            EXPECT_NE(bt.out.find(frame), std::string::npos) << frame << "\n" << bt.out << bt.err;
        EXPECT_NE(bt.out.find("stop reason = "), std::string::npos) << bt.out;
    }
}

// Two threads crash at once: one dump, one reporter, and the game still ends with the signal.
TEST_F(CrashHook, TwoThreadsCrashingAtOnceMakeOneDump)
{
    for (int round = 0; round < 3; ++round)
    {
        for (const fs::path& old : Dumps(m_dumps.Path()))
            fs::remove(old);
        ProcessResult r = Crash("segv", "both");
        EXPECT_EQ(r.exitCode, 128 + SIGSEGV) << r.err;
        EXPECT_EQ(Dumps(m_dumps.Path()).size(), 1u) << r.err;
    }
}

// A child the game forks while its crash is being handled inherits the hook's mark of that crash:
// when the child crashes later it gets a dump of its own and ends with its signal, instead of
// waiting for ever for a crash that was its parent's.
TEST_F(CrashHook, AChildForkedDuringACrashHandlesItsOwnCrash)
{
    // The orphaned child becomes the test's own, so that it can be waited for (and ended).
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string marker = m_work.Join("child.pid");
    ProcessResult r = Crash("segv", "main", {"--fork-during-crash", marker});
    EXPECT_EQ(r.exitCode, 128 + SIGSEGV) << r.err;
    for (int i = 0; i < 1000 && !fs::exists(marker); ++i)
        usleep(10 * 1000);
    ASSERT_TRUE(fs::exists(marker)) << r.err;
    const pid_t child = static_cast<pid_t>(std::stol(m_work.ReadFile("child.pid")));
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 3000 && ended == 0; ++i)
    {
        ended = waitpid(child, &status, WNOHANG);
        if (ended == 0)
            usleep(10 * 1000);
    }
    if (ended == 0)
    {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_EQ(ended, child) << "the child still waits in the crash handler after 30 s";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) << status;
    EXPECT_EQ(Dumps(m_dumps.Path()).size(), 2u) << "the game's dump and the child's";
}

// The studio's bound holds: the dump's memory never exceeds it, and a missing writer still lets the
// game end with its signal.
TEST_F(CrashHook, DumpSizeIsBoundedAndAMissingWriterStillEndsTheGame)
{
    ProcessResult r = Crash("segv", "worker", {"--max-dump-bytes", "20000"});
    ASSERT_EQ(r.exitCode, 128 + SIGSEGV) << r.err;
    auto dumps = Dumps(m_dumps.Path());
    ASSERT_EQ(dumps.size(), 1u);
    Summary s = ReadDump(dumps[0]);
    EXPECT_GT(s.Number("memoryBytes"), 0);
    EXPECT_LE(s.Number("memoryBytes"), 20000);
    EXPECT_LT(fs::file_size(dumps[0]), 20000u + 64 * 1024);

    fs::remove(dumps[0]);
    GameRun noWriter;
    noWriter.mode = "abort";
    noWriter.writer = "/nonexistent/CrashDumpWriter";
    ProcessResult missing = Crash(noWriter);
    EXPECT_EQ(missing.exitCode, 128 + SIGABRT) << missing.err;
    EXPECT_TRUE(Dumps(m_dumps.Path()).empty());
}

// The handler the game had before is called after the dump, and the game still ends with its
// signal; a reporter that is there but cannot run is named, and the dump is written all the same.
TEST_F(CrashHook, PreviousHandlersRunAndAnUnusableReporterStillLeavesTheDump)
{
    const std::string marker = m_work.Join("chained.txt");
    m_work.WriteFile("NotExecutable", "#!/bin/sh\n");
    ProcessResult r = Crash("segv", "worker", {"--chain-marker", marker}, m_work.Join("NotExecutable"));
    EXPECT_EQ(r.exitCode, 128 + SIGSEGV) << r.err;
    std::ifstream in(marker);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "previous handler ran\n");
    EXPECT_NE(r.err.find("NotExecutable' cannot be started: Permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(Dumps(m_dumps.Path()).size(), 1u) << r.err;
}

// A writer that dies while the game's threads are stopped leaves none of them stopped: the game
// still ends with its signal (a stopped thread would hold it for ever).
TEST_F(CrashHook, AWriterThatDiesLeavesNoThreadStopped)
{
    GameRun run;
    run.thread = "worker";
    run.env = {"MX_CRASH_DUMP_WRITER_TEST_FAIL=after-stop"};
    ProcessResult r = Crash(run);
    EXPECT_EQ(r.exitCode, 128 + SIGSEGV) << r.err;
    EXPECT_TRUE(Dumps(m_dumps.Path()).empty());
}

// The writer starts clean whatever the game did: no descriptor of the game but the record's (the
// game's log is open without close-on-exec), no signal blocked, none ignored (the game ignores
// SIGALRM). A stand-in writer reports what it got.
TEST_F(CrashHook, TheWriterStartsWithoutTheGamesDescriptorsAndSignalSettings)
{
    const std::string report = m_work.Join("writer.txt");
    const std::string writer = m_work.Join("writer.py");
    m_work.WriteFile(
        "writer.py",
        "#!/usr/bin/python3\n"
        "import os\n"
        "def is_open(fd):\n"
        "    try:\n"
        "        os.fstat(fd)\n"
        "        return True\n"
        "    except OSError:\n"
        "        return False\n"
        // A script writer is run through its checked descriptor: its interpreter reads it as
        // /dev/fd/N, which stays open. That one is the writer's own, not the game's.
        "import sys\n"
        "script = os.path.realpath(sys.argv[0])\n"
        "fds = [fd for fd in range(0, 1024) if is_open(fd) and os.path.realpath('/proc/self/fd/%d' % fd) != "
        "script]\n"
        "status = dict(l.split(':', 1) for l in open('/proc/self/status').read().splitlines())\n"
        "record = os.read(3, 4096)\n"
        // (Python ignores SIGPIPE and SIGXFSZ itself: only SIGALRM's bit is read.)
        "open('" +
            report +
            "', 'w').write('fds %s\\nblocked %s\\nalarm ignored %s\\nrecord %d\\n' % "
            "(fds, status['SigBlk'].strip(), bool(int(status['SigIgn'], 16) >> 13 & 1), len(record)))\n");
    fs::permissions(writer, fs::perms::owner_all);
    GameRun run;
    run.mode = "abort";
    run.writer = writer;
    run.extra = {"--ignore-sigalrm"};
    ProcessResult r = Crash(run);
    EXPECT_EQ(r.exitCode, 128 + SIGABRT) << r.err;
    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "fds [0, 1, 2, 3]\nblocked 0000000000000000\nalarm ignored False\nrecord " +
                              std::to_string(sizeof(MxCrashRecord)) + "\n")
        << r.err;
}

// The writer and the reporter run as the player, with the game's environment and its memory at hand:
// install refuses either when a user other than root and the game's owns it, when group or others
// may change it, or when it is no regular file, with the return code and a line on stderr.
TEST_F(CrashHook, InstallRefusesAWriterOrReporterOthersMayChange)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving files to another user needs root";
    struct Case
    {
        const char* what;
        const char* file; // "writer" or "reporter"
        uid_t owner;
        gid_t group; // 0: root's, a group of root alone; 65534: a group of others
        fs::perms mode;
        const char* error; // empty: installed
    };
    const fs::perms rwxr_xr_x = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec;
    const Case cases[] = {
        {"root's, only root writes", "writer", 0, 0, rwxr_xr_x, ""},
        // A umask of 002 with a group of the user's own: still the user's alone.
        {"writable by the game user's own group", "writer", 0, 0, rwxr_xr_x | fs::perms::group_write, ""},
        {"another user's writer", "writer", 65534, 65534, rwxr_xr_x,
         "it belongs to user 65534, not to root or the game's user 0"},
        {"writable by a group of others", "writer", 0, 65534, rwxr_xr_x | fs::perms::group_write,
         "group or others may change it (mode 775)"},
        {"world-writable writer", "writer", 0, 0, rwxr_xr_x | fs::perms::others_write,
         "group or others may change it (mode 757)"},
        {"another user's reporter", "reporter", 65534, 65534, rwxr_xr_x, "it belongs to user 65534"},
        {"world-writable reporter", "reporter", 0, 0, fs::perms::all,
         "group or others may change it (mode 777)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        for (const fs::path& old : Dumps(m_dumps.Path()))
            fs::remove(old);
        TempDir app;
        fs::copy_file(kBin + "/CrashDumpWriter", app.Join("writer"));
        app.WriteFile("reporter", "#!/bin/sh\nexit 0\n");
        fs::permissions(app.Join("writer"), rwxr_xr_x);
        fs::permissions(app.Join("reporter"), rwxr_xr_x);
        const std::string target = app.Join(c.file);
        ASSERT_EQ(chown(target.c_str(), c.owner, c.group), 0);
        fs::permissions(target, c.mode);
        GameRun run;
        run.writer = app.Join("writer");
        run.reporter = app.Join("reporter");
        ProcessResult r = Crash(run);
        if (c.error[0] == 0)
        {
            EXPECT_EQ(r.exitCode, 128 + SIGSEGV) << r.err;
            EXPECT_EQ(Dumps(m_dumps.Path()).size(), 1u) << r.err;
            continue;
        }
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find("the crash hook could not be installed (5)"), std::string::npos) << r.err;
        const std::string line = std::string("crash hook: refusing the ") +
                                 (std::string(c.file) == "writer" ? "dump writer '" : "crash reporter '") +
                                 target + "': " + c.error;
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
        EXPECT_TRUE(Dumps(m_dumps.Path()).empty());
    }
    GameRun folder;
    folder.writer = m_work.Path();
    ProcessResult r = Crash(folder);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("'" + m_work.Path() + "': it is not a regular file"), std::string::npos) << r.err;
}

// At the crash the hook runs the writer it checked at install, through the descriptor it opened
// then: a file put at the writer's path later is not run, nor is a writer that group or others may
// change by then; the writer likewise runs only a reporter that passes the same check when it
// starts it.
TEST_F(CrashHook, AWriterOrReporterChangedAfterInstallIsNotRun)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving files to another user needs root";
    struct Case
    {
        const char* what;
        bool swap;       // new files at both paths (the reporter another user's)
        bool openWriter; // the writer made group-writable
    };
    for (const Case c : {Case{"swapped", true, false}, Case{"opened to others", false, true}})
    {
        SCOPED_TRACE(c.what);
        for (const fs::path& old : Dumps(m_dumps.Path()))
            fs::remove(old);
        TempDir app;
        fs::copy_file(kBin + "/CrashDumpWriter", app.Join("writer"));
        const std::string ran = app.Join("ran.txt");
        const std::string script = "#!/bin/sh\necho \"$0\" >> " + ran + "\n";
        app.WriteFile("reporter", script);
        fs::permissions(app.Join("reporter"), fs::perms::owner_all);
        const std::string go = app.Join("go");
        GameRun run;
        run.writer = app.Join("writer");
        run.reporter = app.Join("reporter");
        std::vector<std::string> args = {CRASH_DEMO_GAME_PATH,
                                         "--reporter",
                                         run.reporter,
                                         "--dumps",
                                         m_dumps.Path(),
                                         "--user",
                                         m_user.Path(),
                                         "--crash",
                                         "segv",
                                         "--writer",
                                         run.writer,
                                         "--wait-for",
                                         go};
        ChildProcess game(args, m_work.Path(), {"DISPLAY=", "WAYLAND_DISPLAY="});
        for (int i = 0; i < 1000 && !fs::exists(go + ".installed"); ++i)
            usleep(10 * 1000);
        ASSERT_TRUE(fs::exists(go + ".installed"));
        if (c.swap)
        {
            for (const char* name : {"writer", "reporter"})
            {
                app.WriteFile("new", script);
                fs::permissions(app.Join("new"), fs::perms::owner_all);
                if (std::string(name) == "reporter")
                {
                    ASSERT_EQ(chown(app.Join("new").c_str(), 65534, 65534), 0);
                }
                fs::rename(app.Join("new"), app.Join(name));
            }
        }
        if (c.openWriter)
        {
            // Opened to a group of others (a group of root alone would still be root's).
            ASSERT_EQ(chown(app.Join("writer").c_str(), static_cast<uid_t>(-1), 65534), 0);
            fs::permissions(app.Join("writer"), fs::perms::owner_all | fs::perms::group_all);
        }
        app.WriteFile("go", "");
        ProcessResult r = game.Wait();
        EXPECT_EQ(r.exitCode, 128 + SIGSEGV) << r.err;
        EXPECT_FALSE(fs::exists(ran)) << app.ReadFile("ran.txt");
        if (c.swap)
        {
            EXPECT_EQ(Dumps(m_dumps.Path()).size(), 1u) << "the writer checked at install ran\n" << r.err;
            EXPECT_NE(r.err.find("CrashDumpWriter: refusing the crash reporter '" + run.reporter +
                                 "': it belongs to another user"),
                      std::string::npos)
                << r.err;
        }
        else
        {
            EXPECT_TRUE(Dumps(m_dumps.Path()).empty());
            EXPECT_NE(r.err.find("crash hook: the dump writer was changed since start-up"), std::string::npos)
                << r.err;
        }
    }
}

// A game that closes the descriptors it did not open (and reuses their numbers) after the hook
// is installed still gets its dump: the writer, still the file checked at install, is found
// again by its path.
TEST_F(CrashHook, AGameThatClosesTheHooksDescriptorStillGetsItsDump)
{
    for (const char* thread : {"main", "worker"})
    {
        SCOPED_TRACE(thread);
        for (const fs::path& old : Dumps(m_dumps.Path()))
            fs::remove(old);
        ProcessResult r = Crash("segv", thread, {"--close-descriptors"});
        EXPECT_EQ(r.exitCode, 128 + SIGSEGV) << r.err;
        auto dumps = Dumps(m_dumps.Path());
        ASSERT_EQ(dumps.size(), 1u) << r.err;
        EXPECT_EQ(ReadDump(dumps[0]).Number("signal"), SIGSEGV);
        EXPECT_EQ(r.err.find("was changed since start-up"), std::string::npos) << r.err;
    }
}

// The whole path: the game crashes, the reporter starts from its own folder (its
// crash-reporter.cfg points at the collector) and the collector receives the dump and the log.
TEST_F(CrashHook, TheReporterSendsTheDumpAndTheLog)
{
    TempDir received, app;
    CollectorProcess collector(COLLECTOR_PATH, {"--port", "0", "--data", received.Path()});
    ASSERT_GT(collector.port(), 0) << collector.output();
    // A reporter folder of its own: the reporter, its writer, and its settings beside them.
    for (const char* name : {"CrashReporter", "CrashDumpWriter"})
        fs::copy_file(kBin + "/" + name, app.Join(name));
    app.WriteFile("crash-reporter.cfg", "set crash_url \"" + collector.Url("/submit/") +
                                            "\"\nset ElasticsearchUrl \"" + collector.Url("/events/prod/") +
                                            "\"\n");
    GameRun run;
    run.thread = "worker";
    run.reporter = app.Join("CrashReporter");
    run.writer.clear(); // the hook's default: beside the reporter
    run.extra = {"--silent"};
    ProcessResult r = Crash(run);
    EXPECT_EQ(r.exitCode, 128 + SIGSEGV) << r.err;
    // The reporter outlives the game: wait for the report.
    fs::path report;
    for (int i = 0; i < 300 && report.empty(); ++i)
    {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fs::path(received.Path()) / "reports", ec))
            if (fs::exists(e.path() / "meta.json"))
                report = e.path();
        if (report.empty())
            usleep(100 * 1000);
    }
    ASSERT_FALSE(report.empty()) << r.out << r.err << collector.output();
    fs::path archive;
    for (const auto& e : fs::directory_iterator(report))
        if (e.path().extension() != ".json")
            archive = e.path();
    ProcessResult list = RunProcess({"/usr/bin/python3", "-c",
                                     "import sys,zipfile\n"
                                     "z=zipfile.ZipFile(sys.argv[1])\n"
                                     "for i in z.infolist(): print(i.filename, z.read(i)[:4])\n",
                                     archive.string()});
    EXPECT_TRUE(std::regex_search(list.out, std::regex("[0-9a-f]{32}\\.dmp b'MDMP'")))
        << list.out << list.err;
    EXPECT_NE(list.out.find("game.log"), std::string::npos) << list.out;
    std::ifstream fields(report / "fields.json");
    std::stringstream text;
    text << fields.rdbuf();
    EXPECT_NE(text.str().find("\"ProductName\": \"CrashDemoGame\""), std::string::npos) << text.str();
}

// Crash after crash, the dump folder does not fill up: the writer's dump is the report's alone, so
// it goes once the report folder holds its copy, also when the report could not be sent yet.
TEST_F(CrashHook, TheWritersDumpLeavesTheDumpFolderOnceTheReportHoldsIt)
{
    TempDir app;
    for (const char* name : {"CrashReporter", "CrashDumpWriter"})
        fs::copy_file(kBin + "/" + name, app.Join(name));
    // No server answers: the report is kept for a later run.
    app.WriteFile("crash-reporter.cfg", "set crash_url \"http://127.0.0.1:" + std::to_string(ClosedPort()) +
                                            "/submit/\"\nset ElasticsearchUrl \"\"\nset retry_count 1\n");
    // What a killed writer left (old), what a writer is writing now (new, or old and locked), and the
    // game's own files.
    const std::string dead = std::string(32, 'a') + ".dmp.partial";
    const std::string fresh = std::string(32, 'b') + ".dmp.partial";
    const std::string busy = std::string(32, 'c') + ".dmp.partial";
    for (const std::string& name :
         {dead, fresh, busy, std::string("game.dmp.partial"), std::string("game.dmp")})
    {
        m_dumps.WriteFile(name, "x");
        if (name != fresh)
        {
            ASSERT_TRUE(SetFileTime(m_dumps.Join(name), time(nullptr) - 3600));
        }
    }
    const int held = open(m_dumps.Join(busy).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    GameRun run;
    run.reporter = app.Join("CrashReporter");
    run.writer.clear();
    run.extra = {"--silent"};
    for (int crash = 1; crash <= 2; ++crash)
    {
        ProcessResult r = Crash(run);
        EXPECT_EQ(r.exitCode, 128 + SIGSEGV) << r.err;
        // The reporter outlives the game: wait (at most a minute) for its state to say it is done.
        size_t kept = 0;
        for (int i = 0; i < 600 && kept < static_cast<size_t>(crash); ++i)
        {
            kept = 0;
            std::error_code ec;
            for (const auto& e :
                 fs::directory_iterator(fs::path(m_user.Path()) / "Exceptions/.morvex-state", ec))
            {
                std::ifstream in(e.path());
                std::stringstream text;
                text << in.rdbuf();
                kept += text.str().find("attempts 1\n") != std::string::npos;
            }
            if (kept < static_cast<size_t>(crash))
                usleep(100 * 1000);
        }
        ASSERT_EQ(kept, static_cast<size_t>(crash)) << r.err;
        std::set<std::string> left;
        for (const fs::path& file : Dumps(m_dumps.Path()))
            left.insert(file.filename().string());
        EXPECT_EQ(left, (std::set<std::string>{fresh, busy, "game.dmp.partial", "game.dmp"}))
            << "crash " << crash;
    }
    close(held);
    // Each report folder holds its dump, whole: the minidump reader reads it.
    size_t copies = 0;
    for (const auto& folder : fs::directory_iterator(fs::path(m_user.Path()) / "Exceptions"))
    {
        if (folder.path().filename().string()[0] == '.')
            continue;
        for (const auto& file : fs::directory_iterator(folder.path()))
        {
            if (file.path().extension() != ".dmp")
                continue;
            ++copies;
            const Summary s = ReadDump(file.path());
            EXPECT_TRUE(s.Has("\"errors\": []")) << s.json;
            EXPECT_EQ(s.Number("signal"), SIGSEGV) << s.json;
        }
    }
    EXPECT_EQ(copies, 2u);
}

// The game's language goes to the reporter as --lang (the dialog then speaks it); without one the
// switch is left out and the reporter chooses. The reporter here only records what it was given.
TEST_F(CrashHook, TheGamesLanguageReachesTheReporter)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> extra;
        bool expectLang;
    };
    const Case cases[] = {{"thai", {"--lang", "thai"}, true}, {"none", {}, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir app;
        const std::string marker = app.Join("argv.txt");
        app.WriteFile("CrashReporter", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker + ".tmp'\nmv '" +
                                           marker + ".tmp' '" + marker + "'\n");
        ASSERT_EQ(chmod(app.Join("CrashReporter").c_str(), 0755), 0);
        GameRun run;
        run.reporter = app.Join("CrashReporter");
        run.extra = c.extra;
        ProcessResult r = Crash(run);
        EXPECT_EQ(r.exitCode, 128 + SIGSEGV) << r.err;
        std::string argv;
        for (int i = 0; i < 300 && argv.empty(); ++i)
        {
            std::ifstream in(marker);
            std::stringstream text;
            text << in.rdbuf();
            argv = text.str();
            if (argv.empty())
                usleep(100 * 1000);
        }
        ASSERT_FALSE(argv.empty()) << r.err;
        EXPECT_EQ(argv.find("--lang\nthai\n") != std::string::npos, c.expectLang) << argv;
        EXPECT_EQ(argv.find("--lang") != std::string::npos, c.expectLang) << argv;
    }
}

// A stack overflow on a thread the game made with pthread_create and that never asked for an
// alternate stack still gets its dump (the hook's pthread_create gave it one), in a game linked with
// the shared library and in the example game, which carries the static one. The shared game's
// report carries its annotations (the last value of each, after the configured items, ';' and '='
// made harmless, a removed one gone) and its attachment.
TEST_F(CrashHook, AStackOverflowOnAPthreadThreadIsReportedWithTheGamesAnnotations)
{
    // The example game, static hook, std::thread without MxCrashHook_InitThread.
    ProcessResult demo = Crash("stack-overflow", "worker", {"--no-init-thread"});
    EXPECT_EQ(demo.exitCode, 128 + SIGSEGV) << demo.err;
    auto demoDumps = Dumps(m_dumps.Path());
    ASSERT_EQ(demoDumps.size(), 1u) << demo.err;
    EXPECT_EQ(ReadDump(demoDumps[0]).Number("signal"), SIGSEGV);
    fs::remove(demoDumps[0]);

    TempDir received, app;
    CollectorProcess collector(COLLECTOR_PATH, {"--port", "0", "--data", received.Path()});
    ASSERT_GT(collector.port(), 0) << collector.output();
    for (const char* name : {"CrashReporter", "CrashDumpWriter"})
        fs::copy_file(kBin + "/" + name, app.Join(name));
    app.WriteFile("crash-reporter.cfg",
                  "set crash_url \"" + collector.Url("/submit/") + "\"\nset ElasticsearchUrl \"\"\n");
    m_work.WriteFile("savegame.txt", "slot 3\n");
    // The attachment is named relative to the game's working directory.
    ProcessResult r =
        RunProcess({OVERFLOW_GAME_PATH, app.Join("CrashReporter"), app.Join("CrashDumpWriter"),
                    m_dumps.Path(), m_user.Path(), "savegame.txt"},
                   m_work.Path(), {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_DATA_HOME=" + m_data.Path()});
    EXPECT_EQ(r.exitCode, 128 + SIGSEGV) << r.err;
    const fs::path report = WaitForReport(received.Path());
    ASSERT_FALSE(report.empty()) << r.err << collector.output();
    const std::string fields = ReadText(report / "fields.json");
    EXPECT_NE(fields.find("\"Additional\": \"version-type=test;level=dungeon,gate:2;graphics=high\""),
              std::string::npos)
        << fields;
    EXPECT_NE(fields.find("\"ProductName\": \"OverflowGame\""), std::string::npos) << fields;
    fs::path archive;
    for (const auto& e : fs::directory_iterator(report))
        if (e.path().extension() != ".json")
            archive = e.path();
    ProcessResult list = RunProcess({"/usr/bin/python3", "-c",
                                     "import sys,zipfile\n"
                                     "z=zipfile.ZipFile(sys.argv[1])\n"
                                     "for i in z.infolist(): print(i.filename, z.read(i)[:6])\n",
                                     archive.string()});
    EXPECT_TRUE(std::regex_search(list.out, std::regex("[0-9a-f]{32}\\.dmp b'MDMP"))) << list.out << list.err;
    EXPECT_NE(list.out.find("savegame.txt b'slot 3'"), std::string::npos) << list.out;

    TempDir unpacked;
    ProcessResult unzip = RunProcess({"/usr/bin/python3", "-c",
                                      "import sys,zipfile\n"
                                      "z=zipfile.ZipFile(sys.argv[1])\n"
                                      "n=[i for i in z.namelist() if i.endswith('.dmp')][0]\n"
                                      "open(sys.argv[2],'wb').write(z.read(n))\n",
                                      archive.string(), unpacked.Join("crash.dmp")});
    ASSERT_EQ(unzip.exitCode, 0) << unzip.err;

    // The dump keeps the annotations as the game set them (no escaping: the stream holds lengths).
    ProcessResult annotations =
        RunProcess({"/usr/bin/python3", "-c",
                    "import struct,sys\n"
                    "d=open(sys.argv[1],'rb').read()\n"
                    "n,at=struct.unpack_from('<II',d,8)\n"
                    "for i in range(n):\n"
                    "  k,size,rva=struct.unpack_from('<III',d,at+12*i)\n"
                    "  if k!=0x4D580001: continue\n"
                    "  ver,count=struct.unpack_from('<II',d,rva); o=rva+8\n"
                    "  for _ in range(count):\n"
                    "    l,=struct.unpack_from('<I',d,o); key=d[o+4:o+4+l].decode(); o+=4+l\n"
                    "    l,=struct.unpack_from('<I',d,o); val=d[o+4:o+4+l].decode(); o+=4+l\n"
                    "    print(repr(key), repr(val))\n",
                    unpacked.Join("crash.dmp")});
    ASSERT_EQ(annotations.exitCode, 0) << annotations.err;
    EXPECT_EQ(annotations.out, "'level' 'dungeon;gate=2'\n'graphics' 'high'\n") << annotations.out;

    // The dump the report holds shows the recursion on the crashing thread.
    if (access("/usr/bin/lldb", X_OK) != 0)
        GTEST_SKIP() << "lldb is not installed";
    ProcessResult bt = RunProcess({"/usr/bin/timeout", "120", "/usr/bin/lldb", "--batch", "-c",
                                   unpacked.Join("crash.dmp"), "-o", "thread backtrace"});
    EXPECT_NE(bt.out.find("OverflowGame_Recurse"), std::string::npos) << bt.out << bt.err;
    EXPECT_NE(bt.out.find("stop reason = "), std::string::npos) << bt.out;
}

// A writer that is there but cannot run (no execute permission): the writer's child, which shares
// the game's memory until it runs the writer, ends by itself and lets the crashing thread go on;
// the game ends with its signal, without a dump, on the main thread and on another.
TEST_F(CrashHook, AWriterThatCannotRunStillLetsTheGameEnd)
{
    m_work.WriteFile("writer", "#!/bin/sh\nexit 0\n");
    fs::permissions(m_work.Join("writer"), fs::perms::owner_read | fs::perms::owner_write);
    for (const char* thread : {"main", "worker"})
    {
        SCOPED_TRACE(thread);
        GameRun run;
        run.thread = thread;
        run.writer = m_work.Join("writer");
        ProcessResult r = Crash(run);
        EXPECT_EQ(r.exitCode, 128 + SIGSEGV) << r.err;
        EXPECT_TRUE(Dumps(m_dumps.Path()).empty());
    }
}

// A hook that the system refuses part-way (the third of its six handlers, injected with strace)
// puts back the handlers it had already set: the game, told to crash all the same, ends with its
// signal and no dump writer runs for it.
TEST_F(CrashHook, AHalfInstalledHookPutsBackWhatItChanged)
{
    if (access("/usr/bin/strace", X_OK) != 0)
        GTEST_SKIP() << "strace is not installed";
    const std::vector<std::string> game = {CRASH_DEMO_GAME_PATH,
                                           "--reporter",
                                           "/nonexistent/CrashReporter",
                                           "--writer",
                                           kBin + "/CrashDumpWriter",
                                           "--dumps",
                                           m_dumps.Path(),
                                           "--user",
                                           m_user.Path(),
                                           "--crash",
                                           "segv",
                                           "--crash-without-hook"};
    // Which rt_sigaction call of the main thread sets SIGILL (the hook sets SIGSEGV, SIGBUS, SIGILL
    // in turn; nothing before it touches SIGILL).
    const std::string trace = m_work.Join("trace.txt");
    std::vector<std::string> args = {"/usr/bin/strace", "-e", "trace=rt_sigaction", "-o", trace};
    args.insert(args.end(), game.begin(), game.end());
    RunProcess(args, m_work.Path(), {"DISPLAY=", "WAYLAND_DISPLAY="});
    std::istringstream lines(m_work.ReadFile("trace.txt"));
    std::string line;
    int call = 0, sigill = 0;
    while (std::getline(lines, line) && sigill == 0)
    {
        if (line.rfind("rt_sigaction(", 0) != 0)
            continue;
        ++call;
        if (line.rfind("rt_sigaction(SIGILL, {sa_handler=0x", 0) == 0)
            sigill = call;
    }
    ASSERT_GT(sigill, 2) << m_work.ReadFile("trace.txt");
    for (const fs::path& old : Dumps(m_dumps.Path()))
        fs::remove(old);
    args = {"/usr/bin/strace",
            "-o",
            "/dev/null",
            "-e",
            "trace=rt_sigaction",
            "-e",
            "inject=rt_sigaction:error=EINVAL:when=" + std::to_string(sigill)};
    args.insert(args.end(), game.begin(), game.end());
    ProcessResult r = RunProcess(args, m_work.Path(), {"DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_NE(r.err.find("the crash hook could not be installed (3)"), std::string::npos) << r.err;
    EXPECT_EQ(r.exitCode, 128 + SIGSEGV) << r.err;
    EXPECT_EQ(r.err.find("CrashDumpWriter"), std::string::npos) << "the hook's SIGSEGV handler stayed\n"
                                                                << r.err;
    EXPECT_TRUE(Dumps(m_dumps.Path()).empty());
}

// The annotation and attachment calls keep to their limits: what is refused, cut or full, and what
// is replaced in place (which never counts against the limit).
TEST(CrashHookAnnotations, LimitsAreKeptAndDocumentedResultsReturned)
{
    const std::string longKey(MX_CRASH_HOOK_MAX_KEY_BYTES + 1, 'k');
    const std::string fullKey(MX_CRASH_HOOK_MAX_KEY_BYTES, 'k');
    const std::string longValue(MX_CRASH_HOOK_MAX_VALUE_BYTES + 10, 'v');
    // A value whose cut would fall inside a two-byte character.
    const std::string utf8Value = std::string(MX_CRASH_HOOK_MAX_VALUE_BYTES - 1, 'v') + "\xc3\xa9";
    struct Case
    {
        const char* what;
        const char* key;
        const char* value;
        int expected;
    };
    const Case cases[] = {
        {"null key", nullptr, "v", MX_CRASH_HOOK_BAD_ARGUMENT},
        {"empty key", "", "v", MX_CRASH_HOOK_BAD_ARGUMENT},
        {"key one byte too long", longKey.c_str(), "v", MX_CRASH_HOOK_BAD_ARGUMENT},
        {"longest key", fullKey.c_str(), "v", MX_CRASH_HOOK_OK},
        {"value too long", "long", longValue.c_str(), MX_CRASH_HOOK_TRUNCATED},
        {"cut inside a character", "utf8", utf8Value.c_str(), MX_CRASH_HOOK_TRUNCATED},
        {"replaced in place", "long", "short", MX_CRASH_HOOK_OK},
        {"removed", "utf8", nullptr, MX_CRASH_HOOK_OK},
        {"removing what is not there", "never", nullptr, MX_CRASH_HOOK_OK},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MxCrashHook_SetAnnotation(c.key, c.value), c.expected);
    }
    // Two are set (the longest key, "long"): fill the rest, then a new key is refused while a set
    // one still changes.
    for (int i = 2; i < MX_CRASH_HOOK_MAX_ANNOTATIONS; ++i)
        ASSERT_EQ(MxCrashHook_SetAnnotation(("k" + std::to_string(i)).c_str(), "x"), MX_CRASH_HOOK_OK) << i;
    EXPECT_EQ(MxCrashHook_SetAnnotation("one-more", "x"), MX_CRASH_HOOK_FULL);
    EXPECT_EQ(MxCrashHook_SetAnnotation("k2", "changed"), MX_CRASH_HOOK_OK);
    EXPECT_EQ(MxCrashHook_SetAnnotation("k2", nullptr), MX_CRASH_HOOK_OK);
    EXPECT_EQ(MxCrashHook_SetAnnotation("one-more", "x"), MX_CRASH_HOOK_OK)
        << "a removed key frees its place";
    // Emptied again for whatever runs next in this process.
    for (int i = 3; i < MX_CRASH_HOOK_MAX_ANNOTATIONS; ++i)
        MxCrashHook_SetAnnotation(("k" + std::to_string(i)).c_str(), nullptr);
    for (const char* key : {fullKey.c_str(), "long", "one-more"})
        EXPECT_EQ(MxCrashHook_SetAnnotation(key, nullptr), MX_CRASH_HOOK_OK);
    EXPECT_EQ(MxCrashHook_SetAnnotation("k2", "x"), MX_CRASH_HOOK_OK);
    EXPECT_EQ(MxCrashHook_SetAnnotation("k2", nullptr), MX_CRASH_HOOK_OK);

    const std::string longPath = "/" + std::string(MX_CRASH_HOOK_MAX_PATH_BYTES, 'p');
    const std::string longestPath = "/" + std::string(MX_CRASH_HOOK_MAX_PATH_BYTES - 1, 'p');
    const Case paths[] = {
        {"null", nullptr, nullptr, MX_CRASH_HOOK_BAD_ARGUMENT},
        {"empty", "", nullptr, MX_CRASH_HOOK_BAD_ARGUMENT},
        {"too long", longPath.c_str(), nullptr, MX_CRASH_HOOK_BAD_ARGUMENT},
        {"a pattern", "/tmp/logs/*.log", nullptr, MX_CRASH_HOOK_BAD_ARGUMENT},
        {"a pattern's ?", "save?.txt", nullptr, MX_CRASH_HOOK_BAD_ARGUMENT},
        {"longest", longestPath.c_str(), nullptr, MX_CRASH_HOOK_OK},
        {"a star in a folder", "/tmp/a*b/save.txt", nullptr, MX_CRASH_HOOK_OK},
        {"relative", "save.txt", nullptr, MX_CRASH_HOOK_OK},
        {"the same again", "save.txt", nullptr, MX_CRASH_HOOK_OK},
    };
    for (const Case& c : paths)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MxCrashHook_AddAttachment(c.key), c.expected);
    }
    for (int i = 3; i < MX_CRASH_HOOK_MAX_ATTACHMENTS; ++i)
        ASSERT_EQ(MxCrashHook_AddAttachment(("/tmp/file" + std::to_string(i)).c_str()), MX_CRASH_HOOK_OK)
            << i;
    EXPECT_EQ(MxCrashHook_AddAttachment("/tmp/one-more"), MX_CRASH_HOOK_FULL);
    EXPECT_EQ(MxCrashHook_AddAttachment("save.txt"), MX_CRASH_HOOK_OK) << "already there";
}

// A signal handler may set an annotation while its thread is setting one: it never waits for its
// own thread (which would hang for ever), and other threads setting the same keys meanwhile
// leave every value whole.
namespace
{
std::atomic<int> g_handlerCalls{0};
void AnnotateFromHandler(int)
{
    MxCrashHook_SetAnnotation("from-handler", "a value set inside a signal handler");
    ++g_handlerCalls;
}
} // namespace

TEST(CrashHookAnnotations, SettingFromASignalHandlerNeverWaitsForItsOwnThread)
{
    struct sigaction action = {};
    action.sa_handler = AnnotateFromHandler;
    sigemptyset(&action.sa_mask);
    struct sigaction previous = {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    std::atomic<bool> stop{false};
    auto setter = [&stop](const char* value)
    {
        while (!stop.load())
            MxCrashHook_SetAnnotation("shared", value);
    };
    std::thread first(setter, "first writer's value");
    std::thread second(setter, "second writer's value, a longer one");
    const pthread_t target = first.native_handle();
    for (int i = 0; i < 2000; ++i)
        pthread_kill(target, SIGUSR1);
    // Every signal sent is handled (pending ones merge, so fewer calls than sends).
    for (int i = 0; i < 1000 && g_handlerCalls.load() == 0; ++i)
        usleep(1000);
    stop = true;
    first.join();
    second.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GT(g_handlerCalls.load(), 0);
    EXPECT_EQ(MxCrashHook_SetAnnotation("shared", nullptr), MX_CRASH_HOOK_OK);
    EXPECT_EQ(MxCrashHook_SetAnnotation("from-handler", nullptr), MX_CRASH_HOOK_OK);
}

// What a crashed game hands the writer after its record is read as untrusted: a block that breaks
// any limit or does not add up is refused whole, never read past its end.
TEST(CrashDumpWriterExtras, BlocksThatBreakALimitAreRefusedWhole)
{
    struct Item
    {
        std::vector<uint32_t> lengths;
        std::string bytes;
    };
    auto block = [](const std::vector<Item>& items)
    {
        std::vector<uint8_t> out;
        for (const Item& item : items)
        {
            for (uint32_t length : item.lengths)
            {
                const auto* p = reinterpret_cast<const uint8_t*>(&length);
                out.insert(out.end(), p, p + sizeof(length));
            }
            out.insert(out.end(), item.bytes.begin(), item.bytes.end());
        }
        return out;
    };
    const std::string longKey(MX_CRASH_HOOK_MAX_KEY_BYTES + 1, 'k');
    const std::string longValue(MX_CRASH_HOOK_MAX_VALUE_BYTES + 1, 'v');
    struct Case
    {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t annotations;
        uint32_t attachments;
        uint32_t magic;
        bool ok;
    };
    const Case cases[] = {
        {"an annotation and an attachment", block({{{5, 3}, "levelone"}, {{5}, "/save"}}), 1, 1,
         MX_CRASH_EXTRAS_MAGIC, true},
        {"an empty value", block({{{1, 0}, "k"}}), 1, 0, MX_CRASH_EXTRAS_MAGIC, true},
        {"another magic", block({{{1, 0}, "k"}}), 1, 0, 0x12345678u, false},
        {"an empty key", block({{{0, 1}, "v"}}), 1, 0, MX_CRASH_EXTRAS_MAGIC, false},
        {"a key too long", block({{{uint32_t(longKey.size()), 1}, longKey + "v"}}), 1, 0,
         MX_CRASH_EXTRAS_MAGIC, false},
        {"a value too long", block({{{1, uint32_t(longValue.size())}, "k" + longValue}}), 1, 0,
         MX_CRASH_EXTRAS_MAGIC, false},
        {"a length past the end", block({{{1, 200}, "kv"}}), 1, 0, MX_CRASH_EXTRAS_MAGIC, false},
        {"a length that wraps", block({{{1, 0xFFFFFFFFu}, "kv"}}), 1, 0, MX_CRASH_EXTRAS_MAGIC, false},
        {"a NUL in a key", block({{{2, 1}, std::string("k\0v", 3)}}), 1, 0, MX_CRASH_EXTRAS_MAGIC, false},
        {"a relative path", block({{{4}, "save"}}), 0, 1, MX_CRASH_EXTRAS_MAGIC, false},
        {"more counted than sent", block({{{1, 1}, "kv"}}), 2, 0, MX_CRASH_EXTRAS_MAGIC, false},
        {"bytes left over", block({{{1, 1}, "kvx"}}), 1, 0, MX_CRASH_EXTRAS_MAGIC, false},
        {"too many annotations", {}, MX_CRASH_HOOK_MAX_ANNOTATIONS + 1, 0, MX_CRASH_EXTRAS_MAGIC, false},
        {"too many attachments", {}, 0, MX_CRASH_HOOK_MAX_ATTACHMENTS + 1, MX_CRASH_EXTRAS_MAGIC, false},
        {"a cut header", block({{{1}, ""}}), 1, 0, MX_CRASH_EXTRAS_MAGIC, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        MxCrashExtrasHeader header{c.magic, static_cast<uint32_t>(c.bytes.size()), c.annotations,
                                   c.attachments};
        Morvex::CrashHook::Extras extras;
        extras.attachments = {"/untouched"};
        EXPECT_EQ(Morvex::CrashHook::ParseExtras(header, c.bytes, extras), c.ok);
        if (!c.ok)
        {
            EXPECT_EQ(extras.attachments, std::vector<std::string>{"/untouched"}) << "left as it was";
        }
    }
    // The good one, read back.
    MxCrashExtrasHeader header{MX_CRASH_EXTRAS_MAGIC, static_cast<uint32_t>(cases[0].bytes.size()), 1, 1};
    Morvex::CrashHook::Extras extras;
    ASSERT_TRUE(Morvex::CrashHook::ParseExtras(header, cases[0].bytes, extras));
    ASSERT_EQ(extras.annotations.size(), 1u);
    EXPECT_EQ(extras.annotations[0].first, "level");
    EXPECT_EQ(extras.annotations[0].second, "one");
    EXPECT_EQ(extras.attachments, std::vector<std::string>{"/save"});
}

// The annotations join the configured --additional items (or make a --additional of their own),
// with what would split an item made harmless; attachments become --wc files.
TEST(CrashDumpWriterExtras, AnnotationsJoinTheAdditionalItemsAndAttachmentsBecomeFiles)
{
    Morvex::CrashHook::Extras extras;
    extras.annotations = {{"level", "a;b=c"}, {"k=;", "line\nbreak"}};
    extras.attachments = {"/saves/slot 1.sav"};
    struct Case
    {
        const char* what;
        std::vector<std::string> switches;
        std::vector<std::string> expected;
    };
    const std::string items = "level=a,b:c;k:,=line break";
    const Case cases[] = {
        {"after the configured items",
         {"--product", "P", "--additional", "version-type=release;build=1"},
         {"--product", "P", "--additional", "version-type=release;build=1;" + items, "--wc",
          "/saves/slot 1.sav"}},
        {"after a trailing ';'",
         {"--additional", "a=1;"},
         {"--additional", "a=1;" + items, "--wc", "/saves/slot 1.sav"}},
        {"none configured", {"--silent"}, {"--silent", "--additional", items, "--wc", "/saves/slot 1.sav"}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<std::string> switches = c.switches;
        Morvex::CrashHook::AddExtrasToSwitches(extras, switches);
        EXPECT_EQ(switches, c.expected);
    }
    std::vector<std::string> untouched = {"--silent"};
    Morvex::CrashHook::AddExtrasToSwitches({}, untouched);
    EXPECT_EQ(untouched, std::vector<std::string>{"--silent"});
}

// Build ids come from notes read out of another process or a file: hostile sizes never make the
// parser read outside the block.
TEST(MinidumpWriter, BuildIdNotesAreReadWithinTheirBlock)
{
    auto note = [](uint32_t nameSize, uint32_t descSize, uint32_t type, const std::string& name,
                   const std::string& desc)
    {
        std::string out(12, '\0');
        std::memcpy(out.data(), &nameSize, 4);
        std::memcpy(out.data() + 4, &descSize, 4);
        std::memcpy(out.data() + 8, &type, 4);
        out += name;
        out.resize((out.size() + 3) & ~size_t(3), '\0');
        out += desc;
        out.resize((out.size() + 3) & ~size_t(3), '\0');
        return out;
    };
    const std::string gnu("GNU\0", 4);
    const std::string id = "\x01\x02\x03\x04\x05\x06\x07\x08";
    struct Case
    {
        const char* what;
        std::string notes;
        std::string expected;
    };
    const Case cases[] = {
        {"a build id", note(4, 8, 3, gnu, id), id},
        {"after another note", note(4, 4, 1, gnu, "abcd") + note(4, 8, 3, gnu, id), id},
        {"another vendor", note(4, 8, 3, std::string("XYZ\0", 4), id), ""},
        {"a size that wraps", note(4, 0xFFFFFFFDu, 3, gnu, id), ""},
        {"the largest size", note(4, 0xFFFFFFFFu, 3, gnu, id), ""},
        {"a name size that wraps", note(0xFFFFFFFDu, 8, 3, gnu, id), ""},
        {"a description past the end", note(4, 64, 3, gnu, id), ""},
        {"a cut header", std::string("\x04\0\0\0\x08", 5), ""},
        {"nothing", "", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A copy of exactly that size, so that the sanitizers see any read past it.
        std::vector<uint8_t> block(c.notes.begin(), c.notes.end());
        const std::vector<uint8_t> found = Morvex::CrashHook::FindGnuBuildId(block.data(), block.size());
        EXPECT_EQ(std::string(found.begin(), found.end()), c.expected);
    }
}

// The writer alone, on a live child of the test (a snapshot, no crash): under the sanitizers too.
TEST(MinidumpWriter, SnapshotOfALiveProcess)
{
    const pid_t child = fork();
    if (child == 0)
    {
        for (;;)
            pause();
    }
    ASSERT_GT(child, 0);
    std::vector<uint8_t> bytes;
    Morvex::CrashHook::DumpOptions options;
    options.maxMemoryBytes = 1 << 20;
    auto result = Morvex::CrashHook::WriteMinidump(child, nullptr, options, bytes);
    // The child is let go: it still answers signals and can be ended normally.
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    ASSERT_TRUE(result.ok) << result.notes;
    EXPECT_GE(result.threads, 1u); // (a sanitizer may run a thread of its own in the child)
    EXPECT_GT(result.modules, 1u);
    EXPECT_GT(result.memoryBytes, 0u);
    EXPECT_LE(result.memoryBytes, 1u << 20);

    TempDir dir;
    const std::string path = dir.Join("snapshot.dmp");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    Summary s = ReadDump(path);
    EXPECT_TRUE(s.Has("\"errors\": []")) << s.json;
    EXPECT_FALSE(s.Has("\"Exception\"")) << "a snapshot has no exception";

    // A process that is gone gives no dump.
    auto gone = Morvex::CrashHook::WriteMinidump(child, nullptr, options, bytes);
    EXPECT_FALSE(gone.ok);
    EXPECT_TRUE(bytes.empty());
}
