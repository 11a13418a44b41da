/*
 * Checks the virtual memory block allocator: its reported granularity and page size, that blocks
 * are aligned, zeroed and tracked in the stats, that an address hint is met exactly or refused,
 * that sizes and hints off the granularity trip assertions, and that exhaustion ends the process.
 * Failing paths call a terminate hook. Tests swap in a counting hook through SetTestHooks and
 * restore the previous hooks afterwards. A CapturingSink records the Fatal log lines and an
 * AssertRecorder records the assertion texts.
 */
#include "Core/Memory/PlatformVirtualMemory.h"

#include "Core/Log.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

using namespace Morvex;
using Morvex::Test::AssertRecorder;
using Morvex::Test::CapturingSink;

namespace
{
// Expected allocation granularity of 64 KiB; the sizes and hints below are built from it.
constexpr size_t kGranularity = 65536;
// Counts calls of the counting terminate hook and is reset before each request that should fail.
uint32 GTerminations = 0;

TEST(PlatformVirtualMemory, Constants)
{
    const PlatformVirtualMemoryConstants constants = PlatformVirtualMemory::GetConstants();
    EXPECT_EQ(constants.m_allocationGranularity, kGranularity);
    EXPECT_EQ(constants.m_pageSize, Morvex::Test::SystemPageSize());
}

TEST(PlatformVirtualMemory, BlocksAreAlignedZeroedAndCounted)
{
    const PlatformVirtualMemoryStats before = PlatformVirtualMemory::GetStats();
    // 64 KiB, 192 KiB and 4 MiB, all multiples of the granularity, so total ends at 4456448 bytes.
    const size_t sizes[] = {kGranularity, 3 * kGranularity, 4 << 20};
    void* blocks[3];
    size_t total = 0;
    for (int i = 0; i < 3; ++i)
    {
        auto* p = static_cast<uint8*>(PlatformVirtualMemory::Allocate(sizes[i]));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kGranularity, 0u);
        EXPECT_EQ(p[0], 0);
        // Both ends are checked because a fresh block is expected to be zeroed throughout.
        EXPECT_EQ(p[sizes[i] - 1], 0);
        std::memset(p, 0xAB, sizes[i]);
        blocks[i] = p;
        total += sizes[i];
    }
    PlatformVirtualMemoryStats stats = PlatformVirtualMemory::GetStats();
    EXPECT_EQ(stats.m_allocated, before.m_allocated + total);
    EXPECT_EQ(stats.m_liveCount, before.m_liveCount + 3);
    // m_totalCount counts every allocation ever made, so it keeps its +3 after the frees below
    // while m_liveCount and m_allocated drop back.
    EXPECT_EQ(stats.m_totalCount, before.m_totalCount + 3);
    EXPECT_GE(stats.m_peak, stats.m_allocated);
    for (int i = 0; i < 3; ++i)
        PlatformVirtualMemory::Free(blocks[i], sizes[i]);
    // Freeing null is expected to leave every figure unchanged, which the checks below confirm.
    PlatformVirtualMemory::Free(nullptr, kGranularity);
    stats = PlatformVirtualMemory::GetStats();
    EXPECT_EQ(stats.m_allocated, before.m_allocated);
    EXPECT_EQ(stats.m_liveCount, before.m_liveCount);
    EXPECT_EQ(stats.m_totalCount, before.m_totalCount + 3);
}

