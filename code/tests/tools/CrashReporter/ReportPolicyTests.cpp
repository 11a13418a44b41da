// The decisions on reports as tables: what follows an upload (Decide), which kept reports go first
// (EvictionOrder), and what the sender does with each answer, driven through a scripted transport
// instead of a server (the real-server cases are SenderTests).

#include "CrashReporter.h"
#include "PendingReports.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Morvex;
using Morvex::Test::CapturingSink;
using Morvex::Test::TempDir;

namespace
{
// Builds an answer the way a server's reply would arrive: the result comes from the HTTP client's
// own ClassifyUpload with no transport error, so the tables see the same classification of each
// status as real uploads. The cases that leave retryAfterSec at -1 expect serverAsked to be false.
UploadOutcome Answer(int32 status, int32 retryAfterSec = -1)
{
    UploadOutcome o;
    o.httpStatus = status;
    o.transportError = ErrorCode::OK;
    o.result = Net::HTTPClient::ClassifyUpload(ErrorCode::OK, status);
    o.retryAfterSec = retryAfterSec;
    o.requestSent = true;
    return o;
}

// No server answered: nothing of the upload reached one.
UploadOutcome NoAnswer()
{
    // requestSent false marks an upload that reached no server; the sender test below relies on it
    // to expect the hourly allowance to be left untaken.
    UploadOutcome o;
    o.httpStatus = 0;
    o.transportError = ErrorCode::SERVER_UNAVAILABLE;
    o.result = Net::HTTPClient::ClassifyUpload(ErrorCode::SERVER_UNAVAILABLE, 0);
    o.requestSent = false;
    return o;
}

using Verdict = Decision::Verdict;

TEST(ReportPolicyTest, DecideAfterEachUpload)
{
    // Times are in milliseconds, so a 20-second wait is expected at kNow + 20000.
    constexpr int64 kNow = 1'000'000;
    struct Case
    {
        const char* name;
        UploadOutcome outcome;
        // The cases read the history as attempt made, attempts allowed and whether the run is in
        // the background; the third value false is each "at the dialog" case.
        AttemptHistory history;
        // In seconds. A negative wait counts as none (kNow), and 100000 s is held to one hour
        // (kNow + 3600000).
        int32 retryWaitSec;
        Verdict verdict;
        bool inThisRun;
        int64 atMs; // RetryAt in this run: when
        bool serverAsked;
        bool interactive;
    };
    // Only 4xx answers are refused for good, even with attempts left. A 5xx answer, or no answer,
    // is retried in this run only in the background and while attempts remain ({3, 3} waits for a
    // later run). A Retry-After value replaces the configured wait and sets serverAsked.
    const Case cases[] = {
        {"200 is delivered", Answer(200), {1, 3, true}, 20, Verdict::Delivered, false, 0, false, false},
        {"200 at the dialog", Answer(200), {1, 1, false}, 20, Verdict::Delivered, false, 0, false, false},
        {"400 refused for good", Answer(400), {1, 3, true}, 20, Verdict::Rejected, false, 0, false, false},
        {"413 refused for good", Answer(413), {1, 3, true}, 20, Verdict::Rejected, false, 0, false, false},
        {"422 refused even with attempts left",
         Answer(422),
         {1, 9, true},
         20,
         Verdict::Rejected,
         false,
         0,
         false,
         false},
        {"500 retried in the background",
         Answer(500),
         {1, 3, true},
         20,
         Verdict::RetryAt,
         true,
         kNow + 20000,
         false,
         false},
        {"503 after the second of three",
         Answer(503),
         {2, 3, true},
         20,
         Verdict::RetryAt,
         true,
         kNow + 20000,
         false,
         false},
        {"500 after the last attempt waits for a later run",
         Answer(500),
         {3, 3, true},
         20,
         Verdict::RetryAt,
         false,
         0,
         false,
         false},
        {"500 at the dialog is not retried in the run",
         Answer(500),
         {1, 3, false},
         20,
         Verdict::RetryAt,
         false,
         0,
         false,
         true},
        {"no answer is retried like a 5xx",
         NoAnswer(),
         {1, 3, true},
         20,
         Verdict::RetryAt,
         true,
         kNow + 20000,
         false,
         false},
        {"no answer at the dialog", NoAnswer(), {1, 3, false}, 20, Verdict::RetryAt, false, 0, false, true},
        {"Retry-After replaces the configured wait",
         Answer(503, 5),
         {1, 3, true},
         20,
         Verdict::RetryAt,
         true,
         kNow + 5000,
         true,
         false},
        {"Retry-After 0 retries at once",
         Answer(503, 0),
         {1, 3, true},
         20,
         Verdict::RetryAt,
         true,
         kNow,
         true,
         false},
        {"Retry-After beyond an hour is held to one",
         Answer(429, 999999),
         {1, 3, true},
         20,
         Verdict::RetryAt,
         true,
         kNow + 3600000,
         true,
         false},
        {"a negative configured wait is none",
         Answer(500),
         {1, 3, true},
         -5,
         Verdict::RetryAt,
         true,
         kNow,
         false,
         false},
        {"a configured wait beyond an hour is held to one",
         Answer(500),
         {1, 3, true},
         100000,
         Verdict::RetryAt,
         true,
         kNow + 3600000,
         false,
         false},
        {"a pending report's single attempt",
         Answer(502),
         {1, 1, true},
         20,
         Verdict::RetryAt,
         false,
         0,
         false,
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ReporterConfig config;
        config.retryWaitSec = c.retryWaitSec;
        const Decision d = Decide(c.outcome, c.history, config, kNow);
        EXPECT_EQ(d.verdict, c.verdict);
        EXPECT_EQ(d.inThisRun, c.inThisRun);
        // A retry left to a later run carries no time, so atMs is compared only when the retry
        // falls in this run.
        if (c.inThisRun)
        {
            EXPECT_EQ(d.atMs, c.atMs);
        }
        EXPECT_EQ(d.serverAsked, c.serverAsked);
        EXPECT_EQ(d.interactive, c.interactive);
    }
}

TEST(ReportPolicyTest, EvictionOrderAndLimits)
{
    using S = ReportStatus;
    struct Case
    {
        const char* name;
        std::vector<StoredReport> reports;
        std::vector<std::string> expected; // folders, first removed first
    };
    // Ranks go settled (delivered, rejected, declined alike), then abandoned, then pending. Within
    // a rank a smaller second value goes first and a tie goes by folder name; the third value, the
    // size, never moves a report.
    const Case cases[] = {
        {"settled first, then abandoned, pending last",
         {{FilePath("p"), 1, 0, S::Pending},
          {FilePath("a"), 2, 0, S::Abandoned},
          {FilePath("d"), 3, 0, S::Delivered}},
         {"d", "a", "p"}},
        {"delivered, rejected and declined rank alike: oldest first",
         {{FilePath("x"), 30, 0, S::Declined},
          {FilePath("y"), 10, 0, S::Rejected},
          {FilePath("z"), 20, 0, S::Delivered}},
         {"y", "z", "x"}},
        {"the same age goes by folder name",
         {{FilePath("b"), 5, 0, S::Pending},
          {FilePath("a"), 5, 0, S::Pending},
          {FilePath("c"), 4, 0, S::Pending}},
         {"c", "a", "b"}},
        {"size does not change the order",
         {{FilePath("big"), 9, 900, S::Abandoned}, {FilePath("small"), 1, 1, S::Abandoned}},
         {"small", "big"}},
        {"an old pending report stays behind a new delivered one",
         {{FilePath("old"), 1, 0, S::Pending}, {FilePath("new"), 100, 0, S::Delivered}},
         {"new", "old"}},
        {"an empty store", {}, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> order;
        for (size_t i : EvictionOrder(c.reports))
            order.push_back(c.reports[i].folder.c_str());
        EXPECT_EQ(order, c.expected);
    }

    // Both bounds are inclusive: 2 reports and 100 bytes fit a {2, 100} limit, one more of either
    // does not.
    const StoreLimits limits{2, 100};
    EXPECT_TRUE(WithinStoreLimits(2, 100, limits));
    EXPECT_FALSE(WithinStoreLimits(3, 100, limits));
    EXPECT_FALSE(WithinStoreLimits(2, 101, limits));
    EXPECT_TRUE(WithinStoreLimits(0, 0, StoreLimits{0, 0}));
}

// Answers each upload from a script (the last answer repeats) and records what was asked.
class ScriptedTransport final : public UploadTransport
{
public:
    // The script is taken by value and moved in; the recorded vectors start empty.
    explicit ScriptedTransport(std::vector<UploadOutcome> answers) : m_answers(std::move(answers)) {}
    // Call i (counted from 0) gets answer i, or the last one once the script runs out. With the
    // script {500, 200}, the third call gets 200. An empty script gives NoAnswer every time.
    UploadOutcome Upload(const UploadRequest& request) override
    {
        urls.emplace_back(request.url);
        fieldNames.emplace_back(request.fieldName);
        // The archive's size is recorded so the test can check that a non-empty file was handed to
        // the transport; a request without a file records 0.
        archiveBytes.push_back(request.file != nullptr ? request.file->GetSize() : 0);
        const size_t i = urls.size() - 1;
        return m_answers.empty() ? NoAnswer() : m_answers[i < m_answers.size() ? i : m_answers.size() - 1];
    }

    std::vector<std::string> urls;
    std::vector<std::string> fieldNames;
    std::vector<uint64> archiveBytes;

private:
    std::vector<UploadOutcome> m_answers;
};

// Each case runs DeliverReport on a fresh user folder holding one dump, through the scripted
// transport. It then checks the attempts made, the log lines and the upload slots left in the
// hourly ledger.
TEST(ReportPolicyTest, SenderFollowsTheDecisionOnEachAnswer)
{
    struct Case
    {
        const char* name;
        std::vector<UploadOutcome> answers;
        // False stands for the dialog: one attempt, then the "Will not retry" line.
        bool background;
        int32 retryCount;
        uint32 perHour;
        uint32 attempts;
        bool delivered;
        bool rejected;
        // The number of "Failed to send. Waiting..." lines: one for each failed attempt. "500,
        // 500, then 200" expects 2.
        size_t failedLines;
        bool notRetriedLine;
        bool limited;
    };
    const Case cases[] = {
        {"200", {Answer(200)}, true, 3, 10, 1, true, false, 0, false, false},
        {"500, 500, then 200",
         {Answer(500), Answer(500), Answer(200)},
         true,
         3,
         10,
         3,
         true,
         false,
         2,
         false,
         false},
        {"500 every time", {Answer(500)}, true, 3, 10, 3, false, false, 3, false, false},
        {"500 at the dialog", {Answer(500)}, false, 3, 10, 1, false, false, 1, true, false},
        {"413", {Answer(413)}, true, 3, 10, 1, false, true, 1, false, false},
        {"500 then 413", {Answer(500), Answer(413)}, true, 3, 10, 2, false, true, 2, false, false},
        {"no answer every time", {NoAnswer()}, true, 3, 10, 3, false, false, 3, false, false},
        {"503 with Retry-After 0, then 200",
         {Answer(503, 0), Answer(200)},
         true,
         3,
         10,
         2,
         true,
         false,
         1,
         false,
         false},
        {"the hourly allowance stops the second", {Answer(500)}, true, 3, 1, 1, false, false, 1, false, true},
        {"retry_count 0 sends nothing", {Answer(200)}, true, 0, 10, 0, false, false, 0, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TempDir user;
        user.WriteFile("42.dmp", "not really a dump");
        Report report;
        // The report's folder is the user folder itself, so the relative name 42.dmp below names
        // the file written just above.
        report.reportFolder = user.Path().c_str();
        report.reportFiles = {FilePath("42.dmp")};
        ReportFields fields;
        fields.userPath = user.Path().c_str();
        fields.id = "42";
        ReporterConfig config;
        // With no wait, retries inside the run follow at once, so the cases that retry three times
        // take no time.
        config.retryWaitSec = 0;
        config.retryCount = c.retryCount;
        config.maxUploadsPerHour = c.perHour;
        // The transport is scripted, so this address is never contacted; each recorded URL is
        // expected with a trailing slash added.
        config.crashUrl = "http://collector.invalid/submit";
        ScriptedTransport transport(c.answers);
        DeliveryOptions options;
        options.postEvent = false;
        // Attempts follow retryCount, so retry_count 0 makes no upload at all.
        options.maxAttempts = config.retryCount;
        options.background = c.background;
        options.transport = &transport;

        CapturingSink sink;
        const SendResult result = DeliverReport(fields, report, options, config);
        EXPECT_EQ(result.attempts, c.attempts);
        EXPECT_EQ(transport.urls.size(), c.attempts);
        EXPECT_EQ(result.last.Delivered(), c.delivered);
        EXPECT_EQ(result.rejected, c.rejected);
        EXPECT_EQ(sink.CountContaining("Failed to send. Waiting..."), c.failedLines);
        EXPECT_EQ(sink.Contains("Sent successfully"), c.delivered);
        EXPECT_EQ(sink.Contains("Not in a background mode. Will not retry sending."), c.notRetriedLine);
        // A nonzero limitedUntilMs means the hourly allowance stopped the sending. With perHour 1,
        // the single 500 uses the only slot and no retry follows.
        EXPECT_EQ(result.limitedUntilMs != 0, c.limited);
        for (size_t i = 0; i < transport.urls.size(); ++i)
        {
            EXPECT_EQ(transport.urls[i], "http://collector.invalid/submit/");
            EXPECT_EQ(transport.fieldNames[i], "upload_file_minidump");
            EXPECT_GT(transport.archiveBytes[i], 0u) << "the archive is handed over whole";
        }
        // Uploads that reached no server are given back to the hourly allowance.
        int64 retryAt = 0;
        uint32 taken = 0;
        // Takes slots from the ledger in the user folder until the allowance is spent or refused.
        // The loop bound keeps it from taking more than perHour when the ledger would allow more.
        while (taken < c.perHour && TakeUploadSlot(fields.userPath, c.perHour, retryAt))
            ++taken;
        // Only uploads that reached a server use slots. "500 every time" with 10 an hour uses 3
        // and leaves 7; "no answer every time" uses none and leaves 10; the hourly case uses its 1
        // and leaves 0.
        const uint32 used = c.answers[0].requestSent ? (c.attempts < c.perHour ? c.attempts : c.perHour) : 0;
        EXPECT_EQ(taken, c.perHour - used);
    }
}
} // namespace
