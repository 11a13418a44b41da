// Collector: a small report collection server for demos and tests, on 127.0.0.1 only.
//
//   Collector [--port N] [--data DIR] [--status N] [--event-status N] [--delay-ms N]
//             [--read-delay-ms N] [--hold-after-bytes N] [--retry-after TEXT] [--report-id TEXT]
//             [--max-body-mb N] [--min-free-mb N] [--read-timeout-sec N]
//
// POST /submit/ and /submit_script_errors/ (multipart/form-data): every part with a file name is
// streamed to disk, every other part is a field. Each upload becomes a folder
// DIR/reports/<NNNN>/ holding the file(s), "fields.json" (the fields as one JSON object, keys in
// arrival order) and "meta.json" (report id, path, query, User-Agent, answer status, file names and
// sizes, and the exact bytes of fields that are not UTF-8). A file part that holds a zip archive is stored
// under a name ending in ".zip". Uploads are answered with --status (default 200) after --delay-ms; every
// attempt is stored, so retries can be counted. The body of a 200 answer is the report's id, unique per
// stored report (or --report-id).
// --read-delay-ms makes the collector read uploads slowly (that long a piece), so that a sender can
// be stopped mid-upload; meta.json's "complete" tells a whole upload from a cut one.
// --hold-after-bytes stops reading the first upload after that many bytes: the collector then makes
// the file DIR/holding and reads on once DIR/release exists. --retry-after adds a Retry-After header
// to answers other than 200.
//
// POST or PUT to any other /<index>/... path: an event document. Its body is kept byte for byte in
// DIR/events/<NNNN>.json and appended, as a JSON string, to DIR/events.jsonl; the answer is an
// Elasticsearch-style 201 JSON document (or --event-status).
//
// Bodies go to disk as they arrive, never whole into memory. A body larger than --max-body-mb
// (default 1024) is answered 413 and nothing of it is kept; one that would take the free space of
// DIR's disk below --min-free-mb (default 64) is answered 507 and nothing of it is kept. Every
// connection is served by a thread of its own and carries one request; a peer whose request line and
// headers have not arrived within --read-timeout-sec (default 10) seconds, or that sends nothing for
// that long in the middle of a body, is dropped. Whatever the peers send, the JSON
// files are valid UTF-8: bytes that are not UTF-8 are written as U+FFFD.
//
// GET /: a plain HTML index of what arrived. Prints "Collector listening on 127.0.0.1:<port>" when
// ready; SIGINT or SIGTERM stops it.

#include "Core/StandardStreams.h"

#include <httplib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{
constexpr uint64_t kMiB = 1024 * 1024;
// Fields are kept in memory to write fields.json: their total is bounded on its own.
constexpr uint64_t kMaxFieldBytes = 16 * kMiB;
// A part's header block; longer ones are not a form any sender writes.
constexpr size_t kMaxPartHeaderBytes = 16 * 1024;
// Past the size limit the rest of a body is read and dropped, up to this much, so that a sender
// that does not wait for "100 Continue" still reads the 413 instead of a reset connection.
constexpr uint64_t kMaxDrainBytes = 16 * kMiB;
// How often (in bytes written) the free space of the data folder's disk is looked at again.
constexpr uint64_t kSpaceCheckBytes = kMiB;
// Connections served at once; the accepting thread waits for one to end past that.
constexpr size_t kMaxConnections = 256;
// A request's line and headers together; httplib keeps a line whole in memory before it looks at
// its length, so the collector stops reading past this much.
constexpr size_t kMaxHeadBytes = 64 * 1024;
// The request header that holds the Content-Type as it arrived (see MoveContentType).
const char* const kArrivedContentType = "X-Collector-Arrived-Content-Type";

struct Options
{
    int port = 0;
    std::string data = "collector-data";
    int uploadStatus = 200;
    int eventStatus = 201;
    int delayMs = 0;
    int readDelayMs = 0;
    uint64_t holdAfterBytes = 0;
    std::string retryAfter;
    std::string reportId; // empty: a fresh id per report
    uint64_t maxBodyBytes = 1024 * kMiB;
    uint64_t minFreeBytes = 64 * kMiB;
    int readTimeoutSec = 10;
};

std::mutex g_mutex; // numbering, events.jsonl and the console
std::atomic<bool> g_held{false};
std::atomic<uint64_t> g_incoming{0};
std::atomic<bool> g_stopping{false};

int g_nextReport = 1;
int g_nextEvent = 1;

// The length of the well-formed UTF-8 sequence at p (n bytes available), or, negated, how many
// bytes form an ill-formed start to be replaced by one U+FFFD. 0 means the bytes so far are a valid
// start but the sequence goes on beyond n (only when `more` says further bytes may come).
int Utf8Sequence(const unsigned char* p, size_t n, bool more)
{
    const unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    int length = 0;
    unsigned char lo = 0x80, hi = 0xBF; // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF)
        length = 2;
    else if (c >= 0xE0 && c <= 0xEF)
    {
        length = 3;
        lo = c == 0xE0 ? 0xA0 : 0x80; // no overlong forms
        hi = c == 0xED ? 0x9F : 0xBF; // no surrogates
    }
    else if (c >= 0xF0 && c <= 0xF4)
    {
        length = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
    }
    else
        return -1;
    for (int i = 1; i < length; ++i)
    {
        if (static_cast<size_t>(i) >= n)
            return more ? 0 : -i;
        const unsigned char min = i == 1 ? lo : 0x80, max = i == 1 ? hi : 0xBF;
        if (p[i] < min || p[i] > max)
            return -i;
    }
    return length;
}

