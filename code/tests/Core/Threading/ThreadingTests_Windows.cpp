// The thread registry on Windows: names the system reads back, priorities and affinity as the
// system reports them, waits on thread handles, and the exit hook of threads the engine did not
// start.

#include "Core/NativeFile_Windows.h"
#include "Core/Threading/Threading.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

using namespace Morvex;

namespace
{
struct Gate
{
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;

    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
    void Pass()
    {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return open; });
    }
};

// What the system says of the thread it runs on, read on that thread.
struct Probe
{
    Gate gate;
    std::atomic<int> runs{0};
    int priority = THREAD_PRIORITY_ERROR_RETURN;
    DWORD_PTR affinity = 0;
    std::string description;
    bool hasDescription = false;
};

using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);

GetThreadDescriptionFn FindGetThreadDescription()
{
    return reinterpret_cast<GetThreadDescriptionFn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
}

// The thread's description; false where the system has no descriptions.
bool ReadDescription(HANDLE thread, std::string& out)
{
    const GetThreadDescriptionFn get = FindGetThreadDescription();
    PWSTR text = nullptr;
    if (get == nullptr || FAILED(get(thread, &text)) || text == nullptr)
        return false;
    out = WideToUtf8(text);
    ::LocalFree(text);
    return true;
}

void ProbeEntry(void* p)
{
    auto* probe = static_cast<Probe*>(p);
    probe->gate.Pass();
    probe->priority = ::GetThreadPriority(::GetCurrentThread());
    // SetThreadAffinityMask answers the mask it replaces; put it straight back.
    probe->affinity = ::SetThreadAffinityMask(::GetCurrentThread(), 1);
    if (probe->affinity != 0)
        ::SetThreadAffinityMask(::GetCurrentThread(), probe->affinity);
    probe->hasDescription = ReadDescription(::GetCurrentThread(), probe->description);
    probe->runs++;
}

ThreadHandle Start(Probe& probe, ThreadPriority priority, const char* name,
                   uint64 affinity = Threading::kNoAffinity)
{
    return Threading::StartThread(0x20000, priority, ProbeEntry, &probe, name, affinity);
}
} // namespace

// The name reaches the system (a debugger or a profiler shows it), in full and in any language; a
// later SetThreadName changes it.
TEST(ThreadRegistryWindows, ThreadNamesAreTheSystemsDescriptions)
{
    Probe probe;
    const char* name = "Sender \xc3\xbc\xe5\x90\x8d";
    ThreadHandle h = Start(probe, ThreadPriority::Normal, name);
    ASSERT_NE(h, nullptr);
    Threading::SetThreadName(h, "Renamed sender");
    probe.gate.Open();
    ASSERT_TRUE(Threading::WaitForThreads(&h, 1, Threading::kInfinite));
    EXPECT_EQ(probe.runs, 1);
    if (!probe.hasDescription)
        GTEST_SKIP() << "this system has no thread descriptions (GetThreadDescription)";
    EXPECT_EQ(probe.description, "Renamed sender");

    // The calling thread's name, through the debugger's exception and the description alike: the
    // process goes on with no debugger attached.
    Probe second;
    ThreadHandle h2 = Start(second, ThreadPriority::Normal, name);
    ASSERT_NE(h2, nullptr);
    second.gate.Open();
    ASSERT_TRUE(Threading::WaitForThreads(&h2, 1, Threading::kInfinite));
    EXPECT_EQ(second.description, name);
}

TEST(ThreadRegistryWindows, PrioritiesAndAffinityAreTheSystems)
{
    const struct
    {
        ThreadPriority priority;
        int expected;
    } cases[] = {{ThreadPriority::High, THREAD_PRIORITY_ABOVE_NORMAL},
                 {ThreadPriority::Normal, THREAD_PRIORITY_NORMAL},
                 {ThreadPriority::Low, THREAD_PRIORITY_BELOW_NORMAL}};
    for (const auto& c : cases)
    {
        Probe probe;
        ThreadHandle h = Start(probe, c.priority, "Prioritised", 1);
        ASSERT_NE(h, nullptr);
        probe.gate.Open();
        ASSERT_TRUE(Threading::WaitForThreads(&h, 1, Threading::kInfinite));
        EXPECT_EQ(probe.priority, c.expected) << Threading::GetPriorityName(c.priority);
        EXPECT_EQ(probe.affinity, static_cast<DWORD_PTR>(1));
    }
}

// Any number of waits on one handle, before and after the end, from several threads; a limited wait
// on a running thread times out.
TEST(ThreadRegistryWindows, WaitsOnThreadHandles)
{
    Probe probe;
    ThreadHandle h = Start(probe, ThreadPriority::Normal, "Waited");
    ASSERT_NE(h, nullptr);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(Threading::WaitForThreads(&h, 1, 50));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(50));
    std::atomic<int> ended{0};
    std::thread waiter([&] { ended += Threading::WaitForThreads(&h, 1, Threading::kInfinite) ? 1 : 0; });
    probe.gate.Open();
    EXPECT_TRUE(Threading::WaitForThreads(&h, 1, 60000));
    waiter.join();
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(Threading::WaitForThreads(&h, 1, 0));
}

// A thread the engine did not start registers on first use and leaves the registry when it ends:
// the system's per-thread exit callback runs for it.
TEST(ThreadRegistryWindows, ForeignThreadLeavesTheRegistryOnExit)
{
    ThreadInfo* foreign = nullptr;
    std::thread t([&] { foreign = Threading::GetCurrentThreadInfo(); });
    t.join();
    ASSERT_NE(foreign, nullptr);
    Threading::LockRegistry();
    bool listed = false;
    for (ThreadInfo* info = ThreadInfo::first; info; info = info->next)
        listed = listed || info == foreign;
    Threading::UnlockRegistry();
    EXPECT_FALSE(listed);
}
