// The asynchronous loader and FileAsyncRead: request order, sizes, cancellation, finalisation, the
// loader's memory, misuse, archive members through the loader, and the synchronous fallback.

#include "Core/CmdSystem.h"
#include "Core/IO/AsyncLoader.h"
#include "Core/IO/FileAsyncIO.h"
#include "Core/IO/FileSystem.h"
#include "Core/IO/PakFile.h"
#include "Core/Memory/MemoryTag.h"
#include "Core/Threading/Threading.h"
#include "PakTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace Morvex;
using namespace Morvex::Test;

namespace
{
// What the callbacks saw, in order, from whichever thread.
class Recorder final : public FileAsyncCallbacks
{
public:
    // One callback invocation as Record saw it; data holds the delivered bytes only for kOk, and
    // name is the part after the last '/'.
    struct Call
    {
        std::string stage;
        std::string name;
        EFileAsyncStatus status;
        std::string data;
        uint32 size;
        bool onMainThread;
    };

    // Records every size the loader asks for, even when refusing; with m_giveBuffers false it
    // returns nullptr and the loader still delivers the bytes, as SizesFollowTheFileAndTheOffset
    // shows. Buffers it does hand out stay owned by m_buffers until the Recorder is destroyed.
    void* Allocate(const FileAsyncReadRequest&, uint32 size) override
    {
        std::lock_guard lock(m_mutex);
        m_allocations.push_back(size);
        if (!m_giveBuffers)
            return nullptr;
        m_buffers.emplace_back(new char[size]);
        return m_buffers.back().get();
    }
    void OnAsyncIOCompleted_ProcessingThread(const FileAsyncReadRequest& request,
                                             EFileAsyncStatus status) override
    {
        Record("processing", request, status);
    }
    void OnAsyncIOCompleted_MainThread(const FileAsyncReadRequest& request, EFileAsyncStatus status) override
    {
        Record("main", request, status);
    }

    // Returns a copy taken under the lock, so a test can inspect it while the FileIO or main
    // thread is still appending.
    std::vector<Call> Calls()
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // Names of the calls of one stage, in the order they were recorded; used to check the queue's
    // order.
    std::vector<std::string> Order(const std::string& stage)
    {
        std::vector<std::string> out;
        for (const Call& c : Calls())
            if (c.stage == stage)
                out.push_back(c.name);
        return out;
    }
    size_t AllocationCount()
    {
        std::lock_guard lock(m_mutex);
        return m_allocations.size();
    }
    // When false, Allocate refuses every buffer.
    bool m_giveBuffers = false;

private:
    // String work is done before taking the lock, which only guards the push. When the name has no
    // '/', find_last_of gives npos and npos + 1 wraps to 0, so the whole name is kept; "dir/a"
    // becomes "a".
    void Record(const char* stage, const FileAsyncReadRequest& request, EFileAsyncStatus status)
    {
        std::string data;
        if (request.data && status == EFileAsyncStatus::kOk)
            data.assign(static_cast<const char*>(request.data), request.size);
        std::string name = request.filename ? request.filename : "";
        name = name.substr(name.find_last_of('/') + 1);
        std::lock_guard lock(m_mutex);
        m_calls.push_back({stage, name, status, data, request.size, Threading::IsMainThread()});
    }
    std::mutex m_mutex;
    std::vector<Call> m_calls;
    // Sizes passed to Allocate, counted whether or not a buffer was returned.
    std::vector<size_t> m_allocations;
    std::vector<std::unique_ptr<char[]>> m_buffers;
};

// A started file system (and so a started, paused loader) with a folder of files.
class AsyncLoaderTest : public testing::Test
{
protected:
    // SetUp asserts that no earlier test left a file system running, since InitFileSystem starts
    // the loader paused and every test relies on requests staying queued until it calls Resume;
    // hundred.bin holds Digits(100) for the offset and size checks.
    void SetUp() override
    {
        ASSERT_FALSE(IsFileSystemInitialized());
        InitFileSystem();
        ASSERT_TRUE(AsyncLoader::IsInitialized());
        ASSERT_FALSE(AsyncLoader::IsRunning());
        m_dir.WriteFile("hundred.bin", Digits(100));
    }
    // After shutdown each priority index 0 to 4 must report no active requests, which catches a
    // counter left raised by a cancelled or misused request.
    void TearDown() override
    {
        ShutdownFileSystem();
        for (uint32 p = 0; p < 5; ++p)
            EXPECT_FALSE(AsyncLoader::HasActiveRequests(static_cast<EFileAsyncPriority>(p)));
    }

    // Repeats '0' to '9', so any slice is predictable: Digits(100).substr(95, 5) is "56789".
    static std::string Digits(size_t n)
    {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += static_cast<char>('0' + i % 10);
        return s;
    }

    // Relative names are joined to the temporary folder, absolute ones used as given. m_names is a
    // std::list so each stored name keeps its address as more are added, which keeps
    // request.filename valid while the loader still uses it. The caller owns the returned control
    // and must DropRef it.
    FileAsyncControl* Read(const std::string& name, uint64 offset, uint32 size, FileAsyncCallbacks* callbacks,
                           EFileAsyncPriority priority = EFileAsyncPriority::kNormal, uint16 subpriority = 0,
                           EFileAsyncFlags flags = EFileAsyncFlags::kNone)
    {
        const bool absolute = Platform_IsAbsolutePath(StrView(name.data(), static_cast<uint32>(name.size())));
        m_names.push_back(absolute ? name : m_dir.Join(name));
        FileAsyncReadRequest request;
        request.filename = m_names.back().c_str();
        request.offset = offset;
        request.size = size;
        request.callbacks = callbacks;
        request.priority = priority;
        request.subpriority = subpriority;
        request.flags = flags;
        FileAsyncControl* control = nullptr;
        FileAsyncRead(request, &control);
        return control;
    }

