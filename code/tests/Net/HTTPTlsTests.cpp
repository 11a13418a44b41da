// TLS: peer verification and client certificates against a real TLS server on 127.0.0.1.

#include "Core/IO/FileSystem.h"
#include "Core/IO/PlatformFile.h"
#include "Core/Platform.h"
#include "Net/HTTPClient.h"
#include "Net/Network.h"

#include "NetTestServer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace Morvex::Test
{
using Net::HTTPClient;

namespace
{
// Forces synchronous mode, so the callback has already filled `got` by the time Request returns;
// capturing a local by reference depends on that. A 20-second timeout overrides whatever the
// caller passed. If the callback never runs, a default-constructed response comes back.
HTTPClient::Response SyncGet(const std::string& url, HTTPClient::RequestParams params = {})
{
    params.synchronous = true;
    params.timeoutSec = 20;
    HTTPClient::Response got;
    HTTPClient::Request(url.c_str(), params, [&](const HTTPClient::Response& r) { got = r; });
    return got;
}
} // namespace

// Fixture sharing one certificate folder and two TLS servers across the whole suite.
class HTTPTlsTest : public ::testing::Test
{
protected:
    // Setup runs once per suite. An ASSERT here returns from this function, so if an earlier step
    // fails, the members set after it stay null.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(Net::Init());
        s_dir = new TempDir();
        ASSERT_TRUE(MakeSelfSignedCert(s_dir->Join("server.pem"), s_dir->Join("server.key"), "127.0.0.1"));
        ASSERT_TRUE(MakeSelfSignedCert(s_dir->Join("client.pem"), s_dir->Join("client.key"), "reporter"));
        s_server = new NetTestServer(s_dir->Join("server.pem"), s_dir->Join("server.key"));
        // Each server's /hello gives a different fixed body, "secure" here and "mutual" on
        // s_mutual, so a test can tell which server answered.
        s_server->server().Get("/hello", [](const httplib::Request&, httplib::Response& res)
                               { res.set_content("secure", "text/plain"); });
        // The upload route reads the streamed body through the content reader before answering, so
        // an upload that passes verification is taken in whole.
        s_server->server().Post(
            "/submit/",
            [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& r)
            {
                NetTestServer::ReadStreamed(req, r);
                res.set_content("stored", "text/plain");
            });
        ASSERT_GT(s_server->Start(), 0);
        // Accepts only clients presenting the self-signed client certificate.
        s_mutual = new NetTestServer(s_dir->Join("server.pem"), s_dir->Join("server.key"),
                                     s_dir->Join("client.pem"));
        s_mutual->server().Get("/hello", [](const httplib::Request&, httplib::Response& res)
                               { res.set_content("mutual", "text/plain"); });
        // The mutual server reuses the server key pair but also takes client.pem, which is what a
        // presented client certificate is checked against.
        ASSERT_GT(s_mutual->Start(), 0);
    }
    // The servers are deleted before the folder holding their certificate files, and Net::Shutdown
    // comes last.
    static void TearDownTestSuite()
    {
        delete s_server;
        delete s_mutual;
        delete s_dir;
        Net::Shutdown();
    }

    // Raw pointers, created in SetUpTestSuite and deleted in TearDownTestSuite.
    static TempDir* s_dir;
    static NetTestServer* s_server;
    static NetTestServer* s_mutual;
};
TempDir* HTTPTlsTest::s_dir = nullptr;
NetTestServer* HTTPTlsTest::s_server = nullptr;
NetTestServer* HTTPTlsTest::s_mutual = nullptr;

// Peers are verified by default, so a man in the middle with his own certificate is refused.
TEST_F(HTTPTlsTest, UntrustedServerRefusedByDefault)
{
    // Relies on the default of curl_verifyPeer being 1; a ScopedCVar that had leaked out of
    // another test would show up here.
    ASSERT_EQ(Net::curl_verifyPeer.GetInt(), 1);
    HTTPClient::Response got = SyncGet(s_server->Url("/hello", "https"));
    EXPECT_EQ(got.errorCode, ErrorCode::SERVER_CERT_UNTRUSTED);
    // An HTTP code of 0 shows the refusal came during the handshake, before any HTTP answer.
    EXPECT_EQ(got.httpCode, 0);

    s_dir->WriteFile("r.zip", "zip");
    std::string url = s_server->Url("/submit/", "https");
    // The sink is created before the upload so that it captures the error line the failed upload
    // logs.
    CapturingSink sink;
    EXPECT_FALSE(HTTPClient::UploadFileSync(url.c_str(), "f", s_dir->Join("r.zip").c_str(), nullptr, 0))
        << "uploads verify the peer too";
    EXPECT_TRUE(sink.Contains(Log::Error, "ErrorCode::SERVER_CERT_UNTRUSTED"));
}

