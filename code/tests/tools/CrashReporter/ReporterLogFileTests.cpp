// The real reporter's own log file: where it lands, its name, and what a run leaves in it.

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

using Morvex::Test::RunProcess;
using Morvex::Test::TempDir;

namespace
{
class ReporterLogFile : public testing::Test
{
protected:
    Morvex::Test::ProcessResult Run(std::vector<std::string> args)
    {
        args.insert(args.begin(), CRASH_REPORTER_PATH);
        return RunProcess(args, m_work.Path(),
                          {"XDG_DATA_HOME=" + m_data.Path(), "DISPLAY=", "WAYLAND_DISPLAY="});
    }

    // The one log file the run left, read whole; fails the test unless there is exactly one.
    std::string OnlyLogFile()
    {
        const std::filesystem::path logs =
            std::filesystem::path(m_data.Path()) / "Morvex/Morvex Crash Reporter/logs";
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(logs))
            for (const auto& entry : std::filesystem::directory_iterator(logs))
                files.push_back(entry.path());
        EXPECT_EQ(files.size(), 1u);
        if (files.size() != 1)
            return "";
        const std::string name = files[0].filename().string();
        EXPECT_TRUE(std::regex_match(name, std::regex(R"(crashreport_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log)")))
            << name;
        std::ifstream in(files[0], std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TempDir m_work;
    TempDir m_data;
};

const std::regex
    kHeader(R"(\r\n--- Date: \d{4}-\d{1,2}-\d{1,2} \((Sun|Mon|Tue|Wed|Thu|Fri|Sat) )"
            R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4}\) UTC[+-]\d\d:\d\d\r\n\r\n)");
} // namespace

TEST_F(ReporterLogFile, RunWithoutArgumentsLeavesOnlyTheHeader)
{
    auto r = Run({});
    EXPECT_EQ(r.exitCode, 2);
    const std::string text = OnlyLogFile();
    EXPECT_TRUE(std::regex_match(text, kHeader)) << text;
}

TEST_F(ReporterLogFile, TestRunLogsEveryLineWithTimeAndLevel)
{
    auto r = Run({"--test"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const std::string text = OnlyLogFile();
    std::smatch header;
    ASSERT_TRUE(std::regex_search(text, header, kHeader, std::regex_constants::match_continuous)) << text;
    const std::string lines = text.substr(header.length());
    EXPECT_NE(lines.find("         | Product: 'Application' Params: ''\r\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("         | Sending finished\r\n"), std::string::npos) << lines;
    // Every line: "hh:mm:ss.mmm", the level right-aligned in eight columns, "| ", the text, CR LF.
    std::istringstream in(lines);
    std::string line;
    const std::regex lineFormat(R"(\d\d:\d\d:\d\d\.\d{3} [ A-Z]{8}\| .*\r)");
    while (std::getline(in, line))
        EXPECT_TRUE(std::regex_match(line, lineFormat)) << line;
}

// A configuration script that switches the file log off keeps every later line out of it.
TEST_F(ReporterLogFile, DisabledByConfiguration)
{
    m_work.WriteFile("crash-reporter.cfg", "set file_disableLog 1\n");
    auto r = Run({"--test"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Sending finished"), std::string::npos) << r.out;
    const std::string text = OnlyLogFile();
    EXPECT_TRUE(std::regex_match(text, kHeader)) << text;
}

// Every run adds a log file; the folder keeps the newest log_maxFiles of them. A file another
// reporter still holds and files the reporter did not name are left alone.
TEST_F(ReporterLogFile, FolderKeepsTheNewestLogMaxFiles)
{
    namespace fs = std::filesystem;
    const fs::path logs = fs::path(m_data.Path()) / "Morvex/Morvex Crash Reporter/logs";
    fs::create_directories(logs);
    auto write = [&](const std::string& name, int64_t age)
    {
        std::ofstream(logs / name) << "earlier run\n";
        ASSERT_TRUE(Morvex::Test::SetFileTime((logs / name).string(), std::time(nullptr) - age));
    };
    write("crashreport_2001-01-01_00-00-00.log", 3000);
    write("crashreport_2001-01-01_00-00-01.log", 2000);
    write("notes.txt", 5000);
    write("other.log", 5000);
    // Another reporter, a day old and still running, holds its file.
    write("crashreport_2000-01-01_00-00-00.log", 86400);
    const int held = open((logs / "crashreport_2000-01-01_00-00-00.log").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    m_work.WriteFile("crash-reporter.cfg", "set log_maxFiles 5\n");
    for (int run = 0; run < 40; ++run)
    {
        auto r = Run({});
        ASSERT_EQ(r.exitCode, 2) << r.out << r.err;
    }
    close(held);

    size_t runLogs = 0;
    for (const auto& entry : fs::directory_iterator(logs))
    {
        const std::string name = entry.path().filename().string();
        runLogs += name.rfind("crashreport_", 0) == 0 ? 1 : 0;
        // The earlier runs' files are the oldest: they went first.
        EXPECT_NE(name, "crashreport_2001-01-01_00-00-00.log");
        EXPECT_NE(name, "crashreport_2001-01-01_00-00-01.log");
    }
    EXPECT_EQ(runLogs, 5u + 1u);
    EXPECT_TRUE(fs::exists(logs / "crashreport_2000-01-01_00-00-00.log"));
    EXPECT_TRUE(fs::exists(logs / "notes.txt"));
    EXPECT_TRUE(fs::exists(logs / "other.log"));

    // 0 keeps them all.
    m_work.WriteFile("crash-reporter.cfg", "set log_maxFiles 0\n");
    for (int run = 0; run < 3; ++run)
        ASSERT_EQ(Run({}).exitCode, 2);
    runLogs = 0;
    for (const auto& entry : fs::directory_iterator(logs))
        runLogs += entry.path().filename().string().rfind("crashreport_", 0) == 0 ? 1 : 0;
    EXPECT_EQ(runLogs, 5u + 1u + 3u);
}
