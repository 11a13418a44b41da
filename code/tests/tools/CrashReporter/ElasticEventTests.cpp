/*
 * Checks the Elasticsearch crash event from both ends: how BuildElasticEventDocument turns a
 * product name and an additional-parameter string into tags, title and description, and how the
 * document is posted to a local index server. Build fixes the timestamp so whole documents can be
 * compared with the text that Document or ReferenceDocument assembles. IndexServer runs an httplib
 * server on its own thread and records every request, and tests read it through Take. The fixture
 * sets up the console system and the network once per suite, and each test gets a new server,
 * settings and console variables.
 */
#include "CrashReporter.h"

#include "Core/CmdSystem.h"
#include "Core/Log.h"
#include "Net/HTTPClient.h"
#include "Net/Network.h"
#include "ReporterTestPlatform.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Morvex;

namespace
{
// A fixed time keeps every built document byte-for-byte comparable; it is 24 characters long,
// which PostsTheDocumentAsJson relies on when it swaps the live time into the body.
const char* const kTimestamp = "2022-12-14T10:20:30.123Z";

// Passes explicit lengths rather than relying on a terminating NUL, and copies the result by
// length, so control bytes and ill-formed UTF-8 in the inputs reach the builder and the comparison
// unchanged.
std::string Build(const std::string& product, const std::string& additional,
                  const char* timestamp = kTimestamp)
{
    // Product and additional go in as views of the std::string bytes; the timestamp is a C string.
    const String doc = BuildElasticEventDocument(
        StrView(product.data(), static_cast<uint32>(product.size())),
        StrView(additional.data(), static_cast<uint32>(additional.size())), StrView(timestamp));
    return std::string(doc.c_str(), doc.length());
}

// Joins the parts with no escaping of its own, so callers pass the parts already escaped as the
// document must contain them. The tags are kind, version and product, and the title is the
// product, a space and the suffix.
std::string Document(const std::string& tag1, const std::string& tag2, const std::string& product,
                     const std::string& suffix, const std::string& desc)
{
    return std::string("{\n") + "  \"@timestamp\": \"" + kTimestamp + "\",\n" + "  \"tags\" : [\"" + tag1 +
           "\", \"" + tag2 + "\", \"" + product + "\"],\n" + "  \"title\" : \"" + product + " " + suffix +
           "\",\n" + "  \"desc\" : \"" + desc + "\"\n}";
}

// The document as the original fixed formats produce it into a 512-character buffer, for texts that
// need no escaping beyond the description's.
std::string ReferenceDocument(const char* tag1, const char* tag2, const char* product, const char* suffix,
                              const char* escapedDesc)
{
    // Holds 512 characters plus the terminator; snprintf cuts anything longer, so this reference
    // only matches documents that fit.
    char buffer[513];
    std::snprintf(
        buffer, sizeof(buffer),
        "{\n  \"@timestamp\": \"%s\",\n  \"tags\" : [\"%s\", \"%s\", \"%s\"],\n  \"title\" : \"%s %s\",\n "
        " \"desc\" : \"%s\"\n}",
        kTimestamp, tag1, tag2, product, product, suffix, escapedDesc);
    return buffer;
}

std::string Repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}
} // namespace

