// The HTTP client against a real server on 127.0.0.1.

#include "Net/HTTPClient.h"
#include "Net/Network.h"

#include "NetTestServer.h"
#include "RawServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace Morvex::Test
{
using Net::HTTPClient;

namespace
{
// Builds the parameters most cases start from: a synchronous request, so its completion has
// already run when Request returns, with a 20-second limit equal to PumpUntil's own.
HTTPClient::RequestParams SyncParams()
{
    HTTPClient::RequestParams p;
    p.synchronous = true;
    p.timeoutSec = 20;
    return p;
}

// Pumps the client until pred holds or 20 seconds pass.
template <class Pred>
bool PumpUntil(Pred pred)
{
    // The deadline is fixed once, so the 20 seconds cover the whole wait and not each Update.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // pred is checked before the first Update, so a synchronous request that has already completed
    // returns true without pumping; that lets one loop serve both synchronous and asynchronous
    // cases.
    while (!pred())
    {
        // Returning false rather than asserting leaves the caller's ASSERT_TRUE to report the
        // failed wait together with its SCOPED_TRACE.
        if (std::chrono::steady_clock::now() > end)
            return false;
        // Update is what delivers asynchronous completions; the 1 ms sleep keeps the loop from
        // spinning while the server works.
        HTTPClient::Update();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Every handler captures the NetTestServer by reference, so it must outlive its server; the suite
// keeps it until TearDownTestSuite. Only handlers that call Record show up in Seen(): GET /status,
// GET /redirect, /slow and /big are not recorded, so cases count requests only on recorded routes.
void AddEchoHandlers(NetTestServer& s)
{
    auto& srv = s.server();
    auto record = [&s](const httplib::Request& req, httplib::Response& res)
    {
        s.Record(NetTestServer::FromRequest(req));
        // The echo "METHOD:body" lets a case check both verb and body from the answer alone; for
        // example, a POST of "first" answers "POST:first".
        res.set_content(req.method + ":" + req.body, "text/plain");
    };
    srv.Get("/status/(\\d+)",
            [](const httplib::Request& req, httplib::Response& res)
            {
                // The status comes from the path's digits, so /status/404 answers 404.
                res.status = std::stoi(req.matches[1]);
                res.set_content("status body", "text/plain");
            });
    // Unlike the GET route, this one records the request and answers a fixed JSON body whatever
    // the status, which the first case compares against.
    srv.Post("/status/(\\d+)",
             [&s](const httplib::Request& req, httplib::Response& res)
             {
                 s.Record(NetTestServer::FromRequest(req));
                 res.status = std::stoi(req.matches[1]);
                 res.set_content("{\"ok\":true}", "application/json");
             });
    // Bodies are read through a content reader: this server library answers 413 to larger
    // bodies for plain handlers.
    auto recordStreamed =
        [&s](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader)
    {
        SeenRequest seen = NetTestServer::ReadStreamed(req, reader);
        res.set_content(req.method + ":" + seen.body, "text/plain");
        s.Record(std::move(seen));
    };
    srv.Get("/echo", record);
    srv.Post("/echo", recordStreamed);
    srv.Put("/echo", recordStreamed);
    srv.Delete("/echo", recordStreamed);
    srv.Patch("/echo", recordStreamed);
    srv.Options("/echo", record);
    // GET /redirect ends at /status/200, so a followed redirect answers 200 with "status body".
    srv.Get("/redirect", [&s](const httplib::Request&, httplib::Response& res)
            { res.set_redirect(s.Url("/status/200"), 302); });
    // POST /redirect is recorded before it redirects, so a case can tell whether the client went
    // on to /echo: a followed POST would add a second record.
    srv.Post("/redirect",
             [&s](const httplib::Request& req, httplib::Response& res)
             {
                 s.Record(NetTestServer::FromRequest(req));
                 res.set_redirect(s.Url("/echo"), 302);
             });
    // Redirects to itself for ever; every request is recorded.
    srv.Get("/loop",
            [&s](const httplib::Request& req, httplib::Response& res)
            {
                s.Record(NetTestServer::FromRequest(req));
                res.set_redirect(s.Url("/loop"), 302);
            });
    // 2.5 seconds is longer than the 1-second limit the time-out cases set and shorter than
    // SyncParams' 20 seconds.
    srv.Get("/slow",
            [](const httplib::Request&, httplib::Response& res)
            {
                std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                res.set_content("late", "text/plain");
            });
    srv.Get("/big",
            [](const httplib::Request&, httplib::Response& res)
            {
                // Byte i holds i*7 cut to a char, so every byte of the answer can be checked by
                // position: byte 40 is 280, stored as 24. The size lies above the 65536-byte
                // default limit and the 256 KiB limit used below, and under the 4 MiB that some
                // cases ask for.
                std::string body(3 * 1024 * 1024 + 17, '\0');
                for (size_t i = 0; i < body.size(); ++i)
                    body[i] = static_cast<char>(i * 7);
                res.set_content(body, "application/octet-stream");
            });
}
} // namespace

class HTTPClientTest : public ::testing::Test
{
protected:
    // The network is set up once for the whole suite, before the server starts. An ASSERT in this
    // static setup stops the suite if Init fails or if Start does not report a value above 0.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(Net::Init());
        s_server = new NetTestServer();
        AddEchoHandlers(*s_server);
        ASSERT_GT(s_server->Start(), 0);
    }
    // The server is deleted first; Net::Shutdown runs after it, once every case has run.
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
        Net::Shutdown();
    }
    void SetUp() override
    {
        // Clearing before each case means Seen() holds only the requests that case caused.
        s_server->ClearSeen();
        // An unexpected transfer error in an earlier suite turns libcurl's debug output on for the
        // rest of the process: each case starts from the default.
        Net::curl_enableDebugFunc.SetInt(0);
    }
    // Every case must finish or cancel all its requests. A leftover request fails here, in the
    // case that left it, and not in a later one.
    void TearDown() override { EXPECT_FALSE(HTTPClient::IsActive()); }

    // One server serves every case; it is created in SetUpTestSuite and deleted in
    // TearDownTestSuite.
    static NetTestServer* s_server;
};
NetTestServer* HTTPClientTest::s_server = nullptr;

TEST_F(HTTPClientTest, SynchronousStatusesAndPromiseMapping)
{
    struct Case
    {
        int status;
        ErrorCode failOnErrorResult; // OK: resolved
    };
    // With failOnError, 2xx and 3xx statuses resolve, 4xx statuses reject as
    // SERVER_MISUNDERSTOOD_REQUEST and 5xx statuses as SERVER_INTERNAL; 499 sits at the top of the
    // 4xx range.
    const Case cases[] = {{200, ErrorCode::OK},
                          {201, ErrorCode::OK},
                          {302, ErrorCode::OK},
                          {400, ErrorCode::SERVER_MISUNDERSTOOD_REQUEST},
                          {404, ErrorCode::SERVER_MISUNDERSTOOD_REQUEST},
                          {499, ErrorCode::SERVER_MISUNDERSTOOD_REQUEST},
                          {500, ErrorCode::SERVER_INTERNAL},
                          {503, ErrorCode::SERVER_INTERNAL}};
    const char* json = "{\"event\":\"crash\"}";
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.status);
        std::string url = s_server->Url("/status/" + std::to_string(c.status));
        // Each status is requested three times: once with a callback, once as a strict promise and
        // once as a lenient promise.
        HTTPClient::RequestParams params = SyncParams();
        params.body = json;
        // A header is given as one "Name: value" line.
        params.headers.emplace_back("Content-Type: application/json");

        bool ran = false;
        HTTPClient::Response seen;
        // With a callback, Request gives back the request's id. The id is nonzero, and the
        // response repeats it in reqId.
        uint32 id = HTTPClient::Request(url.c_str(), params,
                                        [&](const HTTPClient::Response& r)
                                        {
                                            ran = true;
                                            seen = r;
                                        });
        ASSERT_TRUE(ran) << "a synchronous completion runs before Request returns";
        EXPECT_NE(id, 0u);
        EXPECT_EQ(seen.reqId, id);
        EXPECT_EQ(seen.errorCode, ErrorCode::OK) << "an HTTP status is not a transport failure";
        EXPECT_EQ(seen.httpCode, c.status);
        EXPECT_EQ(seen.body, "{\"ok\":true}");

        params.failOnError = true;
        // With a null callback the result is taken as a ResponsePromise. Because the request is
        // synchronous, its result is already set when Request returns.
        HTTPClient::ResponsePromise strict = HTTPClient::Request(url.c_str(), params, nullptr);
        const ttl::Result<HTTPClient::Response>* result = strict.GetResult();
        ASSERT_NE(result, nullptr) << "settled before the wrapper returns";
        EXPECT_EQ(result->GetError(), c.failOnErrorResult);
        // The value is read only when the result is OK; a rejected result is checked by its error
        // alone.
        if (result->IsOk())
        {
            EXPECT_EQ(result->GetValue().httpCode, c.status);
        }

        params.failOnError = false;
        HTTPClient::ResponsePromise lenient = HTTPClient::Request(url.c_str(), params, nullptr);
        bool continued = false;
        // SetCallback on an already settled promise runs the continuation inside the call, so
        // continued is set before the next line.
        lenient.SetCallback(
            [&](const ttl::Result<HTTPClient::Response>& r)
            {
                continued = true;
                ASSERT_TRUE(r.IsOk());
                EXPECT_EQ(r.GetValue().httpCode, c.status);
            });
        EXPECT_TRUE(continued) << "a continuation attached after the result runs at once";
    }
    // Only the POST route records, and every request here is a POST with the JSON body; seen[0] is
    // the callback request of the first case, status 200.
    std::vector<SeenRequest> seen = s_server->Seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, json);
    EXPECT_EQ(seen[0].contentType, "application/json");
}

