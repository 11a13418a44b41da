// Network start-up and IPv4 addresses.

#include "Net/HTTPClient.h"
#include "Net/NetAddress.h"
#include "Net/Network.h"

#include "TestSockets.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

namespace Morvex::Test
{
namespace
{
// Test addresses come from Ipv4 in TestSockets.h and are compared straight against NetAddress::ip,
// so both must hold an address in the same form.
uint32 Ip(const char* text)
{
    return Ipv4(text);
}
} // namespace

TEST(NetAddress, DottedQuadAndText)
{
    NetAddress a;
    a.port = 8080;
    // SetHost accepts a dotted quad and changes only ip.
    EXPECT_TRUE(a.SetHost("10.1.2.3"));
    EXPECT_EQ(a.ip, Ip("10.1.2.3"));
    EXPECT_EQ(a.port, 8080) << "the port is not touched";
    EXPECT_EQ(std::string(a.ToString(true).c_str()), "10.1.2.3:8080");
    EXPECT_EQ(std::string(a.ToString(false).c_str()), "10.1.2.3");

    // A host name is resolved as well; "localhost" must come back as 127.0.0.1.
    EXPECT_TRUE(a.SetHost("localhost"));
    EXPECT_EQ(std::string(a.ToString(false).c_str()), "127.0.0.1");
}

TEST(NetAddress, FailuresKeepAllOnes)
{
    struct Case
    {
        const char* host;
        const char* logged;
    };
    // "::1" resolves to IPv6 only; ".invalid" never resolves.
    const Case cases[] = {{"::1", nullptr},
                          {"no-such-host.invalid", "NetAddress::SetHost: getaddrinfo failed with error"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.host);
        CapturingSink sink;
        NetAddress a;
        // ip starts at 1, so the check below shows that a failed SetHost overwrites the address
        // with all ones instead of leaving it alone.
        a.ip = 1;
        EXPECT_FALSE(a.SetHost(c.host));
        EXPECT_EQ(a.ip, 0xFFFFFFFFu);
        // Only the unresolvable name must log an error; the IPv6-only case expects a failure but
        // no particular message.
        if (c.logged)
        {
            EXPECT_TRUE(sink.Contains(Log::Error, c.logged));
        }
    }
}

TEST(NetAddress, RanksAndChoice)
{
    struct Rank
    {
        const char* ip;
        int32 rank;
    };
    // Expected ranks: public -1, loopback 0, 169.254 link-local 1, 10/8, 172.16/12 and 192.168/16
    // rank 2, and 192.168.0.x or 192.168.1.x rank 3. 172.32 and 192.169 lie just outside their
    // ranges and count as public.
    const Rank ranks[] = {{"8.8.8.8", -1},    {"127.0.0.1", 0},    {"127.255.0.9", 0},  {"169.254.3.4", 1},
                          {"10.0.0.1", 2},    {"172.16.0.1", 2},   {"172.31.255.1", 2}, {"172.32.0.1", -1},
                          {"192.168.7.1", 2}, {"192.168.1.20", 3}, {"192.168.0.5", 3},  {"192.169.0.1", -1}};
    for (const Rank& r : ranks)
        EXPECT_EQ(NetAddress::RankPrivateAddress(Ip(r.ip)), r.rank) << r.ip;

    struct Choice
    {
        std::vector<const char*> list;
        int32 chosen;
    };
    // chosen is an index into list, or -1 when the list is empty. In the fifth case the ranks are
    // 0, 1, 3 and 2, so index 2 wins.
    const Choice choices[] = {
        {{}, -1},
        {{"10.0.0.1", "8.8.8.8", "1.1.1.1"}, 1}, // the first public address wins
        {{"127.0.0.1", "10.0.0.1"}, 1},          // rank 2 beats rank 0
        {{"10.0.0.1", "172.16.0.1"}, 0},         // equal rank: the earliest stays
        {{"127.0.0.1", "169.254.1.1", "192.168.1.2", "10.0.0.9"}, 2},
        {{"127.0.0.1", "127.0.0.2"}, 0},
    };
    for (const Choice& c : choices)
    {
        std::vector<uint32> ips;
        for (const char* s : c.list)
            ips.push_back(Ip(s));
        EXPECT_EQ(NetAddress::ChooseAddress(ips.data(), static_cast<uint32>(ips.size())), c.chosen);
    }
}

TEST(NetInit, StartStopAndDoubleStart)
{
    // ASSERT stops the test here, so the later checks never run without a started network.
    ASSERT_TRUE(Net::Init());
    EXPECT_TRUE(Net::IsInitialized());
    EXPECT_TRUE(Net::HTTPClient::IsInitialized());
    {
        AssertRecorder asserts;
        // A second Init trips the assertion but still reports success.
        EXPECT_TRUE(Net::Init());
        EXPECT_TRUE(asserts.Saw("GNetInit == false"));
    }
    Net::Shutdown();
    EXPECT_FALSE(Net::IsInitialized());
    EXPECT_FALSE(Net::HTTPClient::IsInitialized());
    Net::Shutdown(); // a second stop does nothing
}
} // namespace Morvex::Test
