// The Collector program, run as a child process and driven by the HTTP client.

#include "Net/HTTPClient.h"
#include "Net/Network.h"

#include "CollectorProcess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Morvex::Test
{
using Net::HTTPClient;
using Net::HTTPFormField;

namespace
{
class CollectorTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(Net::Init()); }
    static void TearDownTestSuite() { Net::Shutdown(); }
    TempDir m_dir;
};

namespace fs = std::filesystem;

// A peer that speaks HTTP by hand over one connection to 127.0.0.1, to send what no well-behaved
// client sends: bodies without end, bytes that are not UTF-8, nothing at all.
class RawPeer
{
public:
    explicit RawPeer(int port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~RawPeer()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    bool Connected() const { return m_fd >= 0; }

    // False once the collector no longer takes bytes (it answered and closed).
    bool Send(const std::string& bytes)
    {
        for (size_t at = 0; at < bytes.size();)
        {
            ssize_t n = send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    // Sends `total` bytes of `piece` repeated (in pieces of that size); false once refused.
    bool SendRepeated(const std::string& piece, uint64_t total)
    {
        for (uint64_t sent = 0; sent < total; sent += piece.size())
            if (!Send(total - sent >= piece.size() ? piece : piece.substr(0, total - sent)))
                return false;
        return true;
    }
    // Sends chunks of `piece` until the collector stops taking them (at most `limit` bytes).
    bool SendChunkedUntilRefused(const std::string& piece, uint64_t limit)
    {
        char size[32];
        std::snprintf(size, sizeof(size), "%zx\r\n", piece.size());
        const std::string chunk = size + piece + "\r\n";
        for (uint64_t sent = 0; sent < limit; sent += piece.size())
            if (!Send(chunk))
                return false;
        return true;
    }
    // Everything the collector answers until it closes the connection (at most a minute).
    std::string Answer()
    {
        std::string text;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end)
        {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }
    // The status of the answer (0 when none came).
    int Status()
    {
        std::string text = Answer();
        return text.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(text.c_str() + 9) : 0;
    }
    // True when the collector has closed the connection (it waits at most `seconds` for that).
    bool ClosedWithin(int seconds)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end)
        {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                return true;
        }
        return false;
    }
    // Sends a header line a byte at a time, a few bytes a second, until the collector closes the
    // connection; false when it has not within `seconds`.
    bool TrickleUntilClosed(int seconds)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end)
        {
            if (!Send("X"))
                return true;
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 200) > 0)
            {
                char buf[4096];
                if (recv(m_fd, buf, sizeof(buf), 0) <= 0)
                    return true;
            }
        }
        return false;
    }
    // True while the connection is open and the collector has sent nothing on it.
    bool StillWaiting()
    {
        char c;
        ssize_t n = recv(m_fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

private:
    int m_fd = -1;
};

std::string Head(const std::string& method, const std::string& path, const std::string& contentType,
                 const std::string& lengthOrChunked, const std::string& extra = "")
{
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType + "\r\n" +
           (lengthOrChunked == "chunked" ? "Transfer-Encoding: chunked\r\n"
                                         : "Content-Length: " + lengthOrChunked + "\r\n") +
           extra + "\r\n";
}

const char* const kForm = "multipart/form-data; boundary=BOUNDARY";

// The start of a form with one field and a file part whose content follows.
std::string FormStart(const std::string& fileName)
{
    return "--BOUNDARY\r\nContent-Disposition: form-data; name=\"Id\"\r\n\r\n42\r\n"
           "--BOUNDARY\r\nContent-Disposition: form-data; name=\"upload_file_minidump\"; filename=\"" +
           fileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}
const char* const kFormEnd = "\r\n--BOUNDARY--\r\n";

// Uploads a file the way the reporter does (libcurl's form, "Expect: 100-continue" for large files).
HTTPClient::Response UploadWithClient(const std::string& url, const std::string& path)
{
    HTTPClient::Response got;
    bool done = false;
    const HTTPFormField fields[] = {{"Id", "42"}};
    HTTPClient::UploadFileAsync(
        url.c_str(), "upload_file_minidump", path.c_str(),
        [&](const HTTPClient::Response& r)
        {
            got = r;
            done = true;
        },
        fields, 1);
    for (int i = 0; i < 120000 && !done; ++i)
    {
        HTTPClient::Update();
        usleep(1000);
    }
    return got;
}

// The entries of a folder (none when it does not exist).
std::vector<std::string> Entries(const std::string& dir)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}
} // namespace