    TempDir m_dir;
    // Backing storage for every filename handed to the loader during one test.
    std::list<std::string> m_names;
};
} // namespace

// A size of 0 means the rest of the file: offset 40 gives 60 bytes, offset 120 past the end gives
// 0, and 95 + 10 is cut to the 5 bytes left; a missing file fails to open and delivers nothing.
TEST_F(AsyncLoaderTest, SizesFollowTheFileAndTheOffset)
{
    AsyncLoader::Resume();
    const struct
    {
        uint64 offset;
        uint32 size;
        uint32 delivered;
        const char* name;
    } cases[] = {{40, 0, 60, "hundred.bin"},
                 {120, 0, 0, "hundred.bin"},
                 {0, 10, 10, "hundred.bin"},
                 {95, 10, 5, "hundred.bin"},
                 {0, 0, 0, "missing.bin"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size) + " " + c.name);
        Recorder recorder;
        FileAsyncControl* control = Read(c.name, c.offset, c.size, &recorder);
        ASSERT_NE(control, nullptr);
        // The loader was resumed above, so Wait returns only once both stages have run.
        control->Wait();
        ASSERT_TRUE(control->IsDone());
        const bool missing = std::string(c.name) == "missing.bin";
        EXPECT_EQ(control->GetStatus(),
                  missing ? EFileAsyncStatus::kFailedToOpenFile : EFileAsyncStatus::kOk);
        const auto calls = recorder.Calls();
        // Exactly two stages: the processing callback off the main thread, then the main-thread
        // callback.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].stage, "processing");
        EXPECT_FALSE(calls[0].onMainThread);
        EXPECT_EQ(calls[1].stage, "main");
        EXPECT_TRUE(calls[1].onMainThread);
        // The main stage reports the size actually delivered, not the size asked for.
        EXPECT_EQ(calls[1].size, missing ? 0u : c.delivered);
        EXPECT_EQ(calls[0].data,
                  missing || c.delivered == 0 ? "" : Digits(100).substr(c.offset, c.delivered));
        // Allocate is called once when there are bytes to read; a missing file or a zero-byte
        // result never asks.
        EXPECT_EQ(recorder.AllocationCount(), missing || c.delivered == 0 ? 0u : 1u)
            << "no buffer is obtained for nothing";
        // The loader's own buffer is gone with the record; the control no longer points at it.
        EXPECT_EQ(control->GetRequest().data, nullptr);
        control->DropRef();
    }
}

// All five requests are queued on the paused loader, so the order is chosen by priority and not by
// arrival. d is raised to kUrgent and goes first, then e at kHigh, then c, whose subpriority 5
// puts it ahead of a and b at subpriority 0; a and b, equal in both, keep their arrival order.
TEST_F(AsyncLoaderTest, PriorityAndSubpriorityChooseTheOrder)
{
    for (const char* name : {"a", "b", "c", "d", "e"})
        m_dir.WriteFile(name, name);
    Recorder recorder;
    std::vector<FileAsyncControl*> controls = {Read("a", 0, 0, &recorder), Read("b", 0, 0, &recorder),
                                               Read("c", 0, 0, &recorder, EFileAsyncPriority::kNormal, 5),
                                               Read("d", 0, 0, &recorder, EFileAsyncPriority::kLow),
                                               Read("e", 0, 0, &recorder, EFileAsyncPriority::kHigh)};
    // Changing the priority of a queued request moves it between the per-priority counts: kUrgent
    // now has one and kLow has none.
    controls[3]->SetPriority(EFileAsyncPriority::kUrgent);
    EXPECT_TRUE(AsyncLoader::HasActiveRequests(EFileAsyncPriority::kUrgent));
    EXPECT_FALSE(AsyncLoader::HasActiveRequests(EFileAsyncPriority::kLow));
    // All five were in the queue at once, so the recorded maximum length is at least 5.
    EXPECT_GE(AsyncLoader::GetMaxIOQueueLength(), 5u);
    AsyncLoader::Resume();
    for (FileAsyncControl* control : controls)
    {
        control->Wait();
        EXPECT_EQ(control->GetStatus(), EFileAsyncStatus::kOk);
        control->DropRef();
    }
    EXPECT_EQ(recorder.Order("processing"), (std::vector<std::string>{"d", "e", "c", "a", "b"}));
}

TEST_F(AsyncLoaderTest, NamesAreStoredWithForwardSlashes)
{
    m_dir.WriteFile("sub/x.txt", "x");
    const std::string back = m_dir.Path() + "\\sub\\x.txt";
    // Callbacks may be null; the request still completes and reports its status.
    FileAsyncControl* control = Read(back, 0, 0, nullptr);
    ASSERT_NE(control, nullptr);
    // The stored name is the backslashed path with every separator turned into '/'.
    EXPECT_EQ(std::string(control->GetName().data(), control->GetName().length()), m_dir.Join("sub/x.txt"));
    AsyncLoader::Resume();
    control->Wait();
    EXPECT_EQ(control->GetStatus(), EFileAsyncStatus::kOk);
    control->DropRef();
}