TEST_F(HTTPClientTest, VerbsAndBodies)
{
    // kBinary holds a 0 byte, so its length cannot be found by scanning for an end; its case
    // passes sizeof, which is 5.
    static const char kBinary[] = {'a', 0, 'b', '\n', 'c'};
    struct Case
    {
        HTTPClient::Verb verb;
        const void* body;
        uint32 bodySize;
        const char* method;
        std::string sentBody;
    };
    // A bodySize of 0 with a text body takes the length from the text, so "x=1" is sent as 3
    // bytes; a null body sends no body. The method column is what the server saw, which differs
    // from the verb asked for in the GET/POST rows.
    const Case cases[] = {
        {HTTPClient::Verb::Auto, nullptr, 0, "GET", ""},
        {HTTPClient::Verb::GET, nullptr, 0, "GET", ""},
        {HTTPClient::Verb::POST, nullptr, 0, "GET", ""},  // no body: sent as GET
        {HTTPClient::Verb::GET, "x=1", 0, "POST", "x=1"}, // a body makes it a POST
        {HTTPClient::Verb::Auto, "text", 0, "POST", "text"},
        {HTTPClient::Verb::POST, kBinary, sizeof(kBinary), "POST", std::string(kBinary, sizeof(kBinary))},
        {HTTPClient::Verb::DELETE, "gone", 0, "DELETE", "gone"},
        {HTTPClient::Verb::DELETE, nullptr, 0, "DELETE", ""},
        {HTTPClient::Verb::PUT, "{\"a\":1}", 0, "PUT", "{\"a\":1}"},
        {HTTPClient::Verb::PATCH, "p", 0, "PATCH", "p"},
        {HTTPClient::Verb::OPTIONS, nullptr, 0, "OPTIONS", ""},
    };
    std::string url = s_server->Url("/echo");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.method);
        // Clearing per case leaves exactly this case's one request in seen.
        s_server->ClearSeen();
        HTTPClient::RequestParams params = SyncParams();
        params.verb = c.verb;
        params.body = c.body;
        params.bodySize = c.bodySize;
        HTTPClient::Response got;
        HTTPClient::Request(url.c_str(), params, [&](const HTTPClient::Response& r) { got = r; });
        EXPECT_EQ(got.errorCode, ErrorCode::OK);
        EXPECT_EQ(got.httpCode, 200);
        std::vector<SeenRequest> seen = s_server->Seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, c.method);
        EXPECT_EQ(seen[0].body, c.sentBody);
    }
}

