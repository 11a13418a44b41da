// CrashDemoGame for Windows: the example game that crashes on purpose, to show (and test) the crash
// hook. It keeps a log file that two threads write to, installs the hook, sets an annotation and
// crashes the way it is asked:
//
//   CrashDemoGame --reporter PATH --dumps DIR --user DIR [--writer PATH] [--silent] [--lang LANGUAGE]
//                 [--crash segv|stack-overflow|abort|throw|handled] [--thread main|worker|both]
//                 [--crash-without-hook] [--wait-for FILE]
//
// segv writes through a null pointer (an access violation), stack-overflow recurses without end,
// abort calls std::abort (--thread both: both threads at once), throw throws a C++ exception that
// nobody catches (std::terminate); handled throws a C++ exception, catches it
// and ends normally. The log is DIR/logs/game.log under --user, sent with the report through
// --wc; DIR/settings.txt is sent as an attachment, and the annotations level=3 and crash=<mode> go
// with it. --wait-for makes FILE.installed once the hook is installed, then waits (a minute at most)
// until FILE exists before it crashes.
//
// Engine call -> Windows call: none of its own (the C runtime's files, std::thread).

#include "Core/StandardStreams.h"
#include "CrashHook/CrashHook.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <direct.h>
#include <io.h>
#include <stdexcept>
#include <string>
#include <thread>

namespace
{
std::string g_mode = "segv";
std::FILE* g_log = nullptr;
std::atomic<int> g_ready{0};

void Log(const char* who, const char* text)
{
    if (g_log != nullptr)
    {
        std::fprintf(g_log, "[%s] %s\n", who, text);
        std::fflush(g_log);
    }
}

// Each way of crashing is a function of its own, so that backtraces name it.
__attribute__((noinline)) void CrashDemo_WriteThroughNull()
{
    volatile int* nowhere = nullptr;
    *nowhere = 42;
}

// Deeper than any stack: the guard page below the stack stops it.
__attribute__((noinline)) int CrashDemo_Recurse(int depth)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth < 0)
        return frame[0];
    return CrashDemo_Recurse(depth + 1) + frame[0];
}

__attribute__((noinline)) void CrashDemo_Crash()
{
    if (g_mode == "segv")
        CrashDemo_WriteThroughNull();
    else if (g_mode == "stack-overflow")
        CrashDemo_Recurse(0);
    else if (g_mode == "abort")
        std::abort();
    else if (g_mode == "throw")
        throw std::runtime_error("nobody catches this");
    else if (g_mode == "handled")
    {
        // No crash: an exception the game catches itself passes the hook unseen, and the game ends
        // normally.
        try
        {
            throw std::runtime_error("level 3 is missing");
        }
        catch (const std::exception& e)
        {
            Log("main", e.what());
        }
        std::exit(0);
    }
    std::fprintf(stderr, "CrashDemoGame: unknown --crash %s\n", g_mode.c_str());
    std::exit(2);
}

__attribute__((noinline)) void UpdateLevel(const char* who)
{
    Log(who, "updating level 3");
    CrashDemo_Crash();
}

void RenderThread(bool crashHere, bool both)
{
    for (int frame = 0;; ++frame)
    {
        char line[64];
        std::snprintf(line, sizeof(line), "frame %d", frame);
        Log("render", line);
        if (frame == 3)
            g_ready = 1;
        if (crashHere && frame == 5)
        {
            // Both threads crash at once: this one as soon as the main thread is about to.
            if (both)
                while (g_ready.load() < 2)
                {
                }
            UpdateLevel("render");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
} // namespace

int main(int argc, char** argv)
{
    Morvex::Platform_ReopenClosedStandardStreams();
    std::string reporter, dumps, user, writer, language, waitFor, where = "main";
    bool silent = false, crashWithoutHook = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--silent")
            silent = true;
        else if (arg == "--reporter")
            reporter = value, ++i;
        else if (arg == "--dumps")
            dumps = value, ++i;
        else if (arg == "--user")
            user = value, ++i;
        else if (arg == "--writer")
            writer = value, ++i;
        else if (arg == "--lang")
            language = value, ++i;
        else if (arg == "--crash")
            g_mode = value, ++i;
        else if (arg == "--thread")
            where = value, ++i;
        else if (arg == "--wait-for")
            waitFor = value, ++i;
        else if (arg == "--crash-without-hook")
            crashWithoutHook = true;
        else
        {
            std::fprintf(stderr, "CrashDemoGame: unknown switch %s\n", arg.c_str());
            return 2;
        }
    }
    if (reporter.empty() || dumps.empty() || user.empty())
    {
        std::fprintf(
            stderr,
            "usage: CrashDemoGame --reporter PATH --dumps DIR --user DIR [--writer PATH] "
            "[--crash segv|stack-overflow|abort|throw|handled] [--thread main|worker|both] [--silent] "
            "[--lang LANGUAGE] [--crash-without-hook]\n");
        return 2;
    }
    const std::string logs = user + "/logs";
    _mkdir(user.c_str());
    _mkdir(logs.c_str());
    g_log = std::fopen((logs + "/game.log").c_str(), "w");
    Log("main", "CrashDemoGame started");

    // The one call a game makes.
    const std::string pattern = logs + "/*.log";
    const char* wildcards[] = {pattern.c_str()};
    MxCrashHookConfig config = {};
    config.size = sizeof(config);
    config.reporterPath = reporter.c_str();
    config.dumpFolder = dumps.c_str();
    config.userPath = user.c_str();
    config.product = "CrashDemoGame";
    config.additional = "version-type=demo;build=1";
    config.wildcards = wildcards;
    config.wildcardCount = 1;
    config.silent = silent ? 1 : 0;
    config.writerPath = writer.empty() ? nullptr : writer.c_str();
    config.language = language.empty() ? nullptr : language.c_str();
    const int installed = MxCrashHook_Install(&config);
    if (installed != MX_CRASH_HOOK_OK)
    {
        std::fprintf(stderr, "CrashDemoGame: the crash hook could not be installed (%d)\n", installed);
        if (!crashWithoutHook)
            return 1;
    }
    MxCrashHook_SetAnnotation("level", "3");
    MxCrashHook_SetAnnotation("crash", g_mode.c_str());
    // A file of the game's sent with the report besides the logs, named as the game knows it.
    if (std::FILE* settings = std::fopen((user + "/settings.txt").c_str(), "wb"))
    {
        std::fputs("quality=high\n", settings);
        std::fclose(settings);
        MxCrashHook_AddAttachment((user + "/settings.txt").c_str());
    }

    if (!waitFor.empty())
    {
        if (std::FILE* installed = std::fopen((waitFor + ".installed").c_str(), "wb"))
            std::fclose(installed);
        for (int i = 0; i < 60000 && _access(waitFor.c_str(), 0) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    const bool both = where == "both";
    std::thread render(RenderThread, where == "worker" || both, both);
    while (g_ready.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (where == "main" || both)
    {
        if (both)
            g_ready = 2;
        UpdateLevel("main");
    }
    render.join();
    return 0;
}