TEST_F(HTTPTlsTest, VerifyPeerOffAcceptsSelfSigned)
{
    // The ScopedCVar restores verification when the test ends, so later tests still see the
    // default checked in UntrustedServerRefusedByDefault.
    ScopedCVar off(Net::curl_verifyPeer, "0");
    HTTPClient::Response got = SyncGet(s_server->Url("/hello", "https"));
    EXPECT_EQ(got.errorCode, ErrorCode::OK);
    EXPECT_EQ(got.httpCode, 200);
    EXPECT_EQ(got.body, "secure");

    s_dir->WriteFile("r.zip", "zip");
    std::string url = s_server->Url("/submit/", "https");
    EXPECT_TRUE(HTTPClient::UploadFileSync(url.c_str(), "f", s_dir->Join("r.zip").c_str(), nullptr, 0));
}

// Application kind 0 trusts the CA bundle of its game data, read into memory: no copy of it is left
// on disk.
TEST_F(HTTPTlsTest, KindZeroUsesExtractedBundle)
{
    // Bundle extraction is tied to application kind 0, so this test insists on that kind instead
    // of skipping.
    ASSERT_EQ(Platform_GetApplicationKind(), 0u);
    TempDir data;
    // PostInit runs once per process. If it has already run, the user-data folder is whatever it
    // chose then, and setting the environment now would change nothing.
    if (!Platform_IsPostInited())
    {
        // The per-user folder goes into the test's folder where the system takes it from the
        // environment.
        ScopedEnvironment userData("XDG_DATA_HOME", data.Path());
        Platform_PostInit();
    }
    // The server's own certificate serves as the bundle, so trusting the bundle is exactly what
    // lets the handshake succeed.
    std::string bundle = s_dir->ReadFile("server.pem");
    std::filesystem::create_directories(data.Join("game/gamedata"));
    data.WriteFile("game/gamedata/cacert.pem", bundle);
    std::string gameDir = data.Join("game");
    ASSERT_GE(FileSystem::AddSearchDirectory(gameDir.c_str()), 0);
    // Init runs again after the search directory is added, because the bundle is found through the
    // search paths at Init.
    ASSERT_TRUE(HTTPClient::Init());
    HTTPClient::Response got = SyncGet(s_server->Url("/hello", "https"));
    EXPECT_EQ(got.errorCode, ErrorCode::OK) << "the server's certificate is in the bundle";
    EXPECT_EQ(got.body, "secure");
    // Counts files in the user-data folder whose size equals the bundle's; any such file is taken
    // to be a copy written to disk. Only the size is compared.
    int copies = 0;
    std::error_code ec;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(Platform_GetUserDataFolder().c_str(), ec))
        copies += e.is_regular_file() && std::filesystem::file_size(e.path()) == bundle.size();
    EXPECT_EQ(copies, 0);

    // With the search paths cleared, the next Init cannot find the bundle. It logs an error but
    // still returns true, and trust falls back to the system store, which does not know the
    // self-signed server.
    FileSystem::ClearSearchPaths();
    CapturingSink sink;
    ASSERT_TRUE(HTTPClient::Init());
    EXPECT_TRUE(sink.Contains(Log::Error, "HTTPClient: failed to extract CA bundle!"));
    EXPECT_EQ(SyncGet(s_server->Url("/hello", "https")).errorCode, ErrorCode::SERVER_CERT_UNTRUSTED)
        << "without a bundle the system's CA store decides";
}

