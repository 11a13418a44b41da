// The Windows reporter's dialog: the real CrashReporter.exe under Wine on a private X server,
// operated with xdotool like a player, sending to the project's collector on 127.0.0.1. A Linux
// program, because a test program started inside Wine cannot drive X or read back what a Linux
// process prints.
//
// The suite runs when MORVEX_WINDOWS_REPORTER names the Windows build's CrashReporter.exe (the
// Windows build's ctest sets it) and skips otherwise, as it does without Wine, Xvfb or xdotool. It
// uses one Wine prefix of its own (kept in the build folder between runs: making one takes about
// 10 s) and one X server for all its cases.

#include "DialogTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace Morvex::Test;
namespace fs = std::filesystem;

namespace
{
const std::string kWine = "/usr/lib/wine/wine64";
const std::string kWineServer = "/usr/lib/wine/wineserver";
// Every Wine program the suite waits for gets a time limit: a hung one must not hold the suite.
const std::string kTimeout = "/usr/bin/timeout";

std::string EnvOr(const char* name, const std::string& fallback = std::string())
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : fallback;
}

const std::string kReporter = EnvOr("MORVEX_WINDOWS_REPORTER");
const std::string kLauncher = EnvOr("MORVEX_WINDOWS_ARGV_ECHO");
const std::string kGame = EnvOr("MORVEX_WINDOWS_GAME");

// Wine shows the Linux root as drive Z:.
std::string WinPath(const std::string& path)
{
    return "Z:" + fs::absolute(path).string();
}

std::string TableText(const std::string& language, const std::string& key)
{
    const std::string folder = kReporter.substr(0, kReporter.rfind('/'));
    const std::string text = ReadWholeFile(folder + "/strings/" + language + "/crashreporter.txt");
    std::smatch m;
    if (std::regex_search(text, m, std::regex("\"" + key + "\"[ \\t]+\"([^\"\\n]*)\"")))
        return m[1];
    return std::string();
}

// The value of the string field `name` in the collector's "fields.json" (a flat JSON object;
// enough of JSON's escapes for these tests' ASCII values).
std::string JsonField(const std::string& json, const std::string& name)
{
    const std::string key = "\"" + name + "\":";
    size_t at = json.find(key);
    if (at == std::string::npos)
        return "<missing>";
    at = json.find('"', at + key.size());
    std::string out;
    for (size_t i = at + 1; i < json.size() && json[i] != '"'; ++i)
    {
        if (json[i] != '\\' || i + 1 >= json.size())
        {
            out += json[i];
            continue;
        }
        const char e = json[++i];
        out += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
    }
    return out;
}

// The project's collector on a free port of 127.0.0.1, with its own data folder.
class CollectorProcess
{
public:
    CollectorProcess(const TempDir& temp, std::vector<std::string> extra)
    {
        m_data = temp.Join("collector");
        mkdir(m_data.c_str(), 0755);
        mkdir(temp.Join("collector-logs").c_str(), 0755);
        std::vector<std::string> argv = {COLLECTOR_PATH, "--port", "0", "--data", m_data};
        argv.insert(argv.end(), extra.begin(), extra.end());
        m_process = std::make_unique<BackgroundProcess>(argv, "", std::vector<std::string>{},
                                                        temp.Join("collector-logs"));
        const std::regex ready("Collector listening on 127\\.0\\.0\\.1:(\\d+)");
        std::smatch port;
        std::string out;
        for (int i = 0; i < 400 && !std::regex_search(out = m_process->Out(), port, ready); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!port.empty())
            m_port = port[1].str();
    }
    const std::string& Port() const { return m_port; }
    std::string Fields(int n) const
    {
        char name[32];
        std::snprintf(name, sizeof(name), "/reports/%04d/fields.json", n);
        return ReadWholeFile(m_data + name);
    }
    bool AnyReport() const { return fs::exists(m_data + "/reports/0001"); }
    // The names in the n-th report's archive, as Python's zipfile reads them; else what the folder holds.
    std::string ArchiveNames(int n) const
    {
        char name[32];
        std::snprintf(name, sizeof(name), "/reports/%04d", n);
        std::string seen = "no archive among:";
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(m_data + name, ec))
        {
            if (e.path().extension() == ".zip")
                return RunProcess(
                           {FindProgram("python3"), "-c",
                            "import sys, zipfile\nfor n in zipfile.ZipFile(sys.argv[1]).namelist(): print(n)",
                            e.path().string()})
                    .out;
            seen += " " + e.path().filename().string();
        }
        return seen;
    }

