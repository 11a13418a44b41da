// Runs the real reporter against the real collector: what arrives, the retries, what is left behind.

#include "CollectorProcess.h"
#include "NetTestServer.h"
#include "RawServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace Morvex::Test;
using Morvex::Test::ChildProcess;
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

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::vector<fs::path> Reports(const std::string& data)
{
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(data) / "reports", ec))
        out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

std::string Hex(const std::string& s)
{
    std::string out;
    char b[3];
    for (unsigned char c : s)
    {
        std::snprintf(b, sizeof(b), "%02x", c);
        out += b;
    }
    return out;
}

// The upload's archive as "name hex-content" lines, read by Python's zipfile (an independent reader).
std::string ListUpload(const fs::path& report)
{
    fs::path archive;
    for (const auto& e : fs::directory_iterator(report))
        if (e.path().extension() != ".json")
            archive = e.path();
    if (archive.empty())
        return "<no archive>";
    ProcessResult list = RunProcess({"/usr/bin/python3", "-c",
                                     "import sys,zipfile\n"
                                     "z=zipfile.ZipFile(sys.argv[1])\n"
                                     "for i in z.infolist(): print(i.filename, z.read(i).hex())\n",
                                     archive.string()});
    return list.exitCode == 0 ? list.out : "<unreadable archive> " + list.err;
}

bool Hidden(const fs::path& path)
{
    return path.filename().string()[0] == '.';
}

// The files a player sees below a folder: the reporter's hidden bookkeeping is left out.
size_t CountFiles(const fs::path& dir)
{
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
    {
        if (Hidden(it->path()))
        {
            if (it->is_directory())
                it.disable_recursion_pending();
            continue;
        }
        n += it->is_regular_file() ? 1 : 0;
    }
    return n;
}

std::vector<fs::path> Folders(const fs::path& dir)
{
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_directory() && !Hidden(e.path()))
            out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

class ReporterSend : public testing::Test
{
protected:
    void SetUp() override
    {
        m_in.WriteFile("dumps/42.dmp", std::string("MDMP\0\x01\xff", 7) + std::string(70000, 'x'));
        m_in.WriteFile("logs/a.log", "first log\n");
        m_in.WriteFile("logs/b.log", std::string("second log\r\n\0binary", 19));
    }

    void StartCollector(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"--port", "0", "--data", m_received.Path()};
        args.insert(args.end(), extra.begin(), extra.end());
        m_collector = std::make_unique<CollectorProcess>(COLLECTOR_PATH, args);
        ASSERT_GT(m_collector->port(), 0) << m_collector->output();
        m_work.WriteFile("crash-reporter.cfg", "set crash_url \"" + m_collector->Url("/submit/") +
                                                   "\"\nset ElasticsearchUrl \"" +
                                                   m_collector->Url("/events/prod/") +
                                                   "\"\nset retry_count 3\nset retry_wait_sec 1\n");
    }

    ProcessResult Run(bool silent)
    {
        std::vector<std::string> args = {
            "--id",        "42",          "--dump-path",  m_in.Join("dumps"),
            "--user-path", m_user.Path(), "--wc",         m_in.Join("logs") + "/*.log",
            "--product",   "Demo",        "--additional", "version-type=release;script="};
        if (silent)
            args.push_back("--silent");
        return RunArgs(args);
    }

    // The reporter with these switches in the work folder, its data and temporary folders private to
    // the test and no display; `env` adds to (or overrides) that environment, `prefix` runs it
    // through another program.
    ProcessResult RunArgs(std::vector<std::string> args, std::vector<std::string> env = {},
                          std::vector<std::string> prefix = {})
    {
        args.insert(args.begin(), CRASH_REPORTER_PATH);
        args.insert(args.begin(), prefix.begin(), prefix.end());
        std::vector<std::string> base = {"XDG_DATA_HOME=" + m_data.Path(), "TMPDIR=" + m_tmp.Path(),
                                         "DISPLAY=", "WAYLAND_DISPLAY="};
        base.insert(base.end(), env.begin(), env.end());
        return RunProcess(args, m_work.Path(), base);
    }

    TempDir m_in, m_user, m_work, m_data, m_tmp, m_received;
    std::unique_ptr<CollectorProcess> m_collector;
};
} // namespace

TEST_F(ReporterSend, SilentRunDeliversOneReportAndOneEvent)
{
    StartCollector();
    ProcessResult r = Run(true);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Count(r.out, "Sent successfully"), 1u) << r.out;

    auto reports = Reports(m_received.Path());
    ASSERT_EQ(reports.size(), 1u) << r.out;
    EXPECT_EQ(Slurp(reports[0] / "fields.json"),
              "{\"Id\": \"42\", \"Comments\": \"\", \"ProductName\": \"Demo\", \"Platform\": \"Linux64\", "
              "\"Additional\": \"version-type=release;script=\"}\n");

    // The archive holds the three files byte for byte, the dump first, then the logs in name order.
    EXPECT_EQ(ListUpload(reports[0]), "42.dmp " + Hex(m_in.ReadFile("dumps/42.dmp")) + "\na.log " +
                                          Hex(m_in.ReadFile("logs/a.log")) + "\nb.log " +
                                          Hex(m_in.ReadFile("logs/b.log")) + "\n");

    // One event, exactly the document for this product and these parameters.
    std::string events = Slurp(fs::path(m_received.Path()) / "events" / "0001.json");
    std::regex document("\\{\n  \"@timestamp\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\",\n"
                        "  \"tags\" : \\[\"crash\", \"release\", \"Demo\"\\],\n"
                        "  \"title\" : \"Demo crashed\",\n"
                        "  \"desc\" : \"version-type=release<br>script=<br>\"\n\\}");
    EXPECT_TRUE(std::regex_match(events, document)) << events;
    EXPECT_FALSE(fs::exists(fs::path(m_received.Path()) / "events" / "0002.json"));

    // The temporary archive is gone; the report folder keeps its copies.
    EXPECT_TRUE(fs::is_empty(m_tmp.Path()));
    EXPECT_EQ(CountFiles(fs::path(m_user.Path()) / "Exceptions"), 3u);
}

namespace
{
time_t MTime(const fs::path& path)
{
    struct stat st
    {
    };
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}
} // namespace

// What a studio's server sees beyond the fields: the address as configured (a query string kept
// after the path's slash), who is calling, and archive entries dated by the files they hold.
TEST_F(ReporterSend, QueryStringUserAgentAndFileDatesArrive)
{
    StartCollector();
    m_work.WriteFile("crash-reporter.cfg", "set crash_url \"" + m_collector->Url("/submit?key=abc") +
                                               "\"\nset ElasticsearchUrl \"" +
                                               m_collector->Url("/events/prod/") + "\"\nset retry_count 1\n");
    ASSERT_TRUE(SetFileTime(m_in.Join("dumps/42.dmp"), LocalCalendarTime(2024, 3, 15, 10, 20, 30)));
    ASSERT_TRUE(SetFileTime(m_in.Join("logs/a.log"), LocalCalendarTime(2023, 12, 31, 23, 59, 58)));
    ASSERT_TRUE(SetFileTime(m_in.Join("logs/b.log"), LocalCalendarTime(2021, 6, 1, 8, 0, 0)));

    ProcessResult r = Run(true);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    auto reports = Reports(m_received.Path());
    ASSERT_EQ(reports.size(), 1u) << r.out;
    const std::string meta = Slurp(reports[0] / "meta.json");
    EXPECT_NE(meta.find("\"path\": \"/submit/\", \"query\": \"key=abc\""), std::string::npos) << meta;
    const std::regex agent("\"userAgent\": \"MorvexCrashReporter/\\d+\\.\\d+\\.\\d+ \\(Linux\\)\"");
    EXPECT_TRUE(std::regex_search(meta, agent)) << meta;
    const std::string events = Slurp(fs::path(m_received.Path()) / "events.jsonl");
    EXPECT_TRUE(std::regex_search(events, agent)) << events;

    // Read by Python's zipfile: the entries carry the files' own local times (DOS keeps even seconds).
    fs::path archive;
    for (const auto& e : fs::directory_iterator(reports[0]))
        if (e.path().extension() != ".json")
            archive = e.path();
    ProcessResult dates =
        RunProcess({"/usr/bin/python3", "-c",
                    "import sys,zipfile\n"
                    "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                    "    print(i.filename, '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time)\n",
                    archive.string()});
    EXPECT_EQ(dates.out, "42.dmp 2024-03-15 10:20:30\na.log 2023-12-31 23:59:58\nb.log 2021-06-01 08:00:00\n")
        << dates.err;

    // The copies in the report folder keep their sources' times too.
    auto folders = Folders(fs::path(m_user.Path()) / "Exceptions");
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(MTime(folders[0] / "42.dmp"), LocalCalendarTime(2024, 3, 15, 10, 20, 30));
    EXPECT_EQ(MTime(folders[0] / "b.log"), LocalCalendarTime(2021, 6, 1, 8, 0, 0));
}

// A dump larger than a deflate piece is compressed on several threads into one entry that any
// reader takes whole: Python's zipfile (which checks the CRC) and unzip -t.
TEST_F(ReporterSend, LargeDumpsArriveWholeFromTheParallelDeflate)
{
    std::string dump;
    uint32_t x = 12345;
    for (size_t i = 0; i < 3 * 1024 * 1024; ++i) // random memory...
        dump += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    for (size_t i = 0; dump.size() < 6 * 1024 * 1024 + 777; ++i) // ...then text
        dump += "thread " + std::to_string(i % 7) + " frame " + std::to_string(i) + "\n";
    m_in.WriteFile("dumps/42.dmp", dump);
    StartCollector();
    m_work.WriteFile("crash-reporter.cfg",
                     Slurp(fs::path(m_work.Path()) / "crash-reporter.cfg") + "set zip_threads 3\n");
    ProcessResult r = Run(true);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    auto reports = Reports(m_received.Path());
    ASSERT_EQ(reports.size(), 1u) << r.out;
    fs::path archive;
    for (const auto& e : fs::directory_iterator(reports[0]))
        if (e.path().extension() != ".json")
            archive = e.path();
    ProcessResult check = RunProcess({"/usr/bin/python3", "-c",
                                      "import sys,zipfile,hashlib\n"
                                      "z=zipfile.ZipFile(sys.argv[1])\n"
                                      "print(z.testzip(), hashlib.sha256(z.read('42.dmp')).hexdigest(), "
                                      "z.getinfo('42.dmp').compress_size < 4700000)\n",
                                      archive.string()});
    ProcessResult expected = RunProcess({"/usr/bin/sha256sum", m_in.Join("dumps/42.dmp")});
    EXPECT_EQ(check.out, "None " + expected.out.substr(0, 64) + " True\n") << check.err;
    ProcessResult unzip = RunProcess({"/usr/bin/unzip", "-t", archive.string()});
    EXPECT_EQ(unzip.exitCode, 0) << unzip.out;
}

// The network service advances only while the sender polls it during the upload: a resolution
// asked for by the configuration script completes there, on a slow collector.
TEST_F(ReporterSend, NetworkServiceCommandsFromTheScriptRunWhileTheSenderPolls)
{
    StartCollector({"--delay-ms", "1500"});
    m_work.WriteFile("crash-reporter.cfg", Slurp(fs::path(m_work.Path()) / "crash-reporter.cfg") +
                                               "async_dnsResolve localhost\nasync_dbgDumpSockets\n"
                                               "async_dnsResolve\n");
    ProcessResult r = Run(true);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Count(r.out, "Sent successfully"), 1u) << r.out;
    EXPECT_EQ(Count(r.out, "async_dnsResolve: localhost: 127.0.0.1:0"), 1u) << r.out << r.err;
    EXPECT_LT(r.out.find("async_dnsResolve: localhost: "), r.out.find("Sent successfully"))
        << "resolved during the upload, not at shutdown";
    EXPECT_EQ(Count(r.out, "Dumping AsyncSocket's:"), 1u) << r.out;
    EXPECT_EQ(Count(r.out + r.err, "Usage: /async_dnsResolve <hostname>"), 1u) << r.out << r.err;
}

TEST_F(ReporterSend, RefusedUploadsAreRetriedOnlyInBackgroundMode)
{
    StartCollector({"--status", "500"});
    ProcessResult silent = Run(true);
    EXPECT_EQ(silent.exitCode, 0) << silent.out;
    EXPECT_EQ(Count(silent.err, "Failed to send. Waiting..."), 3u) << silent.out;
    EXPECT_EQ(Count(silent.out + silent.err, "Not in a background mode"), 0u);
    EXPECT_EQ(Reports(m_received.Path()).size(), 3u);

    // Without --silent and without a display the dialog does not open: nobody is there to see a
    // failure, so the run retries as in background mode.
    ProcessResult interactive = Run(false);
    EXPECT_EQ(interactive.exitCode, 0) << interactive.out;
    EXPECT_EQ(Count(interactive.err, "Failed to send. Waiting..."), 3u) << interactive.out;
    EXPECT_EQ(Count(interactive.out, "Not in a background mode"), 0u);
    EXPECT_EQ(Reports(m_received.Path()).size(), 6u);
    EXPECT_TRUE(fs::is_empty(m_tmp.Path()));
}

