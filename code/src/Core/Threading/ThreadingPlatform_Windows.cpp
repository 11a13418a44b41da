// Windows side of the thread registry.
//
// Mapping of the engine's thread model:
// - ThreadingPlatform::Lock/Unlock: a slim reader/writer lock (SRWLOCK_INIT, constant-initialised)
//   made recursive by an owner id and a depth.
// - CurrentThreadId: GetCurrentThreadId.
// - The thread exit hook: a fiber-local slot (FlsAlloc with a callback, once through InitOnceExecuteOnce);
//   the system runs the callback when a thread with a value ends, foreign threads included.
// - InitMainThread: nothing; priorities are absolute on Windows.
// - OpenMainThreadHandle: DuplicateHandle of GetCurrentThread into a real handle, plus a manual-reset
//   event (CreateEventW) that CloseMainThreadHandle sets and waits wait for.
// - CreateThread: CreateThread with the stack size as a reservation (STACK_SIZE_PARAM_IS_A_RESERVATION).
//   A handle is our own record around the thread's HANDLE, never freed once its thread exists; any
//   number of waits may hit it at once, as the system allows.
// - SetPriority: SetThreadPriority, High = THREAD_PRIORITY_ABOVE_NORMAL, Normal =
//   THREAD_PRIORITY_NORMAL, Low = THREAD_PRIORITY_BELOW_NORMAL.
// - SetAffinity: SetThreadAffinityMask.
// - SetName: MultiByteToWideChar(CP_UTF8) into 128 UTF-16 units; the debugger naming exception
//   0x406D1388 (RaiseException, swallowed by a vectored handler when no debugger takes it);
//   SetThreadDescription, looked up in kernel32 (GetProcAddress) once, when it exists.
// - Wait: WaitForSingleObject on the thread's HANDLE (the main thread's: its event), in slices below
//   INFINITE until the deadline.
// - MonotonicMs: QueryPerformanceCounter / QueryPerformanceFrequency.
// - Events: CreateEventW, SetEvent, ResetEvent, WaitForSingleObject, CloseHandle.
// - Semaphores: CreateSemaphoreW (initial 0, maximum 0x7FFFFFFF), WaitForSingleObject,
//   ReleaseSemaphore, CloseHandle.

