// The crash signature end to end: the example game crashes for real, its reporter reads the dump
// and sends the signature to the collector, in the event and in the upload's fields; Python's json
// reads what arrived.

#include "CollectorProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

using namespace Morvex::Test;
namespace fs = std::filesystem;

namespace
{
const std::string kBin = fs::path(CRASH_DEMO_GAME_PATH).parent_path().string();

// The first folder below `folder` that holds `file`, waited for up to 30 s (the reporter outlives
// the game).
fs::path WaitForFile(const fs::path& folder, const std::string& file)
{
    for (int i = 0; i < 300; ++i)
    {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            if (fs::exists(e.path() / file))
                return e.path();
        usleep(100 * 1000);
    }
    return {};
}

// What arrived, as Python's json read it: one "key: value" line per item.
const char* const kSummary = R"(
import json, sys
fields = json.load(open(sys.argv[1]))
if isinstance(fields, list):
    fields = {f["name"]: f["value"] for f in fields}
event = json.load(open(sys.argv[2]))
print("field.CrashSignature:", fields.get("CrashSignature"))
print("field.CrashReason:", fields.get("CrashReason"))
for i, line in enumerate((fields.get("CrashFrames") or "").split("\n")):
    print("field.frame%d: %s" % (i, line))
print("event.signature:", event.get("signature"))
crash = event.get("crash") or {}
for key in ("reason", "module", "offset", "function"):
    print("event.%s: %s" % (key, crash.get(key)))
for i, frame in enumerate(crash.get("frames") or []):
    print("event.frame%d: %s" % (i, frame))
)";

// The report and the event that reached the collector's folder `received`, summarised as above;
// empty (with a test failure) when either is missing.
std::string SummariseArrival(const fs::path& received, const std::string& context)
{
    const fs::path report = WaitForFile(received / "reports", "meta.json");
    EXPECT_FALSE(report.empty()) << context;
    fs::path event;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(received / "events", ec))
        if (e.path().extension() == ".json")
            event = e.path();
    EXPECT_FALSE(event.empty()) << context;
    if (report.empty() || event.empty())
        return {};
    ProcessResult summary =
        RunProcess({"/usr/bin/python3", "-c", kSummary, (report / "fields.json").string(), event.string()});
    EXPECT_EQ(summary.exitCode, 0) << summary.err;
    return summary.out;
}
} // namespace