TEST_F(CollectorTest, StoresUploadsAndEvents)
{
    std::string data = m_dir.Join("data");
    CollectorProcess collector(COLLECTOR_PATH, {"--port", "0", "--data", data});
    ASSERT_GT(collector.port(), 0) << collector.output();

    std::string archive(300000, '\0');
    for (size_t i = 0; i < archive.size(); ++i)
        archive[i] = static_cast<char>(i * 31 + 7);
    m_dir.WriteFile("report.zip", archive);
    const HTTPFormField fields[] = {{"Id", "42"},
                                    {"Comments", ""},
                                    {"ProductName", "Demo"},
                                    {"Platform", "Linux64"},
                                    {"Additional", "version-type=release;script=\"x\"\n"}};
    std::string url = collector.Url("/submit/");
    ASSERT_TRUE(HTTPClient::UploadFileSync(url.c_str(), "upload_file_minidump",
                                           m_dir.Join("report.zip").c_str(), fields, 5));
    std::string scriptUrl = collector.Url("/submit_script_errors/");
    ASSERT_TRUE(HTTPClient::UploadFileSync(scriptUrl.c_str(), "upload_file_minidump",
                                           m_dir.Join("report.zip").c_str(), fields, 1));

    const char* doc = "{\"product\":\"Demo\",\"id\":\"42\"}";
    HTTPClient::RequestParams params;
    params.synchronous = true;
    params.verb = HTTPClient::Verb::POST;
    params.body = doc;
    params.headers.emplace_back("Content-Type: application/json");
    HTTPClient::Response got;
    std::string eventUrl = collector.Url("/crashreports/_doc");
    HTTPClient::Request(eventUrl.c_str(), params, [&](const HTTPClient::Response& r) { got = r; });
    EXPECT_EQ(got.httpCode, 201);
    EXPECT_NE(got.body.find("\"result\":\"created\""), std::string::npos) << got.body;
    EXPECT_NE(got.body.find("\"_index\":\"crashreports\""), std::string::npos) << got.body;

    HTTPClient::RequestParams index;
    index.synchronous = true;
    std::string root = collector.Url("/");
    HTTPClient::Request(root.c_str(), index, [&](const HTTPClient::Response& r) { got = r; });
    EXPECT_EQ(got.httpCode, 200);
    EXPECT_NE(got.body.find("<h2>Reports</h2>"), std::string::npos);
    EXPECT_NE(got.body.find("0002"), std::string::npos);

    EXPECT_EQ(collector.Stop(), 0);
    EXPECT_NE(collector.output().find("Collector stopped"), std::string::npos);

    TempDir& d = m_dir;
    EXPECT_TRUE(d.ReadFile("data/reports/0001/report.zip") == archive) << "the archive arrives byte for byte";
    EXPECT_EQ(d.ReadFile("data/reports/0001/fields.json"),
              "{\"Id\": \"42\", \"Comments\": \"\", \"ProductName\": \"Demo\", \"Platform\": \"Linux64\", "
              "\"Additional\": \"version-type=release;script=\\\"x\\\"\\n\"}\n");
    EXPECT_NE(d.ReadFile("data/reports/0001/meta.json").find("\"status\": 200"), std::string::npos);
    EXPECT_NE(d.ReadFile("data/reports/0002/meta.json").find("\"path\": \"/submit_script_errors/\""),
              std::string::npos);
    EXPECT_EQ(d.ReadFile("data/events/0001.json"), doc) << "the document is kept byte for byte";
    EXPECT_EQ(d.ReadFile("data/events.jsonl"),
              "{\"index\": \"crashreports\", \"method\": \"POST\", \"path\": \"/crashreports/_doc\", "
              "\"userAgent\": \"\", \"contentType\": \"application/json\", \"body\": "
              "\"{\\\"product\\\":\\\"Demo\\\",\\\"id\\\":\\\"42\\\"}\"}\n");
}

