#pragma once
// The report preparation suites' fixture: fresh settings, report and working directory per case.

#include "CrashReporter.h"

#include "Core/IO/PlatformFile.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace Morvex::Test::ReportDataCases
{
using Morvex::Test::CapturingSink;
using Morvex::Test::TempDir;

inline StrView S(const std::string& s)
{
    return StrView(s.data(), static_cast<uint32>(s.size()));
}

// Whether anything (a dangling link too) has this name.
inline bool Exists(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// Fresh settings, report and working directory for each case.
class ReportData : public testing::Test
{
protected:
    void SetUp() override
    {
        m_oldCwd = std::filesystem::current_path();
        std::filesystem::current_path(m_work.Path());
        m_settings.userPath.Assign(S(m_work.Join("U")));
        m_settings.dumpPath.Assign(S(m_work.Join("D")));
        m_settings.id.Assign("42");
    }
    void TearDown() override { std::filesystem::current_path(m_oldCwd); }

    uint32 Prepare() { return PrepareReportData(m_settings, ReporterConfig::FromConsole(), m_report); }

    void AddWildcard(const std::string& entry) { m_settings.wildcards.emplace_back(S(entry)); }

    std::vector<std::string> Reported() const
    {
        std::vector<std::string> out;
        for (const Morvex::ReportFile& f : m_report.reportFiles)
            out.emplace_back(f.name.c_str());
        return out;
    }

    // The copy's bytes; the path is UTF-8, which the system's narrow calls do not take everywhere.
    std::string ReportFile(const std::string& name) const
    {
        const std::string path = std::string(m_report.reportFolder.c_str()) + "/" + name;
        std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
        if (!in)
            return "<missing>";
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    TempDir m_work;
    std::filesystem::path m_oldCwd;
    CrashReporterSettings m_settings;
    Morvex::Report m_report;
};

inline const std::regex kStamp("\\d{4}\\.\\d{2}\\.\\d{2} \\d{2}\\.\\d{2}\\.\\d{2}");
} // namespace Morvex::Test::ReportDataCases