// The tag and title depend on two keys. A non-empty "script" value makes the event a script error,
// and the first "version-type" value becomes the second tag, or "unknown" when the key is absent.
TEST(ElasticEventTest, DocumentFieldsFollowTheParameters)
{
    struct Case
    {
        const char* name;
        std::string product;
        std::string additional;
        std::string expected;
    };
    // Runs of ';' add no empty items. Quotes group an item and may hide ';', and an unquoted item
    // ends where a quote begins. A later "=" stays in the value, and an empty "script=" still
    // counts as a crash.
    const Case cases[] = {
        {"release crash", "Demo", "version-type=release;script=;foo=bar",
         Document("crash", "release", "Demo", "crashed", "version-type=release<br>script=<br>foo=bar<br>")},
        {"script errors", "Demo", "script=errors.txt",
         Document("script-error", "unknown", "Demo", "had script errors", "script=errors.txt<br>")},
        {"empty additional", "Demo", "", Document("crash", "unknown", "Demo", "crashed", "")},
        {"runs of delimiters", "Demo", ";;a;;b;",
         Document("crash", "unknown", "Demo", "crashed", "a<br>b<br>")},
        {"key without '='", "Demo", "version-type;script",
         Document("crash", "unknown", "Demo", "crashed", "version-type<br>script<br>")},
        {"first parameter wins", "Demo", "version-type=beta;script=;version-type=rc;script=x",
         Document("crash", "beta", "Demo", "crashed",
                  "version-type=beta<br>script=<br>version-type=rc<br>script=x<br>")},
        {"value keeps later '='", "Demo", "version-type=a=b",
         Document("crash", "a=b", "Demo", "crashed", "version-type=a=b<br>")},
        {"empty version", "Demo",
         "version-type=", Document("crash", "", "Demo", "crashed", "version-type=<br>")},
        {"quoted items", "Demo", "\"x;y\";'p;q'z;w",
         Document("crash", "unknown", "Demo", "crashed", "x;y<br>p;q<br>z<br>w<br>")},
        {"unquoted item ends at a quote", "Demo", "ab\"cd\"ef;g'h",
         Document("crash", "unknown", "Demo", "crashed", "ab<br>cd<br>ef<br>g<br>h<br>")},
        {"quoted script parameter", "Game", "'script=a;b'",
         Document("script-error", "unknown", "Game", "had script errors", "script=a;b<br>")},
        {"empty product", "", "", Document("crash", "unknown", "", "crashed", "")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Build(c.product, c.additional), c.expected) << c.name;

    // Every document of these sizes stays byte for byte what the fixed formats give.
    EXPECT_EQ(Build("Demo", "version-type=release;script=;foo=bar"),
              ReferenceDocument("crash", "release", "Demo", "crashed",
                                "version-type=release<br>script=<br>foo=bar<br>"));
    // For texts this short, the result also matches the snprintf reference exactly.
    EXPECT_EQ(
        Build("Demo", "script=errors.txt"),
        ReferenceDocument("script-error", "unknown", "Demo", "had script errors", "script=errors.txt<br>"));
}

TEST(ElasticEventTest, EveryStringValueIsEscaped)
{
    struct Case
    {
        const char* name;
        std::string product;
        std::string additional;
        std::string expected;
    };
    const Case cases[] = {
        {"line break and backslash in desc", "Demo", "a\nb;c\\d;e\tf\rg\bh",
         Document("crash", "unknown", "Demo", "crashed", "a\\nb<br>c\\\\d<br>e\\tf\\rg\\bh<br>")},
        {"double quote inside an apostrophe item", "Demo", "'say \"hi\"'",
         Document("crash", "unknown", "Demo", "crashed", "say \\\"hi\\\"<br>")},
        {"other control bytes", "Demo", std::string("x\x01y\x1f\x0c;\x7f", 7),
         Document("crash", "unknown", "Demo", "crashed", std::string("x\\u0001y\\u001F\\u000C<br>\x7f<br>"))},
        {"product with quote and backslash", "De\"mo\\", "",
         Document("crash", "unknown", "De\\\"mo\\\\", "crashed", "")},
        {"product with a line break", "A\nB", "", Document("crash", "unknown", "A\\nB", "crashed", "")},
        {"version tag with a quote", "Demo", "'version-type=x\"y'",
         Document("crash", "x\\\"y", "Demo", "crashed", "version-type=x\\\"y<br>")},
        {"apostrophe and UTF-8 kept", "D'é", "", Document("crash", "unknown", "D'é", "crashed", "")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Build(c.product, c.additional), c.expected) << c.name;

    String escaped;
    AppendJsonEscaped(escaped, StrView("\x00\x1f\"\\/", 5));
    EXPECT_EQ(std::string(escaped.c_str()), "\\u0000\\u001F\\\"\\\\/");
}

// The document is JSON, which is UTF-8: bytes that are not (a Latin-1 product name, a cut character,
// an overlong or surrogate form) become U+FFFD, one for each ill-formed part, while well-formed
// characters of every length pass unchanged.
TEST(ElasticEventTest, IllFormedUtf8BecomesTheReplacementCharacter)
{
    // The UTF-8 encoding of U+FFFD.
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case
    {
        const char* name;
        std::string in;
        std::string out;
    };
    // The counts follow each ill-formed part. C0 AF gives two, since C0 can never start a
    // character and AF then stands alone. E0 80 AF gives three, because 80 cannot follow E0. A cut
    // character such as E2 82 gives one.
    const Case cases[] = {
        {"Latin-1 byte", "Caf\xe9", "Caf" + fffd},
        {"lone continuation bytes",
         "a\x80\xbf"
         "b",
         "a" + fffd + fffd + "b"},
        {"lead byte cut by the end", "x\xe2\x82", "x" + fffd},
        {"lead byte cut by another character",
         "\xe2\x82"
         "z",
         fffd + "z"},
        {"overlong slash", "\xc0\xaf", fffd + fffd},
        {"overlong three bytes", "\xe0\x80\xaf", fffd + fffd + fffd},
        {"surrogate", "\xed\xa0\x80", fffd + fffd + fffd},
        {"past U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"bytes never used", "\xfe\xff", fffd + fffd},
        {"well-formed of every length", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
    };
    // Each input is tried both as the product and as the additional text, so both paths must apply
    // the same replacement.
    for (const Case& c : cases)
    {
        EXPECT_EQ(Build(c.in, ""), Document("crash", "unknown", c.out, "crashed", "")) << c.name;
        // In the next check, 1000 ';' plus "version-type=" plus ten 'v' fill bytes 0 to 1022. Only
        // the C3 of é falls inside the 1024-byte window, and that lone lead byte becomes U+FFFD in
        // both the tag and the description.
        EXPECT_EQ(Build("Demo", c.in), Document("crash", "unknown", "Demo", "crashed", c.out + "<br>"))
            << c.name;
    }
    // A version tag cut inside a character by the 1024-byte window.
    EXPECT_EQ(Build("Demo", std::string(1000, ';') + "version-type=" + std::string(10, 'v') + "\xc3\xa9"),
              Document("crash", std::string(10, 'v') + fffd, "Demo", "crashed",
                       "version-type=" + std::string(10, 'v') + fffd + "<br>"));
}

// Limits on how much input is read (item count, window, description size) must never leave the
// JSON itself cut short or unbalanced.
TEST(ElasticEventTest, LimitsCutTheInputButNeverTheDocument)
{
    // 65 items: the 65th is dropped.
    std::string items;
    std::string desc;
    for (int i = 0; i < 65; ++i)
    {
        items += "i" + std::to_string(i) + ";";
        // Only i0 to i63 are expected in the description.
        if (i < 64)
            desc += "i" + std::to_string(i) + "<br>";
    }
    EXPECT_EQ(Build("Demo", items), Document("crash", "unknown", "Demo", "crashed", desc));

    // Only the first 1024 bytes of additional are looked at.
    EXPECT_EQ(Build("Demo", std::string(1000, ';') + "script=x"),
              Document("script-error", "unknown", "Demo", "had script errors", "script=x<br>"));
    // Here 1020 ';' leave 4 bytes of the window, so the item is "scri". That is no script key, and
    // the event stays a crash.
    EXPECT_EQ(Build("Demo", std::string(1020, ';') + "script=x"),
              Document("crash", "unknown", "Demo", "crashed", "scri<br>"));

    // The description keeps 512 bytes; the document around it is complete, however long.
    const std::string longDoc = Build("Demo", std::string(600, 'x'));
    // 600 'x' are cut to 512 in the description.
    EXPECT_EQ(longDoc, Document("crash", "unknown", "Demo", "crashed", std::string(512, 'x')));
    // Being longer than 512 shows that the whole document is not cut the way the reference buffer
    // is. In the next check, 511 'x' plus the two-byte é make 513 bytes; a 512-byte cut would
    // split é, so the whole character is dropped.
    EXPECT_GT(longDoc.size(), 512u);

    // The cut falls between whole UTF-8 characters.
    EXPECT_EQ(Build("Demo", std::string(511, 'x') + "\xc3\xa9"),
              Document("crash", "unknown", "Demo", "crashed", std::string(511, 'x')));

    // Escaping that grows the text past 512 characters still gives the whole document.
    const std::string quotes = Repeat("\\", 300);
    const std::string product = Repeat("\"", 200);
    // 200 quotes escape to 400 characters in both the tags and the title, and 300 backslashes
    // inside one apostrophe item escape to 600. That is far beyond 512, yet the document must come
    // out whole.
    const std::string doc = Build(product, "'" + quotes + "'");
    EXPECT_EQ(doc,
              Document("crash", "unknown", Repeat("\\\"", 200), "crashed", Repeat("\\\\", 300) + "<br>"));
    // The closing quote, newline and brace prove that the end was not cut off.
    EXPECT_EQ(doc.substr(doc.size() - 3), "\"\n}");
}

TEST(ElasticEventTest, TimestampIsUtcWithMilliseconds)
{
    struct Case
    {
        int64 timeMs;
        const char* text;
    };
    // -1 ms must give the last millisecond of 1969, so a negative time is rounded down, not toward
    // zero. The leap day and the year 9999 test the calendar at its edges.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1671013230123, "2022-12-14T10:20:30.123Z"},
        {951782400999, "2000-02-29T00:00:00.999Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {253402300799000, "9999-12-31T23:59:59.000Z"},
    };
    for (const Case& c : cases)
    {
        // 24 characters fit in the 32-character static string.
        StaticString32_t out;
        FormatElasticTimestamp(c.timeMs, out);
        EXPECT_STREQ(out.c_str(), c.text) << c.timeMs;
    }
}

namespace
{
using Morvex::Test::ClosedLoopbackPort;

// An index server on 127.0.0.1 that answers every POST with a chosen status and keeps what it got.
class IndexServer
{
public:
    struct Received
    {
        std::string method;
        std::string path;
        std::string contentType;
        std::string body;
    };

    // Binds to a free loopback port and serves on its own thread. The loop waits until the server
    // is running so that the test's first request cannot come before it listens.
    IndexServer()
    {
        // "/moved/..." answers with a redirect to the index; GETs are recorded too, so that a
        // followed redirect would show.
        auto handler = [this](const httplib::Request& req, httplib::Response& res)
        {
            // The handler runs on the server thread while the test calls Take and SetStatus, so
            // all three share this lock.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.push_back(
                Received{req.method, req.path, req.get_header_value("Content-Type"), req.body});
            // rfind from position 0 is a prefix test: only paths starting with "/moved/" get the
            // redirect.
            if (req.path.rfind("/moved/", 0) == 0)
            {
                res.set_redirect(Url("/events/prod/"), 302);
                return;
            }
            res.status = m_status;
            res.set_content("{\"result\":\"created\"}", "application/json");
        };
        // The pattern ".*" matches every path. GET is handled too, so a followed redirect would
        // appear as an extra request.
        m_server.Post(".*", handler);
        m_server.Get(".*", handler);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // stop must come first; otherwise listen_after_bind never returns and join would block.
    ~IndexServer()
    {
        m_server.stop();
        m_thread.join();
    }

    void SetStatus(int status)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_status = status;
    }
    std::vector<Received> Take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Empties the list, so each call returns only the requests made since the previous one.
        return std::exchange(m_received, {});
    }
    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    // The default answer is 201, the status that PostsTheDocumentAsJson expects to log nothing.
    int m_status = 201;
    std::vector<Received> m_received;
};

class ElasticEventSendTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Console variables take their defaults at registration, as in the reporter's start-up.
        if (!CmdSystem::IsInitialized())
            CmdSystem::Init();
        // Every test posts over HTTP, so the suite cannot run without the network up.
        ASSERT_TRUE(Net::Init());
    }
    static void TearDownTestSuite() { Net::Shutdown(); }

    // Keeps only Error lines. The timeout warnings that SilentIndexServerIsGivenUpAtTheEventLimit
    // looks for are left out.
    static std::vector<std::string> ErrorLines(const Morvex::Test::CapturingSink& sink)
    {
        std::vector<std::string> out;
        for (const auto& l : sink.Lines())
            if (l.level == Log::Error)
                out.push_back(l.text);
        return out;
    }

    // gtest builds a new fixture for each test, so every test gets its own server, port and
    // request list.
    IndexServer server;
    CrashReporterSettings m_settings;
    Morvex::Test::ScopedCVars m_vars;
};
} // namespace