TEST_F(HTTPClientTest, CallerBodyNeedNotOutliveAsyncRequest)
{
    std::string url = s_server->Url("/echo");
    // No SyncParams here: this request is asynchronous, with default settings apart from those set
    // below.
    HTTPClient::RequestParams params;
    // The echo is "PUT:" plus 100000 bytes, 100004 in all, which the 65536-byte default limit
    // would cut.
    params.maxBodyBytes = 200000; // the echo of the body below
    params.verb = HTTPClient::Verb::PUT;
    std::string body(100000, 'q');
    params.body = body.data();
    params.bodySize = static_cast<uint32>(body.size());
    bool done = false;
    HTTPClient::Response got;
    HTTPClient::Request(url.c_str(), params,
                        [&](const HTTPClient::Response& r)
                        {
                            got = r;
                            done = true;
                        });
    // The caller's buffer is overwritten after Request returns and before the request is
    // performed. The echo still holding 'q' shows that the body sent was taken at the time of the
    // call.
    std::fill(body.begin(), body.end(), 'X');
    EXPECT_FALSE(done) << "an asynchronous completion waits for Update";
    ASSERT_TRUE(PumpUntil([&] { return done; }));
    EXPECT_EQ(got.httpCode, 200);
    EXPECT_EQ(got.body, "PUT:" + std::string(100000, 'q'));
}

TEST_F(HTTPClientTest, TransportFailures)
{
    CapturingSink sink;
    std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
    HTTPClient::Response got;
    HTTPClient::Request(closed.c_str(), SyncParams(), [&](const HTTPClient::Response& r) { got = r; });
    // The synchronous path maps the refused connection to SERVER_UNAVAILABLE with no HTTP code,
    // and logs libcurl's result number (7 here) at Warning.
    EXPECT_EQ(got.errorCode, ErrorCode::SERVER_UNAVAILABLE);
    EXPECT_EQ(got.httpCode, 0);
    EXPECT_TRUE(sink.Contains(Log::Warning, "HTTPClient::Request(Sync): result = 7"));

    HTTPClient::RequestParams params = SyncParams();
    // A 1-second limit against /slow's 2.5-second answer ends in TIMEOUT.
    params.timeoutSec = 1;
    std::string slow = s_server->Url("/slow");
    HTTPClient::Request(slow.c_str(), params, [&](const HTTPClient::Response& r) { got = r; });
    EXPECT_EQ(got.errorCode, ErrorCode::TIMEOUT);
    EXPECT_EQ(got.httpCode, 0);

    // The same failures asynchronously, logged at Error by Update.
    params.synchronous = false;
    // Asynchronously, the same time-out is reported by Update and logged at Error with result 28.
    bool done = false;
    HTTPClient::Request(slow.c_str(), params,
                        [&](const HTTPClient::Response& r)
                        {
                            got = r;
                            done = true;
                        });
    ASSERT_TRUE(PumpUntil([&] { return done; }));
    EXPECT_EQ(got.errorCode, ErrorCode::TIMEOUT);
    EXPECT_TRUE(sink.Contains(Log::Error, "HTTPClient: message->data.result = 28"));

    // Without failOnError a transport failure still resolves the promise, with the mapped code
    // inside the response. With failOnError the promise rejects with that code.
    HTTPClient::ResponsePromise p = HTTPClient::Request(closed.c_str(), SyncParams(), nullptr);
    ASSERT_NE(p.GetResult(), nullptr);
    EXPECT_TRUE(p.GetResult()->IsOk()) << "without failOnError a transport failure still resolves";
    EXPECT_EQ(p.GetResult()->GetValue().errorCode, ErrorCode::SERVER_UNAVAILABLE);
    params = SyncParams();
    params.failOnError = true;
    p = HTTPClient::Request(closed.c_str(), params, nullptr);
    EXPECT_EQ(p.GetResult()->GetError(), ErrorCode::SERVER_UNAVAILABLE);
}

TEST_F(HTTPClientTest, UnexpectedErrorSwitchesDebugOutputOn)
{
    // The variable is restored at the end of the scope, because this case switches it on.
    ScopedCVar debug(Net::curl_enableDebugFunc, "0");
    CapturingSink sink;
    HTTPClient::RequestParams params;
    bool done = false;
    HTTPClient::Response got;
    // An unsupported scheme is not one of the expected failures (resolve, connect, time-out).
    HTTPClient::Request("nope://127.0.0.1/", params,
                        [&](const HTTPClient::Response& r)
                        {
                            got = r;
                            done = true;
                        });
    ASSERT_TRUE(PumpUntil([&] { return done; }));
    // The unsupported scheme maps to NETWORK. Because the failure is unexpected, it sets the debug
    // variable to 1 and logs that change at Warning.
    EXPECT_EQ(got.errorCode, ErrorCode::NETWORK);
    EXPECT_EQ(Net::curl_enableDebugFunc.GetInt(), 1);
    EXPECT_TRUE(
        sink.Contains(Log::Warning, "curl_enableDebugFuncOnUnexpectedErrors: 1 -> curl_enableDebugFunc"));

    // A refused connection is expected and leaves the variable alone.
    ScopedCVar off(Net::curl_enableDebugFunc, "0");
    // The failure above left the variable at 1. The second ScopedCVar puts it back to 0, so the
    // check below shows that a refused connection does not switch it on.
    done = false;
    std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
    HTTPClient::Request(closed.c_str(), params, [&](const HTTPClient::Response&) { done = true; });
    ASSERT_TRUE(PumpUntil([&] { return done; }));
    EXPECT_EQ(Net::curl_enableDebugFunc.GetInt(), 0);
}