TEST_F(AsyncLoaderTest, CancelledRequestsRunBothStagesWithCancelled)
{
    Recorder recorder;
    // Both requests are queued on the paused loader; only the second is cancelled.
    FileAsyncControl* kept = Read("hundred.bin", 0, 0, &recorder);
    FileAsyncControl* cancelled = Read("hundred.bin", 0, 0, &recorder);
    cancelled->Cancel();
    // Cancel on a queued request only marks it; the status stays kQueued until the loader reaches
    // the request.
    EXPECT_EQ(cancelled->GetStatus(), EFileAsyncStatus::kQueued) << "Cancel only asks";
    AsyncLoader::Resume();
    kept->Wait();
    cancelled->Wait();
    EXPECT_EQ(kept->GetStatus(), EFileAsyncStatus::kOk);
    EXPECT_EQ(cancelled->GetStatus(), EFileAsyncStatus::kCancelled);
    int cancelledCalls = 0;
    for (const auto& call : recorder.Calls())
        cancelledCalls += call.status == EFileAsyncStatus::kCancelled;
    // The cancelled request still goes through both callback stages, each with kCancelled, while
    // the kept one reports kOk.
    EXPECT_EQ(cancelledCalls, 2);
    kept->DropRef();
    cancelled->DropRef();
}

// Shutdown with a request still queued and one waiting for finalisation: every outstanding
// callback stage runs with kCancelled and the counters end at 0 (checked by TearDown).
TEST_F(AsyncLoaderTest, ShutdownCancelsEverythingOutstanding)
{
    // The first request is read, and once its processing callback has been recorded the loader is
    // paused, leaving its main stage waiting for finalisation.
    Recorder recorder;
    FileAsyncControl* done = Read("hundred.bin", 0, 0, &recorder);
    AsyncLoader::Resume();
    while (recorder.Calls().empty())
        std::this_thread::yield();
    AsyncLoader::Pause();
    // The second is queued behind the pause at kUrgent and never reaches the FileIO thread.
    FileAsyncControl* queued = Read("hundred.bin", 0, 0, &recorder, EFileAsyncPriority::kUrgent);
    ShutdownFileSystem();
    // Restarting lets TearDown shut down a running file system as usual.
    InitFileSystem();
    const auto calls = recorder.Calls();
    // Expected: the first request's processing stage with kOk, the queued request's processing
    // stage with kCancelled, then both main stages with kCancelled, including that of the read
    // that had succeeded.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].status, EFileAsyncStatus::kOk);
    EXPECT_EQ(calls[1].stage, "processing");
    EXPECT_EQ(calls[1].status, EFileAsyncStatus::kCancelled);
    EXPECT_EQ(calls[2].stage, "main");
    EXPECT_EQ(calls[3].stage, "main");
    EXPECT_EQ(calls[2].status, EFileAsyncStatus::kCancelled);
    EXPECT_EQ(calls[3].status, EFileAsyncStatus::kCancelled);
    EXPECT_TRUE(done->IsDone());
    EXPECT_TRUE(queued->IsDone());
    done->DropRef();
    queued->DropRef();
}

TEST_F(AsyncLoaderTest, FinalizeBudgetAndWaitOnAPausedLoader)
{
    // MainThread_Finalize returns true when it leaves the finalisation queue empty; with nothing
    // queued that holds even for a budget of 0.
    EXPECT_TRUE(AsyncLoader::MainThread_Finalize(0.0)) << "an empty queue";
    Recorder recorder;
    FileAsyncControl* control = Read("hundred.bin", 0, 0, &recorder);
    control->Wait();
    // Wait on a paused loader returns at once rather than blocking forever.
    EXPECT_FALSE(control->IsDone()) << "a paused loader finishes nothing: Wait returns";
    AsyncLoader::Resume();
    // Resume just long enough for the read and its processing callback, then pause again; the main
    // stage may not yet be in the finalisation queue.
    while (recorder.Calls().empty())
        std::this_thread::yield();
    AsyncLoader::Pause();
    // Budget 0: true while the queue is empty, false (finalising nothing) once the request is in it.
    while (AsyncLoader::MainThread_Finalize(0.0))
        std::this_thread::yield();
    EXPECT_EQ(recorder.Calls().size(), 1u) << "a budget of 0 finalises nothing";
    // A budget of 5 is enough to run the one waiting main stage and empty the queue.
    EXPECT_TRUE(AsyncLoader::MainThread_Finalize(5.0));
    EXPECT_TRUE(control->IsDone());
    EXPECT_EQ(recorder.Calls().size(), 2u);
    control->DropRef();
}

// The flags decide which stages run: kFinishOnProcessingThread keeps only the processing stage,
// kSkipProcessingThreadCallback keeps only the main stage, and both together run no callback at
// all.
TEST_F(AsyncLoaderTest, FinishOnProcessingThreadAndSkippedCallbacks)
{
    AsyncLoader::Resume();
    const struct
    {
        EFileAsyncFlags flags;
        std::vector<std::string> stages;
    } cases[] = {
        {EFileAsyncFlags::kFinishOnProcessingThread, {"processing"}},
        {EFileAsyncFlags::kSkipProcessingThreadCallback, {"main"}},
        {EFileAsyncFlags::kSkipProcessingThreadCallback | EFileAsyncFlags::kFinishOnProcessingThread, {}},
    };
    for (const auto& c : cases)
    {
        Recorder recorder;
        FileAsyncControl* control =
            Read("hundred.bin", 0, 0, &recorder, EFileAsyncPriority::kNormal, 0, c.flags);
        control->Wait();
        // The control is done when Wait returns even when a main stage is still to run.
        EXPECT_TRUE(control->IsDone());
        // Finalise until the queue is empty, so that any main stage has been recorded before the
        // stages are compared.
        while (!AsyncLoader::MainThread_Finalize(1.0))
        {
        }
        std::vector<std::string> stages;
        for (const auto& call : recorder.Calls())
            stages.push_back(call.stage);
        // The flags are printed as their integer value to tell the cases apart.
        EXPECT_EQ(stages, c.stages) << static_cast<uint32>(c.flags);
        control->DropRef();
    }
}