TEST_F(ElasticEventSendTest, PostsTheDocumentAsJson)
{
    Morvex::Test::CapturingSink sink;
    m_settings.product = "Demo";
    m_settings.additional = "version-type=release;script=";
    m_vars.Set(ElasticsearchUrl, server.Url("/events/prod/"));
    // The URL comes from the console variable set just above, read through
    // ReporterConfig::FromConsole.
    AddElasticEvent(m_settings.Fields(), ReporterConfig::FromConsole());

    const std::vector<IndexServer::Received> got = server.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, "/events/prod/");
    EXPECT_EQ(got[0].contentType, "application/json");
    // The body is the document with the time of the call.
    const std::string& body = got[0].body;
    ASSERT_GT(body.size(), 40u);
    // The timestamp starts at byte 19, after "{", a newline, two spaces, "\"@timestamp\"", ": "
    // and the opening quote. It is copied into the reference so the rest can be compared exactly.
    const std::string timestamp = body.substr(19, 24);
    EXPECT_EQ(body,
              ReferenceDocument("crash", "release", "Demo", "crashed", "version-type=release<br>script=<br>")
                  .replace(19, 24, timestamp));
    EXPECT_EQ(timestamp.size(), 24u);
    EXPECT_EQ(timestamp.back(), 'Z');
    EXPECT_TRUE(ErrorLines(sink).empty()) << "a 201 answer logs nothing";
}