TEST_F(HTTPClientTest, RedirectsAreFollowed)
{
    std::string url = s_server->Url("/redirect");
    HTTPClient::Response got;
    // GET /redirect is followed to /status/200, and the response is the final hop's.
    HTTPClient::Request(url.c_str(), SyncParams(), [&](const HTTPClient::Response& r) { got = r; });
    EXPECT_EQ(got.errorCode, ErrorCode::OK);
    EXPECT_EQ(got.httpCode, 200);
    EXPECT_EQ(got.body, "status body");
}

TEST_F(HTTPClientTest, LargeBodiesAskForContinueAndLargeAnswersArriveWhole)
{
    std::string url = s_server->Url("/echo");
    // 1000 bytes is sent without an Expect header, while 1 MiB + 1 and 2 MiB ask for 100-continue;
    // the expectation is written as size > 1 MiB.
    for (uint32 size : {1000u, 1024u * 1024u + 1u, 2u * 1024u * 1024u})
    {
        SCOPED_TRACE(size);
        s_server->ClearSeen();
        std::string body(size, 'z');
        HTTPClient::RequestParams params = SyncParams();
        params.body = body.data();
        params.bodySize = size;
        HTTPClient::Response got;
        HTTPClient::Request(url.c_str(), params, [&](const HTTPClient::Response& r) { got = r; });
        EXPECT_EQ(got.httpCode, 200);
        std::vector<SeenRequest> seen = s_server->Seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].body.size(), size);
        EXPECT_EQ(seen[0].expect, size > 1024u * 1024u ? "100-continue" : "");
    }

    std::string big = s_server->Url("/big");
    HTTPClient::Response got;
    HTTPClient::RequestParams params = SyncParams();
    params.maxBodyBytes = 4u * 1024u * 1024u; // more than the default is asked for explicitly
    HTTPClient::Request(big.c_str(), params, [&](const HTTPClient::Response& r) { got = r; });
    // The 4 MiB limit is above the answer's 3 MiB + 17 bytes, so nothing is cut and every byte is
    // checked against the i*7 pattern.
    EXPECT_FALSE(got.bodyTruncated);
    ASSERT_EQ(got.body.size(), 3u * 1024u * 1024u + 17u);
    bool same = true;
    for (size_t i = 0; i < got.body.size() && same; ++i)
        same = got.body[i] == static_cast<char>(i * 7);
    EXPECT_TRUE(same);
    EXPECT_EQ(got.body.c_str()[got.body.size()], 0) << "a 0 byte follows the body";
}

// A server that redirects in a loop gets the first request and ten more, then the request ends with
// a clear error, synchronously and asynchronously. The asynchronous failure line is exactly the
// result and its text; libcurl's own words follow on a line of their own.
TEST_F(HTTPClientTest, RedirectLoopStopsAfterTenHops)
{
    // The failure is an unexpected one, which switches debug output on: put back afterwards.
    ScopedCVar debug(Net::curl_enableDebugFunc, "0");
    // Each pass clears the server and uses its own sink, so the counts and log lines belong to one
    // mode.
    const std::string url = s_server->Url("/loop");
    for (bool synchronous : {true, false})
    {
        SCOPED_TRACE(synchronous ? "sync" : "async");
        s_server->ClearSeen();
        CapturingSink sink;
        HTTPClient::RequestParams params = SyncParams();
        params.synchronous = synchronous;
        bool done = false;
        HTTPClient::Response got;
        HTTPClient::Request(url.c_str(), params,
                            [&](const HTTPClient::Response& r)
                            {
                                got = r;
                                done = true;
                            });
        // PumpUntil returns at once for the synchronous pass, whose completion has already run.
        ASSERT_TRUE(PumpUntil([&] { return done; }));
        EXPECT_EQ(got.errorCode, ErrorCode::NETWORK);
        // The first request plus kMaxRedirects hops gives 11 recorded requests, all to /loop.
        EXPECT_EQ(s_server->Seen().size(), 1u + HTTPClient::kMaxRedirects);
        EXPECT_TRUE(sink.Contains("Maximum (10) redirects followed"));
        if (synchronous)
            continue;
        // In the asynchronous pass, the first Error line must start with this prefix and end with
        // ')' after the result's text. It must not carry libcurl's message, which must come as the
        // second Error line on its own.
        const std::string prefix = "HTTPClient: message->data.result = 47 (";
        std::vector<std::string> errors;
        for (const CapturingSink::Line& line : sink.Lines())
            if (line.level == Log::Error)
                errors.push_back(line.text);
        ASSERT_GE(errors.size(), 2u);
        // rfind with position 0 returns 0 only when the line starts with prefix.
        EXPECT_EQ(errors[0].rfind(prefix, 0), 0u) << errors[0];
        EXPECT_EQ(errors[0].back(), ')') << "nothing follows the result's text: " << errors[0];
        EXPECT_EQ(errors[0].find("Maximum"), std::string::npos) << errors[0];
        EXPECT_EQ(errors[1], "HTTPClient: libcurl: Maximum (10) redirects followed");
    }
}

