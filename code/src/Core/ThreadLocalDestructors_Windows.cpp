// Destructors of C++ thread_local objects on Windows (mingw-w64).
//
// __cxa_thread_atexit: the registration is kept in a pthread key of the threads library (winpthreads)
// created before any thread_local is touched, so that its destructor runs first at a thread's end;
// the main thread's list runs from atexit, as the C runtime ends the process.
//
// Why: GCC keeps thread_local variables in emulated TLS, whose storage a thread's end frees through a
// pthread key of its own. The runtime's own registration runs the destructors only afterwards (at
// DLL_THREAD_DETACH): each destructor then runs on freed storage and every other thread_local it reads
// is a fresh zero. The engine's end-of-thread work (the memory tags' last charges, the temporary
// pages, the lock-free pools' caches) lives in such destructors. A key made by a C runtime initialiser,
// before any C++ constructor, has the lowest number, and the threads library calls key destructors in that
// order, so the list below runs while the thread's variables are still its own.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <pthread.h>

#include <cstdlib>

namespace
{
struct Entry
{
    void (*destructor)(void*);
    void* object;
    Entry* next;
};

pthread_key_t GKey;
bool GKeyMade = false;
DWORD GMainThreadId = 0;
bool GMainListArmed = false;

// Newest first, as for objects of static storage; a destructor may register further objects, which
// run in turn.
void RunList(void* head)
{
    for (auto* entry = static_cast<Entry*>(head); entry != nullptr;)
    {
        Entry* next = entry->next;
        entry->destructor(entry->object);
        std::free(entry);
        if (next == nullptr && GKeyMade)
        {
            next = static_cast<Entry*>(pthread_getspecific(GKey));
            pthread_setspecific(GKey, nullptr);
        }
        entry = next;
    }
}

void RunMainThreadList()
{
    void* head = pthread_getspecific(GKey);
    pthread_setspecific(GKey, nullptr);
    RunList(head);
}

// Among the C runtime's own initialisers, which run before every C++ constructor of the program and
// the libraries: no thread_local has been touched yet, so emulated TLS has not made its key.
int MakeKey()
{
    GMainThreadId = ::GetCurrentThreadId();
    GKeyMade = pthread_key_create(&GKey, RunList) == 0;
    return 0;
}
} // namespace

extern "C" __attribute__((section(".CRT$XIU"), used)) int (*const morvex_MakeThreadLocalKey)() = MakeKey;

extern "C" int __cxa_thread_atexit(void (*destructor)(void*), void* object, void*)
{
    if (!GKeyMade)
        return -1;
    auto* entry = static_cast<Entry*>(std::malloc(sizeof(Entry)));
    if (entry == nullptr)
        return -1;
    entry->destructor = destructor;
    entry->object = object;
    entry->next = static_cast<Entry*>(pthread_getspecific(GKey));
    if (pthread_setspecific(GKey, entry) != 0)
    {
        std::free(entry);
        return -1;
    }
    // The threads library runs no key destructors for the process's first thread.
    if (::GetCurrentThreadId() == GMainThreadId && !GMainListArmed)
        GMainListArmed = std::atexit(RunMainThreadList) == 0;
    return 0;
}