TEST_F(ElasticEventSendTest, FailuresLogTheErrorCodeAndTheDocument)
{
    struct Case
    {
        int status; // 0: nobody listens
        const char* firstLine;
    };
    // 4xx answers map to SERVER_MISUNDERSTOOD_REQUEST, 5xx to SERVER_INTERNAL and a refused
    // connection to SERVER_UNAVAILABLE. Any 2xx logs nothing, and a redirect gets its own message.
    const Case cases[] = {
        {400, "AddElasticEvent: ErrorCode::SERVER_MISUNDERSTOOD_REQUEST"},
        {413, "AddElasticEvent: ErrorCode::SERVER_MISUNDERSTOOD_REQUEST"},
        {500, "AddElasticEvent: ErrorCode::SERVER_INTERNAL"},
        {503, "AddElasticEvent: ErrorCode::SERVER_INTERNAL"},
        {0, "AddElasticEvent: ErrorCode::SERVER_UNAVAILABLE"},
        {200, nullptr},
        {204, nullptr},
        {302, "AddElasticEvent: the server answered 302 (a redirect, not followed)"},
        {308, "AddElasticEvent: the server answered 308 (a redirect, not followed)"},
    };
    const std::string doc = Build("Demo", "a;b");
    for (const Case& c : cases)
    {
        Morvex::Test::CapturingSink sink;
        std::string url = server.Url("/events/prod/");
        // A status of 0 sends to the port from ClosedLoopbackPort instead of the server's, so no
        // request reaches the server.
        if (c.status == 0)
            url = "http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/events/prod/";
        else
            server.SetStatus(c.status);
        SendElasticEvent(StrView(url.c_str()), StrView(doc.data(), static_cast<uint32>(doc.size())),
                         ReporterConfig::FromConsole().elasticsearchTimeoutSec);
        const std::vector<std::string> errors = ErrorLines(sink);
        if (c.firstLine == nullptr)
        {
            EXPECT_TRUE(errors.empty()) << c.status;
        }
        else
        {
            // Each failure logs two lines: the error, then the full document, so that the event is
            // not lost from the log.
            ASSERT_EQ(errors.size(), 2u) << c.status;
            EXPECT_EQ(errors[0], c.firstLine);
            EXPECT_EQ(errors[1], doc);
        }
        // Every case except status 0 must reach the server exactly once; a retry would show up as
        // extra requests.
        EXPECT_EQ(server.Take().size(), c.status == 0 ? 0u : 1u) << c.status;
    }
}

