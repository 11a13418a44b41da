// The profiler without a connection: the wire encoding of numbers, the timer registry, and recording
// into the rings (inactive zones, a full ring, the thread cap), with nothing draining them.

#include "Core/Profiler/Profiler.h"
#include "Core/Profiler/ProfilerProtocol.h"
#include "ProfilerCore.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

using namespace Morvex;
using namespace Morvex::ProfilerProtocol;
using Morvex::Test::AssertRecorder;
using Morvex::Test::CapturingSink;

namespace
{
TEST(ProfilerProtocol, VarintsTakeTheirSizesAndRoundTrip)
{
    struct Case
    {
        uint64_t value;
        uint32_t size;
        uint8_t first;
    };
    const Case cases[] = {
        {0, 1, 0x00},
        {0x7F, 1, 0x7F},
        {0x80, 2, 0x80},
        {0x3FFF, 2, 0xBF},
        {0x4000, 3, 0xC0},
        {0x1FFFFF, 3, 0xDF},
        {0x200000, 4, 0xE0},
        {0xFFFFFFF, 4, 0xEF},
        {0x10000000, 5, 0xF0},
        {0x100000000ull, 5, 0xF1},
        {0x7FFFFFFFFull, 5, 0xF7},
        {0x3FFFFFFFFFFull, 6, 0xFB},
        {0x1FFFFFFFFFFFFull, 7, 0xFD},
        {0xFFFFFFFFFFFFFFull, 8, 0xFE},
        {0x100000000000000ull, 9, 0xFF},
        {~0ull, 9, 0xFF},
    };
    for (const Case& c : cases)
    {
        uint8_t bytes[9];
        ASSERT_EQ(EncodeVarint(c.value, bytes), c.size) << std::hex << c.value;
        EXPECT_EQ(bytes[0], c.first) << std::hex << c.value;
        const uint8_t* at = bytes;
        uint64_t back = 0;
        ASSERT_TRUE(DecodeVarint(&at, bytes + c.size, back));
        EXPECT_EQ(back, c.value);
        EXPECT_EQ(at, bytes + c.size);
        // One byte short is not a value, and reads nothing.
        at = bytes;
        EXPECT_FALSE(DecodeVarint(&at, bytes + c.size - 1, back));
        EXPECT_EQ(at, bytes);
    }
}

TEST(ProfilerTimers, EqualNamesShareAnIdWithinTheirNameSpace)
{
    uint16 a = Profiler::RegisterTimer("ProfilerTests::Same");
    EXPECT_NE(a, Profiler::kInvalidTimer);
    EXPECT_EQ(Profiler::RegisterTimer("ProfilerTests::Same"), a);
    uint16 other = Profiler::RegisterTimer("ProfilerTests::Same", true);
    EXPECT_NE(other, a);
    EXPECT_EQ(Profiler::RegisterTimer("ProfilerTests::Same", true), other);
    // The lock timers were registered first.
    bool second = true;
    EXPECT_STREQ(Profiler::Core::GetTimerName(Profiler::kLockWait, second), "LockWait");
    EXPECT_FALSE(second);
    EXPECT_STREQ(Profiler::Core::GetTimerName(Profiler::kRWLockWriteHold, second), "RWLockWriteHold");
}

// Recording without a send thread: nothing consumes the rings.
class ProfilerRecording : public testing::Test
{
protected:
    void TearDown() override { Profiler::Core::SetRecording(false); }

    static uint32 Pending(const Profiler::ThreadRecord* r)
    {
        return Profiler::EventsOf(r->published.load()) - Profiler::EventsOf(r->released.load());
    }
};

TEST_F(ProfilerRecording, InactiveZonesMakeNoRecordAndNoEvent)
{
    uint32 before = Profiler::Core::GetRecordCount();
    std::thread(
        []
        {
            for (int i = 0; i < 1000; ++i)
            {
                MX_PROFILE_ZONE("ProfilerTests::Inactive");
            }
            Profiler::Message(1, 2, 0, "not recorded");
        })
        .join();
    EXPECT_EQ(Profiler::Core::GetRecordCount(), before);
}

TEST_F(ProfilerRecording, FullRingDropsEventsInsteadOfWaitingAndKeepsZonesBalanced)
{
    Profiler::Core::SetRecording(true);
    uint64 droppedBefore = Profiler::GetDroppedEvents();
    const Profiler::ThreadRecord* record = nullptr;
    std::thread(
        [&record]
        {
            MX_PROFILE_ZONE("ProfilerTests::Outer");
            // Far more events than the ring holds; nobody drains it. A waiting producer never returns.
            for (uint32 i = 0; i < Profiler::kEventRingSize; ++i)
            {
                MX_PROFILE_ZONE("ProfilerTests::Inner");
                Profiler::Message(i, 0, 0, "message %u", i);
            }
            record = Profiler::Core::GetThreadRecord();
        })
        .join();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(Pending(record), Profiler::kEventRingSize);
    EXPECT_GT(Profiler::GetDroppedEvents(), droppedBefore);
    // Every zone that began in the ring also ended in it, the outer one included.
    uint32 begins = 0, ends = 0;
    for (uint32 i = Profiler::EventsOf(record->released.load());
         i != Profiler::EventsOf(record->published.load()); ++i)
    {
        uint8 type = record->events[i & (Profiler::kEventRingSize - 1)].bytes[0];
        begins += type == kZoneBegin;
        ends += type == kZoneEnd;
    }
    EXPECT_GT(begins, 0u);
    EXPECT_EQ(begins, ends);
}

// Near the end: it uses up the thread records of the process.
class ProfilerRecordingLast : public ProfilerRecording
{
};

TEST_F(ProfilerRecordingLast, ThreadsPastTheCapRecordNothingAndNothingFails)
{
    Profiler::Core::SetRecording(true);
    CapturingSink sink;
    uint64 droppedBefore = Profiler::GetDroppedEvents();
    // No send thread runs: the slots of ended threads are not given back.
    uint32 start = Profiler::Core::GetRecordsInUse();
    const uint32 threads = Profiler::kMaxThreads - start + 20;
    for (uint32 i = 0; i < threads; ++i)
        std::thread([] { MX_PROFILE_ZONE("ProfilerTests::PerThread"); }).join();
    EXPECT_EQ(Profiler::Core::GetRecordsInUse(), Profiler::kMaxThreads);
    EXPECT_GE(Profiler::GetDroppedEvents() - droppedBefore, 20u);
    EXPECT_EQ(sink.CountContaining("further threads are not profiled"), 1u);
}

// Last in the file: it leaves the registry full for the rest of the process.
TEST(ProfilerTimersLast, RegistryFullAssertsAndAnswersInvalid)
{
    AssertRecorder recorder;
    char name[32];
    // The first registration also creates the profiler with its lock timers.
    ASSERT_EQ(Profiler::RegisterTimer("LockWait"), Profiler::kLockWait);
    for (uint32 i = Profiler::Core::GetTimerCount(); i < Profiler::kMaxTimers; ++i)
    {
        std::snprintf(name, sizeof(name), "Filler %u", i);
        ASSERT_NE(Profiler::RegisterTimer(name), Profiler::kInvalidTimer);
    }
    EXPECT_EQ(recorder.Count(), 0u);
    EXPECT_EQ(Profiler::RegisterTimer("One too many"), Profiler::kInvalidTimer);
    EXPECT_TRUE(recorder.Saw("numTimers < kMaxTimers"));
    // Names already there still answer.
    EXPECT_EQ(Profiler::RegisterTimer("LockHold"), Profiler::kLockHold);
}
} // namespace