// Misuse is reported and refused: nothing is queued and no counter is touched (the priority is
// checked before it is used as an index).
TEST_F(AsyncLoaderTest, MisusedRequestsAreRefused)
{
    // Each case damages one field of an otherwise valid entry and names the exact assertion
    // message AddRequest must raise.
    struct Case
    {
        const char* assertion;
        void (*spoil)(AsyncLoaderEntry&);
    };
    const Case cases[] = {
        {"priority < EFileAsyncPriority::Count",
         [](AsyncLoaderEntry& e) { e.originalRequest.priority = static_cast<EFileAsyncPriority>(7); }},
        {"request.readRequest.subpriority < 0xffffui16",
         [](AsyncLoaderEntry& e) { e.originalRequest.subpriority = 0xFFFF; }},
        {"(request.readRequest.flags & EFileAsyncFlags::kSync) == 0",
         [](AsyncLoaderEntry& e) { e.originalRequest.flags = EFileAsyncFlags::kSync; }},
        {"entry.file || !entry.filename.empty()", [](AsyncLoaderEntry& e) { e.filename = StrView(); }},
    };
    for (const Case& c : cases)
    {
        AssertRecorder asserts;
        AsyncLoaderEntry entry;
        entry.filename = StrView("x");
        c.spoil(entry);
        // A non-null dummy value proves that AddRequest writes nullptr on refusal rather than
        // leaving the output untouched.
        FileAsyncControl* control = reinterpret_cast<FileAsyncControl*>(1);
        AsyncLoader::AddRequest(entry, &control);
        EXPECT_EQ(control, nullptr) << c.assertion;
        ASSERT_EQ(asserts.Count(), 1u) << c.assertion;
        EXPECT_EQ(asserts.Records()[0].message, c.assertion);
    }
    AssertRecorder asserts;
    // An out-of-range priority asserts once and names itself "?"; a valid one returns its
    // enumerator spelling without asserting, so the total is 1.
    EXPECT_STREQ(GetFileAsyncPriorityName(EFileAsyncPriority::Count), "?");
    EXPECT_STREQ(GetFileAsyncPriorityName(EFileAsyncPriority::kBelowNormal), "kBelowNormal");
    EXPECT_EQ(asserts.Count(), 1u);
}

TEST_F(AsyncLoaderTest, ZeroBytesComeFromTheSharedEmptyBuffer)
{
    // Zero bytes always come from one shared non-null buffer, whatever the budget, and freeing it
    // is accepted more than once.
    void* empty = AsyncLoader::AllocTempMemory(0, 0x10000000);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(AsyncLoader::AllocTempMemory(0, 1), empty);
    AsyncLoader::FreeTempMemory(empty);
    AsyncLoader::FreeTempMemory(empty);
    AssertRecorder asserts;
    // A request equal to the budget can never fit: it asserts "size < budget" and returns nullptr
    // instead of waiting.
    EXPECT_EQ(AsyncLoader::AllocTempMemory(0x10000000, 0x10000000), nullptr);
    EXPECT_TRUE(asserts.Saw("size < budget"));
}

// The wait for memory ends below 256 MiB; a request that large can never get there and goes once
// no other loader buffer is in flight.
TEST(AsyncLoaderMemory, TheWaitEndsForLargeRequestsOnceAlone)
{
    // The arguments are bytes in use, bytes asked for, the budget, and how many other loader
    // buffers are in flight.
    const uint64 MiB = 1 << 20;
    const struct
    {
        uint64 used, size, budget;
        uint32 others;
        bool ends;
    } cases[] = {
        {10 * MiB, 100 * MiB, 320 * MiB, 3, true},   {200 * MiB, 100 * MiB, 320 * MiB, 3, false},
        {200 * MiB, 100 * MiB, 320 * MiB, 0, false}, {64 * MiB, 300 * MiB, 320 * MiB, 1, false},
        {64 * MiB, 300 * MiB, 320 * MiB, 0, true},   {1 * MiB, 256 * MiB, 0xFFFFFFFF, 0, true},
    };
    // 10 + 100 MiB ends below 256 MiB. 200 + 100 MiB does not, and with no other buffer in flight
    // it still waits, since 100 MiB is not large. A 300 MiB request waits while one other buffer
    // is out and goes when none is. 256 MiB counts as large, so it goes when alone.
    for (const auto& c : cases)
        EXPECT_EQ(AsyncLoader::MemoryWaitEnds(c.used, c.size, c.budget, c.others), c.ends)
            << c.used / MiB << " + " << c.size / MiB << " others " << c.others;
}