#include "ThreadingPlatform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Morvex
{
struct ThreadHandleImpl
{
    HANDLE thread;      // a real handle (never the pseudo-handle of GetCurrentThread)
    HANDLE closedEvent; // main thread only: set by CloseMainThreadHandle
    ThreadInfo* info;
    uint32 threadId;
};

namespace
{
SRWLOCK GRegistryLock = SRWLOCK_INIT;
std::atomic<DWORD> GRegistryOwner{0};
uint32 GRegistryDepth = 0;

INIT_ONCE GFlsOnce = INIT_ONCE_STATIC_INIT;
DWORD GFlsIndex = FLS_OUT_OF_INDEXES;

ThreadHandleImpl GMainThreadHandle;

constexpr DWORD kNameException = 0x406D1388;

void WINAPI OnThreadExit(void* value)
{
    if (value != nullptr)
        Threading_OnThreadExit(static_cast<ThreadInfo*>(value));
}

BOOL CALLBACK AllocateFls(PINIT_ONCE, PVOID, PVOID*)
{
    GFlsIndex = ::FlsAlloc(OnThreadExit);
    if (GFlsIndex == FLS_OUT_OF_INDEXES)
        std::abort(); // only fails when the process is out of slots at start-up
    return TRUE;
}

DWORD FlsIndex()
{
    ::InitOnceExecuteOnce(&GFlsOnce, AllocateFls, nullptr, nullptr);
    return GFlsIndex;
}

DWORD WINAPI ThreadMain(void* arg)
{
    Threading_RunThreadEntry(static_cast<ThreadInfo*>(arg));
    return 0;
}

LONG CALLBACK SwallowNameException(EXCEPTION_POINTERS* exception)
{
    if (exception->ExceptionRecord->ExceptionCode == kNameException)
        return EXCEPTION_CONTINUE_EXECUTION;
    return EXCEPTION_CONTINUE_SEARCH;
}

// The older debuggers' way: they read the name from the exception's record at the first chance.
void RaiseNameException(const char* name, DWORD threadId)
{
#pragma pack(push, 8)
    struct ThreadNameInfo
    {
        DWORD type;
        LPCSTR name;
        DWORD threadId;
        DWORD flags;
    };
#pragma pack(pop)
    ThreadNameInfo record{0x1000, name, threadId, 0};
    PVOID handler = ::AddVectoredExceptionHandler(1, SwallowNameException);
    if (handler == nullptr)
        return; // without a handler to catch it, the exception would end the process
    ::RaiseException(kNameException, 0, sizeof(record) / sizeof(ULONG_PTR),
                     reinterpret_cast<const ULONG_PTR*>(&record));
    ::RemoveVectoredExceptionHandler(handler);
}

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetThreadDescriptionFn FindSetThreadDescription()
{
    static const auto function = reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    return function;
}

int WaitHandle(HANDLE handle, bool infinite, uint64 deadlineMs)
{
    for (;;)
    {
        DWORD slice = INFINITE;
        if (!infinite)
        {
            const uint64 now = ThreadingPlatform::MonotonicMs();
            const uint64 left = now >= deadlineMs ? 0 : deadlineMs - now;
            slice = left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
        }
        const DWORD result = ::WaitForSingleObject(handle, slice);
        if (result == WAIT_OBJECT_0)
            return 1;
        if (result != WAIT_TIMEOUT)
            return -1;
        if (!infinite && ThreadingPlatform::MonotonicMs() >= deadlineMs)
            return 0;
    }
}
} // namespace

void ThreadingPlatform::Lock()
{
    const DWORD self = ::GetCurrentThreadId();
    if (GRegistryOwner.load(std::memory_order_relaxed) == self)
    {
        ++GRegistryDepth;
        return;
    }
    ::AcquireSRWLockExclusive(&GRegistryLock);
    GRegistryOwner.store(self, std::memory_order_relaxed);
    GRegistryDepth = 1;
}

void ThreadingPlatform::Unlock()
{
    if (--GRegistryDepth != 0)
        return;
    GRegistryOwner.store(0, std::memory_order_relaxed);
    ::ReleaseSRWLockExclusive(&GRegistryLock);
}

uint32 ThreadingPlatform::CurrentThreadId()
{
    return static_cast<uint32>(::GetCurrentThreadId());
}

void ThreadingPlatform::SetExitHook(ThreadInfo* info)
{
    ::FlsSetValue(FlsIndex(), info);
}

ThreadInfo* ThreadingPlatform::GetExitHook()
{
    return static_cast<ThreadInfo*>(::FlsGetValue(FlsIndex()));
}

void ThreadingPlatform::InitMainThread()
{
}

ThreadHandle ThreadingPlatform::OpenMainThreadHandle()
{
    ThreadHandleImpl* h = &GMainThreadHandle;
    if (h->closedEvent == nullptr)
        h->closedEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    else
        ::ResetEvent(h->closedEvent);
    if (h->thread == nullptr)
    {
        HANDLE real = nullptr;
        if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &real, 0,
                              FALSE, DUPLICATE_SAME_ACCESS))
            h->thread = real;
    }
    h->threadId = CurrentThreadId();
    h->info = nullptr;
    return h;
}

void ThreadingPlatform::CloseMainThreadHandle(ThreadHandle h)
{
    // The record and its handles stay for the process's life: a late wait must still find them.
    if (h->closedEvent != nullptr)
        ::SetEvent(h->closedEvent);
}

