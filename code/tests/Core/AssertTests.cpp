/*
 * Checks the assertion layer in two modes. EXPECT_EXIT runs the default handler in a child
 * process, where its fatal report reaches the log sinks before the process ends by a trap, and
 * matches that report against the console text. The other tests install an AssertRecorder, which
 * records each failure while execution goes on. Passing checks must record nothing, and under the
 * test runner AssertFailed reports that no debugger is attached.
 */
#include "Core/Assert.h"

#include "Core/Log.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>

using namespace Morvex;
using Morvex::Test::AssertRecorder;
using Morvex::Test::CapturingSink;

TEST(Assert, ReportTextsWithAndWithoutMessage)
{
    // The Fatal line is what the sinks see before the trap; capture it in a child.
    EXPECT_EXIT(
        {
            ConsoleSink console;
            Log::AddSink(&console, Log::kMaskAll);
            DefaultAssertHandler("src/x.cpp", 42, "a == b", nullptr);
        },
        Morvex::Test::EndedByTrap, "FATAL  : src/x.cpp\\(42\\): ASSERT: a == b\n");
    EXPECT_EXIT(
        {
            ConsoleSink console;
            Log::AddSink(&console, Log::kMaskAll);
            DefaultAssertHandler("src/x.cpp", 7, "p", "p can't be null");
        },
        Morvex::Test::EndedByTrap, "FATAL  : src/x.cpp\\(7\\): ASSERT: p: p can't be null\n");
}

// The report body f(1): ASSERT: is 14 characters, so 1010 of the 2000 e's fill it to 1024 and the
// tail message never appears.
TEST(Assert, LongReportsAreCutAt1024Characters)
{
    std::string expression(2000, 'e');
    EXPECT_EXIT(
        {
            ConsoleSink console;
            Log::AddSink(&console, Log::kMaskAll);
            DefaultAssertHandler("f", 1, expression.c_str(), "tail");
        },
        Morvex::Test::EndedByTrap,
        std::string("FATAL  : f\\(1\\): ASSERT: ") + std::string(1024 - 14, 'e') + "\n");
}

TEST(Assert, ReplacedHandlerSeesEveryFailureAndExecutionContinues)
{
    AssertRecorder recorder;
    int after = 0;
    MX_ASSERT(1 + 1 == 3);
    ++after;
    MX_ASSERT_MSG(false, "with message");
    ++after;
    // MX_VERIFY yields the checked condition, so a failing check still gives false to the caller
    // after the recorder has seen it.
    const bool verified = MX_VERIFY(after == 100);
    MX_ASSERT_FAIL("unconditional");
    EXPECT_EQ(after, 2);
    EXPECT_FALSE(verified);
    ASSERT_EQ(recorder.Count(), 4u);
    EXPECT_EQ(recorder.Records()[0].expression, "1 + 1 == 3");
    EXPECT_FALSE(recorder.Records()[0].hasMessage);
    EXPECT_EQ(recorder.Records()[1].message, "with message");
    EXPECT_EQ(recorder.Records()[2].expression, "after == 100");
    EXPECT_EQ(recorder.Records()[3].expression, "DebugBreak");
    EXPECT_EQ(recorder.Records()[3].message, "unconditional");
    EXPECT_NE(recorder.Records()[0].file.find("AssertTests.cpp"), std::string::npos);
}

TEST(Assert, PassingChecksReportNothing)
{
    AssertRecorder recorder;
    MX_ASSERT(true);
    EXPECT_TRUE(MX_VERIFY(2 > 1));
    EXPECT_EQ(recorder.Count(), 0u);
}

TEST(Assert, NoDebuggerUnderTheTestRunner)
{
    // ctest does not trace its children; AssertFailed therefore tells call sites not to break.
    AssertRecorder recorder;
    EXPECT_FALSE(AssertFailed("f", 1, "x", nullptr));
    EXPECT_FALSE(Platform_IsDebuggerPresent());
}