private:
    std::string m_data;
    std::string m_port;
    std::unique_ptr<BackgroundProcess> m_process;
};

class WindowsDialog : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        if (kReporter.empty())
            s_skip = "MORVEX_WINDOWS_REPORTER does not name the Windows reporter (the Windows build's ctest "
                     "sets it)";
        else if (!fs::exists(kReporter))
            s_skip = "no Windows reporter at " + kReporter;
        else if (access(kWine.c_str(), X_OK) != 0)
            s_skip = "Wine is not installed (" + kWine + ")";
        else if (FindProgram("xdotool").empty())
            s_skip = "xdotool is not installed";
        if (!s_skip.empty())
            return;
        s_server = new XServer();
        if (!s_server->Ok())
        {
            s_skip = s_server->Error();
            return;
        }
        // A prefix of the suite's own: its scale can change without touching anyone else's.
        s_prefix = fs::absolute(ScreenshotFolder() + "/../wine-dialog-prefix").lexically_normal().string();
        if (!fs::exists(s_prefix + "/system.reg"))
        {
            fs::create_directories(s_prefix);
            TempDir logs;
            BackgroundProcess boot({kWine, "wineboot", "--init"}, "", WineEnvironment(), logs.Path());
            if (!boot.Wait(180000))
                s_skip = "making the Wine prefix took over 3 minutes";
        }
        // A server kept alive for the suite: each Wine start then costs tens of milliseconds. It ends
        // by itself 30 s after its last program, should the suite end without its tear-down.
        RunProcess({kTimeout, "120", kWineServer, "-p30"}, "", WineEnvironment());
        SetScale(96);
        // Windows links fonts for the scripts the dialog's font lacks; Wine's prefix links none by
        // default, and Chinese, Japanese, Korean and Thai would show as boxes.
        const ProcessResult link =
            RunProcess({kTimeout, "120", kWine, "reg", "add",
                        "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\FontLink\\SystemLink", "/v",
                        "Tahoma", "/t", "REG_MULTI_SZ", "/d",
                        "NotoSansCJK-Regular.ttc,Noto Sans CJK JP\\0Loma.ttf,Loma\\0Waree.ttf,Waree", "/f"},
                       "", WineEnvironment());
        EXPECT_EQ(link.exitCode, 0) << link.out << link.err;
        fs::create_directories(ScreenshotFolder() + "/windows");
    }

    static void TearDownTestSuite()
    {
        if (!s_prefix.empty())
            RunProcess({kTimeout, "120", kWineServer, "-k"}, "", WineEnvironment());
        delete s_server;
        s_server = nullptr;
    }

    // Every Wine process of the suite gets the suite's display: the prefix's desktop process keeps
    // the display of the session's first program, and without one no later program can open a window.
    static std::vector<std::string> WineEnvironment()
    {
        return {"WINEPREFIX=" + s_prefix, "WINEDEBUG=-all",
                "WINEDLLOVERRIDES=mscoree,mshtml=", "DISPLAY=" + s_server->Display()};
    }

    // Wine's scale: the logical pixels per inch of the prefix's user, read by each new process.
    static void SetScale(int dpi)
    {
        const ProcessResult r =
            RunProcess({kTimeout, "120", kWine, "reg", "add", "HKCU\\Control Panel\\Desktop", "/v",
                        "LogPixels", "/t", "REG_DWORD", "/d", std::to_string(dpi), "/f"},
                       "", WineEnvironment());
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }

    void SetUp() override
    {
        if (!s_skip.empty())
            GTEST_SKIP() << s_skip;
        for (const char* dir : {"work", "dumps", "user", "logs"})
            ASSERT_EQ(mkdir(m_temp.Join(dir).c_str(), 0755), 0);
        m_temp.WriteFile("dumps/42.dmp", std::string(4096, 'D'));
        // Each case reads only its own run's log.
        std::error_code ec;
        fs::remove_all(RunLogFolder(), ec);
    }

    void TearDown() override
    {
        // A failed case may leave a dialog open: its Wine process ends with the test's process object.
        m_reporter.reset();
    }

    static std::string RunLogFolder()
    {
        for (const auto& user : fs::directory_iterator(s_prefix + "/drive_c/users"))
        {
            const fs::path logs = user.path() / "AppData/Local/Morvex/Morvex Crash Reporter/logs";
            if (fs::exists(logs.parent_path().parent_path()))
                return logs.string();
        }
        return s_prefix + "/drive_c/users/" + EnvOr("USER", "root") +
               "/AppData/Local/Morvex/Morvex Crash Reporter/logs";
    }

    // The run's log file, written line by line (the standard output comes at the end).
    static std::string RunLog()
    {
        std::string all;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(RunLogFolder(), ec))
            all += ReadWholeFile(e.path().string());
        return all;
    }

    static bool WaitForLog(const std::string& text, BackgroundProcess& reporter, int timeoutMs = 60000)
    {
        for (int waited = 0; waited < timeoutMs; waited += 50)
        {
            if (RunLog().find(text) != std::string::npos)
                return true;
            if (!reporter.Running())
                return RunLog().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    void WriteConfig(const std::string& url, const std::string& more = std::string())
    {
        m_temp.WriteFile("work/crash-reporter.cfg",
                         "set crash_url \"" + url + "\"\nset ElasticsearchUrl \"\"\n" + more);
    }

    std::vector<std::string> ReportArgs() const
    {
        return {"--id",        "42",
                "--dump-path", WinPath(m_temp.Join("dumps")),
                "--user-path", WinPath(m_temp.Join("user")),
                "--product",   kProduct,
                "--comments",  kComments};
    }

    BackgroundProcess& Start(std::vector<std::string> args, std::vector<std::string> env = {})
    {
        args.insert(args.begin(), {kWine, kReporter});
        std::vector<std::string> all = WineEnvironment();
        all.insert(all.end(), env.begin(), env.end());
        m_reporter = std::make_unique<BackgroundProcess>(args, m_temp.Join("work"), all, m_temp.Join("logs"));
        return *m_reporter;
    }

    // The dialog whose title is `title`: xdotool cannot match titles outside ASCII, so every visible
    // window of the reporter is asked for its title. "" when none shows within 60 s.
    std::string Window(const std::string& title)
    {
        for (int i = 0; i < 600; ++i)
        {
            std::string ids;
            RunOnDisplay(s_server->Display(), {"xdotool", "search", "--onlyvisible", "--name", "."}, &ids);
            std::istringstream lines(ids);
            for (std::string id; std::getline(lines, id);)
            {
                std::string shown;
                RunOnDisplay(s_server->Display(), {"xdotool", "getwindowname", id}, &shown);
                if (shown == title + "\n")
                {
                    // No window manager runs: give the dialog the keyboard directly.
                    RunOnDisplay(s_server->Display(), {"xdotool", "windowfocus", "--sync", id});
                    return id;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return std::string();
    }

    std::string DialogWindow(const std::string& language = "english")
    {
        return Window(kProduct + std::string(" - ") + TableText(language, "WINDOW_TITLE"));
    }

    void Xdotool(std::vector<std::string> args)
    {
        args.insert(args.begin(), "xdotool");
        EXPECT_EQ(RunOnDisplay(s_server->Display(), args), 0) << testing::PrintToString(args);
    }

    // A key pressed in `window`: focused first, since Wine ignores keys sent to a window directly.
    void Key(const std::string& window, const std::string& key)
    {
        RunOnDisplay(s_server->Display(), {"xdotool", "windowfocus", "--sync", window});
        Xdotool({"key", key});
    }

    // Clicks at a point given in the window's pixels from its bottom-right corner.
    void ClickFromBottomRight(const std::string& window, int fromRight, int fromBottom)
    {
        std::string geometry;
        RunOnDisplay(s_server->Display(), {"xdotool", "getwindowgeometry", "--shell", window}, &geometry);
        std::smatch w, h;
        ASSERT_TRUE(std::regex_search(geometry, w, std::regex("WIDTH=(\\d+)"))) << geometry;
        ASSERT_TRUE(std::regex_search(geometry, h, std::regex("HEIGHT=(\\d+)"))) << geometry;
        Xdotool({"mousemove", "--window", window, std::to_string(std::stoi(w[1]) - fromRight),
                 std::to_string(std::stoi(h[1]) - fromBottom), "click", "1"});
    }

    // The cancel button sits at the bottom right: 8 x 7 dialog units from the corner at 96 dpi.
    void ClickCancel(const std::string& window) { ClickFromBottomRight(window, 12 + 50, 11 + 10); }

    void Shot(const std::string& window, const std::string& name)
    {
        const std::string path = ScreenshotFolder() + "/windows/" + name;
        EXPECT_TRUE(Screenshot(s_server->Display(), path, window)) << path;
        std::cout << "[ screenshot ] " << path << std::endl;
    }

    void ExpectFinished(BackgroundProcess& reporter)
    {
        ASSERT_TRUE(reporter.Wait(120000)) << RunLog();
        EXPECT_EQ(reporter.ExitCode(), 0) << reporter.Out() << reporter.Err();
    }

    static constexpr const char* kComments = "crashed in level 3";
    static constexpr const char* kProduct = "Dialog Test";
    static constexpr const char* kSentence = "I was fighting the boss on the bridge";
    static inline XServer* s_server = nullptr;
    static inline std::string s_skip;
    static inline std::string s_prefix;
    TempDir m_temp;
    std::unique_ptr<BackgroundProcess> m_reporter;
};

// Every language opens, each at the normal and at the double scale, and after an I/O failure; the
// dialog measures each of its texts in its control's font and logs any that does not fit.
TEST_F(WindowsDialog, EveryLanguageOpensAndItsTextsFitAtBothScales)
{
    const char* languages[] = {"english", "german",     "french",    "italian",  "spanish",
                               "russian", "chinese",    "tchinese",  "japanese", "korean",
                               "thai",    "indonesian", "vietnamese"};
    struct Mode
    {
        int dpi;
        bool ioCrash;
    };
    // The shipped example settings offer every language.
    m_temp.WriteFile("work/crash-reporter.cfg", ReadWholeFile(EXAMPLE_CONFIG_PATH));
    for (const Mode mode : {Mode{96, false}, Mode{96, true}, Mode{192, false}})
    {
        SetScale(mode.dpi);
        for (const char* language : languages)
        {
            SCOPED_TRACE(std::string(language) + " at " + std::to_string(mode.dpi) + " dpi" +
                         (mode.ioCrash ? ", I/O failure" : ""));
            std::vector<std::string> args = {"--test", "--lang", language};
            if (mode.ioCrash)
                args.push_back("--io-crash");
            BackgroundProcess& reporter = Start(args);
            ASSERT_TRUE(reporter.Started());
            const std::string window = Window(TableText(language, "WINDOW_TITLE"));
            ASSERT_FALSE(window.empty()) << RunLog();
            ASSERT_TRUE(WaitForLog("layout checked at", reporter)) << RunLog();
            Shot(window, std::string("dialog-") + language + "-" + std::to_string(mode.dpi) +
                             (mode.ioCrash ? "-io" : "") + ".png");
            Key(window, "Escape");
            ExpectFinished(reporter);
            const std::string log = RunLog();
            EXPECT_NE(
                log.find("layout checked at " + std::to_string(mode.dpi) + " dpi, 0 text(s) do not fit"),
                std::string::npos)
                << log;
            EXPECT_EQ(log.find("does not fit"), std::string::npos) << log;
            EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
            std::error_code ec;
            fs::remove_all(RunLogFolder(), ec);
        }
    }
    SetScale(96);
}

// The sentence typed and sent with Enter reaches the collector after the comments and two line
// feeds; the reference the collector answers stays on screen until the player closes the dialog.
TEST_F(WindowsDialog, TypedSentenceReachesTheCollectorAndItsReferenceIsShown)
{
    const std::string reference = "R-20261213-0042";
    CollectorProcess collector(m_temp, {"--report-id", reference});
    ASSERT_FALSE(collector.Port().empty());
    WriteConfig("http://127.0.0.1:" + collector.Port() + "/submit/");
    BackgroundProcess& reporter = Start(ReportArgs());
    const std::string window = DialogWindow();
    ASSERT_FALSE(window.empty()) << RunLog();
    Xdotool({"type", "--delay", "15", kSentence});
    Xdotool({"key", "Return"});
    ASSERT_TRUE(WaitForLog("Crash dialog: shows the outcome", reporter)) << RunLog();
    EXPECT_NE(RunLog().find(reference), std::string::npos) << RunLog();
    EXPECT_TRUE(reporter.Running()) << "the dialog waits for the player";
    Shot(window, "dialog-reference.png");
    // The close button is the default one now.
    Xdotool({"key", "Return"});
    ExpectFinished(reporter);
    EXPECT_NE(reporter.Out().find("Crash dialog closed: report sent"), std::string::npos) << reporter.Out();
    const std::string fields = collector.Fields(1);
    ASSERT_FALSE(fields.empty()) << reporter.Out();
    EXPECT_EQ(JsonField(fields, "Comments"), std::string(kComments) + "\n\n" + kSentence) << fields;
    EXPECT_EQ(JsonField(fields, "Id"), "42") << fields;
}

// Cancel, by the button or by Escape, is a refusal with the default settings: nothing goes out,
// now or in a later --send-pending run, and the report stays, marked declined.
TEST_F(WindowsDialog, CancelAndEscapeSendNothingNowOrLater)
{
    for (const bool escape : {false, true})
    {
        SCOPED_TRACE(escape ? "Escape" : "Cancel button");
        TempDir temp;
        CollectorProcess collector(temp, {});
        ASSERT_FALSE(collector.Port().empty());
        WriteConfig("http://127.0.0.1:" + collector.Port() + "/submit/", "set pending_backoffBaseSec 0\n");
        std::error_code ec;
        fs::remove_all(m_temp.Join("user"), ec);
        fs::create_directories(m_temp.Join("user"));
        BackgroundProcess& reporter = Start(ReportArgs());
        const std::string window = DialogWindow();
        ASSERT_FALSE(window.empty()) << RunLog();
        Xdotool({"type", "--delay", "15", kSentence});
        if (escape)
            Xdotool({"key", "Escape"});
        else
            ClickCancel(window);
        ExpectFinished(reporter);
        const std::string out = reporter.Out();
        EXPECT_NE(out.find("Crash dialog closed: cancelled"), std::string::npos) << out;
        EXPECT_NE(out.find("The player declined to send the report"), std::string::npos) << out;
        const ProcessResult later = RunProcess({kTimeout, "120", kWine, kReporter, "--send-pending",
                                                "--user-path", WinPath(m_temp.Join("user"))},
                                               m_temp.Join("work"), WineEnvironment());
        EXPECT_EQ(later.exitCode, 0) << later.out << later.err;
        EXPECT_FALSE(collector.AnyReport()) << out << later.out;
        std::string state;
        for (const auto& e : fs::recursive_directory_iterator(m_temp.Join("user"), ec))
            if (e.path().extension() == ".report")
                state = ReadWholeFile(e.path().string());
        EXPECT_NE(state.find("declined"), std::string::npos) << state;
    }
}

// With crash_sendOnCancel the dialog says that closing sends, and Cancel sends without the typed
// sentence.
TEST_F(WindowsDialog, CancelWithSendOnCancelSendsWithoutTheSentence)
{
    CollectorProcess collector(m_temp, {});
    ASSERT_FALSE(collector.Port().empty());
    WriteConfig("http://127.0.0.1:" + collector.Port() + "/submit/", "set crash_sendOnCancel 1\n");
    BackgroundProcess& reporter = Start(ReportArgs());
    const std::string window = DialogWindow();
    ASSERT_FALSE(window.empty()) << RunLog();
    Xdotool({"type", "--delay", "15", kSentence});
    ClickCancel(window);
    ExpectFinished(reporter);
    EXPECT_NE(reporter.Out().find("Cancel sends the report without the player's text"), std::string::npos)
        << reporter.Out();
    const std::string fields = collector.Fields(1);
    ASSERT_FALSE(fields.empty()) << reporter.Out();
    EXPECT_EQ(JsonField(fields, "Comments"), kComments) << fields;
}

// A server that answers 503 keeps the report for a later run, one that refuses it for good leaves
// it unsent; the dialog says which and stays open. Send is clicked here (Enter elsewhere).
TEST_F(WindowsDialog, AnUndeliveredReportIsKeptOrNotSentAndTheDialogSaysSo)
{
    struct Case
    {
        const char* status;
        const char* key;
        const char* closed;
    };
    const Case cases[] = {
        {"503", "SEND_FAILED_TEXT", "Crash dialog closed: report kept, not sent"},
        {"400", "SEND_NOT_SENT_TEXT", "Crash dialog closed: report not sent"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string("server answers ") + c.status);
        TempDir temp;
        CollectorProcess collector(temp, {"--status", c.status});
        ASSERT_FALSE(collector.Port().empty());
        WriteConfig("http://127.0.0.1:" + collector.Port() + "/submit/");
        std::error_code ec;
        fs::remove_all(RunLogFolder(), ec);
        BackgroundProcess& reporter = Start(ReportArgs());
        const std::string window = DialogWindow();
        ASSERT_FALSE(window.empty()) << RunLog();
        // Send sits left of Cancel: 76 + 6 dialog units further in at 96 dpi.
        ClickFromBottomRight(window, 12 + 50 + 123, 11 + 10);
        ASSERT_TRUE(WaitForLog("Crash dialog: shows the outcome: " + TableText("english", c.key), reporter))
            << RunLog();
        EXPECT_TRUE(reporter.Running()) << "the dialog waits for the player";
        Shot(window, std::string("dialog-outcome-") + c.status + ".png");
        Key(window, "Escape");
        ExpectFinished(reporter);
        EXPECT_NE(reporter.Out().find(c.closed), std::string::npos) << reporter.Out();
    }
}

// The link opens the contents view, which lists the report's files; closing it leaves the dialog.
TEST_F(WindowsDialog, TheLinkOpensTheContentsView)
{
    WriteConfig("http://127.0.0.1:9/submit/");
    BackgroundProcess& reporter = Start(ReportArgs());
    const std::string window = DialogWindow();
    ASSERT_FALSE(window.empty()) << RunLog();
    // The link is the control after the description box in the tab order: Shift+Tab from the box.
    Xdotool({"key", "shift+Tab", "Return"});
    const std::string contents = Window(TableText("english", "CONTENTS_TITLE"));
    ASSERT_FALSE(contents.empty()) << RunLog();
    ASSERT_TRUE(WaitForLog("The player looked at the report's contents", reporter)) << RunLog();
    Shot(contents, "dialog-contents.png");
    Key(contents, "Escape");
    Key(window, "Escape");
    ExpectFinished(reporter);
    EXPECT_NE(reporter.Out().find("Crash dialog closed: cancelled"), std::string::npos) << reporter.Out();
}

// After an I/O failure, Repair starts the launcher with its path as the whole command line, and the
// report is still sent.
TEST_F(WindowsDialog, IoCrashRepairStartsTheLauncherAndTheReportIsStillSent)
{
    if (kLauncher.empty() || !fs::exists(kLauncher))
        GTEST_SKIP() << "MORVEX_WINDOWS_ARGV_ECHO does not name the Windows build's ArgvEcho.exe";
    CollectorProcess collector(m_temp, {});
    ASSERT_FALSE(collector.Port().empty());
    WriteConfig("http://127.0.0.1:" + collector.Port() + "/submit/");
    std::vector<std::string> args = ReportArgs();
    args.insert(args.end(), {"--io-crash", "--launcher-path", WinPath(kLauncher)});
    BackgroundProcess& reporter = Start(args, {"ARGV_ECHO_OUT=" + WinPath(m_temp.Join("argv.out"))});
    const std::string window = DialogWindow();
    ASSERT_FALSE(window.empty()) << RunLog();
    Xdotool({"key", "Return"});
    ExpectFinished(reporter);
    EXPECT_NE(reporter.Out().find("Crash dialog closed: repair"), std::string::npos) << reporter.Out();
    ASSERT_TRUE(WaitForFile(m_temp.Join("argv.out"), 30000)) << reporter.Out();
    // The launcher's path is its whole command line: one argument, exactly the path.
    const std::string argv = ReadWholeFile(m_temp.Join("argv.out"));
    EXPECT_EQ(argv, WinPath(kLauncher) + std::string(1, '\0')) << argv;
    EXPECT_FALSE(collector.Fields(1).empty()) << reporter.Out();
}
} // namespace

// A crash from start to end: the example game's hook has the writer dump the crashed game, the
// writer starts the reporter, its dialog shows, the player sends, and the dump arrives.
TEST_F(WindowsDialog, TheExampleGamesCrashShowsTheDialogAndItsDumpArrives)
{
    if (kGame.empty() || !fs::exists(kGame))
        GTEST_SKIP() << "MORVEX_WINDOWS_GAME names no Windows example game";
    CollectorProcess collector(m_temp, {});
    ASSERT_FALSE(collector.Port().empty());
    // The reporter reads its crash-reporter.cfg in its own folder: a copy of the kit of the test's own.
    const fs::path bin = fs::path(kReporter).parent_path();
    const fs::path app = m_temp.Join("app");
    fs::create_directories(app);
    for (const char* file : {"CrashReporter.exe", "CrashDumpWriter.exe", "ca-certificates.crt"})
        fs::copy_file(bin / file, app / file);
    fs::copy(bin / "strings", app / "strings", fs::copy_options::recursive);
    m_temp.WriteFile("app/crash-reporter.cfg", "set crash_url \"http://127.0.0.1:" + collector.Port() +
                                                   "/submit/\"\nset ElasticsearchUrl \"\"\n");
    ASSERT_EQ(mkdir(m_temp.Join("game-logs").c_str(), 0755), 0);
    BackgroundProcess game({kWine, kGame, "--reporter", WinPath((app / "CrashReporter.exe").string()),
                            "--writer", WinPath((app / "CrashDumpWriter.exe").string()), "--dumps",
                            WinPath(m_temp.Join("game-dumps")), "--user", WinPath(m_temp.Join("user")),
                            "--crash", "segv", "--thread", "worker"},
                           m_temp.Join("work"), WineEnvironment(), m_temp.Join("game-logs"));
    const std::string window = Window("CrashDemoGame - " + TableText("english", "WINDOW_TITLE"));
    ASSERT_FALSE(window.empty()) << game.Out() << game.Err() << RunLog();
    Shot(window, "dialog-after-game-crash.png");
    Xdotool({"type", "--delay", "15", kSentence});
    Xdotool({"key", "Return"});
    std::string fields;
    for (int i = 0; i < 1200 && (fields = collector.Fields(1)).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(fields.empty()) << RunLog();
    EXPECT_EQ(JsonField(fields, "ProductName"), "CrashDemoGame") << fields;
    EXPECT_NE(JsonField(fields, "Comments").find(kSentence), std::string::npos) << fields;
    const std::string names = collector.ArchiveNames(1);
    EXPECT_TRUE(std::regex_search(names, std::regex("\\.dmp\n"))) << names;
    EXPECT_NE(names.find("game.log"), std::string::npos) << names;
    // The game ended with its access violation (Wine gives the exit code's low byte).
    ASSERT_TRUE(game.Wait(120000)) << game.Err();
    EXPECT_EQ(game.ExitCode(), 0x05) << game.Err();
    // The outcome's close button is the default one.
    Xdotool({"key", "Return"});
}