// Writes text as the inside of a JSON string, piece by piece: escapes what JSON needs escaped and
// writes U+FFFD for bytes that are not UTF-8, also where a sequence is split between two pieces.
class JsonTextWriter
{
public:
    explicit JsonTextWriter(std::string& out) : m_out(out) {}
    void Append(const char* data, size_t n)
    {
        if (!m_pending.empty())
        {
            // Complete a sequence the last piece ended inside of.
            const size_t take = std::min(n, 4 - m_pending.size());
            m_pending.append(data, take);
            const auto* p = reinterpret_cast<const unsigned char*>(m_pending.data());
            int r = Utf8Sequence(p, m_pending.size(), true);
            if (r == 0)
            {
                m_pending.resize(m_pending.size() - take);
                m_pending.append(data, n); // still short: everything stays pending
                return;
            }
            const size_t used = r > 0 ? static_cast<size_t>(r) : static_cast<size_t>(-r);
            const size_t before = m_pending.size() - take;
            if (r > 0)
                m_out.append(m_pending, 0, used);
            else
                m_out += "\xEF\xBF\xBD";
            m_pending.clear();
            // Continue right after what the sequence used of this piece.
            data += used - before;
            n -= used - before;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(data);
        size_t i = 0;
        while (i < n)
        {
            const unsigned char c = p[i];
            if (c < 0x80)
            {
                Escape(c);
                ++i;
                continue;
            }
            const int r = Utf8Sequence(p + i, n - i, true);
            if (r == 0)
            {
                m_pending.assign(data + i, n - i);
                return;
            }
            if (r > 0)
                m_out.append(data + i, static_cast<size_t>(r));
            else
                m_out += "\xEF\xBF\xBD";
            i += r > 0 ? static_cast<size_t>(r) : static_cast<size_t>(-r);
        }
    }
    // Ends the text: a sequence still open is not UTF-8.
    void Finish()
    {
        if (!m_pending.empty())
            m_out += "\xEF\xBF\xBD";
        m_pending.clear();
    }

private:
    void Escape(unsigned char c)
    {
        switch (c)
        {
        case '"':
            m_out += "\\\"";
            break;
        case '\\':
            m_out += "\\\\";
            break;
        case '\n':
            m_out += "\\n";
            break;
        case '\r':
            m_out += "\\r";
            break;
        case '\t':
            m_out += "\\t";
            break;
        default:
            if (c < 0x20 || c == 0x7F)
            {
                char buf[8];
                std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                m_out += buf;
            }
            else
                m_out += static_cast<char>(c);
        }
    }
    std::string& m_out;
    std::string m_pending;
};

std::string JsonString(const std::string& s)
{
    std::string out = "\"";
    JsonTextWriter writer(out);
    writer.Append(s.data(), s.size());
    writer.Finish();
    return out + "\"";
}

// The text with every byte that is not UTF-8 replaced by U+FFFD.
std::string ValidUtf8(const std::string& s)
{
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size();)
    {
        const int r = Utf8Sequence(p + i, s.size() - i, false);
        if (r > 0)
            out.append(s, i, static_cast<size_t>(r));
        else
            out += "\xEF\xBF\xBD";
        i += r > 0 ? static_cast<size_t>(r) : static_cast<size_t>(-r);
    }
    return out;
}

