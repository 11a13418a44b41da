// The network service's loop and the descriptors it takes, counted in /proc/self/fd (Linux only).

#include "Net/Async/AsyncService.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

namespace Morvex::Test
{
using async::TimerContext;

namespace
{
// Polls until pred holds; false after 20 seconds (a safety net, never a measure).
template <class Pred>
bool PollUntil(Pred pred)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        AsyncService::Poll(5);
    }
    return true;
}

size_t OpenDescriptors()
{
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}
} // namespace

// The loop's descriptors (an epoll set, an event counter, signal pipes) are spent only once
// something needs the loop: a run that never uses the service keeps them for its files, and a
// shutdown gives back what the loop took.
TEST(AsyncServiceStopped, TheLoopIsMadeAtItsFirstUse)
{
    ASSERT_FALSE(AsyncService::IsInitialized());
    const size_t before = OpenDescriptors();
    AsyncService::Init();
    ASSERT_TRUE(AsyncService::IsInitialized());
    bool posted = false;
    AsyncService::Post([&] { posted = true; });
    AsyncService::Poll(0);
    EXPECT_TRUE(posted);
    EXPECT_EQ(OpenDescriptors(), before) << "no loop for a poll without work";
    AsyncService::Shutdown();
    EXPECT_FALSE(AsyncService::IsInitialized());
    EXPECT_EQ(OpenDescriptors(), before);

    AsyncService::Init();
    bool fired = false;
    ASSERT_NE(AsyncService::SetTimer(
                  nullptr, [&](TimerContext*) { fired = true; }, 1, false),
              nullptr);
    EXPECT_GT(OpenDescriptors(), before);
    ASSERT_TRUE(PollUntil([&] { return fired; }));
    AsyncService::Shutdown();
    // libuv keeps one pipe of its own for the process once a loop was made (its signal lock).
    EXPECT_LE(OpenDescriptors(), before + 2);
}

} // namespace Morvex::Test