TEST_F(AsyncLoaderTest, ALargeRequestGoesOnceTheOtherBuffersAreFreed)
{
    // 0x14000000 is 320 MiB. The 64 MiB buffer is held so that the 300 MiB request on the other
    // thread has company in flight and must wait.
    void* other = AsyncLoader::AllocTempMemory(64 << 20, 0x14000000);
    std::atomic<bool> got{false};
    std::thread large(
        [&]
        {
            void* big = AsyncLoader::AllocTempMemory(300u << 20, 0x14000000);
            got = big != nullptr;
            AsyncLoader::FreeTempMemory(big);
        });
    // After 100 ms the large request must still be waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(got.load()) << "waits while another buffer is in flight";
    // Freeing the only other buffer lets the large one go alone.
    AsyncLoader::FreeTempMemory(other);
    large.join();
    EXPECT_TRUE(got.load());
    // The time spent waiting is accumulated, and 100 ms of it must show.
    EXPECT_GT(AsyncLoader::GetMemoryWaitMilliseconds(), 50.0);
}

// Files of 4 GiB or more: a size that would wrap is refused, on both paths.
TEST_F(AsyncLoaderTest, SizesBeyondFourGigabytesAreRefusedNotWrapped)
{
    const std::string path = m_dir.Join("huge.bin");
    m_dir.WriteFile("huge.bin", "");
    std::error_code error;
    // A sparse file of 2^32 + 10 bytes; the test is skipped where the file system cannot make one.
    std::filesystem::resize_file(std::filesystem::path(path), (std::uintmax_t(1) << 32) + 10, error);
    if (error)
        GTEST_SKIP() << "no sparse files here";
    AsyncLoader::Resume();
    // "0" keeps the asynchronous path and "1" uses the synchronous fallback; both must refuse and
    // log the same error.
    for (const char* disable : {"0", "1"})
    {
        ScopedCVar sync(Client_DebugDisableAsyncReads, disable);
        Recorder recorder;
        CapturingSink sink;
        FileAsyncControl* control = Read("huge.bin", 0, 0, &recorder);
        control->Wait();
        // Size 0 from offset 0 would be the whole 2^32 + 10 bytes, which does not fit a uint32, so
        // the read fails before any buffer is asked for.
        EXPECT_EQ(control->GetStatus(), EFileAsyncStatus::kFailedToRead) << disable;
        EXPECT_EQ(recorder.AllocationCount(), 0u);
        EXPECT_TRUE(sink.Contains(Log::Error, "too large for one request"));
        control->DropRef();
        // The last 10 bytes fit.
        FileAsyncControl* tail = Read("huge.bin", (uint64(1) << 32), 0, &recorder);
        tail->Wait();
        EXPECT_EQ(tail->GetStatus(), EFileAsyncStatus::kOk);
        EXPECT_EQ(tail->GetRequest().size, 10u);
        tail->DropRef();
    }
}

// An archive member through the loader: compressed blocks read on FileIO, decompressed on
// Decompress; a truncated archive ends that read with kFailedToRead.
TEST_F(AsyncLoaderTest, ArchiveMembersAreDecompressedByTheLoader)
{
    // The member holds 200000 bytes; "a" is stored with the flag false and "m" with the default.
    const std::string content = Compressible(200000, 3);
    // The compressed member last, so that cutting the archive cuts it.
    BuiltPak pak = BuildPak({{"a", content, false}, {"m", content}}, 65536);
    // The whole archive, and the same archive with its last 100 bytes cut, which reaches only "m".
    for (size_t length : {pak.physical.size(), pak.physical.size() - 100})
    {
        SCOPED_TRACE(length);
        const std::string path = m_dir.Join("a" + std::to_string(length) + ".pak");
        WriteAll(path, pak.physical.substr(0, length));
        RawFile* file = RawFile::Open(StrView(path.c_str()), EFileOpenMode::kRead);
        Pak::Archive* archive = Pak::Archive::Create(file, pak.Index());
        file->DropRef();
        ASSERT_NE(archive, nullptr);
        AsyncLoader::Resume();
        for (const char* name : {"a", "m"})
        {
            // Offset 70000 with a size of the whole member is cut to the bytes that remain, so the
            // data must equal content.substr(70000).
            for (uint64 offset : {uint64(0), uint64(70000)})
            {
                PakFile* member = PakFile::Create(archive, archive->FindEntry(name));
                Recorder recorder;
                FileAsyncReadRequest request;
                request.offset = offset;
                request.size = static_cast<uint32>(content.size());
                request.callbacks = &recorder;
                AsyncLoaderEntry entry;
                // The member fills the loader entry itself, so AddRequest is called directly
                // instead of going through FileAsyncRead.
                member->CreateReadRequest(entry, request);
                FileAsyncControl* control = nullptr;
                AsyncLoader::AddRequest(entry, &control);
                member->DropRef();
                ASSERT_NE(control, nullptr);
                control->Wait();
                const auto calls = recorder.Calls();
                // Even a failed read runs both stages.
                ASSERT_EQ(calls.size(), 2u);
                if (length == pak.physical.size())
                {
                    EXPECT_EQ(control->GetStatus(), EFileAsyncStatus::kOk);
                    EXPECT_EQ(calls[0].data, content.substr(offset)) << name;
                }
                else if (std::string(name) == "m")
                {
                    EXPECT_EQ(control->GetStatus(), EFileAsyncStatus::kFailedToRead);
                }
                control->DropRef();
            }
        }
        archive->DropRef();
    }
}

