// The event-loop network service: callables, timers, name resolution and sockets on a real loop.

#include "Net/Async/AsyncService.h"

#include "Core/CmdSystem.h"
#include "TestSockets.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace Morvex::Test
{
using async::AsyncSocket;
using async::CancelableThis;
using async::TimerContext;

namespace
{
// Polls until pred holds; false after 20 seconds (a safety net, never a measure).
template <class Pred>
bool PollUntil(Pred pred)
{
    // The predicate is checked before the first poll, so a condition that already holds returns
    // true without running the loop at all.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        AsyncService::Poll(5);
    }
    return true;
}

// A connected TCP pair on 127.0.0.1: `local` is handed to the service, `peer` stays with the test.
struct TcpPair
{
    // Both stay kNoSocket until the constructor has connected them.
    TestSocket local = kNoSocket;
    TestSocket peer = kNoSocket;
    uint16 localPort = 0;

    TcpPair()
    {
        // The peer's receive buffer is pinned well below the writes that must stall, whatever the
        // system's defaults.
        uint16_t port = 0;
        // Fills `port` with the listener's bound port, which the connect below then uses.
        TestSocket listener = ListenLoopback(1, port, 64 * 1024);
        // A small send buffer, so that a peer that does not read stalls a large write soon.
        local = ConnectLoopback(port, 4096);
        // One connection is all the pair needs, so the listener is closed once it has been
        // accepted.
        peer = AcceptConnection(listener);
        CloseSocket(listener);
        localPort = LocalPort(local);
    }
    // Only the peer is closed here; `local` is left to the service it was handed to.
    ~TcpPair() { CloseSocket(peer); }
    // Reads from the peer on a thread of its own until `count` bytes or the end arrived, while this
    // thread polls the service (which writes only while it is polled).
    std::string ReadPeer(size_t count)
    {
        std::string out;
        std::atomic<bool> done{false};
        // Only the reader thread touches `out` until `done` is set, and the caller reads it only
        // after join. The loop stops at `count` bytes, at the end of the stream (a receive of 0 or
        // less), or when WaitReadable gives up; one receive can overshoot `count`.
        std::thread reader(
            [&]
            {
                char buf[65536];
                while (out.size() < count)
                {
                    if (!WaitReadable(peer, 20000))
                        break;
                    std::ptrdiff_t n = ReceiveSome(peer, buf, sizeof(buf));
                    if (n <= 0)
                        break;
                    out.append(buf, static_cast<size_t>(n));
                }
                done = true;
            });
        // Polling continues while the reader waits, since a pending write makes progress only
        // inside Poll.
        while (!done)
            AsyncService::Poll(1);
        reader.join();
        return out;
    }
};

// Each fixture test starts on an initialised service. TearDown shuts it down and expects no live
// timers, sockets or resolutions, so a test that calls Shutdown itself calls Init again before it
// ends.
class AsyncServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        AsyncService::Init();
        ASSERT_TRUE(AsyncService::IsInitialized());
    }
    void TearDown() override
    {
        AsyncService::Shutdown();
        EXPECT_FALSE(AsyncService::IsInitialized());
        const AsyncService::Stats stats = AsyncService::GetStats();
        EXPECT_EQ(stats.liveTimers + stats.liveSockets + stats.liveResolves, 0u);
    }
};
} // namespace

// A callable posted from inside a running callable waits for the following Poll. Post(nullptr)
// leaves no entry behind, which is why postedCallables reads 0 at the end.
TEST_F(AsyncServiceTest, PostedCallablesRunOnTheNextPollAndTheirPostsOnTheOneAfter)
{
    std::vector<std::string> order;
    AsyncService::Post(
        [&]
        {
            order.push_back("first");
            AsyncService::Post([&] { order.push_back("posted by first"); });
        });
    AsyncService::Post([&] { order.push_back("second"); });
    AsyncService::Post(nullptr);
    EXPECT_TRUE(order.empty());

    AsyncService::Poll(0);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    AsyncService::Poll(0);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "posted by first"}));
    EXPECT_EQ(AsyncService::GetStats().postedCallables, 0u);
}