// A caller that has no use for a cut answer (a download) gets none: an answer over its limit stops
// as soon as that is known (by its declared length, or while it arrives), and nothing of it is kept.
TEST_F(HTTPClientTest, AnswersOverTheLimitAreDroppedWhenAskedTo)
{
    // Each case below runs both synchronously and asynchronously, with dropOverMaxBody set.
    RawServer endless(RawServer::Mode::Endless);
    struct Case
    {
        const char* name;
        std::string url;
        uint32 limit;
        bool dropped;
        uint64 mostReceived; // body bytes the client may have taken in
    };
    // 256 KiB is 262144 bytes, the number the drop warning names.
    const uint32 kLimit = 256 * 1024;
    // mostReceived bounds the bytes the client may have taken in. The endless answer may pass the
    // limit by up to 64 KiB before it is stopped. The answer declared too long may take no more
    // than 64 KiB, since its length is known from the start. The answer within its 4 MiB limit
    // arrives whole.
    const Case cases[] = {
        {"endless", endless.Url("/"), kLimit, true, kLimit + 64 * 1024},
        {"declared over the limit", s_server->Url("/big"), kLimit, true, 64 * 1024},
        {"within the limit", s_server->Url("/big"), 4u * 1024 * 1024, false, 3u * 1024 * 1024 + 17},
    };
    for (const Case& c : cases)
    {
        for (bool synchronous : {true, false})
        {
            SCOPED_TRACE(std::string(c.name) + (synchronous ? ", sync" : ", async"));
            HTTPClient::RequestParams params = SyncParams();
            params.synchronous = synchronous;
            params.maxBodyBytes = c.limit;
            params.dropOverMaxBody = true;
            bool done = false;
            HTTPClient::Response got;
            CapturingSink sink;
            HTTPClient::Request(c.url.c_str(), params,
                                [&](const HTTPClient::Response& r)
                                {
                                    got = r;
                                    done = true;
                                });
            ASSERT_TRUE(PumpUntil([&] { return done; }));
            EXPECT_EQ(got.errorCode, ErrorCode::OK);
            EXPECT_EQ(got.httpCode, 200);
            // Dropped answers keep no bytes and are flagged as truncated, yet they still complete
            // as OK with status 200.
            EXPECT_EQ(got.bodyTruncated, c.dropped);
            EXPECT_EQ(got.body.size(), c.dropped ? 0u : 3u * 1024 * 1024 + 17);
            EXPECT_LE(got.bodyBytesReceived, c.mostReceived);
            EXPECT_EQ(sink.Contains(Log::Warning, "was longer than 262144 bytes; it was dropped"), c.dropped);
        }
    }
}

// Without asking for more, an answer is kept up to its default limit: the prefix is exact, the rest is
// dropped, and an answer that never ends no longer grows until memory runs out.
TEST_F(HTTPClientTest, AnswersAreKeptUpToTheirLimit)
{
    CapturingSink sink;
    std::string big = s_server->Url("/big");
    HTTPClient::Response got;
    // No maxBodyBytes is set, so the default limit applies.
    HTTPClient::Request(big.c_str(), SyncParams(), [&](const HTTPClient::Response& r) { got = r; });
    EXPECT_EQ(got.errorCode, ErrorCode::OK);
    EXPECT_EQ(got.httpCode, 200);
    EXPECT_TRUE(got.bodyTruncated);
    // The kept prefix is exactly kDefaultMaxBodyBytes long, and each of its bytes matches the
    // server's pattern.
    ASSERT_EQ(got.body.size(), HTTPClient::kDefaultMaxBodyBytes);
    bool same = true;
    for (size_t i = 0; i < got.body.size() && same; ++i)
        same = got.body[i] == static_cast<char>(i * 7);
    EXPECT_TRUE(same);
    EXPECT_TRUE(sink.Contains(Log::Warning, "was longer than 65536 bytes; the rest was not read"));

    // A small limit asked for by the caller; the rest of a short answer is read and dropped.
    HTTPClient::RequestParams params = SyncParams();
    // "status body" is 11 bytes; a limit of 4 keeps "stat".
    params.maxBodyBytes = 4;
    std::string url = s_server->Url("/status/200");
    HTTPClient::Request(url.c_str(), params, [&](const HTTPClient::Response& r) { got = r; });
    EXPECT_EQ(got.body, "stat");
    EXPECT_TRUE(got.bodyTruncated);
    EXPECT_TRUE(sink.Contains(Log::Warning, "the rest was dropped"));

    // An endless answer, synchronously and asynchronously: each ends with what was kept.
    RawServer endless(RawServer::Mode::Endless);
    std::string endlessUrl = endless.Url("/");
    // The synchronous request to the endless server returns OK with exactly the default limit's
    // worth of 'e' bytes.
    HTTPClient::Request(endlessUrl.c_str(), SyncParams(), [&](const HTTPClient::Response& r) { got = r; });
    EXPECT_EQ(got.errorCode, ErrorCode::OK);
    EXPECT_EQ(got.httpCode, 200);
    EXPECT_EQ(got.body, std::string(HTTPClient::kDefaultMaxBodyBytes, 'e'));
    // Default parameters make this second request asynchronous.
    params = HTTPClient::RequestParams{};
    bool done = false;
    HTTPClient::Request(endlessUrl.c_str(), params,
                        [&](const HTTPClient::Response& r)
                        {
                            got = r;
                            done = true;
                        });
    ASSERT_TRUE(PumpUntil([&] { return done; }));
    EXPECT_EQ(got.errorCode, ErrorCode::OK);
    EXPECT_EQ(got.body.size(), HTTPClient::kDefaultMaxBodyBytes);
    // The server must have sent well under 256 MiB, which shows the client ended the transfer
    // instead of reading on.
    EXPECT_LT(endless.BodyBytesSent(), 256u * 1024u * 1024u);
}

// A server that accepts and never answers, or trickles, is given up at the stall limit, well before
// the request's overall limit.
TEST_F(HTTPClientTest, StalledAnswersEndAtTheStallLimit)
{
    // A 1-second stall limit runs against the 120-second overall limit set below.
    ScopedCVar stall(Net::curl_lowSpeedTimeSec, "1");
    for (RawServer::Mode mode : {RawServer::Mode::Silent, RawServer::Mode::Trickle})
    {
        SCOPED_TRACE(static_cast<int>(mode));
        // Each mode gets a fresh raw server.
        RawServer server(mode);
        std::string url = server.Url("/");
        HTTPClient::RequestParams params = SyncParams();
        params.timeoutSec = 120;
        HTTPClient::Response got;
        CapturingSink sink;
        HTTPClient::Request(url.c_str(), params, [&](const HTTPClient::Response& r) { got = r; });
        // Both modes end as TIMEOUT.
        EXPECT_EQ(got.errorCode, ErrorCode::TIMEOUT);
        // libcurl names the limit that ended it: the stall limit, not the 120 s overall one.
        EXPECT_TRUE(sink.Contains(Log::Warning, "Operation too slow. Less than 1024 bytes/sec"));
    }
}