// Without a display the dialog never opens: the archive built meanwhile is the one sent, and the log
// says it was built ahead, not that a dialog was open.
TEST_F(ReporterSend, WithoutADialogTheLogClaimsNone)
{
    StartCollector();
    ProcessResult r = Run(false);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Count(r.out, "Sent successfully"), 1u) << r.out;
    EXPECT_EQ(Count(r.out + r.err, "while the dialog was open"), 0u) << r.out;
    EXPECT_EQ(Count(r.out, "INFO   : The archive built ahead is sent"), 1u) << r.out;
    EXPECT_EQ(Reports(m_received.Path()).size(), 1u);
}

TEST_F(ReporterSend, UnreachableServerIsRetriedAndTheReportStaysOnDisk)
{
    StartCollector();
    std::string url = m_collector->Url("/submit/");
    m_collector->Stop();
    ProcessResult r = Run(true);
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(Count(r.err, "Failed to send. Waiting..."), 3u) << r.out;
    EXPECT_EQ(Count(r.out, "Sent successfully"), 0u);
    EXPECT_TRUE(fs::is_empty(m_tmp.Path()));
    EXPECT_TRUE(fs::exists(fs::path(m_user.Path()) / "Exceptions"));
}

namespace
{
// Bytes that do not compress, so that an archive of them is as large as they are.
std::string Incompressible(size_t n)
{
    std::string s(n, '\0');
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < n; ++i)
    {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = static_cast<char>(x);
    }
    return s;
}

std::string Stamp(int64_t secondsFromNow, const char* format)
{
    time_t t = time(nullptr) + secondsFromNow;
    tm local{};
    localtime_r(&t, &local);
    char text[64];
    std::strftime(text, sizeof(text), format, &local);
    return text;
}

// The reporter in situations players' machines produce: each case was a lost or wrong report before.
class ReporterFieldFaults : public ReporterSend
{
protected:
    std::vector<std::string> Standard(const std::string& id = "42")
    {
        return {"--id",        id,
                "--dump-path", m_in.Join("dumps"),
                "--user-path", m_user.Path(),
                "--wc",        m_in.Join("logs") + "/*.log",
                "--product",   "Demo",
                "--silent"};
    }
    fs::path Exceptions() const { return fs::path(m_user.Path()) / "Exceptions"; }
    std::string Expected(std::initializer_list<std::pair<std::string, std::string>> entries)
    {
        std::string out;
        for (const auto& [name, content] : entries)
            out += name + " " + Hex(content) + "\n";
        return out;
    }
};
} // namespace