// The synchronous fallback: everything has happened when FileAsyncRead returns.
TEST_F(AsyncLoaderTest, DisabledAsyncReadsCompleteBeforeReturning)
{
    // With the cvar set, FileAsyncRead does all the work before it returns, on the calling (main)
    // thread.
    ScopedCVar sync(Client_DebugDisableAsyncReads, "1");
    const struct
    {
        const char* name;
        uint64 offset;
        EFileAsyncStatus status;
        uint32 size;
    } cases[] = {{"hundred.bin", 40, EFileAsyncStatus::kOk, 60},
                 {"hundred.bin", 120, EFileAsyncStatus::kOk, 0},
                 {"missing.bin", 0, EFileAsyncStatus::kFailedToOpenFile, 0}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name + std::string(" ") + std::to_string(c.offset));
        Recorder recorder;
        FileAsyncControl* control = Read(c.name, c.offset, 0, &recorder);
        ASSERT_NE(control, nullptr);
        // No Wait is needed: the control is already done.
        EXPECT_TRUE(control->IsDone());
        EXPECT_EQ(control->GetStatus(), c.status);
        const auto calls = recorder.Calls();
        ASSERT_EQ(calls.size(), 2u);
        // Both stages run on the main thread, in order, before FileAsyncRead returns.
        EXPECT_TRUE(calls[0].onMainThread && calls[1].onMainThread);
        EXPECT_EQ(calls[0].status, c.status);
        EXPECT_EQ(calls[0].size, c.size);
        if (c.size)
        {
            EXPECT_EQ(calls[0].data, Digits(100).substr(c.offset));
        }
        // The buffer the read took for itself is freed: the control does not keep pointing at it.
        EXPECT_EQ(control->GetRequest().data, nullptr);
        // Cancelling a finished synchronous control sets its status to kCancelled, and Wait then
        // returns at once.
        control->Cancel();
        EXPECT_EQ(control->GetStatus(), EFileAsyncStatus::kCancelled);
        control->Wait();
        control->DropRef();
    }
    // Every synchronous control was released by its DropRef.
    EXPECT_EQ(GetLivePhonyFileAsyncControlCount(), 0u);

    // A caller's buffer: a failed open leaves it as it was; a read fills it.
    char buffer[8] = "keep";
    FileAsyncReadRequest request;
    const std::string missing = m_dir.Join("missing.bin");
    request.filename = missing.c_str();
    request.data = buffer;
    request.size = 4;
    // A null control pointer is allowed; the missing file is never opened, so the buffer is
    // untouched.
    FileAsyncRead(request, nullptr);
    EXPECT_STREQ(buffer, "keep");
    const std::string hundred = m_dir.Join("hundred.bin");
    request.filename = hundred.c_str();
    // With both flags no callback runs, yet the caller's buffer is still filled.
    request.flags =
        EFileAsyncFlags::kSkipProcessingThreadCallback | EFileAsyncFlags::kFinishOnProcessingThread;
    Recorder silent;
    request.callbacks = &silent;
    FileAsyncRead(request, nullptr);
    EXPECT_STREQ(buffer, "0123");
    EXPECT_TRUE(silent.Calls().empty());
}

// The FileIO thread's cache of open files, seen from outside: a file unlinked after its first read
// can be read again only while the cache still holds it open.
class UnlinkAfterFirstRead final : public FileAsyncCallbacks
{
public:
    // Takes the path of the file to remove after its first read.
    explicit UnlinkAfterFirstRead(std::string path) : m_path(std::move(path)) {}
    // On the first processing callback only, the file is removed and m_then runs, still on the
    // FileIO thread; a later read can then succeed only through a handle the loader already holds
    // open.
    void OnAsyncIOCompleted_ProcessingThread(const FileAsyncReadRequest&, EFileAsyncStatus) override
    {
        if (m_calls++ == 0)
        {
            ::unlink(m_path.c_str());
            if (m_then)
                m_then();
        }
    }
    // Optional hook that runs right after the unlink.
    std::function<void()> m_then;

private:
    std::string m_path;
    int m_calls = 0;
};

// Between the two reads of the target the cases read either 15 or 16 other files, or one other
// file followed by 99 or 100 more reads of it. With 16 others the target is evicted. With 1 + 99 =
// 100 reads it stays open, and 1 + 100 = 101 closes it.
TEST_F(AsyncLoaderTest, TheOpenFileCacheHoldsSixteenFilesAndClosesIdleOnes)
{
    const struct
    {
        const char* what;
        int others; // distinct files read between the two reads of the target
        int hits;   // further reads of the last of them
        EFileAsyncStatus second;
    } cases[] = {
        {"15 other files: still open", 15, 0, EFileAsyncStatus::kOk},
        {"16 other files: the 17th took its place", 16, 0, EFileAsyncStatus::kFailedToOpenFile},
        {"unused during the last 100 opens: still open", 1, 99, EFileAsyncStatus::kOk},
        {"unused during the last 101 opens: closed", 1, 100, EFileAsyncStatus::kFailedToOpenFile},
    };
    AsyncLoader::Resume();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each case pauses first, so that all its requests are queued before the FileIO thread
        // sees any of them.
        AsyncLoader::Pause();
        // A target of its own per case: on Windows the name of a file removed while the cache holds
        // it open stays taken until the cache closes it.
        const std::string target = "target" + std::to_string(&c - cases) + ".bin";
        m_dir.WriteFile(target, "target");
        for (int i = 0; i < c.others; ++i)
            m_dir.WriteFile("other" + std::to_string(i) + ".bin", "other");
        UnlinkAfterFirstRead unlinker(m_dir.Join(target));
        std::vector<FileAsyncControl*> controls;
        // Everything is queued before the thread wakes, so that the queue never runs dry between.
        controls.push_back(Read(target, 0, 0, &unlinker));
        for (int i = 0; i < c.others; ++i)
            controls.push_back(Read("other" + std::to_string(i) + ".bin", 0, 0, nullptr));
        // Repeated reads of the same other file keep the number of distinct files fixed while the
        // count of reads since the target was used grows.
        for (int i = 0; i < c.hits; ++i)
            controls.push_back(Read("other" + std::to_string(c.others - 1) + ".bin", 0, 0, nullptr));
        Recorder recorder;
        controls.push_back(Read(target, 0, 0, &recorder));
        AsyncLoader::Resume();
        for (FileAsyncControl* control : controls)
            control->Wait();
        // The first read always succeeds; only the second depends on whether the cache still holds
        // the target.
        EXPECT_EQ(controls.front()->GetStatus(), EFileAsyncStatus::kOk);
        EXPECT_EQ(controls.back()->GetStatus(), c.second);
        if (c.second == EFileAsyncStatus::kOk)
        {
            ASSERT_EQ(recorder.Calls().size(), 2u);
            EXPECT_EQ(recorder.Calls()[0].data, "target");
        }
        for (FileAsyncControl* control : controls)
            control->DropRef();
    }
}