ThreadHandle ThreadingPlatform::CreateThread(uint32 stackSize, ThreadInfo* info, uint32* threadId, int* error)
{
    // The C heap, not an engine heap: the caller holds the registry lock. The handle is never freed
    // once its thread exists, so that late waits on it stay valid.
    auto* h = static_cast<ThreadHandleImpl*>(std::calloc(1, sizeof(ThreadHandleImpl)));
    if (h == nullptr)
    {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    new (h) ThreadHandleImpl{};
    h->info = info;
    DWORD id = 0;
    h->thread = ::CreateThread(nullptr, stackSize, ThreadMain, info, STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
    if (h->thread == nullptr)
    {
        *error = static_cast<int>(::GetLastError());
        std::free(h);
        return nullptr;
    }
    h->threadId = id;
    *threadId = id;
    *error = 0;
    return h;
}

int ThreadingPlatform::SetPriority(ThreadHandle h, ThreadPriority priority)
{
    int value = THREAD_PRIORITY_NORMAL;
    if (priority == ThreadPriority::High)
        value = THREAD_PRIORITY_ABOVE_NORMAL;
    else if (priority == ThreadPriority::Low)
        value = THREAD_PRIORITY_BELOW_NORMAL;
    if (h->thread == nullptr || !::SetThreadPriority(h->thread, value))
        return h->thread == nullptr ? ERROR_INVALID_HANDLE : static_cast<int>(::GetLastError());
    return 0;
}

int ThreadingPlatform::SetAffinity(ThreadHandle h, uint64 mask)
{
    if (h->thread == nullptr)
        return ERROR_INVALID_HANDLE;
    if (::SetThreadAffinityMask(h->thread, static_cast<DWORD_PTR>(mask)) == 0)
        return static_cast<int>(::GetLastError());
    return 0;
}

void ThreadingPlatform::SetName(ThreadHandle h, const char* name)
{
    HANDLE thread = h == nullptr ? ::GetCurrentThread() : h->thread;
    const DWORD threadId = h == nullptr ? ::GetCurrentThreadId() : h->threadId;
    if (thread == nullptr)
        return;
    wchar_t wide[128] = {};
    if (::MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 127) == 0)
        wide[0] = 0;
    RaiseNameException(name, threadId);
    if (SetThreadDescriptionFn setDescription = FindSetThreadDescription())
        setDescription(thread, wide);
}

int ThreadingPlatform::Wait(ThreadHandle h, bool infinite, uint64 deadlineMs)
{
    if (h->threadId == CurrentThreadId() && h->closedEvent == nullptr)
        return -1; // a thread cannot outlive itself
    if (h->closedEvent != nullptr)
    {
        // The main thread: it "ends" when the registry closes its handle.
        if (::WaitForSingleObject(h->closedEvent, 0) == WAIT_OBJECT_0)
            return 1;
        if (h->threadId == CurrentThreadId())
            return -1;
        return WaitHandle(h->closedEvent, infinite, deadlineMs);
    }
    return WaitHandle(h->thread, infinite, deadlineMs);
}

uint64 ThreadingPlatform::MonotonicMs()
{
    LARGE_INTEGER counter;
    LARGE_INTEGER frequency;
    ::QueryPerformanceCounter(&counter);
    ::QueryPerformanceFrequency(&frequency);
    const int64 f = frequency.QuadPart > 0 ? frequency.QuadPart : 1;
    return static_cast<uint64>(counter.QuadPart / f * 1000 + counter.QuadPart % f * 1000 / f);
}

void* ThreadingPlatform::EventCreate(bool manualReset)
{
    return ::CreateEventW(nullptr, manualReset ? TRUE : FALSE, FALSE, nullptr);
}

void ThreadingPlatform::EventClose(void* event)
{
    if (event != nullptr)
        ::CloseHandle(static_cast<HANDLE>(event));
}

int ThreadingPlatform::EventSet(void* event)
{
    return ::SetEvent(static_cast<HANDLE>(event)) ? 0 : static_cast<int>(::GetLastError());
}

int ThreadingPlatform::EventReset(void* event)
{
    return ::ResetEvent(static_cast<HANDLE>(event)) ? 0 : static_cast<int>(::GetLastError());
}

bool ThreadingPlatform::EventWait(void* event, uint32 timeoutMs)
{
    // Threading::kInfinite is INFINITE; an auto-reset event is consumed by the successful wait.
    return ::WaitForSingleObject(static_cast<HANDLE>(event), timeoutMs) == WAIT_OBJECT_0;
}

void* ThreadingPlatform::SemaphoreCreate()
{
    return ::CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
}

void ThreadingPlatform::SemaphoreClose(void* semaphore)
{
    if (semaphore != nullptr)
        ::CloseHandle(static_cast<HANDLE>(semaphore));
}

int ThreadingPlatform::SemaphoreWait(void* semaphore)
{
    const DWORD result = ::WaitForSingleObject(static_cast<HANDLE>(semaphore), INFINITE);
    if (result == WAIT_OBJECT_0)
        return 0;
    return result == WAIT_FAILED ? static_cast<int>(::GetLastError()) : ERROR_INVALID_HANDLE;
}

int ThreadingPlatform::SemaphoreRelease(void* semaphore, int32 count)
{
    if (count <= 0)
        return 0;
    return ::ReleaseSemaphore(static_cast<HANDLE>(semaphore), count, nullptr)
               ? 0
               : static_cast<int>(::GetLastError());
}
} // namespace Morvex