// A redirected POST is not followed: libcurl would send it on as an empty GET, and the caller would
// take the GET's answer for the POST's.
TEST_F(HTTPClientTest, RedirectedPostIsNotFollowed)
{
    std::string url = s_server->Url("/redirect");
    HTTPClient::RequestParams params = SyncParams();
    // A POST with a body to /redirect, which answers 302 pointing at /echo.
    params.verb = HTTPClient::Verb::POST;
    params.body = "{\"a\":1}";
    HTTPClient::Response got;
    HTTPClient::Request(url.c_str(), params, [&](const HTTPClient::Response& r) { got = r; });
    EXPECT_EQ(got.errorCode, ErrorCode::OK);
    // The 302 itself reaches the caller, as an OK transport result.
    EXPECT_EQ(got.httpCode, 302);
    std::vector<SeenRequest> seen = s_server->Seen();
    ASSERT_EQ(seen.size(), 1u) << "nothing reached the redirect's target";
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/redirect");
}

TEST_F(HTTPClientTest, CollectHeadersKeepsTrimmedLines)
{
    std::string url = s_server->Url("/redirect");
    HTTPClient::RequestParams params = SyncParams();
    // A GET that is redirected once, so the header lines of both the 302 and the final 200
    // accumulate.
    params.collectHeaders = true;
    HTTPClient::Response got;
    HTTPClient::Request(url.c_str(), params, [&](const HTTPClient::Response& r) { got = r; });
    // Two status lines and two empty lines, so at least 4 lines.
    ASSERT_GE(got.headers.size(), 4u);
    EXPECT_EQ(std::string(got.headers[0].c_str()), "HTTP/1.1 302 Found");
    int statusLines = 0, emptyLines = 0;
    for (const String& h : got.headers)
    {
        std::string line = h.c_str();
        // Every kept line has its trailing CR, LF and space removed; only the blank line that ends
        // each header block is empty.
        EXPECT_TRUE(line.empty() || (line.back() != '\r' && line.back() != '\n' && line.back() != ' '))
            << line;
        statusLines += line.rfind("HTTP/1.1 ", 0) == 0;
        emptyLines += line.empty();
    }
    // Each of the two responses (the 302 and the 200) gives one status line and one empty line.
    EXPECT_EQ(statusLines, 2) << "the lines of every response received accumulate";
    EXPECT_EQ(emptyLines, 2);

    // With collectHeaders off, no lines are kept.
    params.collectHeaders = false;
    HTTPClient::Request(url.c_str(), params, [&](const HTTPClient::Response& r) { got = r; });
    EXPECT_TRUE(got.headers.empty());
}

TEST_F(HTTPClientTest, CompletionIssuingRequestsDuringUpdate)
{
    // Enough requests issued from a completion to grow the slot array past its reserve while the
    // completion runs: its response must stay intact, every request issued from it is performed
    // by a later Update, and each completion gets its own response. The chained requests go to a
    // closed port so that they finish quickly without loading the server.
    std::string url = s_server->Url("/echo");
    std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
    // 600 requests, issued from inside the first completion.
    constexpr int kChained = 600;
    int completed = 0;
    int mismatches = 0;
    HTTPClient::RequestParams params;
    params.body = "first";
    bool firstDone = false;
    uint32 firstId = 0;
    // This first request is asynchronous with default parameters, and is sent as a POST because it
    // has a body.
    firstId = HTTPClient::Request(
        url.c_str(), params,
        [&](const HTTPClient::Response& r)
        {
            firstDone = true;
            // The body is copied before the chained requests are issued, so it can be compared
            // after the slot array may have grown.
            std::string before = r.body;
            for (int i = 0; i < kChained; ++i)
            {
                // The id lives in a shared_ptr copied into each completion. The lambda is built
                // before Request returns the id, and the completion, which runs in a later Update,
                // reads the id stored afterwards.
                auto id = std::make_shared<uint32>(0);
                *id = HTTPClient::Request(closed.c_str(), HTTPClient::RequestParams{},
                                          [&, id](const HTTPClient::Response& rr)
                                          {
                                              // A mismatch is a completion that got another
                                              // request's id or a code other than the refused
                                              // connection's.
                                              mismatches += rr.reqId != *id ||
                                                            rr.errorCode != ErrorCode::SERVER_UNAVAILABLE;
                                              ++completed;
                                          });
            }
            // 601: the 600 new requests plus the one completing, which is still counted while its
            // completion runs.
            EXPECT_EQ(HTTPClient::GetNumActiveRequests(), static_cast<uint32>(kChained + 1))
                << "new requests are appended behind the one completing";
            EXPECT_EQ(r.reqId, firstId);
            EXPECT_EQ(r.body, before) << "the response stays in place while the completion runs";
            EXPECT_EQ(r.body, "POST:first");
            HTTPClient::CancelRequest(firstId); // ignored: it is completing
        });
    ASSERT_TRUE(PumpUntil([&] { return firstDone; }));
    // PumpUntil stops right after the Update in which the first completion ran, so none of the
    // chained requests may have completed yet.
    EXPECT_EQ(completed, 0) << "requests from a completion run in a later Update";
    // Later Updates must complete all 600, after which nothing remains active.
    ASSERT_TRUE(PumpUntil([&] { return completed == kChained; }));
    EXPECT_EQ(mismatches, 0);
    EXPECT_FALSE(HTTPClient::IsActive());
}

TEST_F(HTTPClientTest, CancelRequestDropsWithoutCompletion)
{
    std::string slow = s_server->Url("/slow");
    std::string fast = s_server->Url("/status/200");
    int slowRuns = 0;
    bool fastDone = false;
    HTTPClient::RequestParams params;
    // Both requests use default parameters and so are asynchronous; neither is done when the
    // counts below are checked.
    uint32 slowId =
        HTTPClient::Request(slow.c_str(), params, [&](const HTTPClient::Response&) { ++slowRuns; });
    uint32 fastId =
        HTTPClient::Request(fast.c_str(), params, [&](const HTTPClient::Response&) { fastDone = true; });
    EXPECT_NE(slowId, fastId);
    EXPECT_EQ(HTTPClient::GetNumActiveRequests(), 2u);
    HTTPClient::CancelRequest(0xDEADBEEF); // unknown: ignored
    EXPECT_EQ(HTTPClient::GetNumActiveRequests(), 2u);
    // Cancelling takes the request out of the active count at once, from 2 to 1.
    HTTPClient::CancelRequest(slowId);
    EXPECT_EQ(HTTPClient::GetNumActiveRequests(), 1u);
    ASSERT_TRUE(PumpUntil([&] { return fastDone; }));
    // These extra Updates after the fast request finishes give a stray completion of the cancelled
    // request a chance to run; it must not.
    for (int i = 0; i < 50; ++i)
        HTTPClient::Update();
    EXPECT_EQ(slowRuns, 0);
}