std::string Hex(const std::string& s)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s)
    {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string HtmlEscape(const std::string& s)
{
    std::string out;
    for (char c : s)
    {
        switch (c)
        {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// The last path component of a client-supplied file name, made safe as a name inside a folder: UTF-8,
// no control characters, short enough for any file system with room for a ".zip" to be added.
std::string SafeFileName(const std::string& name)
{
    size_t cut = name.find_last_of("/\\");
    std::string base = ValidUtf8(cut == std::string::npos ? name : name.substr(cut + 1));
    for (char& c : base)
        if (static_cast<unsigned char>(c) < 0x20 || c == ':' || c == 0x7F)
            c = '_';
    if (base.size() > 200)
    {
        size_t end = 200;
        while (end > 0 && (static_cast<unsigned char>(base[end]) & 0xC0) == 0x80)
            --end; // not inside a character
        base.resize(end);
    }
    if (base.empty() || base == "." || base == ".." || base[0] == '.')
        base = "upload" + (base.size() > 2 ? base : std::string(".bin"));
    if (base == "fields.json" || base == "meta.json")
        base = "file_" + base;
    return base;
}

bool EndsWithZip(const std::string& name)
{
    if (name.size() < 4)
        return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".zip";
}

// True for the first bytes of a zip archive (a local file header, or the end record of an empty one).
bool LooksLikeZip(const std::string& head)
{
    return head.size() >= 4 && head[0] == 'P' && head[1] == 'K' &&
           ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6));
}

std::string Numbered(int n)
{
    char buf[16];
    std::snprintf(buf, sizeof(buf), "%04d", n);
    return buf;
}

// A fresh random id in the usual 8-4-4-4-12 form (version 4).
std::string NewReportId()
{
    static std::mutex mutex;
    static std::random_device device;
    unsigned char b[16];
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (size_t i = 0; i < sizeof(b); i += 4)
        {
            const uint32_t v = device();
            std::memcpy(b + i, &v, 4);
        }
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    char out[40];
    std::snprintf(out, sizeof(out), "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return out;
}

// The first free number in a folder whose entries are named by number (optionally with a suffix).
int FirstFreeNumber(const fs::path& dir)
{
    int next = 1;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
    {
        int n = std::atoi(entry.path().stem().string().c_str());
        if (n >= next)
            next = n + 1;
    }
    return next;
}

void Log(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool WriteFile(const fs::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    return static_cast<bool>(out);
}

// Writes a file under a temporary name and renames it into place, so that a reader never sees half
// of it (a waiting test, or the index page).
bool WriteFileWhole(const fs::path& path, const std::string& content)
{
    fs::path part = path.parent_path() / ("." + path.filename().string() + ".part");
    std::error_code ec;
    if (!WriteFile(part, content))
    {
        fs::remove(part, ec);
        return false;
    }
    fs::rename(part, path, ec);
    return !ec;
}

// True while the data folder's disk keeps more than the floor free after `more` bytes are written.
bool HasRoom(const Options& opt, uint64_t more)
{
    std::error_code ec;
    const fs::space_info space = fs::space(opt.data, ec);
    if (ec)
        return true; // unknown: the writes themselves will tell
    return space.available >= more && space.available - more >= opt.minFreeBytes;
}

// The declared body length, or -1 when the request has none (chunked, or none given).
int64_t DeclaredLength(const httplib::Request& req)
{
    if (!req.has_header("Content-Length"))
        return -1;
    const std::string text = req.get_header_value("Content-Length");
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != 0)
        return std::numeric_limits<int64_t>::max();
    return v > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(v);
}

// The request's Content-Type as the peer sent it.
std::string ContentType(const httplib::Request& req)
{
    return req.has_header(kArrivedContentType) ? req.get_header_value(kArrivedContentType)
                                               : req.get_header_value("Content-Type");
}

// httplib's own form parser keeps a part's header in memory however long it grows: the collector
// takes the body as plain bytes and parses the form itself. Moving the Content-Type aside before
// the body is read is what makes httplib hand over the plain bytes.
void MoveContentType(const httplib::Request& req)
{
    // httplib hands the same request object to every stage (its own, not a constant one).
    httplib::Request& r = const_cast<httplib::Request&>(req);
    auto range = r.headers.equal_range("Content-Type");
    if (range.first == range.second)
        return;
    std::string value = range.first->second;
    r.headers.erase(range.first, range.second);
    r.headers.emplace(kArrivedContentType, value);
}

// The boundary parameter of a multipart/form-data Content-Type, empty when there is none.
std::string Boundary(const std::string& contentType)
{
    std::string lower = contentType;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("multipart/form-data", 0) != 0)
        return "";
    size_t at = lower.find("boundary=");
    if (at == std::string::npos)
        return "";
    std::string b = contentType.substr(at + 9);
    if (!b.empty() && b[0] == '"')
    {
        size_t close = b.find('"', 1);
        b = close == std::string::npos ? "" : b.substr(1, close - 1);
    }
    else
        b = b.substr(0, b.find_first_of("; \t"));
    return b.size() <= 200 ? b : "";
}

// A parameter (name="value" or name=token) of a Content-Disposition header; `found` says whether
// it was there at all.
std::string DispositionParameter(const std::string& header, const std::string& name, bool& found)
{
    found = false;
    size_t at = 0;
    while ((at = header.find(';', at)) != std::string::npos)
    {
        ++at;
        while (at < header.size() && (header[at] == ' ' || header[at] == '\t'))
            ++at;
        size_t eq = header.find('=', at);
        if (eq == std::string::npos)
            return "";
        std::string key = header.substr(at, eq - at);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
            key.pop_back();
        for (char& c : key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value;
        size_t i = eq + 1;
        if (i < header.size() && header[i] == '"')
        {
            for (++i; i < header.size() && header[i] != '"'; ++i)
            {
                if (header[i] == '\\' && i + 1 < header.size())
                    ++i;
                value += header[i];
            }
        }
        else
        {
            for (; i < header.size() && header[i] != ';'; ++i)
                value += header[i];
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
                value.pop_back();
        }
        at = i;
        if (key == name)
        {
            found = true;
            return value;
        }
    }
    return "";
}

// A multipart/form-data body, parsed as it arrives in pieces of any size; it keeps at most a part's
// header block and a delimiter's length of content in memory.
class FormParser
{
public:
    struct Part
    {
        std::string name, fileName, contentType;
        bool hasFileName = false;
    };
    using PartStart = std::function<bool(const Part&)>;
    using PartData = std::function<bool(const char*, size_t)>;

    FormParser(const std::string& boundary, PartStart start, PartData data)
        : m_delimiter("\r\n--" + boundary), m_start(std::move(start)), m_data(std::move(data))
    {
        // The first boundary may open the body without a line break before it.
        m_buffer = "\r\n";
    }
    // False once the body is malformed or a callback refused: the rest need not be read.
    bool Feed(const char* data, size_t n)
    {
        if (m_state == State::Failed)
            return false;
        if (m_state == State::Done)
            return true; // the epilogue is ignored
        m_buffer.append(data, n);
        for (;;)
        {
            const State before = m_state;
            const size_t size = m_buffer.size();
            if (!Step())
            {
                m_state = State::Failed;
                return false;
            }
            if (m_state == before && m_buffer.size() == size)
                return true; // needs more bytes
            if (m_state == State::Done)
                return true;
        }
    }
    bool Complete() const { return m_state == State::Done; }

private:
    enum class State
    {
        Preamble,
        AfterDelimiter,
        Headers,
        Content,
        Done,
        Failed
    };

    bool Step()
    {
        switch (m_state)
        {
        case State::Preamble:
        {
            size_t at = m_buffer.find(m_delimiter);
            if (at == std::string::npos)
            {
                // Keep only what may be the start of the delimiter.
                if (m_buffer.size() >= m_delimiter.size())
                    m_buffer.erase(0, m_buffer.size() - m_delimiter.size() + 1);
                return true;
            }
            m_buffer.erase(0, at + m_delimiter.size());
            m_state = State::AfterDelimiter;
            return true;
        }
        case State::AfterDelimiter:
        {
            size_t at = 0;
            while (at < m_buffer.size() && (m_buffer[at] == ' ' || m_buffer[at] == '\t'))
                ++at; // transport padding
            if (at > 64)
                return false;
            if (m_buffer.size() < at + 2)
                return true;
            if (m_buffer.compare(at, 2, "--") == 0)
            {
                m_buffer.clear();
                m_state = State::Done;
                return true;
            }
            if (m_buffer.compare(at, 2, "\r\n") != 0)
                return false;
            m_buffer.erase(0, at + 2);
            m_state = State::Headers;
            return true;
        }
        case State::Headers:
        {
            size_t end = m_buffer.find("\r\n\r\n");
            if (m_buffer.rfind("\r\n", 0) == 0)
                end = 0; // a part without header lines
            if (end == std::string::npos)
                return m_buffer.size() <= kMaxPartHeaderBytes;
            if (end > kMaxPartHeaderBytes)
                return false;
            Part part;
            std::string disposition;
            bool haveDisposition = false;
            for (size_t at = 0; at < end;)
            {
                size_t eol = m_buffer.find("\r\n", at);
                if (eol == std::string::npos || eol > end)
                    eol = end;
                std::string line = m_buffer.substr(at, eol - at);
                at = eol + 2;
                size_t colon = line.find(':');
                if (colon == std::string::npos)
                    continue;
                std::string key = line.substr(0, colon);
                for (char& c : key)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                std::string value = line.substr(colon + 1);
                value.erase(0, value.find_first_not_of(" \t"));
                if (key == "content-disposition")
                {
                    disposition = value;
                    haveDisposition = true;
                }
                else if (key == "content-type")
                    part.contentType = value;
            }
            if (!haveDisposition)
                return false;
            bool found = false;
            part.name = DispositionParameter(disposition, "name", found);
            part.fileName = DispositionParameter(disposition, "filename", part.hasFileName);
            m_buffer.erase(0, end == 0 ? 2 : end + 4);
            m_state = State::Content;
            return m_start(part);
        }
        case State::Content:
        {
            size_t at = m_buffer.find(m_delimiter);
            if (at != std::string::npos)
            {
                if (at > 0 && !m_data(m_buffer.data(), at))
                    return false;
                m_buffer.erase(0, at + m_delimiter.size());
                m_state = State::AfterDelimiter;
                return true;
            }
            // Everything but what may be the start of the delimiter is content.
            if (m_buffer.size() >= m_delimiter.size())
            {
                const size_t safe = m_buffer.size() - m_delimiter.size() + 1;
                if (!m_data(m_buffer.data(), safe))
                    return false;
                m_buffer.erase(0, safe);
            }
            return true;
        }
        case State::Done:
        case State::Failed:
            return true;
        }
        return false;
    }

    std::string m_delimiter;
    PartStart m_start;
    PartData m_data;
    std::string m_buffer;
    State m_state = State::Preamble;
};

// Stops reading an upload: says so with the file DIR/holding, and goes on once DIR/release exists
// (or after a minute).
void HoldUntilReleased(const Options& opt)
{
    WriteFile(fs::path(opt.data) / "holding", "");
    for (int i = 0; i < 3000 && !fs::exists(fs::path(opt.data) / "release"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Why a body was not taken whole.
enum class Refusal
{
    None,
    TooLarge,  // past --max-body-mb (or the fields' own bound): 413
    NoRoom,    // the free-space floor, or a failed write: 507
    Malformed, // not a form, or cut off: 400
};

// Reads a body through httplib, counting it against the size limit: past the limit the rest is
// drained (up to kMaxDrainBytes) and dropped. `take` gets every byte within the limit and may
// refuse. Returns whether the whole body was read and taken.
bool ReadBody(const Options& opt, const httplib::ContentReader& reader, Refusal& refusal,
              const std::function<bool(const char*, size_t)>& take)
{
    uint64_t received = 0, drained = 0;
    bool ok = reader(
        [&](const char* data, size_t n)
        {
            if (refusal == Refusal::TooLarge)
            {
                drained += n;
                return drained <= kMaxDrainBytes;
            }
            if (refusal != Refusal::None)
                return false;
            received += n;
            if (received > opt.maxBodyBytes)
            {
                refusal = Refusal::TooLarge;
                drained = received - opt.maxBodyBytes;
                return drained <= kMaxDrainBytes;
            }
            if (!take(data, n))
            {
                if (refusal == Refusal::None)
                    refusal = Refusal::Malformed;
                return refusal == Refusal::TooLarge && drained <= kMaxDrainBytes;
            }
            return true;
        });
    return ok && refusal == Refusal::None;
}

// Reads and drops a body that is refused before it is read, up to kMaxDrainBytes (see there).
void Drain(const httplib::ContentReader& reader)
{
    uint64_t drained = 0;
    reader(
        [&](const char*, size_t n)
        {
            drained += n;
            return drained <= kMaxDrainBytes;
        });
}

void Refuse(const Options& opt, httplib::Response& res, int status, const std::string& why)
{
    res.status = status;
    if (status >= 500 && !opt.retryAfter.empty())
        res.set_header("Retry-After", opt.retryAfter);
    res.set_content(why + "\n", "text/plain");
}

void HandleUpload(const Options& opt, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& reader)
{
    const std::string boundary = Boundary(ContentType(req));
    if (boundary.empty())
    {
        Refuse(opt, res, 400, "expected multipart/form-data");
        Log("Collector: " + req.method + " " + req.path + " -> 400 (not multipart)");
        return;
    }
    const int64_t declared = DeclaredLength(req);
    if (declared > 0 && static_cast<uint64_t>(declared) > opt.maxBodyBytes)
    {
        Drain(reader);
        Refuse(opt, res, 413, "the report is larger than this server takes");
        Log("Collector: " + req.method + " " + req.path + " -> 413 (" + std::to_string(declared) + " bytes)");
        return;
    }
    if (!HasRoom(opt, declared > 0 ? static_cast<uint64_t>(declared) : 0))
    {
        Drain(reader);
        Refuse(opt, res, 507, "no room to store the report");
        Log("Collector: " + req.method + " " + req.path + " -> 507 (the disk is full)");
        return;
    }
    int number;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        number = g_nextReport++;
    }
    fs::path folder = fs::path(opt.data) / "reports" / Numbered(number);
    std::error_code ec;
    fs::create_directories(folder, ec);

    struct Field
    {
        std::string name, value;
    };
    struct FilePart
    {
        std::string field, name, contentType;
        uint64_t size = 0;
    };
    std::vector<Field> fields;
    std::vector<FilePart> files;
    std::ofstream current;
    fs::path currentPath;
    std::string head; // the first bytes of the current file, to recognise an archive
    bool inFile = false;
    bool writeOk = !ec;
    uint64_t received = 0, fieldBytes = 0, sinceSpaceCheck = 0;
    Refusal refusal = Refusal::None;
    // Only the first upload is held, so that others can arrive while it waits.
    bool holdThis = opt.holdAfterBytes > 0 && !g_held.exchange(true);

    // Gives the file just written its name: the sender's, with ".zip" added to an archive that lacks
    // it, and a number before it when another part already took that name.
    auto closeFile = [&]
    {
        if (!inFile)
            return;
        inFile = false;
        current.close();
        writeOk = writeOk && static_cast<bool>(current);
        FilePart& f = files.back();
        std::string name = f.name;
        if (LooksLikeZip(head) && !EndsWithZip(name))
            name += ".zip";
        for (size_t i = 0; i + 1 < files.size(); ++i)
            if (files[i].name == name)
                name = Numbered(static_cast<int>(files.size())) + "_" + name;
        f.name = name;
        std::error_code renameError;
        fs::rename(currentPath, folder / name, renameError);
        writeOk = writeOk && !renameError;
    };
    FormParser form(
        boundary,
        [&](const FormParser::Part& part)
        {
            closeFile();
            inFile = part.hasFileName;
            if (inFile)
            {
                if (files.size() >= 1024)
                    return false;
                files.push_back({part.name, SafeFileName(part.fileName), part.contentType, 0});
                currentPath = folder / (".part-" + std::to_string(files.size()));
                current.open(currentPath, std::ios::binary | std::ios::trunc);
                writeOk = writeOk && current.is_open();
                head.clear();
            }
            else
            {
                if (fields.size() >= 1024)
                    return false;
                fields.push_back({part.name, ""});
                fieldBytes += part.name.size();
            }
            return true;
        },
        [&](const char* data, size_t n)
        {
            if (inFile)
            {
                if (head.size() < 4)
                    head.append(data, std::min(n, 4 - head.size()));
                sinceSpaceCheck += n;
                if (sinceSpaceCheck >= kSpaceCheckBytes)
                {
                    sinceSpaceCheck = 0;
                    if (!HasRoom(opt, 0))
                    {
                        refusal = Refusal::NoRoom;
                        return false;
                    }
                }
                current.write(data, static_cast<std::streamsize>(n));
                files.back().size += n;
                if (!current)
                {
                    // Nearly always a full disk; the upload is refused as one.
                    refusal = Refusal::NoRoom;
                    return false;
                }
            }
            else if (!fields.empty())
            {
                fieldBytes += n;
                if (fieldBytes > kMaxFieldBytes)
                {
                    refusal = Refusal::TooLarge;
                    return false;
                }
                fields.back().value.append(data, n);
            }
            return true;
        });
    bool readOk = ReadBody(opt, reader, refusal,
                           [&](const char* data, size_t n)
                           {
                               if (opt.readDelayMs > 0)
                                   std::this_thread::sleep_for(std::chrono::milliseconds(opt.readDelayMs));
                               received += n;
                               if (holdThis && received >= opt.holdAfterBytes)
                               {
                                   holdThis = false;
                                   HoldUntilReleased(opt);
                               }
                               return form.Feed(data, n);
                           });
    closeFile();
    readOk = readOk && form.Complete();

    if (refusal == Refusal::TooLarge || refusal == Refusal::NoRoom)
    {
        // Nothing of a refused report stays: the sender is told, and the disk keeps its room.
        fs::remove_all(folder, ec);
        const bool tooLarge = refusal == Refusal::TooLarge;
        Refuse(opt, res, tooLarge ? 413 : 507,
               tooLarge ? "the report is larger than this server takes" : "no room to store the report");
        Log("Collector: report " + Numbered(number) + " " + req.method + " " + req.path + " -> " +
            std::to_string(res.status) + (tooLarge ? " (too large)" : " (the disk is full)") + ", not kept");
        return;
    }

    std::string fieldsJson = "{";
    for (size_t i = 0; i < fields.size(); ++i)
        fieldsJson += (i ? ", " : "") + JsonString(fields[i].name) + ": " + JsonString(fields[i].value);
    fieldsJson += "}\n";

    if (opt.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(opt.delayMs));
    int status = opt.uploadStatus;
    if (!readOk)
        status = 400;
    else if (!writeOk)
        status = 500;
    const std::string reportId = opt.reportId.empty() ? NewReportId() : opt.reportId;

    // The query as it arrived (httplib keeps its fields sorted by name), and who sent it.
    std::string query;
    for (const auto& [key, value] : req.params)
        query += (query.empty() ? "" : "&") + key + "=" + value;
    std::string meta = "{\"reportId\": " + JsonString(status == 200 ? reportId : "") +
                       ", \"path\": " + JsonString(req.path) + ", \"query\": " + JsonString(query) +
                       ", \"userAgent\": " + JsonString(req.get_header_value("User-Agent")) +
                       ", \"status\": " + std::to_string(status) +
                       ", \"complete\": " + (readOk ? "true" : "false") + ", \"files\": [";
    for (size_t i = 0; i < files.size(); ++i)
        meta += std::string(i ? ", " : "") + "{\"field\": " + JsonString(files[i].field) +
                ", \"name\": " + JsonString(files[i].name) +
                ", \"contentType\": " + JsonString(files[i].contentType) +
                ", \"size\": " + std::to_string(files[i].size) + "}";
    meta += "]";
    // JSON holds only UTF-8: fields.json shows U+FFFD where the bytes were not, and their exact
    // bytes are kept here.
    std::string raw;
    for (const Field& f : fields)
        if (ValidUtf8(f.name) != f.name || ValidUtf8(f.value) != f.value)
            raw += std::string(raw.empty() ? "" : ", ") + "{\"nameHex\": \"" + Hex(f.name) +
                   "\", \"valueHex\": \"" + Hex(f.value) + "\"}";
    if (!raw.empty())
        meta += ", \"rawFields\": [" + raw + "]";
    meta += "}\n";
    // meta.json last: its presence says the report is stored.
    if (!WriteFileWhole(folder / "fields.json", fieldsJson) || !WriteFileWhole(folder / "meta.json", meta))
    {
        fs::remove_all(folder, ec);
        Refuse(opt, res, 507, "no room to store the report");
        Log("Collector: report " + Numbered(number) +
            " -> 507 (its description could not be written), not kept");
        return;
    }

    res.status = status;
    if (status != 200 && !opt.retryAfter.empty())
        res.set_header("Retry-After", opt.retryAfter);
    res.set_content(status == 200 ? reportId + "\n" : "rejected\n", "text/plain");
    Log("Collector: report " + Numbered(number) + " " + req.method + " " + req.path + " -> " +
        std::to_string(status) + " (" + std::to_string(fields.size()) + " fields, " +
        std::to_string(files.size()) + " files) in " + folder.string());
}

// Appends the events.jsonl line of a stored event, its body read back from `bodyPath` in pieces.
// On failure the file is cut back to where it was, so that it never holds half a line.
bool AppendEventLine(const fs::path& linesPath, const std::string& prefix, const fs::path& bodyPath)
{
    std::error_code ec;
    const uintmax_t before = fs::exists(linesPath, ec) ? fs::file_size(linesPath, ec) : 0;
    bool ok = !ec;
    {
        std::ofstream lines(linesPath, std::ios::binary | std::ios::app);
        std::ifstream body(bodyPath, std::ios::binary);
        ok = ok && lines.is_open() && body.is_open();
        std::string out = prefix + "\"";
        JsonTextWriter writer(out);
        std::vector<char> buffer(64 * 1024);
        while (ok && body)
        {
            body.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const std::streamsize got = body.gcount();
            if (got <= 0)
                break;
            writer.Append(buffer.data(), static_cast<size_t>(got));
            lines.write(out.data(), static_cast<std::streamsize>(out.size()));
            out.clear();
            ok = static_cast<bool>(lines);
        }
        ok = ok && !body.bad();
        writer.Finish();
        out += "\"}\n";
        lines.write(out.data(), static_cast<std::streamsize>(out.size()));
        lines.close();
        ok = ok && static_cast<bool>(lines);
    }
    if (!ok)
        fs::resize_file(linesPath, before, ec);
    return ok;
}

void HandleEvent(const Options& opt, const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader)
{
    std::string path = req.path;
    size_t second = path.find('/', 1);
    std::string index = path.substr(1, second == std::string::npos ? std::string::npos : second - 1);
    const int64_t declared = DeclaredLength(req);
    if (declared > 0 && static_cast<uint64_t>(declared) > opt.maxBodyBytes)
    {
        Drain(reader);
        Refuse(opt, res, 413, "the document is larger than this server takes");
        Log("Collector: event " + req.method + " " + path + " -> 413 (" + std::to_string(declared) +
            " bytes)");
        return;
    }
    const fs::path events = fs::path(opt.data) / "events";
    std::error_code ec;
    fs::create_directories(events, ec);
    const fs::path incoming = events / (".incoming-" + std::to_string(++g_incoming));
    std::ofstream out(incoming, std::ios::binary | std::ios::trunc);
    Refusal refusal = out.is_open() && HasRoom(opt, declared > 0 ? static_cast<uint64_t>(declared) : 0)
                          ? Refusal::None
                          : Refusal::NoRoom;
    uint64_t size = 0, sinceSpaceCheck = 0;
    if (refusal != Refusal::None)
        Drain(reader);
    bool readOk = refusal == Refusal::None && ReadBody(opt, reader, refusal,
                                                       [&](const char* data, size_t n)
                                                       {
                                                           sinceSpaceCheck += n;
                                                           if (sinceSpaceCheck >= kSpaceCheckBytes)
                                                           {
                                                               sinceSpaceCheck = 0;
                                                               if (!HasRoom(opt, 0))
                                                               {
                                                                   refusal = Refusal::NoRoom;
                                                                   return false;
                                                               }
                                                           }
                                                           out.write(data, static_cast<std::streamsize>(n));
                                                           size += n;
                                                           if (!out)
                                                               refusal = Refusal::NoRoom;
                                                           return static_cast<bool>(out);
                                                       });
    out.close();
    if (readOk && !out)
        refusal = Refusal::NoRoom;
    if (!readOk || refusal != Refusal::None)
    {
        fs::remove(incoming, ec);
        const int status = refusal == Refusal::TooLarge ? 413 : refusal == Refusal::NoRoom ? 507 : 400;
        Refuse(opt, res, status,
               status == 413   ? "the document is larger than this server takes"
               : status == 507 ? "no room to store the document"
                               : "the document did not arrive whole");
        Log("Collector: event " + req.method + " " + path + " -> " + std::to_string(status) + ", not kept");
        return;
    }

    int number;
    bool stored;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        number = g_nextEvent;
        const fs::path final = events / (Numbered(number) + ".json");
        fs::rename(incoming, final, ec);
        stored = !ec && AppendEventLine(
                            fs::path(opt.data) / "events.jsonl",
                            "{\"index\": " + JsonString(index) + ", \"method\": " + JsonString(req.method) +
                                ", \"path\": " + JsonString(path) +
                                ", \"userAgent\": " + JsonString(req.get_header_value("User-Agent")) +
                                ", \"contentType\": " + JsonString(ContentType(req)) + ", \"body\": ",
                            final);
        if (stored)
            ++g_nextEvent;
        else
            fs::remove(final, ec);
    }
    fs::remove(incoming, ec);
    if (!stored)
    {
        Refuse(opt, res, 507, "no room to store the document");
        Log("Collector: event " + req.method + " " + path + " -> 507 (the disk is full), not kept");
        return;
    }
    if (opt.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(opt.delayMs));
    res.status = opt.eventStatus;
    std::string id = Numbered(number);
    res.set_content("{\"_index\":" + JsonString(index) + ",\"_id\":\"" + id +
                        "\",\"_version\":1,\"result\":\"created\",\"_shards\":{\"total\":1,\"successful\":1,"
                        "\"failed\":0},\"_seq_no\":" +
                        std::to_string(number - 1) + ",\"_primary_term\":1}",
                    "application/json");
    Log("Collector: event " + id + " " + req.method + " " + path + " -> " + std::to_string(res.status) +
        " (" + std::to_string(size) + " bytes)");
}

// Reads the next line of a text file, keeping at most `keep` bytes of it (cut at a character's
// start); false at the end of the file.
bool ReadLineStart(std::istream& in, size_t keep, std::string& line)
{
    line.clear();
    bool any = false, cut = false;
    for (int c; (c = in.get()) != EOF;)
    {
        any = true;
        if (c == '\n')
            break;
        if (line.size() < keep)
            line += static_cast<char>(c);
        else
            cut = true;
    }
    if (cut)
    {
        while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80)
            line.pop_back();
        if (!line.empty() && static_cast<unsigned char>(line.back()) >= 0xC0)
            line.pop_back();
        line += "\xE2\x80\xA6"; // an ellipsis
    }
    return any;
}

void HandleIndex(const Options& opt, httplib::Response& res)
{
    // Each entry shows the start of what arrived: the page stays small however large a body was.
    constexpr size_t kShown = 4096;
    std::string html =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Collector</title></head><body>\n"
        "<h1>Collector</h1>\n<h2>Reports</h2>\n<ul>\n";
    std::error_code ec;
    std::vector<fs::path> reports;
    for (const auto& e : fs::directory_iterator(fs::path(opt.data) / "reports", ec))
        reports.push_back(e.path());
    std::sort(reports.begin(), reports.end());
    for (const fs::path& r : reports)
    {
        std::ifstream in(r / "fields.json");
        std::string fields;
        ReadLineStart(in, kShown, fields);
        html +=
            "<li>" + HtmlEscape(r.filename().string()) + ": <code>" + HtmlEscape(fields) + "</code></li>\n";
    }
    html += "</ul>\n<h2>Events</h2>\n<ul>\n";
    std::ifstream lines(fs::path(opt.data) / "events.jsonl");
    for (std::string line; ReadLineStart(lines, kShown, line);)
        html += "<li><code>" + HtmlEscape(line) + "</code></li>\n";
    html += "</ul>\n</body></html>\n";
    res.set_content(html, "text/html; charset=utf-8");
}

// One connection's bytes as httplib reads and writes them, with the collector's own limits: the
// request's line and headers must arrive within --read-timeout-sec and kMaxHeadBytes (a peer that
// trickles them, or sends a line without end, is dropped), and every later read or write may wait
// --read-timeout-sec. A stop ends the wait for a request that has not begun.
class ConnectionStream : public httplib::Stream
{
public:
    ConnectionStream(int sock, const Options& opt)
        : m_sock(sock), m_timeout(std::chrono::seconds(opt.readTimeoutSec)),
          m_headDeadline(std::chrono::steady_clock::now() + m_timeout)
    {
    }
    // The request's line and headers have been read: its body follows.
    void HeadRead() { m_inHead = false; }

    bool is_readable() const override { return m_pos < m_end || Wait(POLLIN); }
    bool is_writable() const override { return Wait(POLLOUT); }
    ssize_t read(char* ptr, size_t size) override
    {
        if (m_pos == m_end)
        {
            if (!Wait(POLLIN))
                return -1;
            ssize_t n;
            do
                n = recv(m_sock, m_buffer, sizeof(m_buffer), 0); // loop on EINTR
            while (n < 0 && errno == EINTR);
            if (n <= 0)
                return n < 0 ? -1 : 0;
            if (m_inHead && (m_headBytes += static_cast<size_t>(n)) > kMaxHeadBytes)
                return -1;
            m_pos = 0;
            m_end = static_cast<size_t>(n);
        }
        const size_t k = std::min(size, m_end - m_pos);
        std::memcpy(ptr, m_buffer + m_pos, k);
        m_pos += k;
        return static_cast<ssize_t>(k);
    }
    ssize_t write(const char* ptr, size_t size) override
    {
        if (!Wait(POLLOUT))
            return -1;
        ssize_t n;
        do
            n = send(m_sock, ptr, size, MSG_NOSIGNAL); // a gone peer is an error, not SIGPIPE
        while (n < 0 && errno == EINTR);
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { Address(false, ip, port); }
    int socket() const override { return m_sock; }

private:
    bool Wait(short events) const
    {
        using Clock = std::chrono::steady_clock;
        const bool head = m_inHead && events == POLLIN;
        const Clock::time_point deadline = head ? m_headDeadline : Clock::now() + m_timeout;
        for (;;)
        {
            if (head && g_stopping)
                return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{m_sock, events, 0};
            // Short slices, so that a stop is seen.
            const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
            if (r > 0)
                return (p.revents & (events | POLLHUP | POLLERR)) != 0;
            if (r < 0 && errno != EINTR)
                return false;
        }
    }
    void Address(bool remote, std::string& ip, int& port) const
    {
        sockaddr_in addr{};
        socklen_t len = sizeof(addr);
        ip.clear();
        port = 0;
        const int r = remote ? getpeername(m_sock, reinterpret_cast<sockaddr*>(&addr), &len)
                             : getsockname(m_sock, reinterpret_cast<sockaddr*>(&addr), &len);
        char text[INET_ADDRSTRLEN];
        if (r == 0 && addr.sin_family == AF_INET && inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text)))
        {
            ip = text;
            port = ntohs(addr.sin_port);
        }
    }

    int m_sock;
    std::chrono::steady_clock::duration m_timeout;
    std::chrono::steady_clock::time_point m_headDeadline;
    bool m_inHead = true;
    size_t m_headBytes = 0;
    char m_buffer[16 * 1024];
    size_t m_pos = 0, m_end = 0;
};

// The connection this thread serves (every connection has a thread of its own).
thread_local ConnectionStream* t_connection = nullptr;

void HeadRead()
{
    if (t_connection)
        t_connection->HeadRead();
}

// httplib's server with the collector's own connection handling (ConnectionStream): one request
// per connection, then the connection is closed.
// httplib::Server has a member named Options.
using CollectorOptions = Options;

class CollectorServer : public httplib::Server
{
public:
    explicit CollectorServer(const CollectorOptions& opt) : m_opt(opt) {}
    // httplib listens with a backlog of 5: many peers connecting at once would wait for the kernel
    // to retry them. Called once bound.
    void WidenBacklog() { ::listen(svr_sock_.load(), 256); }

private:
    bool process_and_close_socket(int sock) override
    {
        bool ok;
        {
            ConnectionStream stream(sock, m_opt);
            t_connection = &stream;
            bool closed = false;
            ok = process_request(stream, true, closed, nullptr);
            t_connection = nullptr;
        }
        shutdown(sock, SHUT_RDWR);
        close(sock);
        return ok;
    }

    const CollectorOptions& m_opt;
};

// Serves every connection on a thread of its own, so that slow or silent peers never keep another
// one waiting (a fixed pool is held by as many of them as it has threads). At most kMaxConnections
// run at once; shutdown waits for all of them.
class ThreadPerConnection : public httplib::TaskQueue
{
public:
    void enqueue(std::function<void()> fn) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        Reap();
        m_changed.wait(lock, [&] { return m_running < kMaxConnections; });
        ++m_running;
        auto done = std::make_shared<std::atomic<bool>>(false);
        m_threads.push_back({std::thread(
                                 [this, fn = std::move(fn), done]
                                 {
                                     fn();
                                     std::lock_guard<std::mutex> inner(m_mutex);
                                     --m_running;
                                     done->store(true);
                                     m_changed.notify_all();
                                 }),
                             done});
    }
    void shutdown() override
    {
        std::list<Worker> threads;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            threads.swap(m_threads);
        }
        for (Worker& w : threads)
            w.thread.join();
    }

private:
    struct Worker
    {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    // Joins the threads that have ended (called with the lock held; their last step took it).
    void Reap()
    {
        for (auto it = m_threads.begin(); it != m_threads.end();)
        {
            if (it->done->load())
            {
                // The thread released the lock as its very last step, which we hold now; joining it
                // waits at most for its return.
                std::thread t = std::move(it->thread);
                it = m_threads.erase(it);
                m_mutex.unlock();
                t.join();
                m_mutex.lock();
            }
            else
                ++it;
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::list<Worker> m_threads;
    size_t m_running = 0;
};

bool ParseInt(const char* text, int lo, int hi, int& out)
{
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != 0 || v < lo || v > hi)
        return false;
    out = static_cast<int>(v);
    return true;
}

int Usage(const char* why)
{
    std::fprintf(
        stderr,
        "Collector: %s\nusage: Collector [--port N] [--data DIR] [--status N] [--event-status N] "
        "[--delay-ms N] [--read-delay-ms N] [--hold-after-bytes N] [--retry-after TEXT] [--report-id TEXT] "
        "[--max-body-mb N] [--min-free-mb N] [--read-timeout-sec N]\n",
        why);
    return 2;
}
} // namespace

int main(int argc, char** argv)
{
    Morvex::Platform_ReopenClosedStandardStreams();
    Options opt;
    for (int i = 1; i < argc; ++i)
    {
        std::string a = argv[i];
        if (a == "--help" || a == "-h")
        {
            Usage("a report collection server on 127.0.0.1");
            return 0;
        }
        if (i + 1 >= argc)
            return Usage(("missing value for " + a).c_str());
        const char* v = argv[++i];
        bool ok = true;
        int number = 0;
        if (a == "--port")
            ok = ParseInt(v, 0, 65535, opt.port);
        else if (a == "--data")
            opt.data = v;
        else if (a == "--status")
            ok = ParseInt(v, 100, 599, opt.uploadStatus);
        else if (a == "--event-status")
            ok = ParseInt(v, 100, 599, opt.eventStatus);
        else if (a == "--delay-ms")
            ok = ParseInt(v, 0, 3600000, opt.delayMs);
        else if (a == "--read-delay-ms")
            ok = ParseInt(v, 0, 60000, opt.readDelayMs);
        else if (a == "--hold-after-bytes")
        {
            ok = ParseInt(v, 1, 1 << 30, number);
            opt.holdAfterBytes = static_cast<uint64_t>(number);
        }
        else if (a == "--retry-after")
            opt.retryAfter = v;
        else if (a == "--report-id")
        {
            // The answer's first line is the id: one line of printable text.
            opt.reportId = v;
            ok = !opt.reportId.empty() && opt.reportId.size() <= 256 &&
                 std::none_of(opt.reportId.begin(), opt.reportId.end(),
                              [](char c) { return static_cast<unsigned char>(c) < 0x20; });
        }
        else if (a == "--max-body-mb")
        {
            ok = ParseInt(v, 1, 1 << 20, number);
            opt.maxBodyBytes = static_cast<uint64_t>(number) * kMiB;
        }
        else if (a == "--min-free-mb")
        {
            ok = ParseInt(v, 0, 1 << 20, number);
            opt.minFreeBytes = static_cast<uint64_t>(number) * kMiB;
        }
        else if (a == "--read-timeout-sec")
            ok = ParseInt(v, 1, 3600, opt.readTimeoutSec);
        else
            return Usage(("unknown option " + a).c_str());
        if (!ok)
            return Usage(("bad value for " + a + ": " + v).c_str());
    }
    std::error_code ec;
    fs::create_directories(fs::path(opt.data) / "reports", ec);
    if (ec)
        return Usage(("cannot create " + opt.data + ": " + ec.message()).c_str());
    g_nextReport = FirstFreeNumber(fs::path(opt.data) / "reports");
    g_nextEvent = FirstFreeNumber(fs::path(opt.data) / "events");
    // Bodies a stopped collector was still receiving are not events.
    for (const auto& e : fs::directory_iterator(fs::path(opt.data) / "events", ec))
        if (e.path().filename().string().rfind(".incoming-", 0) == 0)
            fs::remove(e.path(), ec);

    // Signals are taken by one thread with sigwait, so stopping never runs inside a handler.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    CollectorServer server(opt);
    // The limit is applied while reading (ReadBody), where what was read so far can be dropped.
    server.set_payload_max_length(std::numeric_limits<size_t>::max());
    server.new_task_queue = [] { return new ThreadPerConnection; };
    if (opt.readDelayMs > 0 || opt.holdAfterBytes > 0)
    {
        // A slow reader must not take whole uploads into the kernel's buffers (they grow to
        // megabytes on loopback): a small fixed receive buffer keeps the sender waiting for it.
        server.set_socket_options(
            [](int sock)
            {
                int one = 1;
                setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
                int bytes = 16384;
                setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
            });
    }
    server.set_pre_routing_handler(
        [](const httplib::Request& req, httplib::Response&)
        {
            HeadRead();
            if (req.method == "POST" || req.method == "PUT")
                MoveContentType(req);
            return httplib::Server::HandlerResponse::Unhandled;
        });
    // A sender that asks before it sends learns at once that a body is too large, or that there is
    // no room for it, without sending it.
    server.set_expect_100_continue_handler(
        [&](const httplib::Request& req, httplib::Response& res)
        {
            HeadRead();
            const int64_t declared = DeclaredLength(req);
            if (declared > 0 && static_cast<uint64_t>(declared) > opt.maxBodyBytes)
            {
                Refuse(opt, res, 413, "the body is larger than this server takes");
                Log("Collector: " + req.method + " " + req.path + " -> 413 before the body (" +
                    std::to_string(declared) + " bytes)");
                return 413;
            }
            if (!HasRoom(opt, declared > 0 ? static_cast<uint64_t>(declared) : 0))
            {
                Refuse(opt, res, 507, "no room to store the body");
                Log("Collector: " + req.method + " " + req.path +
                    " -> 507 before the body (the disk is full)");
                return 507;
            }
            return 100;
        });
    server.Get("/", [&](const httplib::Request&, httplib::Response& res) { HandleIndex(opt, res); });
    auto upload = [&](const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader) { HandleUpload(opt, req, res, reader); };
    auto event = [&](const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& reader) { HandleEvent(opt, req, res, reader); };
    // Handlers are matched in the order they were added: the upload paths first.
    server.Post("/submit/?", upload);
    server.Post("/submit_script_errors/?", upload);
    server.Post("/[^/]+/.*", event);
    server.Put("/[^/]+/.*", event);
    server.Post("/[^/]+", event);

    int port = opt.port;
    if (port == 0)
        port = server.bind_to_any_port("127.0.0.1");
    else if (!server.bind_to_port("127.0.0.1", port))
        port = -1;
    if (port <= 0)
    {
        std::fprintf(stderr, "Collector: cannot listen on 127.0.0.1:%d\n", opt.port);
        return 1;
    }

    // Before the signal thread starts, which may close the socket.
    server.WidenBacklog();

    std::atomic<bool> signalled{false};
    std::atomic<bool> listenEnded{false};
    std::thread stopper(
        [&]
        {
            int sig = 0;
            sigwait(&stopSignals, &sig);
            signalled = true;
            g_stopping = true;
            // A stop asked for before the server runs would be lost (and the server would then run
            // for ever): a signal right after the ready line waits for the server to be running.
            while (!server.is_running() && !listenEnded)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            server.stop();
        });
    Log("Collector listening on 127.0.0.1:" + std::to_string(port));
    server.listen_after_bind();
    listenEnded = true;
    // Wake the signal thread when the server ended on its own.
    if (!signalled)
        pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    Log("Collector stopped");
    return 0;
}