// A request added while the FileIO thread reads finds the files of the one before still open: the
// cache is closed only when the queue has run dry.
TEST_F(AsyncLoaderTest, ARequestAddedDuringAReadKeepsTheCacheOpen)
{
    // The second read is issued from inside the first read's processing callback, after the file
    // has been unlinked, so it can only succeed if the handle is still cached.
    m_dir.WriteFile("target.bin", "target");
    UnlinkAfterFirstRead unlinker(m_dir.Join("target.bin"));
    Recorder recorder;
    // Atomic because m_then stores the control on the FileIO thread while the test thread reads
    // it.
    std::atomic<FileAsyncControl*> second{nullptr};
    const std::string path = m_dir.Join("target.bin");
    unlinker.m_then = [&]
    {
        FileAsyncReadRequest request;
        request.filename = path.c_str();
        request.callbacks = &recorder;
        FileAsyncControl* control = nullptr;
        FileAsyncRead(request, &control);
        second.store(control);
    };
    FileAsyncControl* first = Read("target.bin", 0, 0, &unlinker);
    AsyncLoader::Resume();
    first->Wait();
    // The processing callback runs before the first control is done, so the second control exists
    // by now.
    ASSERT_NE(second.load(), nullptr);
    second.load()->Wait();
    EXPECT_EQ(second.load()->GetStatus(), EFileAsyncStatus::kOk);
    ASSERT_EQ(recorder.Calls().size(), 2u);
    EXPECT_EQ(recorder.Calls()[0].data, "target");
    first->DropRef();
    second.load()->DropRef();
}

// The loader's records and the synchronous reads' controls live in pools charged to
// "Core/AsyncIO"; a clean shutdown gives their pages back, and one that finds a control still held
// reports it and keeps the pages for its late release.
TEST_F(AsyncLoaderTest, RecordsComeFromPoolsThatAShutdownGivesBack)
{
    // The tag index under which the loader's pools are expected to be charged.
    const int16 tag = static_cast<int16>(MemoryTags::Register("Core/AsyncIO").m_index);
    Recorder recorder;
    std::vector<FileAsyncControl*> controls;
    // Three requests queued on the paused loader; each holds a record in the entry pool and a
    // control in the control pool.
    for (int i = 0; i < 3; ++i)
        controls.push_back(Read("hundred.bin", 0, 0, &recorder));
    struct Expected
    {
        const char* name;
        uint64 pageSize;
    };
    // Both pools hold three elements in a single page of 0x40000 bytes (256 KiB).
    for (const Expected& e :
         {Expected{"Core/AsyncLoaderEntry:", 0x40000}, Expected{"Core/FileAsyncControl:", 0x40000}})
    {
        SCOPED_TRACE(e.name);
        Memory::Pool::Info pool;
        ASSERT_TRUE(FindPool(e.name, &pool));
        EXPECT_EQ(pool.numElements, 3u);
        EXPECT_EQ(pool.pageSizeInBytes, e.pageSize);
        EXPECT_EQ(pool.numPages, 1u) << "one page holds many records";
        EXPECT_EQ(pool.tag, tag);
    }
    {
        // Synchronous controls come from a pool of their own with the same tag; dropping the only
        // one brings the live count back to 0.
        ScopedCVar sync(Client_DebugDisableAsyncReads, "1");
        FileAsyncControl* phony = Read("hundred.bin", 0, 0, &recorder);
        Memory::Pool::Info pool;
        ASSERT_TRUE(FindPool("Core/PhonyFileAsyncControl:", &pool));
        EXPECT_EQ(pool.numElements, 1u);
        EXPECT_EQ(pool.tag, tag);
        phony->DropRef();
        EXPECT_EQ(GetLivePhonyFileAsyncControlCount(), 0u);
    }
    // Resume only now, after the pools were read with their three elements still present.
    AsyncLoader::Resume();
    for (FileAsyncControl* control : controls)
    {
        control->Wait();
        EXPECT_EQ(control->GetStatus(), EFileAsyncStatus::kOk);
    }
    // The pool list is only read while the FileIO thread is still (it closes files of another pool).
    for (size_t i = 1; i < controls.size(); ++i)
        controls[i]->DropRef();

    // One control still held: reported (the finalised entries went back), its page kept, and its
    // late release is harmless.
    {
        CapturingSink sink;
        // Shutdown finds controls[0] still held: it reports one control and no records, and raises
        // no "objects still alive" error.
        ShutdownFileSystem();
        EXPECT_TRUE(sink.Contains(Log::Error, "0 request records and 1 controls were never released"));
        EXPECT_FALSE(sink.Contains("objects still alive"));
    }
    // The held control keeps its page after shutdown, and its status is still readable.
    Memory::Pool::Info held;
    ASSERT_TRUE(FindPool("Core/FileAsyncControl:", &held));
    EXPECT_EQ(held.numElements, 1u);
    EXPECT_EQ(held.numPages, 1u);
    EXPECT_EQ(controls[0]->GetStatus(), EFileAsyncStatus::kOk);
    // Releasing it after shutdown returns it to the kept pool without any error.
    controls[0]->DropRef();

    // A second start and stop with nothing held is clean, and afterwards all three pools hold no
    // elements and no pages.
    InitFileSystem();
    {
        CapturingSink sink;
        ShutdownFileSystem();
        EXPECT_FALSE(sink.Contains("never released"));
        EXPECT_FALSE(sink.Contains("objects still alive"));
    }
    for (const char* name :
         {"Core/AsyncLoaderEntry:", "Core/FileAsyncControl:", "Core/PhonyFileAsyncControl:"})
    {
        SCOPED_TRACE(name);
        Memory::Pool::Info pool;
        ASSERT_TRUE(FindPool(name, &pool));
        EXPECT_EQ(pool.numElements, 0u);
        EXPECT_EQ(pool.numPages, 0u);
    }
    // Restarted so that TearDown has a running file system to shut down.
    InitFileSystem();
}