TEST_F(HTTPClientTest, InjectResolvesReachFakeHost)
{
    struct Case
    {
        const char* text;
        std::vector<std::string> entries;
    };
    // Entries are split on ';' and empty ones are skipped. Single or double quotes around an entry
    // are removed, and a ';' inside them is kept.
    const Case cases[] = {
        {"", {}},
        {"a.test:80:10.0.0.1", {"a.test:80:10.0.0.1"}},
        {"a.test:80:10.0.0.1;;b.test:443:10.0.0.2", {"a.test:80:10.0.0.1", "b.test:443:10.0.0.2"}},
        {";;;a:1:1.1.1.1;", {"a:1:1.1.1.1"}},
        {"'q;x:1:1.2.3.4';\"d:2:5.6.7.8\"", {"q;x:1:1.2.3.4", "d:2:5.6.7.8"}},
    };
    // 32 slots of 2048 bytes each, 64 KiB in all; static storage keeps them off the stack.
    static StaticString<2048> out[32];
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        uint32 n = HTTPClient::SplitInjectResolves(c.text, out);
        ASSERT_EQ(n, c.entries.size());
        for (uint32 i = 0; i < n; ++i)
            EXPECT_EQ(std::string(out[i].c_str()), c.entries[i]);
    }
    // 40 entries against 32 slots: the returned count is capped at 32.
    std::string many;
    for (int i = 0; i < 40; ++i)
        many += "h" + std::to_string(i) + ":1:1.1.1.1;";
    EXPECT_EQ(HTTPClient::SplitInjectResolves(many.c_str(), out), 32u);

    std::string port = std::to_string(s_server->port());
    ScopedCVar inject(Net::curl_injectResolves,
                      ("other.test:1:10.9.9.9;;collector.test:" + port + ":127.0.0.1").c_str());
    std::string url = "http://collector.test:" + port + "/status/200";
    HTTPClient::Response got;
    HTTPClient::Request(url.c_str(), SyncParams(), [&](const HTTPClient::Response& r) { got = r; });
    EXPECT_EQ(got.errorCode, ErrorCode::OK);
    EXPECT_EQ(got.httpCode, 200);
}

TEST_F(HTTPClientTest, DebugOutputLevels)
{
    // (level, kind) -> printed; kinds: 0 text, 1/2 headers in/out, 3/4 data in/out, 5/6 TLS data.
    const bool expected[6][7] = {
        {true, false, false, false, false, false, false}, // 0 (never reached: no callback)
        {true, false, false, false, false, false, false}, // 1
        {true, true, true, false, false, false, false},   // 2
        {true, true, true, true, false, false, false},    // 3
        {true, true, true, true, true, false, false},     // 4
        {true, true, true, true, true, true, true},       // 5
    };
    // Rows are levels 0 to 5 and columns the seven kinds. Level 1 prints only text, 2 adds headers
    // both ways, 3 adds incoming data, 4 adds outgoing data, and 5 adds TLS data.
    for (int level = 0; level < 6; ++level)
        for (int kind = 0; kind < 7; ++kind)
            EXPECT_EQ(HTTPClient::DebugKindEnabled(level, kind), expected[level][kind])
                << level << "," << kind;

    std::string url = s_server->Url("/echo");
    HTTPClient::RequestParams params = SyncParams();
    params.body = "payload-123";
    // Level 2 prints headers but not data, while level 4 prints both, so the POST body and its
    // echo "POST:payload-123" show up only at 4.
    for (const char* level : {"2", "4"})
    {
        SCOPED_TRACE(level);
        ScopedCVar debug(Net::curl_enableDebugFunc, level);
        CapturingSink sink;
        // The request is synchronous with a null callback, so it has been performed before the
        // sink is read.
        HTTPClient::Request(url.c_str(), params, nullptr);
        EXPECT_TRUE(sink.Contains(Log::Info, "CURLINFO_HEADER_OUT: POST /echo HTTP/1.1"));
        EXPECT_TRUE(sink.Contains(Log::Info, "CURLINFO_HEADER_IN : HTTP/1.1 200 OK"));
        bool four = std::string(level) == "4";
        EXPECT_EQ(sink.Contains("CURLINFO_DATA_OUT  : payload-123"), four);
        EXPECT_EQ(sink.Contains("CURLINFO_DATA_IN   : POST:payload-123"), four);
    }
    // SetUp put the variable to 0, and each pass's ScopedCVar has restored it.
    CapturingSink quiet;
    HTTPClient::Request(url.c_str(), params, nullptr);
    EXPECT_FALSE(quiet.Contains("CURLINFO_")) << "no debug output by default";
}

TEST_F(HTTPClientTest, RequestLogging)
{
    std::string url = s_server->Url("/status/201");
    HTTPClient::RequestParams params;
    params.body = "b";
    {
        // A first request under default logging must leave the sink empty.
        CapturingSink sink;
        bool done = false;
        HTTPClient::Request(url.c_str(), params, [&](const HTTPClient::Response&) { done = true; });
        ASSERT_TRUE(PumpUntil([&] { return done; }));
        EXPECT_TRUE(sink.Lines().empty()) << "nothing is logged for successful requests by default";
    }
    // Level 2 makes the client log each request and its completion at NetLog.
    ScopedCVar log(Net::http_logClientRequests, "2");
    CapturingSink sink;
    bool done = false;
    uint32 id = HTTPClient::Request(url.c_str(), params, [&](const HTTPClient::Response&) { done = true; });
    ASSERT_TRUE(PumpUntil([&] { return done; }));
    // This request is the only one in flight, so the counts read 1 and index 0.
    EXPECT_TRUE(sink.Contains(Log::NetLog, "HTTPClient::Request: 1 requests active"));
    EXPECT_TRUE(sink.Contains(Log::NetLog, "reqId=" + std::to_string(id) + ", url='" + url + "'"));
    EXPECT_TRUE(sink.Contains(Log::NetLog, "HTTPClient: completed reqIdx 0 of 1 active requests"));
    // size=11b is the length of "status body", answered here with status 201.
    EXPECT_TRUE(sink.Contains(Log::NetLog, ", ip=127.0.0.1: [OK][201] size=11b: totalTime="));
}

