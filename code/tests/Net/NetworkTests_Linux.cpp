// Network start-up without sockets: the descriptor limit of a Linux process makes the system refuse
// them.

#include "Net/HTTPClient.h"
#include "Net/Network.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

namespace Morvex::Test
{
// Without sockets (no file descriptors left) the start-up fails, starts nothing, and HTTP use then
// ends at once instead of hanging. Runs in a child so the descriptor limit stays there.
TEST(NetInitDeathTest, NoSocketsMeansNoClient)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    auto child = []
    {
        CapturingSink sink;
        // Every sink is called once while descriptors are still there: the undefined-behaviour
        // checker needs a descriptor to verify a virtual call it has not seen before.
        MX_LOG_ERROR("descriptors are about to run out");
        rlimit none{0, 0};
        setrlimit(RLIMIT_NOFILE, &none);
        bool started = Net::Init();
        bool logged = sink.Contains(Log::Error, "Net::Init: socket allocation failed with err 24");
        bool noClient = !Net::HTTPClient::IsInitialized();
        Net::HTTPClient::RequestParams params;
        params.synchronous = true;
        Net::HTTPClient::Response got;
        Net::HTTPClient::Request("http://127.0.0.1:1/", params,
                                 [&](const Net::HTTPClient::Response& r) { got = r; });
        bool network = got.errorCode == ErrorCode::NETWORK && got.httpCode == 0;
        bool upload =
            Net::HTTPClient::UploadFileSync("http://127.0.0.1:1/", "f", "/etc/hostname", nullptr, 0);
        Net::Shutdown(); // does nothing after a failed start
        _exit((started ? 1 : 0) | (logged ? 0 : 2) | (noClient ? 0 : 4) | (network ? 0 : 8) |
              (upload ? 16 : 0));
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

} // namespace Morvex::Test