TEST_F(CollectorTest, AnswersWithChosenStatusAndKeepsEveryAttempt)
{
    std::string data = m_dir.Join("data");
    CollectorProcess collector(COLLECTOR_PATH, {"--data", data, "--status", "500", "--delay-ms", "50"});
    ASSERT_GT(collector.port(), 0) << collector.output();
    m_dir.WriteFile("r.zip", "zip");
    std::string url = collector.Url("/submit/");
    for (int i = 0; i < 2; ++i)
        EXPECT_FALSE(HTTPClient::UploadFileSync(url.c_str(), "upload_file_minidump",
                                                m_dir.Join("r.zip").c_str(), nullptr, 0));
    collector.Stop();
    EXPECT_NE(m_dir.ReadFile("data/reports/0001/meta.json").find("\"status\": 500"), std::string::npos);
    EXPECT_NE(m_dir.ReadFile("data/reports/0002/meta.json").find("\"status\": 500"), std::string::npos);

    // A restart continues the numbering instead of overwriting.
    CollectorProcess again(COLLECTOR_PATH, {"--data", data});
    ASSERT_GT(again.port(), 0);
    std::string url2 = again.Url("/submit/");
    EXPECT_TRUE(HTTPClient::UploadFileSync(url2.c_str(), "f", m_dir.Join("r.zip").c_str(), nullptr, 0));
    again.Stop();
    EXPECT_NE(m_dir.ReadFile("data/reports/0003/meta.json").find("\"status\": 200"), std::string::npos);
}