TEST(PlatformVirtualMemory, AHintIsHonouredExactlyOrFails)
{
    void* first = PlatformVirtualMemory::Allocate(kGranularity * 2);
    ASSERT_NE(first, nullptr);
    // Freeing and then asking for the same base means the hinted place is known to be free.
    PlatformVirtualMemory::Free(first, kGranularity * 2);
    PlatformVirtualMemoryExtra extra;
    extra.m_base = first;
    void* again = PlatformVirtualMemory::Allocate(kGranularity * 2, extra);
    EXPECT_EQ(again, first);

    // The place is taken now: the request fails rather than landing elsewhere.
    PlatformVirtualMemory::TestHooks hooks;
    // A counting hook stands in for terminate, so the failure returns null instead of ending the
    // test process.
    hooks.terminate = [] { ++GTerminations; };
    const PlatformVirtualMemory::TestHooks previous = PlatformVirtualMemory::SetTestHooks(hooks);
    GTerminations = 0;
    CapturingSink sink;
    void* taken = PlatformVirtualMemory::Allocate(kGranularity, extra);
    // The hooks are restored right after the failing call, before any expectation is checked.
    PlatformVirtualMemory::SetTestHooks(previous);
    EXPECT_EQ(taken, nullptr);
    EXPECT_EQ(GTerminations, 1u);
    // The 65536-byte request is reported as 64 kB.
    EXPECT_TRUE(sink.Contains(Log::Fatal, "failed to allocate 64 kB block"));
    PlatformVirtualMemory::Free(again, kGranularity * 2);
}

TEST(PlatformVirtualMemory, SizesAndHintsOffTheGranularityAreAsserted)
{
    struct Case
    {
        size_t size;
        uintptr_t hint;
        const char* assertion;
    };
    // 4096 is below the granularity, 69632 is not a multiple of it, and the hint 0x7F0000001000
    // leaves a remainder of 4096 against 65536. Each case therefore trips a different assertion.
    const Case cases[] = {
        {4096, 0, "size >= constants.m_allocationGranularity"},
        {kGranularity + 4096, 0, "(size % constants.m_allocationGranularity) == 0"},
        {kGranularity, 0x7F0000001000, "((uintptr_t)extra.m_base % constants.m_allocationGranularity) == 0"},
    };
    PlatformVirtualMemory::TestHooks hooks;
    hooks.terminate = [] { ++GTerminations; };
    const PlatformVirtualMemory::TestHooks previous = PlatformVirtualMemory::SetTestHooks(hooks);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.assertion);
        AssertRecorder recorder;
        CapturingSink sink;
        GTerminations = 0;
        PlatformVirtualMemoryExtra extra;
        extra.m_base = reinterpret_cast<void*>(c.hint);
        EXPECT_EQ(PlatformVirtualMemory::Allocate(c.size, extra), nullptr);
        EXPECT_TRUE(recorder.Saw(c.assertion));
        // The refused request goes the out-of-memory way rather than to the system.
        EXPECT_EQ(GTerminations, 1u);
    }
    PlatformVirtualMemory::SetTestHooks(previous);
}

void PrintCallbackMark()
{
    // Written to stderr so EXPECT_EXIT's pattern sees it after the Fatal lines, in the order the
    // callback runs.
    std::fputs("out-of-memory callback\n", stderr);
}

TEST(PlatformVirtualMemory, ExhaustionLogsCallsBackAndEndsTheProcess)
{
    // Runs in a child process: the console sink prints the Fatal lines to stderr, Init installs
    // the callback, and the 2^62-byte request fails. The child must exit with code 134. 2^62
    // divided by 2^30 gives 4294967296 GB in the message, and parentheses and backslashes are
    // escaped because the expected text is a regular expression.
    EXPECT_EXIT(
        {
            ConsoleSink console;
            Log::AddSink(&console, Log::kMaskAll);
            PlatformVirtualMemory::Init(&PrintCallbackMark);
            // No system maps 2^62 bytes.
            PlatformVirtualMemory::Allocate(size_t(1) << 62);
        },
        testing::ExitedWithCode(134),
        "FATAL  : ================== Out of memory ¯\\\\_\\(⊙︿⊙\\)_/¯ ==================\n"
        "FATAL  : \n"
        "FATAL  : PlatformVirtualMemory::Allocate\\(\\) failed to allocate 4294967296 GB block\n"
        "out-of-memory callback\n");
}
} // namespace