// Paths past the old 260-byte limit: a 1000-byte --user-path, a 300-byte --dump-path and a 250-byte
// log name. Before, the dump's and the log's copies were cut to one name and the dump was lost. Two
// logs of the same name from two folders both arrive, under distinct names.
TEST_F(ReporterFieldFaults, LongPathsAndSameNamesArriveWhole)
{
    StartCollector();
    std::string user = "u";
    while (user.size() < 1000)
        user += "/" + std::string(150, 'u');
    std::string dumps = "d";
    while (dumps.size() < 300)
        dumps += "/" + std::string(100, 'd');
    const std::string logName = std::string(246, 'l') + ".log";
    m_in.WriteFile(dumps + "/42.dmp", "long dump");
    m_in.WriteFile("logs/" + logName, "long log");
    m_in.WriteFile("other/a.log", "the other a.log");
    ProcessResult r =
        RunArgs({"--id", "42", "--dump-path", m_in.Join(dumps), "--user-path", m_user.Join(user), "--wc",
                 m_in.Join("logs") + "/*.log", "--wc", m_in.Join("other") + "/*.log", "--silent"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    auto reports = Reports(m_received.Path());
    ASSERT_EQ(reports.size(), 1u) << r.out << r.err;
    EXPECT_EQ(ListUpload(reports[0]), Expected({{"42.dmp", "long dump"},
                                                {"a.log", m_in.ReadFile("logs/a.log")},
                                                {"b.log", m_in.ReadFile("logs/b.log")},
                                                {logName, "long log"},
                                                {"a (2).log", "the other a.log"}}));
    auto folders = Folders(fs::path(m_user.Join(user)) / "Exceptions");
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(CountFiles(folders[0]), 5u);
}

// Two crashes reported in the same second: each run keeps its own report folder and its own log file,
// and each upload carries its own dump. Folders and logs that exist already are never reused.
TEST_F(ReporterFieldFaults, TwoReportersAtOnceKeepTheirOwnFoldersAndLogs)
{
    StartCollector();
    m_in.WriteFile("dumps/43.dmp", "the other crash");
    const fs::path logs = fs::path(m_data.Path()) / "Morvex" / "Morvex Crash Reporter" / "logs";
    std::vector<fs::path> planted;
    for (int64_t s = 0; s < 4; ++s)
    {
        fs::create_directories(logs);
        planted.push_back(logs / ("crashreport_" + Stamp(s, "%Y-%m-%d_%H-%M-%S") + ".log"));
        std::ofstream(planted.back()) << "an earlier run's log";
        m_user.WriteFile("Exceptions/" + Stamp(s, "%Y.%m.%d %H.%M.%S") + "/marker", "someone else's");
    }
    std::vector<std::string> env = {"XDG_DATA_HOME=" + m_data.Path(), "TMPDIR=" + m_tmp.Path(), "DISPLAY="};
    std::vector<std::string> first = Standard("42"), second = Standard("43");
    first.insert(first.begin(), CRASH_REPORTER_PATH);
    second.insert(second.begin(), CRASH_REPORTER_PATH);
    ChildProcess a(first, m_work.Path(), env), b(second, m_work.Path(), env);
    ProcessResult ra = a.Wait(), rb = b.Wait();
    EXPECT_EQ(ra.exitCode, 0) << ra.out << ra.err;
    EXPECT_EQ(rb.exitCode, 0) << rb.out << rb.err;

    auto reports = Reports(m_received.Path());
    ASSERT_EQ(reports.size(), 2u);
    std::set<std::string> dumps;
    for (const fs::path& report : reports)
    {
        std::string listing = ListUpload(report);
        const bool is42 = listing.find("42.dmp " + Hex(m_in.ReadFile("dumps/42.dmp"))) != std::string::npos;
        const bool is43 = listing.find("43.dmp " + Hex("the other crash")) != std::string::npos;
        EXPECT_NE(is42, is43) << listing;
        dumps.insert(is42 ? "42" : "43");
        EXPECT_EQ(Count(listing, ".dmp "), 1u) << "one crash's files only: " << listing;
    }
    EXPECT_EQ(dumps.size(), 2u);
    for (const fs::path& log : planted)
        EXPECT_EQ(Slurp(log), "an earlier run's log") << log;
    size_t logsNow = 0;
    for (const auto& e : fs::directory_iterator(logs))
        logsNow += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(logsNow, planted.size() + 2);
    size_t withMarker = 0, withDump = 0;
    for (const fs::path& folder : Folders(Exceptions()))
    {
        withMarker += fs::exists(folder / "marker");
        withDump += fs::exists(folder / "42.dmp") || fs::exists(folder / "43.dmp");
        EXPECT_FALSE(fs::exists(folder / "marker") && CountFiles(folder) != 1) << folder;
    }
    EXPECT_EQ(withMarker, 4u);
    EXPECT_EQ(withDump, 2u);
}

// A full disk under the report folder (a 1 MiB tmpfs): the dump cannot be copied, and is sent from
// where it is. Before, the upload went out without the dump.
TEST_F(ReporterFieldFaults, FullReportDiskStillSendsTheDump)
{
    StartCollector();
    // Everywhere: a file-size limit makes every write past 1 MiB fail as a full disk does; the dump
    // compresses, so the archive still fits.
    std::string dump;
    for (int i = 0; dump.size() < (3u << 20); ++i)
        dump += "frame " + std::to_string(i % 1000) + " of a compressible dump\n";
    m_in.WriteFile("dumps/42.dmp", dump);
    {
        Morvex::Test::ScopedFileSizeLimit limit(1 << 20);
        ASSERT_TRUE(limit.Active());
        ProcessResult r = RunArgs(Standard());
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("could not be copied into the report; it is sent from where it is"),
                  std::string::npos)
            << r.out;
    }
    auto reports = Reports(m_received.Path());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(ListUpload(reports[0]), Expected({{"42.dmp", dump},
                                                {"a.log", m_in.ReadFile("logs/a.log")},
                                                {"b.log", m_in.ReadFile("logs/b.log")}}));

    // Where a small file system can be mounted: the report folder's disk is full, the temporary
    // folder is not, and the dump does not compress.
    Morvex::Test::ScopedTmpfs disk(1 << 20);
    if (!disk.Active())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    const std::string incompressible = Incompressible(3 << 20);
    m_in.WriteFile("dumps/42.dmp", incompressible);
    std::vector<std::string> args = Standard();
    args[5] = disk.Path() + "/user";
    ProcessResult r = RunArgs(args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    reports = Reports(m_received.Path());
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(ListUpload(reports[1]), Expected({{"42.dmp", incompressible},
                                                {"a.log", m_in.ReadFile("logs/a.log")},
                                                {"b.log", m_in.ReadFile("logs/b.log")}}));
}

// Where the dialog cannot open because its module is not beside the reporter (a studio shipped the
// binary alone), the run counts as unattended and retries, as a silent one does.
TEST_F(ReporterFieldFaults, NoDialogModuleRetriesLikeASilentRun)
{
    StartCollector({"--status", "503"});
    m_tmp.WriteFile("alone/placeholder", "");
    const std::string alone = m_tmp.Join("alone/CrashReporter");
    fs::copy_file(CRASH_REPORTER_PATH, alone);
    fs::permissions(alone, fs::perms::owner_all);
    std::vector<std::string> args = Standard();
    args.pop_back(); // not --silent
    args.insert(args.begin(), alone);
    ProcessResult r = RunProcess(args, m_work.Path(),
                                 {"XDG_DATA_HOME=" + m_data.Path(), "TMPDIR=" + m_tmp.Path(), "DISPLAY=:0"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Crash dialog not available"), std::string::npos) << r.out;
    // Three attempts, as in background mode (a connection the server dropped may keep one of them
    // from reaching it, so the log counts them).
    EXPECT_EQ(Count(r.err, "Failed to send. Waiting..."), 3u) << r.out << r.err;
    EXPECT_EQ(Count(r.out, "Not in a background mode"), 0u);
    EXPECT_GE(Reports(m_received.Path()).size(), 1u);
}

// Without /proc (a chroot or a sandbox), the archive, which has no name, is still read back for the
// upload.
TEST_F(ReporterFieldFaults, RunsWithoutProc)
{
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's runtime reads its options and the process's threads through /proc.
    GTEST_SKIP() << "the address sanitizer needs /proc";
#endif
    if (geteuid() != 0 || RunProcess({"/usr/bin/unshare", "--mount", "true"}).exitCode != 0)
        GTEST_SKIP() << "a private mount namespace needs root";
    StartCollector();
    std::vector<std::string> inner = {"mount -t tmpfs none /proc && exec \"$0\" \"$@\"", CRASH_REPORTER_PATH};
    std::vector<std::string> switches = Standard();
    inner.insert(inner.end(), switches.begin(), switches.end());
    std::vector<std::string> argv = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--",
                                     "/bin/sh",          "-c"};
    argv.insert(argv.end(), inner.begin(), inner.end());
    ProcessResult r = RunProcess(argv, m_work.Path(),
                                 {"XDG_DATA_HOME=" + m_data.Path(), "TMPDIR=" + m_tmp.Path(), "DISPLAY="});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    auto reports = Reports(m_received.Path());
    ASSERT_EQ(reports.size(), 1u) << r.out << r.err;
    EXPECT_NE(ListUpload(reports[0]).find("42.dmp " + Hex(m_in.ReadFile("dumps/42.dmp"))), std::string::npos);
}

// A --user-path that cannot hold a report folder (a file; and, for a user without root's rights, a
// read-only folder): the report folder moves to the user data folder. Before, exit 3 and nothing sent.
TEST_F(ReporterFieldFaults, UnusableUserPathStillSends)
{
    StartCollector();
    m_work.WriteFile("userfile", "mine");
    std::vector<std::string> args = Standard();
    args[5] = m_work.Join("userfile");
    ProcessResult r = RunArgs(args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("Could not make the report folder in '" + m_work.Join("userfile/Exceptions")),
              std::string::npos)
        << r.err;
    auto reports = Reports(m_received.Path());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(ListUpload(reports[0]).find("42.dmp " + Hex(m_in.ReadFile("dumps/42.dmp"))), std::string::npos);
    const fs::path fallback = fs::path(m_data.Path()) / "Morvex" / "Morvex Crash Reporter" / "exceptions";
    ASSERT_EQ(Folders(fallback).size(), 1u);
    EXPECT_EQ(CountFiles(Folders(fallback)[0]), 3u);
    EXPECT_EQ(m_work.ReadFile("userfile"), "mine");

    // The same with a folder the player cannot write to, run without root's rights.
    std::vector<std::string> prefix = Morvex::Test::AsUnprivilegedUser();
    for (const std::string& dir : {m_in.Path(), m_work.Path(), m_in.Join("dumps"), m_in.Join("logs")})
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    for (const std::string& dir : {m_data.Path(), m_tmp.Path()})
        fs::permissions(dir, fs::perms::all);
    fs::create_directories(fs::path(m_data.Path()) / "Morvex");
    fs::permissions(fs::path(m_data.Path()) / "Morvex", fs::perms::all);
    fs::permissions(fallback.parent_path(), fs::perms::all);
    fs::permissions(fallback, fs::perms::all);
    fs::permissions(fallback.parent_path() / "logs", fs::perms::all);
    m_user.WriteFile("ro/keep", "x");
    fs::permissions(m_user.Path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(m_user.Join("ro"), fs::perms::owner_read | fs::perms::owner_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
    args[5] = m_user.Join("ro");
    ProcessResult unprivileged = RunArgs(args, {}, prefix);
    EXPECT_EQ(unprivileged.exitCode, 0) << unprivileged.out << unprivileged.err;
    EXPECT_EQ(Reports(m_received.Path()).size(), 2u) << unprivileged.out << unprivileged.err;
    EXPECT_NE(unprivileged.err.find("Could not make the report folder"), std::string::npos)
        << unprivileged.err;
}

// A temporary folder that cannot take the archive (a file in its place; a full 64 KiB tmpfs): the
// archive is built in the report folder instead, and nothing is left in either. The old fallback, a
// predictable name in the working directory opened through any link planted there, is gone.
TEST_F(ReporterFieldFaults, UnusableTemporaryFolderStillSends)
{
    StartCollector();
    m_work.WriteFile("victim", "precious");
    for (int i = 0; i < 100; ++i)
        for (int j = 0; j < 100; ++j)
            symlink(m_work.Join("victim").c_str(),
                    m_work.Join("morvextmp_" + std::to_string(i) + std::to_string(j) + ".tmp").c_str());
    m_work.WriteFile("notafolder", "x");
    Morvex::Test::ScopedTmpfs full(64 << 10);
    std::vector<std::string> tmpdirs = {m_work.Join("notafolder")};
    if (full.Active())
    {
        tmpdirs.push_back(full.Path());
        m_in.WriteFile("dumps/42.dmp", Incompressible(1 << 20));
    }
    size_t expected = 0;
    for (const std::string& tmpdir : tmpdirs)
    {
        SCOPED_TRACE(tmpdir);
        ProcessResult r = RunArgs(Standard(), {"TMPDIR=" + tmpdir});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Sent successfully"), std::string::npos) << r.out << r.err;
        auto reports = Reports(m_received.Path());
        ASSERT_EQ(reports.size(), ++expected);
        EXPECT_NE(ListUpload(reports.back()).find("42.dmp " + Hex(m_in.ReadFile("dumps/42.dmp"))),
                  std::string::npos);
    }
    EXPECT_EQ(m_work.ReadFile("victim"), "precious");
    if (full.Active())
    {
        EXPECT_TRUE(fs::is_empty(full.Path()));
    }
    for (const fs::path& folder : Folders(Exceptions()))
        EXPECT_EQ(CountFiles(folder), 3u) << "copies only, no archive: " << folder;
}

// However the reporter ends during the upload (killed, terminated, out of CPU time), no archive is
// left behind: the archive never had a name.
TEST_F(ReporterFieldFaults, StoppedDuringTheUploadLeavesNoArchive)
{
    StartCollector({"--delay-ms", "4000"});
    m_work.WriteFile("crash-reporter.cfg", "set crash_url \"" + m_collector->Url("/submit/") +
                                               "\"\nset ElasticsearchUrl \"\"\nset retry_count 1\n");
    for (int signal : {SIGKILL, SIGTERM, SIGXCPU})
    {
        SCOPED_TRACE(signal);
        std::vector<std::string> argv = Standard();
        argv.insert(argv.begin(), CRASH_REPORTER_PATH);
        const size_t before = Reports(m_received.Path()).size();
        ChildProcess reporter(argv, m_work.Path(),
                              {"XDG_DATA_HOME=" + m_data.Path(), "TMPDIR=" + m_tmp.Path(), "DISPLAY="});
        for (int i = 0; i < 200 && Reports(m_received.Path()).size() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_GT(Reports(m_received.Path()).size(), before) << "the upload never started";
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        reporter.Signal(signal);
        ProcessResult r = reporter.Wait();
        EXPECT_EQ(r.exitCode, 128 + signal) << r.out << r.err;
        EXPECT_TRUE(fs::is_empty(m_tmp.Path()));
    }
    for (const fs::path& folder : Folders(Exceptions()))
        EXPECT_EQ(CountFiles(folder), 3u) << folder;
}

// Bytes that are not UTF-8 in the fields: the upload keeps them byte for byte, the event stays valid
// JSON with U+FFFD in their place. An event answered with a redirect counts as not delivered.
TEST_F(ReporterFieldFaults, NonUtf8FieldsAndARedirectedEvent)
{
    StartCollector({"--event-status", "302"});
    std::vector<std::string> args = Standard();
    args[9] = "Caf\xe9";
    args.insert(args.end(), {"--additional", "version-type=\xff\xfe;k=\xc3"});
    ProcessResult r = RunArgs(args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("AddElasticEvent: the server answered 302 (a redirect, not followed)"),
              std::string::npos)
        << r.err;
    auto reports = Reports(m_received.Path());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(Slurp(reports[0] / "fields.json").find("\"ProductName\": \"Caf\xef\xbf\xbd\""),
              std::string::npos);
    // 43 61 66 e9: "Caf\xe9" as it was sent.
    EXPECT_NE(Slurp(reports[0] / "meta.json").find("\"valueHex\": \"436166e9\""), std::string::npos)
        << Slurp(reports[0] / "meta.json");
    ProcessResult check = RunProcess({"/usr/bin/python3", "-c",
                                      "import json,sys\n"
                                      "d=json.loads(open(sys.argv[1],'rb').read().decode('utf-8'))\n"
                                      "print(d['title']); print(d['tags'][1]); print(d['desc'])\n",
                                      (fs::path(m_received.Path()) / "events" / "0001.json").string()});
    EXPECT_EQ(check.exitCode, 0) << check.err;
    EXPECT_EQ(check.out, "Caf\xef\xbf\xbd crashed\n\xef\xbf\xbd\xef\xbf\xbd\n"
                         "version-type=\xef\xbf\xbd\xef\xbf\xbd<br>k=\xef\xbf\xbd<br>\n");
}

// An index server that answers without end, or never: the event is given up (a bounded answer, a
// limit of its own), and the report is delivered. Before, the endless answer exhausted memory and
// ended the process before anything was sent, and a silent one held the report for a minute.
TEST_F(ReporterFieldFaults, MisbehavingIndexServerDoesNotStopTheReport)
{
    StartCollector();
    for (Morvex::Test::RawServer::Mode mode :
         {Morvex::Test::RawServer::Mode::Endless, Morvex::Test::RawServer::Mode::Silent})
    {
        SCOPED_TRACE(static_cast<int>(mode));
        Morvex::Test::RawServer index(mode);
        m_work.WriteFile("crash-reporter.cfg",
                         "set crash_url \"" + m_collector->Url("/submit/") + "\"\nset ElasticsearchUrl \"" +
                             index.Url("/events/prod/") + "\"\nset ElasticsearchTimeoutSec 2\n");
        const size_t before = Reports(m_received.Path()).size();
        ProcessResult r = RunArgs(Standard());
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(Reports(m_received.Path()).size(), before + 1) << r.out << r.err;
        if (mode == Morvex::Test::RawServer::Mode::Endless)
        {
            EXPECT_NE(r.out.find("the rest was not read"), std::string::npos) << r.out;
        }
        else
        {
            // The event's own limit ended it, not the client's default minute.
            EXPECT_NE(r.out.find("Operation timed out after 2"), std::string::npos) << r.out;
            EXPECT_NE(r.err.find("AddElasticEvent: ErrorCode::TIMEOUT"), std::string::npos) << r.err;
        }
    }
}

namespace
{
// Reports that could not be delivered are kept and sent by later runs: each case is a report that
// used to stay on disk unsent for ever, or that flooded the server.
class ReporterKeepsReports : public ReporterFieldFaults
{
protected:
    void WriteConfig(const std::string& uploadUrl, const std::string& eventUrl, const std::string& extra)
    {
        m_work.WriteFile("crash-reporter.cfg", "set crash_url \"" + uploadUrl +
                                                   "\"\nset ElasticsearchUrl \"" + eventUrl + "\"\n" + extra);
    }
    // A report folder's state file, as text.
    std::string StateOf(const fs::path& folder) const
    {
        return Slurp(folder.parent_path() / ".morvex-state" / (folder.filename().string() + ".report"));
    }
    ProcessResult SendPending() { return RunArgs({"--send-pending", "--user-path", m_user.Path()}); }
    // The collector's uploads that arrived whole.
    static size_t Complete(const std::vector<fs::path>& reports)
    {
        size_t n = 0;
        for (const fs::path& report : reports)
            n += Slurp(report / "meta.json").find("\"complete\": true") != std::string::npos;
        return n;
    }
    static bool Has(const std::string& text, const std::string& what)
    {
        return text.find(what) != std::string::npos;
    }
    // Waits (at most a minute) for a file to appear.
    static bool WaitFor(const fs::path& path)
    {
        for (int i = 0; i < 3000 && !fs::exists(path); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return fs::exists(path);
    }
};
} // namespace

// The server is down for the crash and up again at the next game start: the launcher's --send-pending
// delivers the kept report with the fields the player gave, posts the event the first run could not,
// and nothing is sent a third time.
TEST_F(ReporterKeepsReports, ServerDownThenUpDeliversTheKeptReportOnce)
{
    StartCollector({"--report-id", "R-2024-0001"});
    const int port = m_collector->port();
    WriteConfig(m_collector->Url("/submit/"), m_collector->Url("/events/prod/"),
                "set retry_count 2\nset retry_wait_sec 0\nset pending_backoffBaseSec 0\n");
    m_collector->Stop();
    const std::string comments = "it broke\n\nwhile loading \"level 3\" \\ with\ttabs";
    std::vector<std::string> args = Standard();
    args.insert(args.end(), {"--comments", comments, "--additional", "version-type=release;script="});
    ProcessResult first = RunArgs(args);
    EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
    EXPECT_EQ(Count(first.err, "Failed to send. Waiting..."), 2u) << first.err;
    EXPECT_TRUE(Has(first.out, "The report is kept, not sent: '")) << first.out;
    auto folders = Folders(Exceptions());
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(CountFiles(folders[0]), 3u) << "the folder shows the report's files only";
    EXPECT_TRUE(Has(StateOf(folders[0]), "status pending\n")) << StateOf(folders[0]);
    // One run, however many uploads it made, is one attempt.
    EXPECT_TRUE(Has(StateOf(folders[0]), "attempts 1\n")) << StateOf(folders[0]);
    EXPECT_TRUE(Has(StateOf(folders[0]), "uploads 2\n")) << StateOf(folders[0]);

    // Up again, where it was.
    m_collector = std::make_unique<CollectorProcess>(
        COLLECTOR_PATH, std::vector<std::string>{"--port", std::to_string(port), "--data", m_received.Path(),
                                                 "--report-id", "R-2024-0001"});
    ASSERT_EQ(m_collector->port(), port) << m_collector->output();
    ProcessResult second = SendPending();
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_TRUE(Has(second.out, "Sending pending report '" + folders[0].string() + "' (attempt 2)"))
        << second.out;
    EXPECT_TRUE(Has(second.out, "Server report id: R-2024-0001")) << second.out;
    auto reports = Reports(m_received.Path());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(
        Slurp(reports[0] / "fields.json"),
        "{\"Id\": \"42\", \"Comments\": \"it broke\\n\\nwhile loading \\\"level 3\\\" \\\\ with\\ttabs\", "
        "\"ProductName\": \"Demo\", \"Platform\": \"Linux64\", \"Additional\": "
        "\"version-type=release;script=\"}\n");
    EXPECT_EQ(ListUpload(reports[0]), Expected({{"42.dmp", m_in.ReadFile("dumps/42.dmp")},
                                                {"a.log", m_in.ReadFile("logs/a.log")},
                                                {"b.log", m_in.ReadFile("logs/b.log")}}));
    EXPECT_TRUE(fs::exists(fs::path(m_received.Path()) / "events" / "0001.json"));
    EXPECT_TRUE(Has(StateOf(folders[0]), "status delivered\n")) << StateOf(folders[0]);
    EXPECT_TRUE(Has(StateOf(folders[0]), "server-id R-2024-0001\n")) << StateOf(folders[0]);

    // Neither the launcher nor the next crash sends it again.
    EXPECT_EQ(SendPending().exitCode, 0);
    ProcessResult next = RunArgs(Standard("43"));
    EXPECT_EQ(next.exitCode, 0) << next.out << next.err;
    EXPECT_EQ(Reports(m_received.Path()).size(), 2u);
    EXPECT_FALSE(fs::exists(fs::path(m_received.Path()) / "events" / "0003.json")) << "one event per report";
    EXPECT_TRUE(fs::is_empty(m_tmp.Path()));
}

// The reporter is killed while the collector is still reading the upload: the next crash's run sends
// its own report and then the kept one, so the collector ends up with exactly one whole copy of it.
TEST_F(ReporterKeepsReports, KilledMidUploadIsSentWholeByTheNextRun)
{
    StartCollector({"--hold-after-bytes", "65536"});
    WriteConfig(m_collector->Url("/submit/"), "", "set retry_count 1\nset pending_backoffBaseSec 0\n");
    m_in.WriteFile("dumps/42.dmp", Incompressible(4 << 20));
    std::vector<std::string> argv = Standard();
    argv.insert(argv.begin(), CRASH_REPORTER_PATH);
    ChildProcess reporter(argv, m_work.Path(),
                          {"XDG_DATA_HOME=" + m_data.Path(), "TMPDIR=" + m_tmp.Path(), "DISPLAY="});
    ASSERT_TRUE(WaitFor(m_received.Join("holding"))) << "the upload never started";
    reporter.Signal(SIGKILL);
    EXPECT_EQ(reporter.Wait().exitCode, 128 + SIGKILL);
    m_received.WriteFile("release", "");
    ASSERT_EQ(Reports(m_received.Path()).size(), 1u);
    ASSERT_TRUE(WaitFor(Reports(m_received.Path())[0] / "meta.json"));
    EXPECT_EQ(Complete(Reports(m_received.Path())), 0u) << Slurp(Reports(m_received.Path())[0] / "meta.json");

    TempDir received;
    CollectorProcess collector(COLLECTOR_PATH, {"--port", "0", "--data", received.Path()});
    ASSERT_GT(collector.port(), 0);
    WriteConfig(collector.Url("/submit/"), "", "set retry_count 1\nset pending_backoffBaseSec 0\n");
    m_in.WriteFile("dumps/43.dmp", "the next crash");
    ProcessResult r = RunArgs(Standard("43"));
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    auto reports = Reports(received.Path());
    ASSERT_EQ(reports.size(), 2u) << r.out << r.err;
    EXPECT_EQ(Complete(reports), 2u);
    EXPECT_TRUE(Has(ListUpload(reports[0]), "43.dmp " + Hex("the next crash"))) << "its own report first";
    EXPECT_EQ(ListUpload(reports[1]), Expected({{"42.dmp", m_in.ReadFile("dumps/42.dmp")},
                                                {"a.log", m_in.ReadFile("logs/a.log")},
                                                {"b.log", m_in.ReadFile("logs/b.log")}}));
    EXPECT_EQ(SendPending().exitCode, 0);
    EXPECT_EQ(Reports(received.Path()).size(), 2u) << "sent once";
}

// An answer that says the report will never be taken ends its life: it is not sent again, by the
// launcher nor by later crashes.
TEST_F(ReporterKeepsReports, RejectedReportsAreNotSentAgain)
{
    for (const char* status : {"413", "400"})
    {
        SCOPED_TRACE(status);
        TempDir received;
        CollectorProcess collector(COLLECTOR_PATH,
                                   {"--port", "0", "--data", received.Path(), "--status", status});
        ASSERT_GT(collector.port(), 0);
        WriteConfig(collector.Url("/submit/"), "", "set retry_count 1\nset pending_backoffBaseSec 0\n");
        ProcessResult r = RunArgs(Standard());
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(Has(r.err, std::string("The server refused the report for good (HTTP ") + status + ")"))
            << r.err;
        EXPECT_EQ(SendPending().exitCode, 0);
        EXPECT_EQ(Reports(received.Path()).size(), 1u);
    }
    for (const fs::path& folder : Folders(Exceptions()))
        EXPECT_TRUE(Has(StateOf(folder), "status rejected\n")) << StateOf(folder);
}

// A server that asks for a wait gets it: the in-run wait follows Retry-After, not retry_wait_sec.
TEST_F(ReporterKeepsReports, RetryAfterSetsTheInRunWait)
{
    StartCollector({"--status", "503", "--retry-after", "2"});
    WriteConfig(m_collector->Url("/submit/"), "", "set retry_count 2\nset retry_wait_sec 600\n");
    ProcessResult r = RunArgs(Standard());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Count(r.out, "The server asked to wait 2 s before the next attempt"), 1u) << r.out;
    EXPECT_EQ(Reports(m_received.Path()).size(), 2u);
}

// A game that crashes in a loop: twenty crashes within the hour send ten reports; the other ten are
// kept, each with its files, for later.
TEST_F(ReporterKeepsReports, CrashLoopIsHeldToTheHourlyAllowance)
{
    StartCollector();
    WriteConfig(m_collector->Url("/submit/"), "", "set retry_count 1\nset reports_maxPerHour 10\n");
    for (int i = 0; i < 20; ++i)
    {
        m_in.WriteFile("dumps/" + std::to_string(i) + ".dmp", "crash " + std::to_string(i));
        ProcessResult r = RunArgs(Standard(std::to_string(i)));
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(Has(r.out, "10 uploads were made in the last hour; the report is kept and sent later"),
                  i >= 10)
            << i << r.out;
    }
    EXPECT_EQ(Reports(m_received.Path()).size(), 10u);
    size_t pending = 0, delivered = 0;
    for (const fs::path& folder : Folders(Exceptions()))
    {
        pending += Has(StateOf(folder), "status pending\n");
        delivered += Has(StateOf(folder), "status delivered\n");
        EXPECT_EQ(CountFiles(folder), 3u) << folder;
    }
    EXPECT_EQ(pending, 10u);
    EXPECT_EQ(delivered, 10u);
}

// Two launchers work through the same queue at once: while the first is held in the middle of one
// report's upload, the second sends all the others and leaves that one alone; each arrives once.
TEST_F(ReporterKeepsReports, TwoReportersSendTheSameQueueOnce)
{
    StartCollector();
    const std::string down = m_collector->Url("/submit/");
    m_collector->Stop();
    WriteConfig(down, "", "set retry_count 1\nset pending_backoffBaseSec 0\n");
    for (int i = 0; i < 4; ++i)
    {
        m_in.WriteFile("dumps/" + std::to_string(i) + ".dmp", "crash " + std::to_string(i));
        EXPECT_EQ(RunArgs(Standard(std::to_string(i))).exitCode, 0);
    }
    StartCollector({"--hold-after-bytes", "200"});
    WriteConfig(m_collector->Url("/submit/"), "", "set retry_count 1\nset pending_backoffBaseSec 0\n");
    std::vector<std::string> argv = {CRASH_REPORTER_PATH, "--send-pending", "--user-path", m_user.Path()};
    std::vector<std::string> env = {"XDG_DATA_HOME=" + m_data.Path(), "TMPDIR=" + m_tmp.Path(), "DISPLAY="};
    ChildProcess first(argv, m_work.Path(), env);
    ASSERT_TRUE(WaitFor(m_received.Join("holding")));
    ProcessResult second = RunArgs({"--send-pending", "--user-path", m_user.Path()});
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_EQ(Count(second.out, "Sending pending report"), 3u) << second.out;
    m_received.WriteFile("release", "");
    ProcessResult one = first.Wait();
    EXPECT_EQ(one.exitCode, 0) << one.out << one.err;
    EXPECT_EQ(Count(one.out, "Sending pending report"), 1u) << one.out;
    std::multiset<std::string> arrived;
    for (const fs::path& report : Reports(m_received.Path()))
        arrived.insert(ListUpload(report).substr(0, ListUpload(report).find('\n')));
    EXPECT_EQ(arrived, (std::multiset<std::string>{"0.dmp " + Hex("crash 0"), "1.dmp " + Hex("crash 1"),
                                                   "2.dmp " + Hex("crash 2"), "3.dmp " + Hex("crash 3")}));
    EXPECT_EQ(Complete(Reports(m_received.Path())), 4u);
}

// The store stays within reports_maxKept: of 60 delivered reports and a new one, the 11 oldest go.
TEST_F(ReporterKeepsReports, StoreKeepsItsNewestFifty)
{
    StartCollector();
    WriteConfig(m_collector->Url("/submit/"), "", "set retry_count 1\n");
    std::string userPath;
    for (char c : m_user.Path())
        userPath += c == ' ' ? std::string("\\s") : c == '\\' ? std::string("\\\\") : std::string(1, c);
    const int64_t now = static_cast<int64_t>(time(nullptr)) * 1000;
    for (int i = 0; i < 60; ++i)
    {
        const std::string name = "old " + std::to_string(100 + i);
        m_user.WriteFile("Exceptions/" + name + "/" + std::to_string(i) + ".dmp", "delivered long ago");
        m_user.WriteFile("Exceptions/.morvex-state/" + name + ".report",
                         "morvex-report 1\nstatus delivered\nuser-path " + userPath + "\nid " +
                             std::to_string(i) + "\ncreated " + std::to_string(now - (60 - i) * 60000) +
                             "\nfile 1 0 0 " + std::to_string(i) + ".dmp \nend\n");
    }
    ProcessResult r = RunArgs(Standard());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Reports(m_received.Path()).size(), 1u) << "delivered reports are not sent again";
    auto folders = Folders(Exceptions());
    ASSERT_EQ(folders.size(), 50u);
    EXPECT_EQ(CountFiles(folders[0]), 3u) << "the run's own report stays: " << folders[0];
    EXPECT_EQ(folders[1].filename(), "old 111") << "the eleven oldest went";
    EXPECT_EQ(folders.back().filename(), "old 159");
    EXPECT_FALSE(fs::exists(Exceptions() / ".morvex-state" / "old 110.report"));
    EXPECT_TRUE(fs::exists(Exceptions() / ".morvex-state" / "old 111.report"));
    EXPECT_FALSE(Has(r.out, "removing pending report"));
}

// Proxies: http_proxy (and https_proxy) from the environment, no_proxy's exceptions, and curl_proxy
// naming one in the configuration. The local proxy takes the requests itself.
TEST_F(ReporterKeepsReports, ProxiesAreHonoured)
{
    Morvex::Test::RawServer proxy(Morvex::Test::RawServer::Mode::Proxy);
    const std::string proxyUrl = proxy.Url("");
    WriteConfig("http://reports.invalid/submit/", "", "set retry_count 1\n");
    ProcessResult viaEnv = RunArgs(Standard(), {"http_proxy=" + proxyUrl, "no_proxy="});
    EXPECT_EQ(viaEnv.exitCode, 0) << viaEnv.out << viaEnv.err;
    EXPECT_TRUE(Has(viaEnv.out, "Server report id: proxied-id")) << viaEnv.out << viaEnv.err;

    WriteConfig("http://reports.invalid/submit/", "",
                "set retry_count 1\nset curl_proxy \"" + proxyUrl + "\"\n");
    ProcessResult viaCvar = RunArgs(Standard(), {"http_proxy=", "no_proxy="});
    EXPECT_EQ(viaCvar.exitCode, 0) << viaCvar.out << viaCvar.err;
    EXPECT_TRUE(Has(viaCvar.out, "Server report id: proxied-id")) << viaCvar.out << viaCvar.err;

    // https: the proxy is asked for a tunnel (it cannot give one: the report stays pending).
    WriteConfig("https://reports.invalid/submit/", "", "set retry_count 1\n");
    ProcessResult viaHttps = RunArgs(Standard(), {"https_proxy=" + proxyUrl, "no_proxy="});
    EXPECT_EQ(viaHttps.exitCode, 0) << viaHttps.out << viaHttps.err;
    EXPECT_TRUE(Has(viaHttps.out, "The report is kept, not sent")) << viaHttps.out << viaHttps.err;

    EXPECT_EQ(proxy.RequestLines(), (std::vector<std::string>{"POST http://reports.invalid/submit/ HTTP/1.1",
                                                              "POST http://reports.invalid/submit/ HTTP/1.1",
                                                              "CONNECT reports.invalid:443 HTTP/1.1"}));

    // no_proxy names the collector's host: it is reached directly. Its report delivered, the one the
    // https proxy could not carry follows at once.
    StartCollector();
    WriteConfig(m_collector->Url("/submit/"), "", "set retry_count 1\n");
    ProcessResult direct = RunArgs(Standard(), {"http_proxy=" + proxyUrl, "no_proxy=127.0.0.1"});
    EXPECT_EQ(direct.exitCode, 0) << direct.out << direct.err;
    EXPECT_EQ(Reports(m_received.Path()).size(), 2u);
    EXPECT_EQ(proxy.RequestLines().size(), 3u);
}

// What a launcher's --send-pending says: 2 without --user-path, 0 when all went well (or nothing
// was kept), 3 when a kept report could not be read whole; that report is still sent, with the files
// its folder holds.
TEST_F(ReporterKeepsReports, SendPendingExitCodesAndADamagedState)
{
    StartCollector();
    WriteConfig(m_collector->Url("/submit/"), "", "set pending_backoffBaseSec 0\n");
    EXPECT_EQ(RunArgs({"--send-pending"}).exitCode, 2);
    EXPECT_EQ(SendPending().exitCode, 0) << "nothing kept";

    m_user.WriteFile("Exceptions/2024.01.02 03.04.05/42.dmp", "the dump");
    m_user.WriteFile("Exceptions/.morvex-state/2024.01.02 03.04.05.report",
                     std::string("\0\xff garbage", 10));
    ProcessResult r = SendPending();
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "it is kept as pending with the files its folder holds")) << r.out;
    auto reports = Reports(m_received.Path());
    ASSERT_EQ(reports.size(), 1u) << r.out << r.err;
    EXPECT_EQ(ListUpload(reports[0]), Expected({{"42.dmp", "the dump"}}));
    EXPECT_TRUE(Has(Slurp(reports[0] / "fields.json"), "\"Id\": \"2024.01.02 03.04.05\""))
        << Slurp(reports[0] / "fields.json");
    EXPECT_EQ(SendPending().exitCode, 0) << "its state is whole again, and delivered";
    EXPECT_EQ(Reports(m_received.Path()).size(), 1u);
}

namespace
{
// Kept reports across clock jumps and server outages: each case left a report unsent for ever,
// abandoned while the server was up, or uploaded more often than it should.
class ReporterSchedule : public ReporterKeepsReports
{
protected:
    void SetUp() override
    {
        ReporterKeepsReports::SetUp();
        // An address where nothing listens: a collector's, once it has stopped.
        CollectorProcess gone(COLLECTOR_PATH, {"--port", "0", "--data", m_received.Path()});
        m_down = gone.Url("/submit/");
    }
    // The reporter with its clock moved by `shift` (faketime's notation: "+365d", "-365d"); the
    // collector and the test keep the real time.
    ProcessResult RunShifted(const std::string& shift, std::vector<std::string> args)
    {
        return RunArgs(std::move(args),
                       {"FAKETIME_DONT_FAKE_MONOTONIC=1", "ASAN_OPTIONS=verify_asan_link_order=0"},
                       {kFaketime, "-m", "-f", shift});
    }
    static bool HaveFaketime()
    {
        if (access(kFaketime, X_OK) != 0)
            return false;
        // The tool is there; the clock it gives must be a year off.
        ProcessResult year = RunProcess({kFaketime, "-m", "-f", "+365d", "/bin/date", "-u", "+%s"});
        return year.exitCode == 0 &&
               std::atoll(year.out.c_str()) > static_cast<long long>(time(nullptr)) + 300 * 86400;
    }
    // A number of a report's state ("next", "created", "attempts", ...); -1 when it has none.
    long long StateNumber(const fs::path& folder, const std::string& key) const
    {
        std::smatch m;
        const std::string text = StateOf(folder);
        return std::regex_search(text, m, std::regex("(^|\n)" + key + " ([0-9]+)\n")) ? std::stoll(m[2]) : -1;
    }
    static long long NowMs() { return static_cast<long long>(time(nullptr)) * 1000; }
    fs::path OnlyFolder()
    {
        auto folders = Folders(Exceptions());
        EXPECT_EQ(folders.size(), 1u);
        return folders.empty() ? fs::path() : folders[0];
    }

    static constexpr const char* kFaketime = "/usr/bin/faketime";
    static constexpr long long kDayMs = 86400000LL;
    std::string m_down;
};
} // namespace

// A silent run made while the clock was a year ahead stores a next attempt a year out. The next run
// with the clock put right brings that time back to now in the state file itself (even when it sends
// nothing), and sends the report once the server is up.
TEST_F(ReporterSchedule, ATimeAYearAheadIsBroughtBackAndTheReportSent)
{
    if (!HaveFaketime())
        GTEST_SKIP() << "faketime (Debian package faketime) is not installed or does not work here";
    WriteConfig(m_down, "", "set retry_count 2\nset retry_wait_sec 0\nset pending_backoffBaseSec 900\n");
    ProcessResult ahead = RunShifted("+365d", Standard());
    EXPECT_EQ(ahead.exitCode, 0) << ahead.out << ahead.err;
    const fs::path folder = OnlyFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(Has(StateOf(folder), "status pending\n")) << StateOf(folder);
    ASSERT_GT(StateNumber(folder, "next"), NowMs() + 300 * kDayMs) << StateOf(folder);

    // A launcher run that sends nothing (pending_maxPerRun 0) still puts the times right on disk.
    WriteConfig(m_down, "", "set pending_maxPerRun 0\n");
    EXPECT_EQ(SendPending().exitCode, 0);
    EXPECT_LE(StateNumber(folder, "next"), NowMs() + kDayMs) << StateOf(folder);
    EXPECT_LE(StateNumber(folder, "created"), NowMs() + 1000) << StateOf(folder);
    EXPECT_TRUE(Has(StateOf(folder), "status pending\n")) << StateOf(folder);

    StartCollector();
    WriteConfig(m_collector->Url("/submit/"), "", "set retry_count 1\nset pending_backoffBaseSec 900\n");
    ProcessResult up = SendPending();
    EXPECT_EQ(up.exitCode, 0) << up.out << up.err;
    EXPECT_EQ(Reports(m_received.Path()).size(), 1u) << up.out;
    EXPECT_TRUE(Has(StateOf(folder), "status delivered\n")) << StateOf(folder);
}

// A report made with the clock a year behind, and a launcher run with the clock a year ahead: the
// year between its creation and the run is not age it lived through. With the server down it is tried
// and kept (not abandoned after one attempt, nor before it is tried); with the server up it is sent.
TEST_F(ReporterSchedule, AClockAYearOffNeitherAbandonsNorStrandsAReport)
{
    if (!HaveFaketime())
        GTEST_SKIP() << "faketime (Debian package faketime) is not installed or does not work here";
    const struct
    {
        const char* name;
        const char* made;     // the clock of the crash's run
        const char* launcher; // the clock of the launcher's runs
    } cases[] = {{"made a year behind", "-365d", "+0d"}, {"launcher a year ahead", "+0d", "+365d"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove_all(Exceptions());
        WriteConfig(m_down, "", "set retry_count 1\nset pending_backoffBaseSec 0\n");
        ProcessResult made = RunShifted(c.made, Standard());
        EXPECT_EQ(made.exitCode, 0) << made.out << made.err;
        const fs::path folder = OnlyFolder();
        ASSERT_FALSE(folder.empty());
        EXPECT_TRUE(Has(StateOf(folder), "attempts 1\n")) << StateOf(folder);

        const std::vector<std::string> sendPending = {"--send-pending", "--user-path", m_user.Path()};
        ProcessResult down = RunShifted(c.launcher, sendPending);
        EXPECT_EQ(down.exitCode, 0) << down.out << down.err;
        EXPECT_TRUE(Has(down.out, "(attempt 2)")) << down.out;
        EXPECT_FALSE(Has(down.out + down.err, "abandoned")) << down.out << down.err;
        EXPECT_TRUE(Has(StateOf(folder), "status pending\n")) << StateOf(folder);
        EXPECT_TRUE(Has(StateOf(folder), "attempts 2\n")) << StateOf(folder);

        TempDir received;
        CollectorProcess collector(COLLECTOR_PATH, {"--port", "0", "--data", received.Path()});
        ASSERT_GT(collector.port(), 0);
        WriteConfig(collector.Url("/submit/"), "", "set retry_count 1\nset pending_backoffBaseSec 0\n");
        ProcessResult up = RunShifted(c.launcher, sendPending);
        EXPECT_EQ(up.exitCode, 0) << up.out << up.err;
        EXPECT_EQ(Reports(received.Path()).size(), 1u) << up.out << up.err;
        EXPECT_TRUE(Has(StateOf(folder), "status delivered\n")) << StateOf(folder);
    }
}

// Reports kept because the server failed wait out their backoff only until the server takes a report
// again: the run whose own report is delivered sends them at once (oldest first, within
// pending_maxPerRun), and so does a launcher run once one due report went through.
TEST_F(ReporterSchedule, AfterADeliveryTheReportsTheServerFailedGoAtOnce)
{
    {
        CollectorProcess failing(COLLECTOR_PATH,
                                 {"--port", "0", "--data", m_received.Path(), "--status", "503"});
        ASSERT_GT(failing.port(), 0);
        WriteConfig(failing.Url("/submit/"), "", "set retry_count 1\nset pending_backoffBaseSec 3600\n");
        for (int i = 0; i < 4; ++i)
        {
            m_in.WriteFile("dumps/" + std::to_string(i) + ".dmp", "crash " + std::to_string(i));
            EXPECT_EQ(RunArgs(Standard(std::to_string(i))).exitCode, 0);
        }
    }
    const auto kept = Folders(Exceptions());
    ASSERT_EQ(kept.size(), 4u);
    auto firstFile = [](const fs::path& report)
    {
        const std::string list = ListUpload(report);
        return list.substr(0, list.find(' '));
    };

    TempDir received;
    CollectorProcess collector(COLLECTOR_PATH, {"--port", "0", "--data", received.Path()});
    ASSERT_GT(collector.port(), 0);
    WriteConfig(collector.Url("/submit/"), "",
                "set retry_count 1\nset pending_backoffBaseSec 3600\nset pending_maxPerRun 2\n");
    m_in.WriteFile("dumps/own.dmp", "the new crash");
    ProcessResult own = RunArgs(Standard("own"));
    EXPECT_EQ(own.exitCode, 0) << own.out << own.err;
    auto reports = Reports(received.Path());
    ASSERT_EQ(reports.size(), 3u) << own.out;
    EXPECT_EQ(firstFile(reports[0]), "own.dmp");
    EXPECT_EQ(firstFile(reports[1]), "0.dmp");
    EXPECT_EQ(firstFile(reports[2]), "1.dmp");

    // The launcher: only the newest is due; once it is through, the older one follows.
    const fs::path stateFile =
        kept[3].parent_path() / ".morvex-state" / (kept[3].filename().string() + ".report");
    const std::string state = Slurp(stateFile);
    std::ofstream(stateFile, std::ios::binary | std::ios::trunc)
        << std::regex_replace(state, std::regex("\nnext [0-9]+\n"), "\nnext 0\n");
    ProcessResult launcher = SendPending();
    EXPECT_EQ(launcher.exitCode, 0) << launcher.out << launcher.err;
    reports = Reports(received.Path());
    ASSERT_EQ(reports.size(), 5u) << launcher.out;
    EXPECT_EQ(firstFile(reports[3]), "3.dmp");
    EXPECT_EQ(firstFile(reports[4]), "2.dmp");
    for (const fs::path& folder : kept)
        EXPECT_TRUE(Has(StateOf(folder), "status delivered\n")) << StateOf(folder);
}

// A silent run against a server that answers 503 to each of its three uploads has made one attempt:
// the next is due after the first backoff step, not the third.
TEST_F(ReporterSchedule, ASilentRunIsOneAttemptHoweverManyUploads)
{
    StartCollector({"--status", "503"});
    WriteConfig(m_collector->Url("/submit/"), "",
                "set retry_count 3\nset retry_wait_sec 0\nset pending_backoffBaseSec 900\n");
    const long long before = NowMs();
    ProcessResult r = RunArgs(Standard());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Reports(m_received.Path()).size(), 3u);
    const fs::path folder = OnlyFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_TRUE(Has(StateOf(folder), "attempts 1\n")) << StateOf(folder);
    EXPECT_TRUE(Has(StateOf(folder), "uploads 3\n")) << StateOf(folder);
    EXPECT_GE(StateNumber(folder, "next"), before + 900000 - 1000) << StateOf(folder);
    EXPECT_LE(StateNumber(folder, "next"), NowMs() + 900000 + 1000) << StateOf(folder);
}

// An answer that says the report will never be taken is final for the run too: with three attempts
// allowed, the server receives exactly one upload.
TEST_F(ReporterSchedule, ARefusalForGoodIsUploadedOnce)
{
    for (const char* status : {"400", "401", "403", "404", "413", "422"})
    {
        SCOPED_TRACE(status);
        TempDir received;
        CollectorProcess collector(COLLECTOR_PATH,
                                   {"--port", "0", "--data", received.Path(), "--status", status});
        ASSERT_GT(collector.port(), 0);
        WriteConfig(collector.Url("/submit/"), "", "set retry_count 3\nset retry_wait_sec 0\n");
        ProcessResult r = RunArgs(Standard());
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(Reports(received.Path()).size(), 1u) << r.out << r.err;
        EXPECT_EQ(Count(r.err, "Failed to send. Waiting..."), 1u) << r.err;
        EXPECT_TRUE(Has(r.err, std::string("The server refused the report for good (HTTP ") + status + ")"))
            << r.err;
    }
    for (const fs::path& folder : Folders(Exceptions()))
        EXPECT_TRUE(Has(StateOf(folder), "status rejected\n")) << StateOf(folder);
}

namespace
{
// What a report leaves on the player's disk and how the studio's settings are found: each case
// filled a disk or lost a report before.
class ReporterOnPlayersDisk : public ReporterKeepsReports
{
protected:
    // The report folders' copy of `name` (the only report folder).
    std::string CopyOf(const std::string& name)
    {
        auto folders = Folders(Exceptions());
        EXPECT_EQ(folders.size(), 1u);
        return folders.empty() ? "" : Slurp(folders[0] / name);
    }
    // A file of `size` bytes (sparse, quickly made) with a first and a last line of its own.
    static void WriteRunawayLog(const std::string& path, uint64_t size)
    {
        {
            std::ofstream out(path, std::ios::binary);
            out << "FIRST LINE OF THE LOG\n";
        }
        fs::resize_file(path, size);
        std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
        out.seekp(static_cast<std::streamoff>(size - 17));
        out << "LAST LINE OF LOG\n";
    }
    // The last 32 bytes of such a file.
    static std::string RunawayTail() { return std::string(15, '\0') + "LAST LINE OF LOG\n"; }
    // Per archive entry, read by Python's zipfile: "name size first-line-hex last-32-bytes-hex".
    static std::string DescribeUpload(const fs::path& report)
    {
        fs::path archive;
        for (const auto& e : fs::directory_iterator(report))
            if (e.path().extension() != ".json")
                archive = e.path();
        ProcessResult list =
            RunProcess({"/usr/bin/python3", "-c",
                        "import sys,zipfile\n"
                        "z=zipfile.ZipFile(sys.argv[1])\n"
                        "for i in z.infolist():\n"
                        "  d=z.read(i)\n"
                        "  print(i.filename, len(d), d[:d.find(b'\\n')+1].hex(), d[-32:].hex())\n",
                        archive.string()});
        return list.exitCode == 0 ? list.out : "<unreadable archive> " + list.err;
    }
    static std::string Line(const std::string& name, uint64_t size, const std::string& first,
                            const std::string& content)
    {
        return name + " " + std::to_string(size) + " " + Hex(first) + " " +
               Hex(content.substr(content.size() < 32 ? 0 : content.size() - 32)) + "\n";
    }
};
} // namespace

// A dump the game wrote itself stays where it is; one written for the report alone (the crash
// hook's writer passes --remove-dump) goes once the report holds its copy, delivered or not.
TEST_F(ReporterOnPlayersDisk, DumpIsRemovedOnlyWhenWrittenForTheReport)
{
    StartCollector({"--status", "503"});
    WriteConfig(m_collector->Url("/submit/"), "", "set retry_count 1\nset pending_backoffBaseSec 0\n");
    const std::string dump = m_in.ReadFile("dumps/42.dmp");
    for (bool remove : {false, true})
    {
        SCOPED_TRACE(remove ? "--remove-dump" : "the game's own dump");
        fs::remove_all(Exceptions());
        std::vector<std::string> args = Standard();
        if (remove)
            args.push_back("--remove-dump");
        ProcessResult r = RunArgs(args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "The report is kept, not sent")) << r.out;
        EXPECT_EQ(CopyOf("42.dmp"), dump);
        EXPECT_EQ(fs::exists(m_in.Join("dumps/42.dmp")), !remove) << r.out;
        EXPECT_EQ(
            Has(r.out, "Removed the dump '" + m_in.Join("dumps/42.dmp") + "': the report holds its copy"),
            remove)
            << r.out;
        // The logs are the game's: never removed.
        EXPECT_TRUE(fs::exists(m_in.Join("logs/a.log")));
    }
}

// A report that cannot be kept for a later run (its state cannot be written) is this run's only
// chance: the dump stays until it is delivered, copy or not.
TEST_F(ReporterOnPlayersDisk, DumpOfAReportThatCannotBeKeptStaysUntilDelivered)
{
    // The state folder's name is taken by a file, in the store and in the user data folder.
    m_user.WriteFile("Exceptions/.morvex-state", "not a folder");
    m_data.WriteFile("Morvex/Morvex Crash Reporter/exceptions/.morvex-state", "not a folder");
    for (const char* status : {"503", "200"})
    {
        SCOPED_TRACE(status);
        m_collector.reset();
        StartCollector({"--status", status});
        WriteConfig(m_collector->Url("/submit/"), "", "set retry_count 1\n");
        std::vector<std::string> args = Standard();
        args.push_back("--remove-dump");
        ProcessResult r = RunArgs(args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(Has(r.err, "nor in the user data folder")) << r.out << r.err;
        const bool delivered = std::string(status) == "200";
        EXPECT_EQ(fs::exists(m_in.Join("dumps/42.dmp")), !delivered) << r.out;
        EXPECT_EQ(Has(r.out, "': the report was delivered"), delivered) << r.out;
    }
}

// A dump that cannot be copied (the report's disk is full) is sent from where it is: it stays until
// the report is delivered, by a later run too, and goes then. A runaway log that cannot be copied
// either arrives as its end all the same.
TEST_F(ReporterOnPlayersDisk, DumpWithoutACopyIsRemovedOnceDelivered)
{
    Morvex::Test::ScopedTmpfs disk(256 << 10);
    if (!disk.Active())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    const std::string dump = "MDMP" + Incompressible(600 << 10);
    m_in.WriteFile("dumps/42.dmp", dump);
    WriteRunawayLog(m_in.Join("logs/big.log"), 40ull << 20);
    StartCollector({"--status", "503"});
    const int port = m_collector->port();
    WriteConfig(m_collector->Url("/submit/"), "", "set retry_count 1\nset pending_backoffBaseSec 0\n");
    std::vector<std::string> args = Standard();
    args[5] = disk.Path() + "/user";
    args.push_back("--remove-dump");
    ProcessResult first = RunArgs(args);
    EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
    EXPECT_TRUE(Has(first.out, "could not be copied into the report; it is sent from where it is"))
        << first.out;
    EXPECT_TRUE(Has(first.out, "The report is kept, not sent")) << first.out;
    EXPECT_TRUE(fs::exists(m_in.Join("dumps/42.dmp"))) << "not delivered, and no copy: the dump stays";

    m_collector = std::make_unique<CollectorProcess>(
        COLLECTOR_PATH,
        std::vector<std::string>{"--port", std::to_string(port), "--data", m_received.Path()});
    ASSERT_EQ(m_collector->port(), port) << m_collector->output();
    ProcessResult second = RunArgs({"--send-pending", "--user-path", disk.Path() + "/user"});
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_TRUE(Has(second.out, "the report was delivered")) << second.out;
    EXPECT_FALSE(fs::exists(m_in.Join("dumps/42.dmp"))) << second.out;
    auto reports = Reports(m_received.Path());
    ASSERT_EQ(reports.size(), 2u);
    const std::string note =
        "[Morvex Crash Reporter: the first 8388608 bytes of this file were left out; the "
        "last 33554432 of its 41943040 bytes follow]\n";
    const std::string described = DescribeUpload(reports[1]);
    EXPECT_NE(described.find(Line("42.dmp", dump.size(), dump.substr(0, dump.find('\n') + 1), dump)),
              std::string::npos)
        << described;
    EXPECT_NE(described.find(Line("big.log", note.size() + (32u << 20), note, RunawayTail())),
              std::string::npos)
        << described;
}

// A 40 MB log matched by --wc arrives as its last 32 MB under a line saying what was left out, and
// its copy in the report folder is that much; the dump is never cut. reports_maxFileMB 0 sends it
// whole.
TEST_F(ReporterOnPlayersDisk, RunawayLogIsSentAsItsEnd)
{
    WriteRunawayLog(m_in.Join("logs/big.log"), 40ull << 20);
    // A dump beyond the limit, sparse too.
    {
        std::ofstream out(m_in.Join("dumps/42.dmp"), std::ios::binary);
        out << "MDMP\n";
    }
    fs::resize_file(m_in.Join("dumps/42.dmp"), 33ull << 20);
    StartCollector();
    const std::string note =
        "[Morvex Crash Reporter: the first 8388608 bytes of this file were left out; the "
        "last 33554432 of its 41943040 bytes follow]\n";
    ProcessResult r = RunArgs(Standard());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    auto reports = Reports(m_received.Path());
    ASSERT_EQ(reports.size(), 1u) << r.out;
    const std::string described = DescribeUpload(reports[0]);
    EXPECT_NE(described.find(Line("42.dmp", 33u << 20, "MDMP\n", std::string(32, '\0'))), std::string::npos)
        << described;
    EXPECT_NE(described.find(Line("big.log", note.size() + (32u << 20), note, RunawayTail())),
              std::string::npos)
        << described;
    EXPECT_NE(described.find(Line("a.log", 10, "first log\n", "first log\n")), std::string::npos)
        << described;
    auto folders = Folders(Exceptions());
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(fs::file_size(folders[0] / "big.log"), note.size() + (32u << 20));
    EXPECT_EQ(fs::file_size(folders[0] / "42.dmp"), 33u << 20);
    EXPECT_EQ(fs::file_size(m_in.Join("logs/big.log")), 40u << 20) << "the game's own file is left alone";

    // A studio that wants every byte says so.
    fs::remove_all(Exceptions());
    m_work.WriteFile("crash-reporter.cfg", "set crash_url \"" + m_collector->Url("/submit/") +
                                               "\"\nset ElasticsearchUrl \"\"\nset reports_maxFileMB 0\n");
    r = RunArgs(Standard());
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    reports = Reports(m_received.Path());
    ASSERT_EQ(reports.size(), 2u) << r.out;
    EXPECT_NE(
        DescribeUpload(reports[1]).find(Line("big.log", 40u << 20, "FIRST LINE OF THE LOG\n", RunawayTail())),
        std::string::npos)
        << DescribeUpload(reports[1]);
}

// A launcher's --send-pending runs from the launcher's folder: the settings beside the reporter
// name their CA bundle relative to themselves, and the kept report still goes over HTTPS.
TEST_F(ReporterOnPlayersDisk, RelativeCaBundleInTheCfgBesideTheReporter)
{
    TempDir app, certs, launcher;
    ASSERT_TRUE(MakeSelfSignedCert(certs.Join("server.pem"), certs.Join("server.key"), "127.0.0.1"));
    NetTestServer server(certs.Join("server.pem"), certs.Join("server.key"));
    std::atomic<int> uploads{0};
    server.server().Post(
        "/submit/",
        [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& r)
        {
            NetTestServer::ReadStreamed(req, r);
            // Busy at the crash, there at the next game start.
            const bool first = uploads.fetch_add(1) == 0;
            res.status = first ? 503 : 200;
            res.set_content(first ? "busy" : "TLS-REPORT-1", "text/plain");
        });
    ASSERT_GT(server.Start(), 0);
    fs::copy_file(CRASH_REPORTER_PATH, app.Join("CrashReporter"));
    app.WriteFile("yourgame-ca.pem", certs.ReadFile("server.pem"));
    app.WriteFile("crash-reporter.cfg",
                  "set crash_url \"" + server.Url("/submit/", "https") +
                      "\"\nset ElasticsearchUrl \"\"\nset curl_caBundle \"yourgame-ca.pem\"\n"
                      "set retry_count 1\nset pending_backoffBaseSec 0\n");
    const std::vector<std::string> env = {"XDG_DATA_HOME=" + m_data.Path(), "TMPDIR=" + m_tmp.Path(),
                                          "DISPLAY=", "WAYLAND_DISPLAY="};
    std::vector<std::string> crash = Standard();
    crash.insert(crash.begin(), app.Join("CrashReporter"));
    ProcessResult first = RunProcess(crash, m_work.Path(), env);
    EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
    EXPECT_TRUE(Has(first.out, "Settings read from " + app.Join("crash-reporter.cfg"))) << first.out;
    EXPECT_TRUE(Has(first.out, "The report is kept, not sent")) << first.out;
    EXPECT_EQ(uploads.load(), 1) << first.out << first.err;

    ProcessResult second = RunProcess(
        {app.Join("CrashReporter"), "--send-pending", "--user-path", m_user.Path()}, launcher.Path(), env);
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    EXPECT_TRUE(Has(second.out, "Server report id: TLS-REPORT-1")) << second.out << second.err;
    EXPECT_EQ(uploads.load(), 2);
    auto folders = Folders(Exceptions());
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(Has(StateOf(folders[0]), "status delivered\n")) << StateOf(folders[0]);
}

// The settings name the server that gets the game's memory: settings another user may have written
// (planted in the working directory or beside a reporter in a shared folder) are never run. A planted
// file in the working directory leaves the studio's file beside the reporter in charge.
TEST_F(ReporterOnPlayersDisk, SettingsAnotherUserMayHaveWrittenAreIgnored)
{
    TempDir app, planted;
    CollectorProcess stranger(COLLECTOR_PATH, {"--port", "0", "--data", planted.Path()});
    ASSERT_GT(stranger.port(), 0);
    StartCollector();
    fs::copy_file(CRASH_REPORTER_PATH, app.Join("CrashReporter"));
    const std::string studio = "set crash_url \"" + m_collector->Url("/submit/") +
                               "\"\nset ElasticsearchUrl \"\"\nset retry_count 1\n";
    const std::string strangers =
        "set crash_url \"" + stranger.Url("/submit/") + "\"\nset ElasticsearchUrl \"\"\nset retry_count 1\n";
    const fs::path working = fs::path(m_work.Path()) / "crash-reporter.cfg";
    const fs::path beside = fs::path(app.Path()) / "crash-reporter.cfg";
    const std::vector<std::string> env = {"XDG_DATA_HOME=" + m_data.Path(), "TMPDIR=" + m_tmp.Path(),
                                          "DISPLAY=", "WAYLAND_DISPLAY="};
    const struct
    {
        const char* name;
        bool inWorkingDirectory; // else beside the reporter, with no file in the working directory
        bool others;             // owned by another user and a group of others (needs root)
        fs::perms mode;
    } cases[] = {
        {"another user's file in the working directory", true, true, fs::perms(0644)},
        {"a file others may change in the working directory", true, false, fs::perms(0666)},
        {"a file a group of others may change beside the reporter", false, true, fs::perms(0664)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.others && geteuid() != 0)
            continue;
        fs::remove(working);
        fs::remove(beside);
        const fs::path target = c.inWorkingDirectory ? working : beside;
        std::ofstream(target, std::ios::binary) << strangers;
        fs::permissions(target, c.mode);
        if (c.others)
        {
            ASSERT_EQ(chown(target.c_str(), c.inWorkingDirectory ? 65534 : 0, 65534), 0);
        }
        if (c.inWorkingDirectory)
            std::ofstream(beside, std::ios::binary) << studio;
        // Without the studio's file the built-in settings hold: a launcher's run, which has nothing
        // to send, is enough to show whose settings were read.
        std::vector<std::string> args =
            c.inWorkingDirectory ? Standard()
                                 : std::vector<std::string>{"--send-pending", "--user-path", m_user.Path()};
        args.insert(args.begin(), app.Join("CrashReporter"));
        ProcessResult r = RunProcess(args, m_work.Path(), env);
        EXPECT_TRUE(Has(r.out + r.err, "Ignoring the settings in '")) << r.out << r.err;
        EXPECT_EQ(Reports(planted.Path()).size(), 0u) << r.out << r.err;
        if (c.inWorkingDirectory)
        {
            EXPECT_TRUE(Has(r.out, "Settings read from " + beside.string())) << r.out << r.err;
        }
    }
    // The studio's own file is run as before.
    fs::remove(working);
    fs::remove(beside);
    std::ofstream(beside, std::ios::binary) << studio;
    fs::permissions(beside, fs::perms(0644));
    std::vector<std::string> args = Standard();
    args.insert(args.begin(), app.Join("CrashReporter"));
    ProcessResult r = RunProcess(args, m_work.Path(), env);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(Has(r.out + r.err, "Ignoring the settings")) << r.out << r.err;
    EXPECT_EQ(Reports(m_received.Path()).size(), 3u) << r.out << r.err;
}

namespace
{
// The report store's lifecycle under faults: a report being made while another reporter works on
// the store, a reporter killed early, a store that is nearly full, read-only or not the player's
// own, and paths given relative to another working directory.
class ReportStoreFaults : public ReporterKeepsReports
{
protected:
    // The reporter with these switches, paused for `delayUs` in its first in-kernel copy (the dump's)
    // by strace; empty when strace cannot run here.
    std::unique_ptr<ChildProcess> StartPausedInItsFirstCopy(std::vector<std::string> args, long delayUs)
    {
        return StartTraced(std::move(args), "copy_file_range",
                           "copy_file_range:delay_enter=" + std::to_string(delayUs) + ":when=1");
    }
    // The reporter with these switches under strace, tracing `calls` with that `inject` rule; empty
    // when strace cannot run here.
    std::unique_ptr<ChildProcess> StartTraced(std::vector<std::string> args, const std::string& calls,
                                              const std::string& inject)
    {
        if (access("/usr/bin/strace", X_OK) != 0)
            return nullptr;
        args.insert(args.begin(), CRASH_REPORTER_PATH);
        const std::vector<std::string> prefix = {
            "/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + calls, "-e",
            "inject=" + inject};
        args.insert(args.begin(), prefix.begin(), prefix.end());
        // The leak checker cannot run under a tracer (a sanitized build).
        return std::make_unique<ChildProcess>(
            args, m_work.Path(),
            std::vector<std::string>{"XDG_DATA_HOME=" + m_data.Path(), "TMPDIR=" + m_tmp.Path(),
                                     "DISPLAY=", "ASAN_OPTIONS=detect_leaks=0"});
    }
    // Waits (at most a minute) until a report folder holds a file of that name: its copy has begun.
    fs::path WaitForCopy(const std::string& name)
    {
        for (int i = 0; i < 3000; ++i)
        {
            for (const fs::path& folder : Folders(Exceptions()))
                if (fs::exists(folder / name))
                    return folder;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return fs::path();
    }
    // The process strace started (its only child).
    static pid_t TracedChild(pid_t tracer)
    {
        std::ifstream children("/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) +
                               "/children");
        pid_t pid = 0;
        children >> pid;
        return pid;
    }
    // Not ended yet: neither gone nor a zombie.
    static bool IsRunning(pid_t pid)
    {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return false;
        const size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
               line[close + 2] != 'X';
    }
    // A state file as a reporter writes it, naming one file to read from where it is.
    void PlantState(const std::string& folder, const std::string& status, const std::string& source,
                    int64_t nextMs = 0)
    {
        struct stat st
        {
        };
        ASSERT_EQ(stat(source.c_str(), &st), 0) << source;
        const int64_t now = static_cast<int64_t>(time(nullptr)) * 1000;
        m_user.WriteFile("Exceptions/.morvex-state/" + folder + ".report",
                         "morvex-report 1\nstatus " + status + "\nuser-path " + Escaped(m_user.Path()) +
                             "\nid planted\ncreated " + std::to_string(now - 60000) + "\nnext " +
                             std::to_string(nextMs) + "\nfile 0 " + std::to_string(st.st_dev) + " " +
                             std::to_string(st.st_ino) + " " + fs::path(source).filename().string() + " " +
                             Escaped(source) + "\nend\n");
    }
    static std::string Escaped(const std::string& text)
    {
        std::string out;
        for (char c : text)
            out += c == ' ' ? std::string("\\s") : c == '\\' ? std::string("\\\\") : std::string(1, c);
        return out;
    }
    // The first entry of each upload, with its content: one line per upload.
    std::multiset<std::string> Arrived(const std::string& received)
    {
        std::multiset<std::string> out;
        for (const fs::path& report : Reports(received))
        {
            const std::string listing = ListUpload(report);
            out.insert(listing.substr(0, listing.find('\n')));
        }
        return out;
    }
    fs::path UserDataReports() const
    {
        return fs::path(m_data.Path()) / "Morvex" / "Morvex Crash Reporter" / "exceptions";
    }
};
} // namespace

// A launcher's --send-pending runs while a crash run is still copying its report into a store at its
// limit. Before, the new folder (no state, no lock yet) was the first to go, and the crash run sent
// an archive without the dump and recorded it as delivered. The report being made is left alone.
TEST_F(ReportStoreFaults, StoreLimitNeverRemovesAReportBeingMade)
{
    StartCollector();
    WriteConfig(m_collector->Url("/submit/"), "", "set retry_count 1\nset reports_maxKept 1\n");
    m_in.WriteFile("kept.log", "an earlier report, not yet due");
    m_user.WriteFile("Exceptions/2020.01.01 00.00.00/kept.log", "an earlier report, not yet due");
    PlantState("2020.01.01 00.00.00", "pending", m_in.Join("kept.log"),
               static_cast<int64_t>(time(nullptr) + 3600) * 1000);
    auto crash = StartPausedInItsFirstCopy(Standard(), 3000000);
    if (!crash)
        GTEST_SKIP() << "strace is not installed";
    const fs::path folder = WaitForCopy("42.dmp");
    ASSERT_FALSE(folder.empty()) << "the dump's copy never began";
    ProcessResult launcher = SendPending();
    EXPECT_EQ(launcher.exitCode, 0) << launcher.out << launcher.err;
    EXPECT_TRUE(fs::exists(folder)) << launcher.out;
    EXPECT_FALSE(Has(launcher.out, folder.filename().string())) << launcher.out;
    ProcessResult r = crash->Wait();
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(Has(r.err, "missing")) << r.err;
    auto reports = Reports(m_received.Path());
    ASSERT_EQ(reports.size(), 1u) << r.out << r.err;
    EXPECT_EQ(ListUpload(reports[0]), Expected({{"42.dmp", m_in.ReadFile("dumps/42.dmp")},
                                                {"a.log", m_in.ReadFile("logs/a.log")},
                                                {"b.log", m_in.ReadFile("logs/b.log")}}));
    EXPECT_TRUE(Has(StateOf(folder), "status delivered\n")) << StateOf(folder);
}

// A reporter killed in its first copy, before it got to write what it was sending. Before, the
// folder had no state and every later run passed it over: the report was lost. It is recorded before
// the first copy, and the launcher's next run sends it whole, with its fields.
TEST_F(ReportStoreFaults, KilledBeforeItsFirstCopyIsSentLater)
{
    StartCollector();
    WriteConfig(m_collector->Url("/submit/"), "", "set retry_count 1\nset pending_backoffBaseSec 0\n");
    std::vector<std::string> args = Standard();
    args.insert(args.end(), {"--comments", "killed early"});
    auto crash = StartPausedInItsFirstCopy(args, 60000000);
    if (!crash)
        GTEST_SKIP() << "strace is not installed";
    ASSERT_FALSE(WaitForCopy("42.dmp").empty()) << "the dump's copy never began";
    const pid_t reporter = TracedChild(crash->Pid());
    ASSERT_GT(reporter, 0);
    ASSERT_EQ(kill(reporter, SIGKILL), 0);
    // A tracee dies only once its tracer lets it go: strace goes too (it would sit out its delay),
    // and the reporter is waited for until it is gone or a zombie (its lock is released then).
    crash->Signal(SIGKILL);
    crash->Wait();
    for (int i = 0; i < 3000 && IsRunning(reporter); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_FALSE(IsRunning(reporter));
    EXPECT_TRUE(Reports(m_received.Path()).empty());

    ProcessResult r = SendPending();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    auto reports = Reports(m_received.Path());
    ASSERT_EQ(reports.size(), 1u) << r.out << r.err;
    EXPECT_EQ(ListUpload(reports[0]), Expected({{"42.dmp", m_in.ReadFile("dumps/42.dmp")},
                                                {"a.log", m_in.ReadFile("logs/a.log")},
                                                {"b.log", m_in.ReadFile("logs/b.log")}}));
    EXPECT_TRUE(Has(Slurp(reports[0] / "fields.json"), "\"Comments\": \"killed early\""))
        << Slurp(reports[0] / "fields.json");
    EXPECT_EQ(SendPending().exitCode, 0);
    EXPECT_EQ(Reports(m_received.Path()).size(), 1u) << "sent once";
}

// A reporter killed as it makes its report folder: paused by strace in each mkdir, before the call
// (its record is written, its folder not yet) or after it (the folder is made and still empty).
// Before, the folder was made first and the record only after the files were chosen: the next run
// removed the empty folder and the report was never sent. The launcher sends it whole, once, and
// the dump written for it goes then.
TEST_F(ReportStoreFaults, KilledAsItMakesItsFolderIsSentLater)
{
    struct Case
    {
        const char* when;
        bool folderMade;
    };
    StartCollector();
    WriteConfig(m_collector->Url("/submit/"), "", "set retry_count 1\nset pending_backoffBaseSec 0\n");
    const std::string dump = m_in.ReadFile("dumps/42.dmp");
    for (const Case& c : {Case{"delay_enter", false}, Case{"delay_exit", true}})
    {
        SCOPED_TRACE(c.when);
        TempDir user;
        const size_t before = Reports(m_received.Path()).size();
        m_in.WriteFile("dumps/42.dmp", dump);
        std::vector<std::string> args = Standard();
        args[5] = user.Path();
        args.push_back("--remove-dump");
        auto crash = StartTraced(args, "mkdir", std::string("mkdir:") + c.when + "=1000000");
        if (!crash)
            GTEST_SKIP() << "strace is not installed";
        const fs::path store = fs::path(user.Path()) / "Exceptions";
        // The moment to kill: the record is there (before the folder), or the folder is.
        auto recorded = [&store]
        {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(store / ".morvex-state", ec))
                if (e.path().extension() == ".report")
                    return true;
            return false;
        };
        for (int i = 0; i < 3000 && !(c.folderMade ? !Folders(store).empty() : recorded()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const bool recordedFirst = recorded();
        const pid_t reporter = TracedChild(crash->Pid());
        ASSERT_GT(reporter, 0);
        ASSERT_EQ(kill(reporter, SIGKILL), 0);
        crash->Signal(SIGKILL);
        crash->Wait();
        for (int i = 0; i < 3000 && IsRunning(reporter); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(recordedFirst) << "no record of the report when its folder was made";
        EXPECT_EQ(Folders(store).size(), c.folderMade ? 1u : 0u);
        EXPECT_EQ(Reports(m_received.Path()).size(), before);

        ProcessResult r = RunArgs({"--send-pending", "--user-path", user.Path()});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        auto reports = Reports(m_received.Path());
        ASSERT_EQ(reports.size(), before + 1) << r.out << r.err;
        EXPECT_EQ(ListUpload(reports.back()), Expected({{"42.dmp", dump},
                                                        {"a.log", m_in.ReadFile("logs/a.log")},
                                                        {"b.log", m_in.ReadFile("logs/b.log")}}));
        EXPECT_FALSE(fs::exists(m_in.Join("dumps/42.dmp"))) << "the dump goes once delivered";
        EXPECT_EQ(RunArgs({"--send-pending", "--user-path", user.Path()}).exitCode, 0);
        EXPECT_EQ(Reports(m_received.Path()).size(), before + 1) << "sent once";
    }
}

// A --user-path with room for the copies but not for the state, and the server down. Before, the run
// only warned and the report was never sent. It moves whole to the user data folder, and the next
// run sends it from there.
TEST_F(ReportStoreFaults, NearlyFullUserPathMovesTheReportToTheUserDataFolder)
{
    Morvex::Test::ScopedTmpfs disk(1 << 20);
    if (!disk.Active())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    const std::string userPath = disk.Path() + "/user";
    // The disk full to the page but for what the three copies take (18 + 1 + 1 pages).
    {
        std::ofstream fill(disk.Path() + "/fill", std::ios::binary);
        const std::string page(4096, 'f');
        while (fill.write(page.data(), page.size()) && fill.flush())
        {
        }
    }
    const auto filled = fs::file_size(disk.Path() + "/fill");
    ASSERT_EQ(truncate((disk.Path() + "/fill").c_str(), static_cast<off_t>(filled - 20 * 4096)), 0);
    WriteConfig("http://127.0.0.1:1/submit/", "", "set retry_count 1\nset pending_backoffBaseSec 0\n");
    std::vector<std::string> args = Standard();
    args[5] = userPath;
    ProcessResult first = RunArgs(args);
    EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
    EXPECT_TRUE(Has(first.out, "the report moved to '" + UserDataReports().string() + "/"))
        << first.out << first.err;
    EXPECT_TRUE(Folders(fs::path(userPath) / "Exceptions").empty());
    ASSERT_EQ(Folders(UserDataReports()).size(), 1u);
    EXPECT_TRUE(Has(StateOf(Folders(UserDataReports())[0]), "status pending\n"));

    StartCollector();
    WriteConfig(m_collector->Url("/submit/"), "", "set retry_count 1\nset pending_backoffBaseSec 0\n");
    ProcessResult second = RunArgs({"--send-pending", "--user-path", userPath});
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    auto reports = Reports(m_received.Path());
    ASSERT_EQ(reports.size(), 1u) << second.out << second.err;
    EXPECT_EQ(ListUpload(reports[0]), Expected({{"42.dmp", m_in.ReadFile("dumps/42.dmp")},
                                                {"a.log", m_in.ReadFile("logs/a.log")},
                                                {"b.log", m_in.ReadFile("logs/b.log")}}));
}

// A relative --user-path: the crash run is started from the game's folder, the launcher gives the
// same folder absolutely from elsewhere. Before, the state kept "user" and the launcher never found
// the report.
TEST_F(ReportStoreFaults, RelativeUserPathIsFoundFromAnotherWorkingDirectory)
{
    WriteConfig("http://127.0.0.1:1/submit/", "", "set retry_count 1\nset pending_backoffBaseSec 0\n");
    std::vector<std::string> args = Standard();
    args[5] = "user";
    args[3] = "../" + fs::path(m_in.Path()).filename().string() + "/dumps";
    ProcessResult first = RunArgs(args);
    EXPECT_EQ(first.exitCode, 0) << first.out << first.err;
    const fs::path folderBase = fs::path(m_work.Path()) / "user" / "Exceptions";
    ASSERT_EQ(Folders(folderBase).size(), 1u);
    EXPECT_TRUE(Has(StateOf(Folders(folderBase)[0]), "user-path " + Escaped(m_work.Join("user")) + "\n"))
        << StateOf(Folders(folderBase)[0]);

    StartCollector();
    // The launcher runs elsewhere, with its own settings there.
    m_in.WriteFile("crash-reporter.cfg", "set crash_url \"" + m_collector->Url("/submit/") +
                                             "\"\nset ElasticsearchUrl \"\"\nset retry_count 1\n"
                                             "set pending_backoffBaseSec 0\n");
    ProcessResult second =
        RunProcess({CRASH_REPORTER_PATH, "--send-pending", "--user-path", m_work.Join("user")}, m_in.Path(),
                   {"XDG_DATA_HOME=" + m_data.Path(), "TMPDIR=" + m_tmp.Path(), "DISPLAY="});
    EXPECT_EQ(second.exitCode, 0) << second.out << second.err;
    auto reports = Reports(m_received.Path());
    ASSERT_EQ(reports.size(), 1u) << second.out << second.err;
    EXPECT_EQ(ListUpload(reports[0]), Expected({{"42.dmp", m_in.ReadFile("dumps/42.dmp")},
                                                {"a.log", m_in.ReadFile("logs/a.log")},
                                                {"b.log", m_in.ReadFile("logs/b.log")}}));
}

// A store made read-only after three reports were kept in it. Before, each run sent all three again,
// since none of the deliveries could be recorded (9 uploads in 3 runs), and the hourly allowance,
// kept in the store, did not hold. Nothing is sent from a store whose records cannot be rewritten,
// the log says why, and the allowance is kept in the user data folder.
TEST_F(ReportStoreFaults, ReadOnlyStoreSendsEachReportAtMostOnce)
{
    Morvex::Test::ScopedTmpfs disk(4 << 20);
    if (!disk.Active())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    const std::string userPath = disk.Path() + "/user";
    WriteConfig("http://127.0.0.1:1/submit/", "", "set retry_count 1\nset pending_backoffBaseSec 0\n");
    for (int i = 0; i < 3; ++i)
    {
        m_in.WriteFile("dumps/" + std::to_string(i) + ".dmp", "crash " + std::to_string(i));
        std::vector<std::string> args = Standard(std::to_string(i));
        args[5] = userPath;
        EXPECT_EQ(RunArgs(args).exitCode, 0);
    }
    ASSERT_EQ(Folders(fs::path(userPath) / "Exceptions").size(), 3u);
    ASSERT_EQ(mount(nullptr, disk.Path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << strerror(errno);

    StartCollector();
    WriteConfig(m_collector->Url("/submit/"), "",
                "set retry_count 1\nset pending_backoffBaseSec 0\nset reports_maxPerHour 1\n");
    for (int run = 0; run < 3; ++run)
    {
        ProcessResult r = RunArgs({"--send-pending", "--user-path", userPath});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "its state cannot be rewritten, so its delivery could not be recorded"))
            << r.out;
    }
    for (const std::string& arrived : Arrived(m_received.Path()))
        EXPECT_EQ(Arrived(m_received.Path()).count(arrived), 1u) << arrived;
    const size_t afterLaunchers = Reports(m_received.Path()).size();
    EXPECT_LE(afterLaunchers, 3u);

    // Two crashes: their reports go to the user data folder, and the allowance of one upload an
    // hour holds although the store cannot keep its count.
    for (const char* id : {"10", "11"})
    {
        m_in.WriteFile(std::string("dumps/") + id + ".dmp", std::string("crash ") + id);
        std::vector<std::string> args = Standard(id);
        args[5] = userPath;
        ProcessResult r = RunArgs(args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    EXPECT_EQ(Reports(m_received.Path()).size(), afterLaunchers + 1);
    for (const std::string& arrived : Arrived(m_received.Path()))
        EXPECT_EQ(Arrived(m_received.Path()).count(arrived), 1u) << arrived;
}

// A state planted in a store that another user owns, or that others may write to, names the
// player's private file (with its device and inode). Before, the reporter uploaded it. Such a store
// is refused with a Warning; the same state in the player's own store is honoured.
TEST_F(ReportStoreFaults, PlantedStateInAStoreThatIsNotThePlayersOwnIsRefused)
{
    StartCollector();
    WriteConfig(m_collector->Url("/submit/"), "", "set retry_count 1\nset pending_backoffBaseSec 0\n");
    m_in.WriteFile("secret.txt", "the player's private file");
    m_user.WriteFile("Exceptions/2024.01.02 03.04.05/42.dmp", "a dump");
    PlantState("2024.01.02 03.04.05", "pending", m_in.Join("secret.txt"));
    const std::string store = Exceptions().string();
    const std::string stateFolder = (Exceptions() / ".morvex-state").string();
    struct Case
    {
        const char* what;
        std::string path;
        bool chownToNobody;
    };
    const Case cases[] = {{"the store is another user's", store, true},
                          {"others may write to the store", store, false},
                          {"the state folder is another user's", stateFolder, true},
                          {"others may write to the state folder", stateFolder, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        if (c.chownToNobody && geteuid() != 0)
            continue;
        struct stat before
        {
        };
        ASSERT_EQ(stat(c.path.c_str(), &before), 0);
        if (c.chownToNobody)
            ASSERT_EQ(chown(c.path.c_str(), 65534, 65534), 0);
        else
            ASSERT_EQ(chmod(c.path.c_str(), before.st_mode | S_IWOTH), 0);
        ProcessResult r = SendPending();
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "The report store '" + store + "' is not this user's own")) << r.out;
        EXPECT_TRUE(Reports(m_received.Path()).empty()) << r.out;
        ASSERT_EQ(chown(c.path.c_str(), before.st_uid, before.st_gid), 0);
        ASSERT_EQ(chmod(c.path.c_str(), before.st_mode & 07777), 0);
    }
    ProcessResult own = SendPending();
    EXPECT_EQ(own.exitCode, 0) << own.out << own.err;
    ASSERT_EQ(Reports(m_received.Path()).size(), 1u) << own.out;
    EXPECT_EQ(ListUpload(Reports(m_received.Path())[0]),
              Expected({{"secret.txt", "the player's private file"}}));

    // A crash whose store others may write to: the report is made in the user data folder instead.
    struct stat mode
    {
    };
    ASSERT_EQ(stat(store.c_str(), &mode), 0);
    ASSERT_EQ(chmod(store.c_str(), mode.st_mode | S_IWOTH), 0);
    ProcessResult crash = RunArgs(Standard());
    ASSERT_EQ(chmod(store.c_str(), mode.st_mode & 07777), 0);
    EXPECT_EQ(crash.exitCode, 0) << crash.out << crash.err;
    EXPECT_TRUE(Has(crash.out, "'" + store + "' is not this user's own")) << crash.out;
    EXPECT_EQ(Folders(UserDataReports()).size(), 1u);
    EXPECT_EQ(Folders(Exceptions()).size(), 1u) << "nothing new in the shared store";
    EXPECT_EQ(Reports(m_received.Path()).size(), 2u);
}

// A kept report loses one of its copies before it is sent (the player removed it from the folder).
// Before, the record said delivered with the file listed though it never left. What arrived and what
// the record lists are the same, and the log names the missing file.
TEST_F(ReportStoreFaults, AReportIsNeverRecordedWithAFileItDidNotSend)
{
    WriteConfig("http://127.0.0.1:1/submit/", "", "set retry_count 1\nset pending_backoffBaseSec 0\n");
    EXPECT_EQ(RunArgs(Standard()).exitCode, 0);
    ASSERT_EQ(Folders(Exceptions()).size(), 1u);
    const fs::path folder = Folders(Exceptions())[0];
    ASSERT_TRUE(fs::remove(folder / "b.log"));
    StartCollector();
    WriteConfig(m_collector->Url("/submit/"), "", "set retry_count 1\nset pending_backoffBaseSec 0\n");
    ProcessResult r = SendPending();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "'b.log' of the report is missing; the report is sent without it")) << r.err;
    auto reports = Reports(m_received.Path());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(ListUpload(reports[0]),
              Expected({{"42.dmp", m_in.ReadFile("dumps/42.dmp")}, {"a.log", m_in.ReadFile("logs/a.log")}}));
    const std::string state = StateOf(folder);
    EXPECT_TRUE(Has(state, "status delivered\n")) << state;
    EXPECT_TRUE(Has(state, " a.log ")) << state;
    EXPECT_FALSE(Has(state, "b.log")) << state;
}

// Runs that find nothing to send (exit 3) leave no report folder and no record behind.
TEST_F(ReportStoreFaults, NothingToSendLeavesNoFolder)
{
    WriteConfig("http://127.0.0.1:1/submit/", "", "set retry_count 1\n");
    for (int i = 0; i < 2; ++i)
    {
        ProcessResult r = RunArgs(
            {"--id", "missing", "--dump-path", m_in.Join("dumps"), "--user-path", m_user.Path(), "--silent"});
        EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
        EXPECT_TRUE(Has(r.err, "No files to send. Closing.")) << r.err;
    }
    EXPECT_TRUE(Folders(Exceptions()).empty());
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(Exceptions() / ".morvex-state", ec))
        ADD_FAILURE() << "left behind: " << e.path();
}