TEST_F(HTTPClientTest, HttpRequestCommand)
{
    CapturingSink sink;
    std::string url = s_server->Url("/echo");
    // After the command name come the URL, the verb in lower case, the body and a header line; the
    // echo "PUT:hello" shows the verb went out as PUT.
    const char* argv[] = {"http_request", url.c_str(), "put", "hello", "X-Test: 1"};
    HTTPClient::CmdRequest(CmdArgs{5, argv});
    EXPECT_TRUE(sink.Contains(Log::Debug, "Sending request to " + url + " ..."));
    // PumpUntil waits until the echoed answer shows up in the log.
    ASSERT_TRUE(PumpUntil([&] { return sink.Contains("PUT:hello"); }));
    EXPECT_TRUE(sink.Contains(Log::Debug, "http_request:"));

    sink.Clear();
    std::string missing = s_server->Url("/status/404");
    // With only a URL there is no verb or body, so this is a GET of /status/404. It is reported
    // with the same code as the 4xx rows of the first case.
    const char* argv2[] = {"http_request", missing.c_str()};
    HTTPClient::CmdRequest(CmdArgs{2, argv2});
    ASSERT_TRUE(PumpUntil([&] { return sink.Contains("Error: ErrorCode::SERVER_MISUNDERSTOOD_REQUEST"); }));
}

// Without a client, requests end at once instead of waiting for an Update that can never finish them.
TEST_F(HTTPClientTest, NoClientCompletesAtOnceWithNetworkError)
{
    // Shutdown removes the client for the whole process, so this case must Init again at its end
    // for the cases after it.
    HTTPClient::Shutdown();
    ASSERT_FALSE(HTTPClient::IsInitialized());
    std::string url = s_server->Url("/status/200");
    for (bool sync : {true, false})
    {
        HTTPClient::RequestParams params;
        params.synchronous = sync;
        bool ran = false;
        HTTPClient::Response got;
        uint32 id = HTTPClient::Request(url.c_str(), params,
                                        [&](const HTTPClient::Response& r)
                                        {
                                            ran = true;
                                            got = r;
                                        });
        // In both modes the request completes inside Request, with NETWORK and a nonzero id, and
        // nothing remains active.
        EXPECT_TRUE(ran);
        EXPECT_NE(id, 0u);
        EXPECT_EQ(got.reqId, id);
        EXPECT_EQ(got.errorCode, ErrorCode::NETWORK);
        EXPECT_EQ(got.httpCode, 0);
        EXPECT_FALSE(HTTPClient::IsActive());
    }
    // A promise is also settled at once.
    HTTPClient::ResponsePromise p = HTTPClient::Request(url.c_str(), HTTPClient::RequestParams{}, nullptr);
    ASSERT_NE(p.GetResult(), nullptr);
    HTTPClient::Update(); // harmless without a client
    // The ASSERT makes a failed restart stop here instead of failing later cases.
    ASSERT_TRUE(HTTPClient::Init());
}

// A request that nothing pumped (an http_request in a configuration script of a run that ends
// without an upload) is cancelled at shutdown and named in the log; it ends nothing.
TEST_F(HTTPClientTest, ShutdownCancelsRequestsInFlight)
{
    std::string slow = s_server->Url("/slow");
    int runs = 0;
    // This request is asynchronous and never pumped, so it is still in flight when Shutdown runs.
    HTTPClient::Request(slow.c_str(), HTTPClient::RequestParams{},
                        [&](const HTTPClient::Response&) { ++runs; });
    {
        // The recorder counts assertions raised during Shutdown; there must be none.
        AssertRecorder asserts;
        CapturingSink sink;
        HTTPClient::Shutdown();
        EXPECT_EQ(asserts.Count(), 0u);
        EXPECT_TRUE(sink.Contains(Log::Warning, "1 requests still in flight at shutdown are cancelled"));
        EXPECT_TRUE(sink.Contains(Log::Warning, "HTTPClient: cancelled reqId="));
    }
    EXPECT_FALSE(HTTPClient::IsActive());
    // The cancelled request's completion never ran.
    EXPECT_EQ(runs, 0);
    ASSERT_TRUE(HTTPClient::Init());
    HTTPClient::Response got;
    std::string url = s_server->Url("/status/200");
    // A synchronous request after Init shows that the restarted client works.
    HTTPClient::Request(url.c_str(), SyncParams(), [&](const HTTPClient::Response& r) { got = r; });
    EXPECT_EQ(got.httpCode, 200) << "a client started again works";
}

TEST(HTTPClientMapping, CurlResultsToErrorCodes)
{
    // Each pair is a libcurl result number and the code it must map to. 7 and 28 also appear in
    // the log checks above, for a refused connection and a time-out. The last five pairs,
    // including -1, all expect NETWORK.
    const std::pair<int, ErrorCode> cases[] = {
        {0, ErrorCode::OK},       {7, ErrorCode::SERVER_UNAVAILABLE},
        {28, ErrorCode::TIMEOUT}, {60, ErrorCode::SERVER_CERT_UNTRUSTED},
        {6, ErrorCode::NETWORK},  {35, ErrorCode::NETWORK},
        {52, ErrorCode::NETWORK}, {77, ErrorCode::NETWORK},
        {-1, ErrorCode::NETWORK},
    };
    for (const auto& [curl, code] : cases)
        EXPECT_EQ(HTTPClient::MapCurlResult(curl), code) << curl;
}
} // namespace Morvex::Test