// Two ways of crashing, on both threads: the signature names the game's module and its crashing
// function, the frames reach the game's callers, and the event and the fields agree.
TEST(CrashSignatureRun, TheGamesCrashArrivesWithItsSignature)
{
    if (kSanitized)
        GTEST_SKIP() << "sanitizers own the crash signals; the handler path runs in the plain build";
    struct Case
    {
        const char* mode;
        const char* thread;
        const char* reason;      // the reason, or its start
        const char* topFunction; // the function of frame 0, or null when it lies outside the game
        const char* caller;      // a function of the game that a later frame must name
    };
    const Case cases[] = {
        {"segv", "main", "SIGSEGV/SEGV_MAPERR", "CrashDemo_WriteThroughNull", "UpdateLevel"},
        {"abort", "worker", "SIGABRT", nullptr, "CrashDemo_Crash"},
        // The stack pointer is in the guard page: the walk goes on from the stack above it.
        {"stack-overflow", "worker", "SIGSEGV/", "CrashDemo_Recurse", "CrashDemo_Recurse"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.mode);
        TempDir received, app, dumps, user, work, data;
        CollectorProcess collector(COLLECTOR_PATH, {"--port", "0", "--data", received.Path()});
        ASSERT_GT(collector.port(), 0) << collector.output();
        for (const char* name : {"CrashReporter", "CrashDumpWriter"})
            fs::copy_file(kBin + "/" + name, app.Join(name));
        app.WriteFile("crash-reporter.cfg", "set crash_url \"" + collector.Url("/submit/") +
                                                "\"\nset ElasticsearchUrl \"" +
                                                collector.Url("/events/prod/") + "\"\n");
        ProcessResult r = RunProcess(
            {CRASH_DEMO_GAME_PATH, "--reporter", app.Join("CrashReporter"), "--dumps", dumps.Path(), "--user",
             user.Path(), "--crash", c.mode, "--thread", c.thread, "--silent"},
            work.Path(), {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_DATA_HOME=" + data.Path()});
        EXPECT_NE(r.exitCode, 0) << r.err;
        const std::string s = SummariseArrival(received.Path(), r.out + r.err + collector.output());
        ASSERT_FALSE(s.empty());
        auto value = [&s](const std::string& key)
        {
            const size_t at = ("\n" + s).find("\n" + key + ": ");
            if (at == std::string::npos)
                return std::string("<missing>");
            const size_t start = at + key.size() + 2;
            return s.substr(start, s.find('\n', start) - start);
        };
        const std::string signature = value("field.CrashSignature");
        EXPECT_EQ(signature.size(), 16u) << s;
        EXPECT_EQ(value("event.signature"), signature) << s;
        EXPECT_EQ(value("field.CrashReason").rfind(c.reason, 0), 0u) << s;
        EXPECT_EQ(value("event.reason"), value("field.CrashReason")) << s;
        // Frame 0 is where the crash happened; the event and the field list the same frames.
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(value("event.frame" + std::to_string(i)), value("field.frame" + std::to_string(i)))
                << s;
        if (c.topFunction != nullptr)
        {
            EXPECT_EQ(value("event.module"), "CrashDemoGame") << s;
            EXPECT_NE(value("event.function").find(c.topFunction), std::string::npos) << s;
            EXPECT_EQ(value("field.frame0").rfind("CrashDemoGame+0x", 0), 0u) << s;
            EXPECT_NE(value("field.frame0").find(c.topFunction), std::string::npos) << s;
        }
        bool callerNamed = false;
        for (int i = 1; i < 10; ++i)
        {
            const std::string frame = value("field.frame" + std::to_string(i));
            callerNamed = callerNamed || (frame.rfind("CrashDemoGame+0x", 0) == 0 &&
                                          frame.find(c.caller) != std::string::npos);
        }
        EXPECT_TRUE(callerNamed) << s;
    }
}

// A dump the signature cannot be read from: the report and the event go as they would without
// one, with no signature in either, and the log says why.
TEST(CrashSignatureRun, AnUnreadableDumpIsSentWithoutASignature)
{
    struct Case
    {
        const char* name;
        std::string dump;
        const char* why;
    };
    std::string hugeDirectory("MDMP\x93\xa7\0\0\xff\xff\xff\xff\x20\0\0\0", 16);
    hugeDirectory += std::string(64, '\0');
    const Case cases[] = {
        {"garbage after the signature", std::string("MDMP\0\x01\xff", 7) + std::string(70000, 'x'),
         "the stream directory lies outside the file"},
        {"an empty file", "", "shorter than a minidump header"},
        {"a directory with more streams than the file holds", hugeDirectory,
         "the stream directory lies outside the file"},
        {"no dump at all",
         "\x7f"
         "ELF" +
             std::string(60, '\0'),
         "not a minidump"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir received, in, user, work, data, tmp;
        CollectorProcess collector(COLLECTOR_PATH, {"--port", "0", "--data", received.Path()});
        ASSERT_GT(collector.port(), 0) << collector.output();
        work.WriteFile("crash-reporter.cfg", "set crash_url \"" + collector.Url("/submit/") +
                                                 "\"\nset ElasticsearchUrl \"" +
                                                 collector.Url("/events/prod/") + "\"\n");
        in.WriteFile("dumps/42.dmp", c.dump);
        ProcessResult r = RunProcess(
            {CRASH_REPORTER_PATH, "--id", "42", "--dump-path", in.Join("dumps"), "--user-path", user.Path(),
             "--product", "Demo", "--silent"},
            work.Path(),
            {"XDG_DATA_HOME=" + data.Path(), "TMPDIR=" + tmp.Path(), "DISPLAY=", "WAYLAND_DISPLAY="});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::string summary = SummariseArrival(received.Path(), r.out + r.err + collector.output());
        ASSERT_FALSE(summary.empty());
        EXPECT_NE(summary.find("field.CrashSignature: None"), std::string::npos) << summary;
        EXPECT_NE(summary.find("event.signature: None"), std::string::npos) << summary;
        // The reporter's own log file says why.
        std::string log;
        std::error_code ec;
        for (const auto& e :
             fs::directory_iterator(fs::path(data.Path()) / "Morvex" / "Morvex Crash Reporter" / "logs", ec))
        {
            std::ifstream in(e.path());
            log.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        EXPECT_NE(log.find("No crash signature from the dump '"), std::string::npos) << log;
        EXPECT_NE(log.find(c.why), std::string::npos) << log;
    }
}