TEST_F(AsyncServiceTest, DelayedCallablesRunWhenDueAndAllAtShutdown)
{
    std::vector<std::string> ran;
    // A delay of 0 is due on the first poll; the hour-long one stays counted in delayedCallables.
    AsyncService::PostDelayed(0, [&] { ran.push_back("due"); });
    AsyncService::PostDelayed(3600 * 1000, [&] { ran.push_back("next hour"); });
    AsyncService::Poll(0);
    EXPECT_EQ(ran, std::vector<std::string>{"due"});
    EXPECT_EQ(AsyncService::GetStats().delayedCallables, 1u);

    // Shutdown runs what is left whatever its time, and what those post while it drains.
    AsyncService::Post([&] { AsyncService::Post([&] { ran.push_back("posted while draining"); }); });
    // Shutdown drains whatever was posted, including what was posted while draining, before
    // running the delayed callables, whether or not they are due.
    AsyncService::Shutdown();
    EXPECT_EQ(ran, (std::vector<std::string>{"due", "posted while draining", "next hour"}))
        << "posted ones first, then the delayed ones";
    // Back to an initialised service for TearDown.
    AsyncService::Init();
}

TEST_F(AsyncServiceTest, OneShotTimerFiresOnceAndIsFreed)
{
    const AsyncService::Stats before = AsyncService::GetStats();
    int owner = 0;
    int calls = 0;
    void* seenOwner = nullptr;
    // The owner pointer is stored with the timer and given back by GetTimerOwner inside the
    // callback; `false` makes it a one-shot timer.
    TimerContext* timer = AsyncService::SetTimer(
        &owner,
        [&](TimerContext* t)
        {
            ++calls;
            seenOwner = AsyncService::GetTimerOwner(t);
        },
        10, false);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(AsyncService::GetStats().liveTimers, before.liveTimers + 1);
    // The timer is freed once it has fired, so liveTimers coming back to its old value is the
    // signal to stop polling.
    ASSERT_TRUE(PollUntil([&] { return AsyncService::GetStats().liveTimers == before.liveTimers; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seenOwner, &owner);
    // A further wait longer than the timeout shows that there is no second firing.
    AsyncService::Poll(30);
    EXPECT_EQ(calls, 1);
    const AsyncService::Stats after = AsyncService::GetStats();
    EXPECT_EQ(after.timersAllocated - before.timersAllocated, 1u);
    EXPECT_EQ(after.timersFreed - before.timersFreed, 1u);
}

// The callable that cancels its own repeating timer keeps running on intact captures.
TEST_F(AsyncServiceTest, RepeatingTimerCancelledFromItsOwnCallback)
{
    // 200 characters will not fit a small-string buffer, so a callable destroyed by its own
    // CancelTimer would leave `capture` pointing at freed memory.
    const std::string capture(200, 'x'); // on the heap: a destroyed callable would free it
    int calls = 0;
    std::string seenAfterCancel;
    TimerContext* timer = AsyncService::SetTimer(
        nullptr,
        [&, capture](TimerContext* self)
        {
            if (++calls == 3)
            {
                AsyncService::CancelTimer(self);
                seenAfterCancel = capture;
            }
        },
        10, true);
    ASSERT_NE(timer, nullptr);
    // The timer counts as live until its callback has returned after the cancel on the third call.
    ASSERT_TRUE(PollUntil([&] { return AsyncService::GetStats().liveTimers == 0; }));
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(seenAfterCancel, capture);
}

TEST_F(AsyncServiceTest, RefusedTimers)
{
    struct Case
    {
        const char* name;
        bool withFn;
        int64 timeout;
        bool repeat;
        const char* assertion;
    };
    // Each case must make SetTimer return nullptr and raise the assertion whose text is given.
    const Case cases[] = {
        {"no callable", false, 10, false, "!!fn"},
        {"negative", true, -1, false, "timeout >= 0"},
        {"repeating every 0 ms", true, 0, true, "timeout > 0"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The recorder lives for one case only, so Saw sees just that case's assertions.
        AssertRecorder asserts;
        AsyncService::TimerFn fn;
        if (c.withFn)
            fn = [](TimerContext*) {};
        EXPECT_EQ(AsyncService::SetTimer(nullptr, std::move(fn), c.timeout, c.repeat), nullptr);
        EXPECT_TRUE(asserts.Saw(c.assertion));
    }
    EXPECT_EQ(AsyncService::GetStats().liveTimers, 0u);

    // A timer cancelled twice is reported and left alone.
    TimerContext* timer = AsyncService::SetTimer(
        nullptr, [](TimerContext*) {}, 1000, false);
    ASSERT_NE(timer, nullptr);
    // The first cancel is valid; the second is expected to raise "!canceled" without freeing
    // anything again, and the timer is released on a later poll.
    AsyncService::CancelTimer(timer);
    {
        AssertRecorder asserts;
        AsyncService::CancelTimer(timer);
        EXPECT_TRUE(asserts.Saw("!canceled"));
    }
    ASSERT_TRUE(PollUntil([] { return AsyncService::GetStats().liveTimers == 0; }));
}

// A plain test with no Init: SetTimer is refused with a logged error, and DNSResolve comes back
// already settled with NETWORK. Poll (even with a negative timeout) and Shutdown on a service that
// never started must return quietly.
TEST(AsyncServiceStopped, TimersAndResolutionsWithoutALoopAreRefused)
{
    ASSERT_FALSE(AsyncService::IsInitialized());
    CapturingSink sink;
    bool called = false;
    EXPECT_EQ(AsyncService::SetTimer(
                  nullptr, [&](TimerContext*) { called = true; }, 10, false),
              nullptr);
    EXPECT_TRUE(sink.Contains(Log::Error, "AsyncService::SetTimer: the service is not initialised"));
    AsyncService::AddressPromise p = AsyncService::DNSResolve("localhost");
    ASSERT_NE(p.GetResult(), nullptr);
    EXPECT_EQ(p.GetResult()->GetError(), ErrorCode::NETWORK);
    AsyncService::Poll(0);
    AsyncService::Poll(-10);
    AsyncService::Shutdown();
    EXPECT_FALSE(called);
}

TEST_F(AsyncServiceTest, NameResolution)
{
    struct Case
    {
        const char* text;
        ErrorCode error;
        const char* address; // with OK
        bool atOnce;
    };
    // Malformed text settles at once: empty or null text, a missing host, a missing or non-numeric
    // port, or a port above 65535 (65535 itself is accepted). Text without a port resolves with
    // port 0. Real lookups settle only through polling, and the reserved ".invalid" domain fails
    // with NETWORK.
    const Case cases[] = {
        {"", ErrorCode::INVALID_PARAMS, nullptr, true},
        {nullptr, ErrorCode::INVALID_PARAMS, nullptr, true},
        {":8080", ErrorCode::INVALID_PARAMS, nullptr, true},
        {"localhost:", ErrorCode::INVALID_PARAMS, nullptr, true},
        {"localhost:65536", ErrorCode::INVALID_PARAMS, nullptr, true},
        {"localhost:80x", ErrorCode::INVALID_PARAMS, nullptr, true},
        {"localhost:8080", ErrorCode::OK, "127.0.0.1:8080", false},
        {"localhost", ErrorCode::OK, "127.0.0.1:0", false},
        {"127.0.0.1:65535", ErrorCode::OK, "127.0.0.1:65535", false},
        {"no-such-host.invalid", ErrorCode::NETWORK, nullptr, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        AsyncService::AddressPromise p = AsyncService::DNSResolve(c.text);
        if (c.atOnce)
        {
            ASSERT_NE(p.GetResult(), nullptr);
        }
        // For the at-once cases this returns immediately, because the predicate is checked before
        // any poll.
        ASSERT_TRUE(PollUntil([&] { return p.GetResult() != nullptr; }));
        const auto* result = p.GetResult();
        EXPECT_EQ(result->GetError(), c.error);
        if (c.address)
        {
            EXPECT_EQ(std::string(result->GetValue().ToString(true).c_str()), c.address);
        }
    }
    // A 257-character host is rejected before any lookup, so GetResult is read straight away
    // without polling.
    std::string longHost(257, 'a');
    EXPECT_EQ(AsyncService::DNSResolve(longHost.c_str()).GetResult()->GetError(), ErrorCode::INVALID_PARAMS);
}

// A resolution still pending at shutdown is cancelled or finished, and its future always settles.
TEST_F(AsyncServiceTest, ShutdownSettlesPendingResolutions)
{
    std::vector<AsyncService::AddressPromise> pending;
    // Eight lookups still in flight when Shutdown begins; each must end settled, with either OK or
    // NETWORK.
    for (int i = 0; i < 8; ++i)
        pending.push_back(AsyncService::DNSResolve("localhost:1"));
    AsyncService::Shutdown();
    for (const auto& p : pending)
    {
        ASSERT_NE(p.GetResult(), nullptr);
        EXPECT_TRUE(p.GetResult()->GetError() == ErrorCode::OK ||
                    p.GetResult()->GetError() == ErrorCode::NETWORK);
    }
    EXPECT_EQ(AsyncService::GetStats().liveResolves, 0u);
    // Back to an initialised service for TearDown.
    AsyncService::Init();
}

TEST_F(AsyncServiceTest, DnsResolveCommand)
{
    CapturingSink sink;
    const char* const name[] = {"async_dnsResolve"};
    // With only the command name it prints the usage and starts no lookup.
    AsyncService::CmdDnsResolve(CmdArgs{1, name});
    EXPECT_TRUE(sink.Contains(Log::Console, "Usage: /async_dnsResolve <hostname>"));
    EXPECT_EQ(AsyncService::GetStats().liveResolves, 0u);

    const char* const argv[] = {"async_dnsResolve", "localhost:8080"};
    AsyncService::CmdDnsResolve(CmdArgs{2, argv});
    // Waiting for any result line first means a failed lookup shows up as a wrong line rather than
    // as a timeout.
    ASSERT_TRUE(PollUntil([&] { return sink.Contains("async_dnsResolve: localhost:8080: "); }));
    EXPECT_TRUE(sink.Contains(Log::Info, "async_dnsResolve: localhost:8080: 127.0.0.1:8080"));

    const char* const bad[] = {"async_dnsResolve", "localhost:x"};
    AsyncService::CmdDnsResolve(CmdArgs{2, bad});
    // A bad port is reported at once, with the code's name in the message.
    EXPECT_TRUE(sink.Contains(Log::Error, "async_dnsResolve: INVALID_PARAMS"));
}

TEST_F(AsyncServiceTest, SocketWritesReadsAndDescription)
{
    TcpPair pair;
    // The service takes over the descriptor; the name "test" appears in its description.
    AsyncSocket* socket = AsyncService::OpenExternalSocket(pair.local, "test");
    ASSERT_NE(socket, nullptr);
    EXPECT_TRUE(socket->IsConnected());

    const std::string description = AsyncService::Describe(socket).c_str();
    // Expected description: the socket's address, its name, a field that is 0x0 while no write is
    // pending, the descriptor, the local address and port, and "(external)".
    EXPECT_TRUE(std::regex_match(description, std::regex("ASC@(0x)?[0-9a-fA-F]+\\[test,0x0,fd " +
                                                         std::to_string(pair.local) +
                                                         ",127\\.0\\.0\\.1:\\d+\\(external\\)\\]")))
        << description;
    {
        CapturingSink sink;
        // Both the socket dump command and DumpHandles list the socket under the same description.
        AsyncService::CmdDumpSockets(CmdArgs{});
        EXPECT_TRUE(sink.Contains(Log::Info, "Dumping AsyncSocket's:"));
        EXPECT_TRUE(sink.Contains(Log::Info, description));
        AsyncService::DumpHandles();
        EXPECT_TRUE(sink.Contains(Log::Debug, "async::DumpHandles:"));
        EXPECT_TRUE(sink.Contains(Log::Info, "tcp      "));
        EXPECT_TRUE(sink.Contains(Log::Info, description));
    }

    // The caller's buffer goes at once: the write keeps its own copy.
    int status = 1;
    {
        std::string text = "hello over the loop";
        // The text is overwritten with '#' right after the call, yet the peer must still receive
        // the original 19 bytes.
        AsyncService::SocketWrite(socket, {static_cast<uint32>(text.size()), text.data()}, 5000,
                                  [&](AsyncSocket* s, int32 st)
                                  {
                                      EXPECT_EQ(s, socket);
                                      status = st;
                                  });
        text.assign(text.size(), '#');
    }
    EXPECT_EQ(pair.ReadPeer(19), "hello over the loop");
    // 1 is a sentinel; success is reported as 0.
    ASSERT_TRUE(PollUntil([&] { return status != 1; }));
    EXPECT_EQ(status, 0);

    std::string received;
    int64 endStatus = 0;
    // The read callable gets a positive count with data, or a count of 0 or less for the end or an
    // error, which is kept in endStatus.
    ASSERT_TRUE(AsyncService::SocketRead(socket,
                                         [&](AsyncSocket*, int64 n, const char* data)
                                         {
                                             if (n > 0)
                                                 received.append(data, static_cast<size_t>(n));
                                             else
                                                 endStatus = n;
                                         }));
    ASSERT_EQ(SendSome(pair.peer, "ping", 4), 4);
    ASSERT_TRUE(PollUntil([&] { return received == "ping"; }));
    AsyncService::SocketStopRead(socket);
    ASSERT_EQ(SendSome(pair.peer, "more", 4), 4);
    // Bytes sent after SocketStopRead must not reach the callable, however long the loop is
    // polled.
    AsyncService::Poll(20);
    EXPECT_EQ(received, "ping") << "nothing is delivered after SocketStopRead";
    EXPECT_EQ(endStatus, 0);

    // The last reference shuts the stream down: the peer sees the end.
    AsyncSocket* second = socket;
    // With an extra reference, FreeSocket only drops one: it nulls the pointer passed to it, and
    // the socket stays connected. The last FreeSocket closes the stream, which is why the peer
    // then reads the end as an empty string.
    second->AddRef();
    AsyncService::FreeSocket(second);
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(socket->IsConnected());
    AsyncService::FreeSocket(socket);
    EXPECT_EQ(socket, nullptr);
    EXPECT_EQ(pair.ReadPeer(1000), "");
    ASSERT_TRUE(PollUntil([] { return AsyncService::GetStats().liveSockets == 0; }));
}

// A write that times out stays in the system's hands: a second write must not overlap it, the late
// completion must not call anything, and the first write's bytes arrive unmixed.
TEST_F(AsyncServiceTest, WriteTimeoutThenSecondWriteNeverOverlaps)
{
    TcpPair pair;
    AsyncSocket* socket = AsyncService::OpenExternalSocket(pair.local, "stalled");
    ASSERT_NE(socket, nullptr);
    CapturingSink sink;

    // 1 MiB against a 4096-byte send buffer and a peer that does not read cannot finish within the
    // 100 timeout.
    const std::string big(1024 * 1024, 'a');
    std::vector<int32> firstCalls;
    AsyncService::SocketWrite(socket, {static_cast<uint32>(big.size()), big.data()}, 100,
                              [&](AsyncSocket*, int32 st) { firstCalls.push_back(st); });
    ASSERT_TRUE(PollUntil([&] { return !firstCalls.empty(); }));
    EXPECT_EQ(firstCalls, std::vector<int32>{async::kWriteTimeoutStatus});
    // libuv's time-out: the system's ETIMEDOUT on Linux, libuv's own number on Windows.
    EXPECT_TRUE(async::kWriteTimeoutStatus == -110 || async::kWriteTimeoutStatus == -4039)
        << async::kWriteTimeoutStatus;
    EXPECT_TRUE(sink.Contains(Log::Error, "AsyncService::SocketWrite: write/timeout: error " +
                                              std::to_string(async::kWriteTimeoutStatus) + " ("));

    std::vector<int32> secondCalls;
    const std::string tail(1000, 'b');
    // This write starts while the timed-out one is still held by the system, so it is expected to
    // get kWriteBusyStatus through its callable rather than be queued.
    AsyncService::SocketWrite(socket, {static_cast<uint32>(tail.size()), tail.data()}, 0,
                              [&](AsyncSocket*, int32 st) { secondCalls.push_back(st); });
    ASSERT_TRUE(PollUntil([&] { return !secondCalls.empty(); }));
    EXPECT_EQ(secondCalls, std::vector<int32>{async::kWriteBusyStatus});

    // The peer reads everything: exactly the first write, which then completes without a call.
    // (A larger send buffer only speeds the drain up.)
    SetSendBuffer(pair.local, 1 << 20);
    const std::string got = pair.ReadPeer(big.size());
    EXPECT_EQ(got.size(), big.size());
    EXPECT_EQ(got.find('b'), std::string::npos);
    // The description's pending-write field goes back to 0x0 only once the timed-out write has
    // really completed; the next write waits for that.
    ASSERT_TRUE(PollUntil(
        [&] {
            return (AsyncService::Describe(socket).c_str() + std::string()).find(",0x0,") !=
                   std::string::npos;
        }));
    // Neither the late completion nor anything after it called the first or second callable again.
    EXPECT_EQ(firstCalls.size(), 1u);
    EXPECT_EQ(secondCalls.size(), 1u);

    // Now a write goes through again.
    int32 third = 1;
    AsyncService::SocketWrite(socket, {4, "done"}, 5000, [&](AsyncSocket*, int32 st) { third = st; });
    EXPECT_EQ(pair.ReadPeer(4), "done");
    ASSERT_TRUE(PollUntil([&] { return third != 1; }));
    EXPECT_EQ(third, 0);
    AsyncService::FreeSocket(socket);
    ASSERT_TRUE(PollUntil([] { return AsyncService::GetStats().liveSockets == 0; }));
}

TEST_F(AsyncServiceTest, SocketMisuseIsReportedAndHarmless)
{
    TcpPair pair;
    AsyncSocket* socket = AsyncService::OpenExternalSocket(pair.local, "misuse");
    ASSERT_NE(socket, nullptr);
    int calls = 0;
    {
        AssertRecorder asserts;
        // A zero-length buffer is refused synchronously, returning false, and its callable is
        // never run.
        EXPECT_FALSE(AsyncService::SocketWrite(socket, {0, "x"}, 0, [&](AsyncSocket*, int32) { ++calls; }));
        EXPECT_TRUE(asserts.Saw("buff.buf && buff.len > 0"));
    }
    // One write at a time: the second, while the first is pending, is refused.
    const std::string big(1024 * 1024, 'a');
    AsyncService::SocketWrite(socket, {static_cast<uint32>(big.size()), big.data()}, 0,
                              [&](AsyncSocket*, int32) { ++calls; });
    {
        AssertRecorder asserts;
        // A second write while the large one is pending raises the assertion; its callable adds
        // 100 so that any call would show in `calls`.
        AsyncService::SocketWrite(socket, {1, "x"}, 0, [&](AsyncSocket*, int32) { calls += 100; });
        EXPECT_TRUE(asserts.Saw("!as->m_context->m_writeFn"));
    }
    // Released with the write pending: closed at once, the pending write's callable is dropped.
    AsyncService::FreeSocket(socket);
    ASSERT_TRUE(PollUntil([] { return AsyncService::GetStats().liveSockets == 0; }));
    // Freeing the socket with a write pending drops that write's callable too, so neither callable
    // ever ran.
    EXPECT_EQ(calls, 0);
}

TEST_F(AsyncServiceTest, ShutdownWithAnArmedOneShotTimerRunsItAndReportsTheCounts)
{
    bool fired = false;
    // A one-shot timer not yet due is still fired by Shutdown, and the loop drains without the
    // watchdog message.
    AsyncService::SetTimer(
        nullptr, [&](TimerContext*) { fired = true; }, 20, false);
    CapturingSink sink;
    AsyncService::Shutdown();
    EXPECT_TRUE(fired);
    EXPECT_TRUE(sink.Contains(Log::Debug, "AsyncService::Shutdown: ..."));
    EXPECT_TRUE(sink.Contains(Log::Debug, "freed/allocd: sockets: "));
    EXPECT_TRUE(sink.Contains(Log::Debug, "AsyncService::Shutdown: complete"));
    EXPECT_FALSE(sink.Contains("timeout! Stop the loop!"));
    AsyncService::Init();
}

// A repeating timer never cancelled keeps the loop alive: the watchdog stops it, the leak is
// reported, and the timer is still closed before the loop's memory goes.
TEST_F(AsyncServiceTest, ShutdownWatchdogStopsALoopThatWillNotDrain)
{
    int calls = 0;
    // A repeating timer that is never cancelled keeps the loop from draining. Shutdown is expected
    // to log the timeout, raise "m_list.empty()", and still leave no live timer.
    ASSERT_NE(AsyncService::SetTimer(
                  nullptr, [&](TimerContext*) { ++calls; }, 50, true),
              nullptr);
    CapturingSink sink;
    AssertRecorder asserts;
    AsyncService::Shutdown();
    EXPECT_TRUE(sink.Contains(Log::Error, "AsyncService::Shutdown: timeout! Stop the loop!"));
    EXPECT_TRUE(asserts.Saw("m_list.empty()"));
    EXPECT_GT(calls, 0);
    EXPECT_EQ(AsyncService::GetStats().liveTimers, 0u);
    AsyncService::Init();
}

// Bind wraps a continuation that runs only while the bound object is alive. A copy may read the
// object and the cancel code but may neither Cancel nor Create, and a second Create on the
// original asserts. After Cancel and destruction, a bound continuation does nothing; binding an
// object that was never created asserts and yields a continuation that does nothing.
TEST(CancelableThis, ContinuationsRunOnlyWhileTheObjectLives)
{
    int object = 0;
    int runs = 0;
    auto cancelable = std::make_unique<CancelableThis>();
    cancelable->Create(&object);
    auto early = cancelable->Bind([&](int add) { runs += add; });
    auto late = cancelable->Bind([&](int add) { runs += add; });
    CancelableThis copy(*cancelable);
    EXPECT_TRUE(copy.IsCopy());
    EXPECT_EQ(copy.Get(), &object);

    early(1);
    EXPECT_EQ(runs, 1);
    {
        AssertRecorder asserts;
        copy.Cancel(ErrorCode::GENERIC);
        EXPECT_TRUE(asserts.Saw("!IsCopy()"));
        cancelable->Create(&object);
        EXPECT_TRUE(asserts.Saw("!GetCtx()"));
    }
    cancelable->Cancel(ErrorCode::OPERATION_CANCELLED);
    cancelable.reset();
    late(10);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(copy.Get(), nullptr);
    EXPECT_EQ(copy.GetCancelCode(), ErrorCode::OPERATION_CANCELLED);

    CancelableThis never;
    AssertRecorder asserts;
    auto unbound = never.Bind([&] { ++runs; });
    EXPECT_TRUE(asserts.Saw("rv.GetCtx() != nullptr"));
    unbound();
    EXPECT_EQ(runs, 1);
}

// Each code's plain name, and the same name prefixed with "ErrorCode::".
TEST(ErrorCodeNames, TheServicesCodes)
{
    const std::pair<ErrorCode, const char*> cases[] = {
        {ErrorCode::GENERIC, "GENERIC"},
        {ErrorCode::INVALID_PARAMS, "INVALID_PARAMS"},
        {ErrorCode::OPERATION_CANCELLED, "OPERATION_CANCELLED"},
        {ErrorCode::PROMISE_BROKEN, "PROMISE_BROKEN"},
        {ErrorCode::CONTENT_UPDATE_WRITE_FILE_FAILED, "CONTENT_UPDATE_WRITE_FILE_FAILED"},
    };
    for (const auto& [code, name] : cases)
    {
        EXPECT_STREQ(ErrorCodeName(code), name);
        EXPECT_EQ(std::string(ErrorCodeQualifiedName(code)), std::string("ErrorCode::") + name);
    }
}
} // namespace Morvex::Test
