/*
 * Implements the shared test helpers: assertion and log capture, running a child process, local
 * calendar times, temporary folders with UTF-8 file helpers, scoped console variables and a pool
 * lookup. AssertRecorder objects form a stack through a file-wide pointer. Each constructor
 * installs the shared handler and becomes the current recorder, and each destructor puts back the
 * outer recorder and the previous handler, so recorders must go in the reverse order of their
 * creation. ScopedCVars restores its saved texts newest first.
 */
#include "TestSupport.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace Morvex::Test
{
namespace
{
// The innermost live recorder: the static Handler has no object of its own and reaches a recorder
// only through this pointer.
AssertRecorder* GCurrentRecorder = nullptr;
}

AssertRecorder::AssertRecorder() : m_previous(SetAssertHandler(&Handler)), m_outer(GCurrentRecorder)
{
    GCurrentRecorder = this;
}

AssertRecorder::~AssertRecorder()
{
    GCurrentRecorder = m_outer;
    SetAssertHandler(m_previous);
}

void AssertRecorder::Handler(const char* file, int32 line, const char* expression, const char* message)
{
    if (GCurrentRecorder == nullptr)
        return;
    // Only the innermost recorder gets the record, so outer ones see nothing while it lives. Null
    // strings become empty, and hasMessage keeps a null message apart from an empty one.
    GCurrentRecorder->m_records.push_back(Record{file ? file : "", line, expression ? expression : "",
                                                 message ? message : "", message != nullptr});
}

bool AssertRecorder::Saw(const std::string& expression) const
{
    // Compares the whole expression text exactly, not as a substring.
    for (const Record& r : m_records)
        if (r.expression == expression)
            return true;
    return false;
}

CapturingSink::CapturingSink(uint32 mask, bool registerNow) : m_registered(registerNow)
{
    // m_registered remembers this choice so that the destructor removes only a sink it added.
    if (registerNow)
        Log::AddSink(this, mask);
}

CapturingSink::~CapturingSink()
{
    if (m_registered)
        Log::RemoveSink(this);
}

void CapturingSink::Write(uint32 level, const char* file, int32 line, const char* text)
{
    m_lines.push_back(Line{level, file ? file : "", line, text ? text : ""});
}

bool CapturingSink::Contains(const std::string& text) const
{
    return CountContaining(text) > 0;
}

bool CapturingSink::Contains(uint32 level, const std::string& text) const
{
    // The level is compared as a plain value and must be equal; it is not tested against a mask.
    for (const Line& l : m_lines)
        if (l.level == level && l.text.find(text) != std::string::npos)
            return true;
    return false;
}

size_t CapturingSink::CountContaining(const std::string& text) const
{
    size_t n = 0;
    for (const Line& l : m_lines)
        if (l.text.find(text) != std::string::npos)
            ++n;
    return n;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& workingDirectory,
                         const std::vector<std::string>& extraEnvironment)
{
    ChildProcess child(argv, workingDirectory, extraEnvironment);
    return child.Wait();
}

int64 LocalCalendarTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // The -1 lets mktime decide whether daylight saving time applies. Out-of-range fields are
    // normalized, so month 13 rolls into January of the next year, and a time that cannot be
    // represented gives -1.
    tm.tm_isdst = -1;
    return static_cast<int64>(std::mktime(&tm));
}

TempDir::~TempDir()
{
    // Every error goes to ec, so the destructor never throws.
    std::error_code ec;
    // Restore permissions a test may have taken away so that removal succeeds.
    for (auto it = std::filesystem::recursive_directory_iterator(m_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(m_path, ec);
}

namespace
{
// The tests' names are UTF-8; a path made from a plain string would take them in the system's
// narrow code page on Windows.
std::filesystem::path Utf8Path(const std::string& path)
{
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}
} // namespace

void TempDir::WriteFile(const std::string& name, const std::string& content) const
{
    std::filesystem::path p = Utf8Path(m_path + "/" + name);
    // Creating the parents lets name hold subfolders such as "a/b.txt". A failure to create them
    // throws, while a failed open only leaves the file unwritten.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
}

SubDir::SubDir(const TempDir& parent, const std::string& relative) : m_path(parent.Join(relative))
{
    std::filesystem::create_directories(m_path);
}

void SubDir::WriteFile(const std::string& name, const std::string& content) const
{
    std::filesystem::path p = Utf8Path(m_path + "/" + name);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
}

std::string SubDir::ReadFile(const std::string& name) const
{
    std::ifstream in(Utf8Path(m_path + "/" + name), std::ios::binary);
    std::stringstream ss;
    // Copies all bytes unchanged, since the file is opened in binary; a missing file comes back as
    // an empty string.
    ss << in.rdbuf();
    return ss.str();
}

std::string TempDir::ReadFile(const std::string& name) const
{
    std::ifstream in(Utf8Path(m_path + "/" + name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
ScopedCVars::~ScopedCVars()
{
    while (!m_saved.empty())
    {
        auto& [var, text] = m_saved.back();
        var->SetS(StrView(text.c_str()));
        m_saved.pop_back();
    }
}

void ScopedCVars::Set(CVar& var, const std::string& value)
{
    // The old text is saved before the change. For example, with v at "x", Set(v,"a") then
    // Set(v,"b") saves "x" then "a", and the destructor restores "a" then "x", so v ends at "x".
    m_saved.emplace_back(&var, var.GetS());
    var.SetS(value.c_str(), static_cast<uint32>(value.size()));
}

bool FindPool(const std::string& prefix, Memory::Pool::Info* out)
{
    struct Search
    {
        const std::string& prefix;
        Memory::Pool::Info* out;
        bool found;
    } search{prefix, out, false};
    // The lambda captures nothing, so it can pass as a plain function pointer; Search travels
    // through the context pointer instead.
    Memory::Pool::VisitAll(
        [](const Memory::Pool::Info& info, void* context)
        {
            auto* s = static_cast<Search*>(context);
            // The first pool visited whose name starts with prefix wins, and later matches are
            // skipped. An empty prefix matches the first pool visited.
            if (s->found || std::strncmp(info.name, s->prefix.c_str(), s->prefix.size()) != 0)
                return;
            s->found = true;
            if (s->out != nullptr)
                *s->out = info;
        },
        &search);
    return search.found;
}
} // namespace Morvex::Test