// Where the authorities come from a bundle shipped beside the program, a missing bundle is said once
// at start-up and every HTTPS server is then refused, never trusted blindly. The case runs again as
// a copy of this program in a folder without the bundle.
TEST_F(HTTPTlsTest, MissingShippedBundleIsSaidAndRefusesEveryServer)
{
    if (!ShipsCaBundle())
        GTEST_SKIP() << "the system's store is trusted here: no bundle is shipped beside the program";
    // The environment variable marks the child run. There, the test checks the missing-bundle
    // behaviour directly instead of spawning another copy.
    if (std::getenv("MORVEX_TEST_WITHOUT_BUNDLE") != nullptr)
    {
        CapturingSink sink;
        ASSERT_TRUE(HTTPClient::Init());
        EXPECT_TRUE(
            sink.Contains(Log::Error, "ca-certificates.crt' is missing; HTTPS servers cannot be verified"));
        HTTPClient::Response got = SyncGet(s_server->Url("/hello", "https"));
        // Only a failure is required, not a particular error code, along with no HTTP code and no
        // body.
        EXPECT_NE(got.errorCode, ErrorCode::OK);
        EXPECT_EQ(got.httpCode, 0);
        EXPECT_TRUE(got.body.empty());
        return;
    }
    // Parent run: copies the test program alone into an empty temporary folder, so nothing shipped
    // beside the original can be found. It then runs just this test in the copy with the variable
    // set.
    TempDir alone;
    const std::string program = Platform_GetExecutablePath().c_str();
    const std::string copy = alone.Join(std::filesystem::path(program).filename().string());
    std::filesystem::copy_file(program, copy);
    ProcessResult run =
        RunProcess({copy, "--gtest_filter=HTTPTlsTest.MissingShippedBundleIsSaidAndRefusesEveryServer"}, "",
                   {"MORVEX_TEST_WITHOUT_BUNDLE=1"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // Both the exit code and gtest's summary line must show the single test passed; the child's
    // output is printed on failure.
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

// curl_caBundle adds a studio's own authority to those trusted anyway; a file that cannot be read
// adds nothing and says so.
TEST_F(HTTPTlsTest, ExtraBundleIsTrustedBesideTheUsualAuthorities)
{
    {
        // This inner block ends the first ScopedCVar before the second one sets a missing path, so
        // the two settings never overlap.
        ScopedCVar extra(Net::curl_caBundle, s_dir->Join("server.pem").c_str());
        HTTPClient::Response got = SyncGet(s_server->Url("/hello", "https"));
        EXPECT_EQ(got.errorCode, ErrorCode::OK);
        EXPECT_EQ(got.body, "secure");
        s_dir->WriteFile("r.zip", "zip");
        std::string url = s_server->Url("/submit/", "https");
        EXPECT_TRUE(HTTPClient::UploadFileSync(url.c_str(), "f", s_dir->Join("r.zip").c_str(), nullptr, 0));
    }
    const std::string missing = s_dir->Join("no-such-bundle.pem");
    ScopedCVar extra(Net::curl_caBundle, missing.c_str());
    CapturingSink sink;
    // An unreadable extra bundle leaves only the usual authorities, so the self-signed server is
    // refused as untrusted rather than the request failing for the bad file.
    EXPECT_EQ(SyncGet(s_server->Url("/hello", "https")).errorCode, ErrorCode::SERVER_CERT_UNTRUSTED);
    EXPECT_TRUE(sink.Contains(Log::Error, "curl_caBundle '" + missing + "' cannot be read"));
}

TEST_F(HTTPTlsTest, ClientCertificates)
{
    // Peer verification is off throughout, so only the client certificate decides each outcome.
    ScopedCVar off(Net::curl_verifyPeer, "0");
    std::string url = s_mutual->Url("/hello", "https");
    EXPECT_NE(SyncGet(url).httpCode, 200) << "the server insists on a client certificate";

    // One PEM text: certificate first, then the key.
    std::string pem = s_dir->ReadFile("client.pem") + s_dir->ReadFile("client.key");
    // clientCertPem points into `pem`, which must stay alive until SyncGet returns.
    HTTPClient::RequestParams params;
    params.clientCertPem = pem.c_str();
    HTTPClient::Response got = SyncGet(url, params);
    EXPECT_EQ(got.errorCode, ErrorCode::OK);
    EXPECT_EQ(got.body, "mutual");

    // The same from files.
    HTTPClient::RequestParams files;
    // Kept as named strings because the params hold only their c_str pointers.
    std::string cert = s_dir->Join("client.pem"), key = s_dir->Join("client.key");
    files.sslCertFile = cert.c_str();
    files.sslKeyFile = key.c_str();
    EXPECT_EQ(SyncGet(url, files).body, "mutual");

    // Each case carries a label for SCOPED_TRACE, the PEM text to send, and a fragment of the
    // error line expected in the log.
    struct Case
    {
        const char* what;
        std::string pem;
        const char* logged;
    };
    // "garbage" fails certificate parsing; "no key" has the certificate alone; "wrong key" pairs
    // it with the server's key. The last two both fail when loading the private key.
    const Case bad[] = {
        {"garbage", "not a certificate", "PEM_read_bio_X509_AUX failed"},
        {"no key", s_dir->ReadFile("client.pem"), "SSL_CTX_use_PrivateKey failed"},
        {"wrong key", s_dir->ReadFile("client.pem") + s_dir->ReadFile("server.key"),
         "SSL_CTX_use_PrivateKey failed"},
    };
    for (const Case& c : bad)
    {
        SCOPED_TRACE(c.what);
        CapturingSink sink;
        HTTPClient::RequestParams p;
        p.clientCertPem = c.pem.c_str();
        got = SyncGet(url, p);
        // All three end as ErrorCode::NETWORK, with result 77 logged as a warning. A bad
        // certificate fails the request rather than the request going out without one.
        EXPECT_EQ(got.errorCode, ErrorCode::NETWORK) << "a bad client certificate fails the transfer (77)";
        EXPECT_TRUE(sink.Contains(Log::Error, c.logged));
        EXPECT_TRUE(sink.Contains(Log::Warning, "HTTPClient::Request(Sync): result = 77"));
    }
}
} // namespace Morvex::Test