// A redirect is not followed (libcurl would turn the POST into an empty GET and take its answer for
// a delivery): the event counts as not delivered and says so.
TEST_F(ElasticEventSendTest, RedirectIsAFailureNotAnEmptyGet)
{
    Morvex::Test::CapturingSink sink;
    const std::string doc = Build("Demo", "a");
    const std::string url = server.Url("/moved/");
    SendElasticEvent(StrView(url.c_str()), StrView(doc.data(), static_cast<uint32>(doc.size())),
                     ReporterConfig::FromConsole().elasticsearchTimeoutSec);
    const std::vector<IndexServer::Received> got = server.Take();
    // A single POST to "/moved/" and no GET to "/events/prod/" shows that the redirect was not
    // followed.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].path, "/moved/");
    const std::vector<std::string> errors = ErrorLines(sink);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "AddElasticEvent: the server answered 302 (a redirect, not followed)");
    EXPECT_EQ(errors[1], doc);
}

// An index server that accepts and never answers holds the report back only for the event's own
// limit (ElasticsearchTimeoutSec), not for the client's default minute.
TEST_F(ElasticEventSendTest, SilentIndexServerIsGivenUpAtTheEventLimit)
{
    auto listener = std::make_unique<Morvex::Test::SilentLoopbackListener>();
    ASSERT_GT(listener->Port(), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(listener->Port()) + "/events/prod/";

    // A limit of one second; "after 6" below would match the sixty-second figure of the client's
    // default.
    Morvex::Test::ScopedCVar limit(ElasticsearchTimeoutSec, "1");
    Morvex::Test::CapturingSink sink;
    m_settings.product = "Demo";
    m_vars.Set(ElasticsearchUrl, url);
    AddElasticEvent(m_settings.Fields(), ReporterConfig::FromConsole());
    // The listener is dropped only after the call has returned, so it stays silent for the whole
    // wait.
    listener.reset();
    // libcurl names the limit that ended it: the event's own second, not the client's minute.
    EXPECT_TRUE(sink.Contains(Log::Warning, "Operation timed out after 1"));
    EXPECT_FALSE(sink.Contains(Log::Warning, "Operation timed out after 6"));
    const std::vector<std::string> errors = ErrorLines(sink);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "AddElasticEvent: ErrorCode::TIMEOUT");
}

TEST_F(ElasticEventSendTest, AnEmptyUrlSendsNothing)
{
    Morvex::Test::CapturingSink sink;
    m_settings.product = "Demo";
    m_vars.Set(ElasticsearchUrl, "");
    // An empty URL must skip the post entirely and log no error.
    AddElasticEvent(m_settings.Fields(), ReporterConfig::FromConsole());
    EXPECT_TRUE(server.Take().empty());
    EXPECT_TRUE(ErrorLines(sink).empty());
}