// Twenty rounds of start and stop, each time checking that the FileIO and Decompress threads are
// alive. Odd rounds resume the loader first, so shutdown is exercised both paused and running.
TEST(AsyncLoaderLifecycle, StartsAndStopsRepeatedlyWithBothThreads)
{
    ASSERT_FALSE(IsFileSystemInitialized());
    for (int round = 0; round < 20; ++round)
    {
        InitFileSystem();
        std::vector<std::string> live;
        // The registry is locked while the thread list is walked, so no thread can join or leave
        // it meanwhile.
        Threading::LockRegistry();
        for (ThreadInfo* info = ThreadInfo::first; info; info = info->next)
            if (!info->IsFinished())
                live.push_back(info->name);
        Threading::UnlockRegistry();
        EXPECT_NE(std::find(live.begin(), live.end(), "FileIO"), live.end());
        EXPECT_NE(std::find(live.begin(), live.end(), "Decompress"), live.end());
        if (round % 2)
            AsyncLoader::Resume();
        ShutdownFileSystem();
        // After shutdown the loader reports itself uninitialised.
        EXPECT_FALSE(AsyncLoader::IsInitialized());
    }
    // Without a loader, reads are synchronous.
    TempDir dir;
    dir.WriteFile("f", "abc");
    const std::string path = dir.Join("f");
    FileAsyncReadRequest request;
    request.filename = path.c_str();
    FileAsyncControl* control = nullptr;
    // With no loader running the read is done synchronously, so the returned control already holds
    // kOk.
    FileAsyncRead(request, &control);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(control->GetStatus(), EFileAsyncStatus::kOk);
    control->DropRef();
}

// The asynchronous reading benchmark over files that are emptied and refilled while it runs: a file
// found empty by the walk and read after it has grown must not be read into a slot's smaller buffer
// (the sanitizer builds see any such overflow).
TEST_F(AsyncLoaderTest, ReadingBenchmarkSurvivesFilesGrowingBehindTheWalk)
{
    // The benchmark runs as a console command, so the command system must exist.
    if (!CmdSystem::IsInitialized())
        CmdSystem::Init();
    for (int i = 0; i < 16; ++i)
        m_dir.WriteFile("small" + std::to_string(i) + ".dds", std::string(4096, 's'));
    std::vector<std::filesystem::path> growing;
    // Eight files start empty; the thread below keeps emptying them and growing them to 1 MiB
    // while the benchmark walks the folder.
    for (int i = 0; i < 8; ++i)
    {
        m_dir.WriteFile("growing" + std::to_string(i) + ".dds", "");
        growing.emplace_back(m_dir.Join("growing" + std::to_string(i) + ".dds"));
    }
    std::atomic<bool> stop{false};
    std::thread grower(
        [&]
        {
            // Each pass truncates every growing file to 0 and then extends it to 1 MiB, so a size
            // seen during the walk is often stale by the time the file is read.
            while (!stop.load())
                for (const std::filesystem::path& file : growing)
                {
                    std::error_code error;
                    std::filesystem::resize_file(file, 0, error);
                    EXPECT_FALSE(error) << error.message();
                    std::filesystem::resize_file(file, 1 << 20, error);
                    EXPECT_FALSE(error) << error.message();
                }
        });
    const std::string script = "Test.FileReadingPerformanceAsync " + m_dir.Path() + "\n";
    // Both the asynchronous path and the synchronous fallback, 40 runs each, to give the growth
    // many chances to land between the walk and the read.
    for (const char* disable : {"0", "1"})
    {
        ScopedCVar sync(Client_DebugDisableAsyncReads, disable);
        for (int run = 0; run < 40; ++run)
        {
            CmdSystem::AddText(script.c_str());
            CmdSystem::Execute();
        }
    }
    // The grower is stopped and joined before the check so that it cannot outlive the files.
    stop.store(true);
    grower.join();
    // No synchronous control outlived the runs that used the fallback.
    EXPECT_EQ(GetLivePhonyFileAsyncControlCount(), 0u);
}