TEST_F(CollectorTest, RejectsBadOptions)
{
    const std::vector<std::vector<std::string>> cases = {{"--port"},
                                                         {"--port", "70000"},
                                                         {"--status", "abc"},
                                                         {"--delay-ms", "-1"},
                                                         {"--bogus", "1"},
                                                         {"--max-body-mb", "0"},
                                                         {"--min-free-mb", "-1"},
                                                         {"--read-timeout-sec", "1x"},
                                                         {"--report-id", ""},
                                                         {"--report-id", "two\nlines"}};
    for (const auto& args : cases)
    {
        std::vector<std::string> argv = {COLLECTOR_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessResult r = RunProcess(argv, m_dir.Path());
        EXPECT_EQ(r.exitCode, 2) << args[0];
        EXPECT_NE(r.err.find("usage: Collector"), std::string::npos);
    }
}
// Bodies go to disk as they arrive: a 100 MB event and a 100 MB upload are stored whole, and an
// endless event, a form part whose header never ends and a request line without end are given up,
// all in a few MB of memory.
// Before, the collector held every event body (and its copy for events.jsonl) in memory: 449 MB
// for the 100 MB event, and all of memory for an endless one.
TEST_F(CollectorTest, BodiesGoToDiskInBoundedMemory)
{
    const std::string data = m_dir.Join("data");
    CollectorProcess collector(COLLECTOR_PATH, {"--data", data, "--max-body-mb", "200"});
    ASSERT_GT(collector.port(), 0) << collector.output();
    constexpr uint64_t kBody = 100ull << 20;
    const std::string piece(64 * 1024, 'x');
    {
        RawPeer event(collector.port());
        ASSERT_TRUE(
            event.Send(Head("POST", "/crashreports/_doc", "application/json", std::to_string(kBody))));
        ASSERT_TRUE(event.SendRepeated(piece, kBody));
        EXPECT_EQ(event.Status(), 201);
    }
    {
        RawPeer upload(collector.port());
        ASSERT_TRUE(upload.Send(Head("POST", "/submit/", kForm, "chunked")));
        ASSERT_TRUE(upload.SendChunkedUntilRefused(FormStart("big.zip"), 1));
        ASSERT_TRUE(upload.SendChunkedUntilRefused(piece, kBody));
        ASSERT_TRUE(upload.SendChunkedUntilRefused(kFormEnd, 1));
        ASSERT_TRUE(upload.Send("0\r\n\r\n"));
        EXPECT_EQ(upload.Status(), 200);
    }
    {
        RawPeer endless(collector.port());
        ASSERT_TRUE(endless.Send(Head("POST", "/crashreports/_doc", "application/json", "chunked")));
        EXPECT_FALSE(endless.SendChunkedUntilRefused(piece, 4 * kBody)) << "the collector read on and on";
        EXPECT_EQ(endless.Status(), 413);
    }
    {
        RawPeer header(collector.port());
        ASSERT_TRUE(header.Send(Head("POST", "/submit/", kForm, std::to_string(kBody)) +
                                "--BOUNDARY\r\nContent-Disposition: form-data; name=\"x\""));
        EXPECT_FALSE(header.SendRepeated(piece, kBody)) << "the collector read a header without end";
        EXPECT_EQ(header.Status(), 400);
    }
    {
        RawPeer line(collector.port());
        ASSERT_TRUE(line.Send("GET /"));
        EXPECT_FALSE(line.SendRepeated(piece, kBody)) << "the collector read a request line without end";
    }
    const long peakKb = collector.PeakRssKb();
    EXPECT_EQ(collector.Stop(), 0);
    EXPECT_EQ(fs::file_size(data + "/events/0001.json"), kBody);
    EXPECT_GT(fs::file_size(data + "/events.jsonl"), kBody);
    EXPECT_EQ(fs::file_size(data + "/reports/0001/big.zip"), kBody);
    EXPECT_EQ(Entries(data + "/events"), std::vector<std::string>{"0001.json"})
        << "the endless event is not kept";
    EXPECT_GT(peakKb, 0);
    EXPECT_LT(peakKb, 40 * 1024) << "peak resident size in KiB";
    std::printf("Collector peak resident size: %ld KiB\n", peakKb);
}

// A body past --max-body-mb is answered 413 and nothing of it stays on disk, whether its length is
// declared (and asked about first, as libcurl does), or it comes in chunks.
TEST_F(CollectorTest, RefusesBodiesPastTheLimitAndKeepsNothing)
{
    const std::string data = m_dir.Join("data");
    CollectorProcess collector(COLLECTOR_PATH, {"--data", data, "--max-body-mb", "1"});
    ASSERT_GT(collector.port(), 0) << collector.output();
    const uint64_t kOver = 3ull << 20;
    const std::string piece(16 * 1024, 'z');
    const std::string formLength = std::to_string(FormStart("r.zip").size() + kOver + std::strlen(kFormEnd));
    struct Case
    {
        const char* what;
        std::string head;
        bool chunked;
        bool sendBody;
    };
    const Case cases[] = {
        {"upload with its length", Head("POST", "/submit/", kForm, formLength), false, true},
        {"upload in chunks", Head("POST", "/submit/", kForm, "chunked"), true, true},
        {"upload that asks first", Head("POST", "/submit/", kForm, formLength, "Expect: 100-continue\r\n"),
         false, false},
        {"event with its length",
         Head("POST", "/crashreports/_doc", "application/json", std::to_string(kOver)), false, true},
        {"event in chunks", Head("PUT", "/crashreports/_doc/1", "application/json", "chunked"), true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        RawPeer peer(collector.port());
        ASSERT_TRUE(peer.Send(c.head));
        const bool isForm = c.head.find("multipart") != std::string::npos;
        if (c.sendBody && c.chunked)
        {
            if (isForm)
                peer.SendChunkedUntilRefused(FormStart("r.zip"), 1);
            peer.SendChunkedUntilRefused(piece, kOver);
            peer.Send("0\r\n\r\n");
        }
        else if (c.sendBody)
        {
            if (isForm)
                peer.Send(FormStart("r.zip"));
            peer.SendRepeated(piece, kOver);
            if (isForm)
                peer.Send(kFormEnd);
        }
        EXPECT_EQ(peer.Status(), 413);
    }
    // The reporter's own client sees the refusal too.
    m_dir.WriteFile("big.zip", std::string(kOver, 'q'));
    HTTPClient::Response got = UploadWithClient(collector.Url("/submit/"), m_dir.Join("big.zip"));
    EXPECT_EQ(got.httpCode, 413) << got.body;

    EXPECT_TRUE(Entries(data + "/reports").empty());
    EXPECT_TRUE(Entries(data + "/events").empty());
    EXPECT_FALSE(fs::exists(data + "/events.jsonl"));
    // Within the limit all is as before.
    m_dir.WriteFile("small.zip", std::string(1000, 's'));
    EXPECT_EQ(UploadWithClient(collector.Url("/submit/"), m_dir.Join("small.zip")).httpCode, 200);
    EXPECT_EQ(Entries(data + "/reports").size(), 1u);
}

// Uploads and events that would take the disk below --min-free-mb are answered 507 (try later) and
// leave nothing behind; smaller ones are still taken. Before, one upload could fill the disk.
TEST_F(CollectorTest, KeepsAFreeSpaceFloor)
{
    ScopedTmpfs disk(40ull << 20);
    if (!disk.Active())
        GTEST_SKIP() << "mounting a tmpfs needs root";
    const std::string data = disk.Path() + "/data";
    CollectorProcess collector(COLLECTOR_PATH, {"--data", data, "--min-free-mb", "16"});
    ASSERT_GT(collector.port(), 0) << collector.output();
    const uint64_t kLarge = 30ull << 20;
    const std::string piece(64 * 1024, 'f');
    {
        RawPeer upload(collector.port());
        ASSERT_TRUE(upload.Send(Head("POST", "/submit/", kForm, "chunked")));
        upload.SendChunkedUntilRefused(FormStart("r.zip"), 1);
        upload.SendChunkedUntilRefused(piece, kLarge);
        upload.Send("0\r\n\r\n");
        EXPECT_EQ(upload.Status(), 507) << "an upload of unknown length";
    }
    {
        RawPeer event(collector.port());
        ASSERT_TRUE(event.Send(Head("POST", "/crashreports/_doc", "application/json", "chunked")));
        event.SendChunkedUntilRefused(piece, kLarge);
        event.Send("0\r\n\r\n");
        EXPECT_EQ(event.Status(), 507) << "an event of unknown length";
    }
    {
        RawPeer event(collector.port());
        ASSERT_TRUE(
            event.Send(Head("POST", "/crashreports/_doc", "application/json", std::to_string(kLarge))));
        event.SendRepeated(piece, kLarge);
        EXPECT_EQ(event.Status(), 507) << "an event of declared length";
    }
    m_dir.WriteFile("large.zip", std::string(kLarge, 'l'));
    HTTPClient::Response got = UploadWithClient(collector.Url("/submit/"), m_dir.Join("large.zip"));
    EXPECT_EQ(got.httpCode, 507) << got.body;
    EXPECT_TRUE(Entries(data + "/reports").empty());
    EXPECT_TRUE(Entries(data + "/events").empty());

    m_dir.WriteFile("small.zip", std::string(100000, 's'));
    EXPECT_EQ(UploadWithClient(collector.Url("/submit/"), m_dir.Join("small.zip")).httpCode, 200);
    EXPECT_EQ(Entries(data + "/reports").size(), 1u);
    std::error_code ec;
    EXPECT_GE(fs::space(disk.Path(), ec).available, 16ull << 20);
    EXPECT_EQ(collector.Stop(), 0);
}

// Peers that connect and send nothing, or stop in the middle of their request, hold only a thread of
// their own: the index page is served while forty of them wait. Before, they held every thread of
// a fixed pool, and the page waited for them to time out.
TEST_F(CollectorTest, SlowPeersDoNotStarveOthers)
{
    const std::string data = m_dir.Join("data");
    CollectorProcess collector(COLLECTOR_PATH, {"--data", data, "--read-timeout-sec", "120"});
    ASSERT_GT(collector.port(), 0) << collector.output();
    std::vector<std::unique_ptr<RawPeer>> silent, halfway;
    for (int i = 0; i < 20; ++i)
    {
        silent.push_back(std::make_unique<RawPeer>(collector.port()));
        halfway.push_back(std::make_unique<RawPeer>(collector.port()));
        ASSERT_TRUE(silent.back()->Connected() && halfway.back()->Connected());
        ASSERT_TRUE(halfway.back()->Send("POST /submit/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
    HTTPClient::RequestParams index;
    index.synchronous = true;
    index.timeoutSec = 60;
    HTTPClient::Response got;
    const std::string root = collector.Url("/");
    HTTPClient::Request(root.c_str(), index, [&](const HTTPClient::Response& r) { got = r; });
    EXPECT_EQ(got.httpCode, 200);
    EXPECT_NE(got.body.find("<h2>Reports</h2>"), std::string::npos);
    // The page did not wait for them to be dropped: they are still waiting.
    for (auto& peer : halfway)
        EXPECT_TRUE(peer->StillWaiting());
}

// A peer that stops sending in the middle of a request, or whose request line and headers take
// longer than --read-timeout-sec, is dropped; a cut upload is kept as one ("complete": false), and
// the collector serves on.
TEST_F(CollectorTest, DropsPeersThatStopSending)
{
    const std::string data = m_dir.Join("data");
    CollectorProcess collector(COLLECTOR_PATH, {"--data", data, "--read-timeout-sec", "1"});
    ASSERT_GT(collector.port(), 0) << collector.output();
    RawPeer header(collector.port());
    ASSERT_TRUE(header.Send("POST /submit/ HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    RawPeer body(collector.port());
    ASSERT_TRUE(body.Send(Head("POST", "/submit/", kForm, "100000") + FormStart("r.zip") + "half"));
    RawPeer silent(collector.port());
    // Headers that keep coming, too slowly to ever end, are dropped all the same.
    RawPeer trickle(collector.port());
    ASSERT_TRUE(trickle.Send("POST /submit/ HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    EXPECT_TRUE(trickle.TrickleUntilClosed(60));
    EXPECT_TRUE(header.ClosedWithin(60));
    EXPECT_TRUE(body.ClosedWithin(60));
    EXPECT_TRUE(silent.ClosedWithin(60));
    const std::string meta = m_dir.ReadFile("data/reports/0001/meta.json");
    EXPECT_NE(meta.find("\"complete\": false"), std::string::npos) << meta;
    m_dir.WriteFile("r.zip", "zip");
    EXPECT_EQ(UploadWithClient(collector.Url("/submit/"), m_dir.Join("r.zip")).httpCode, 200);
}

// Field names and values, file names, the query, the User-Agent, the index name and event bodies
// with bytes that are not UTF-8 still give JSON that Python's json reads, with U+FFFD where Python
// itself puts one. Before, the bytes were copied into the JSON files as they came.
TEST_F(CollectorTest, BytesThatAreNotUtf8GiveValidJson)
{
    const std::string data = m_dir.Join("data");
    CollectorProcess collector(COLLECTOR_PATH, {"--data", data});
    ASSERT_GT(collector.port(), 0) << collector.output();
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"ProductName", "Caf\xe9"},
        {"N\xff\xfe", "euro \xe2\x82\xac, cut \xe2\x82, overlong \xc0\xaf, surrogate \xed\xa0\x80"},
        {"Comments", "past the end \xf4\x90\x80\x80, controls \x01\x7f\t\n\"\\, ends cut \xf0\x9f\x98"},
    };
    std::string form;
    for (const auto& [name, value] : fields)
        form +=
            "--BOUNDARY\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    form += "--BOUNDARY\r\nContent-Disposition: form-data; name=\"f\"; filename=\"r\xe9sum\xe9\"\r\n\r\nabc" +
            std::string(kFormEnd);
    {
        RawPeer peer(collector.port());
        ASSERT_TRUE(peer.Send(Head("POST", "/submit/?key=%FFx", kForm, std::to_string(form.size()),
                                   "User-Agent: agent \xff\r\n") +
                              form));
        EXPECT_EQ(peer.Status(), 200);
    }
    // An event body whose characters straddle the pieces in which it is copied to events.jsonl.
    std::string doc = "{\"t\": \"";
    while (doc.size() < 300000)
        doc += "\xe2\x82\xac\xe9" + std::string(doc.size() % 7, 'a') + "\xf0\x9f\x98\x80";
    doc += "\"}";
    {
        RawPeer peer(collector.port());
        ASSERT_TRUE(
            peer.Send(Head("POST", "/ev%E9nts/_doc", "application/json", std::to_string(doc.size())) + doc));
        EXPECT_EQ(peer.Status(), 201);
    }
    EXPECT_EQ(collector.Stop(), 0);
    EXPECT_EQ(m_dir.ReadFile("data/events/0001.json"), doc) << "the document itself is kept byte for byte";

    // Each expected value is the raw text as Python decodes it, U+FFFD for what is not UTF-8.
    m_dir.WriteFile("doc.bin", doc);
    std::string script =
        "import json,sys\n"
        "strict=lambda p: json.loads(open(p,'rb').read().decode('utf-8'))\n"
        "raw=lambda b: b.decode('utf-8','replace')\n"
        "d=sys.argv[1]\n"
        "f=strict(d+'/reports/0001/fields.json')\n"
        "m=strict(d+'/reports/0001/meta.json')\n"
        "e=[json.loads(l) for l in open(d+'/events.jsonl','rb').read().decode('utf-8').splitlines()]\n"
        "assert list(f.items())==[";
    auto bytes = [](const std::string& text)
    {
        std::string out = "b'";
        char b[8];
        for (unsigned char c : text)
        {
            std::snprintf(b, sizeof(b), "\\x%02x", c);
            out += b;
        }
        return out + "'";
    };
    std::string exact = "[";
    for (const auto& [name, value] : fields)
    {
        script += "(raw(" + bytes(name) + "),raw(" + bytes(value) + ")),";
        exact += "(" + bytes(name) + "," + bytes(value) + "),";
    }
    script +=
        "], f\n"
        "assert [(bytes.fromhex(r['nameHex']),bytes.fromhex(r['valueHex'])) for r in m['rawFields']]==" +
        exact + "], m\n";
    script += "assert m['files'][0]['name']==raw(b'r\\xe9sum\\xe9'), m\n"
              "assert m['query']==raw(b'key=\\xffx'), m\n"
              "assert m['userAgent']==raw(b'agent \\xff'), m\n"
              "assert len(e)==1 and e[0]['index']==raw(b'ev\\xe9nts'), e[0]['index']\n"
              "assert e[0]['body']==raw(open(sys.argv[2],'rb').read()), 'body'\n"
              "print('ok')\n";
    ProcessResult check = RunProcess({"/usr/bin/python3", "-c", script, data, m_dir.Join("doc.bin")});
    EXPECT_EQ(check.exitCode, 0) << check.err;
    EXPECT_EQ(check.out, "ok\n");
    // The stored file carries the UTF-8 form of its name.
    EXPECT_TRUE(fs::exists(data + "/reports/0001/r\xef\xbf\xbdsum\xef\xbf\xbd"));
}

// The reporter uploads its archive from a temporary file without an extension: it is stored under a
// ".zip" name that Python's zipfile opens, and every stored report is answered with an id of its
// own, which meta.json keeps.
TEST_F(CollectorTest, ArchivesGetAZipNameAndEveryReportItsOwnId)
{
    const std::string data = m_dir.Join("data");
    CollectorProcess collector(COLLECTOR_PATH, {"--data", data});
    ASSERT_GT(collector.port(), 0) << collector.output();
    ProcessResult zip = RunProcess({"/usr/bin/python3", "-c",
                                    "import sys,zipfile\n"
                                    "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
                                    "    z.writestr('42.dmp', b'MDMP' + bytes(1000))\n",
                                    m_dir.Join("morvextmp123456")});
    ASSERT_EQ(zip.exitCode, 0) << zip.err;
    m_dir.WriteFile("notes.txt", "not an archive");
    std::vector<std::string> ids;
    for (const char* file : {"morvextmp123456", "morvextmp123456", "notes.txt"})
    {
        HTTPClient::Response got = UploadWithClient(collector.Url("/submit/"), m_dir.Join(file));
        EXPECT_EQ(got.httpCode, 200) << file;
        ids.push_back(got.body.substr(0, got.body.find('\n')));
    }
    EXPECT_EQ(collector.Stop(), 0);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_FALSE(ids[0].empty());
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_NE(ids[0], ids[2]);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(m_dir.ReadFile("data/reports/000" + std::to_string(i + 1) + "/meta.json")
                      .find("\"reportId\": \"" + ids[i] + "\""),
                  std::string::npos);
    EXPECT_EQ(Entries(data + "/reports/0001"),
              (std::vector<std::string>{"fields.json", "meta.json", "morvextmp123456.zip"}));
    EXPECT_EQ(Entries(data + "/reports/0003"),
              (std::vector<std::string>{"fields.json", "meta.json", "notes.txt"}));
    ProcessResult list =
        RunProcess({"/usr/bin/python3", "-c",
                    "import sys,zipfile\n"
                    "z=zipfile.ZipFile(sys.argv[1])\n"
                    "print(z.testzip(), [(i.filename, z.read(i)[:4]) for i in z.infolist()])\n",
                    data + "/reports/0001/morvextmp123456.zip"});
    EXPECT_EQ(list.out, "None [('42.dmp', b'MDMP')]\n") << list.err;
}

} // namespace Morvex::Test
