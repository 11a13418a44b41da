// The dump tests' own game: crashes through the crash hook in the ways the dumps must show.
//
//   DumpGame --writer PATH --dumps DIR --crash MODE [--max-stack-bytes N] [--plugin PATH]
//   DumpGame --crash held --ready PATH
//
// MODE: "library" (inside a versioned shared library), "deep" (about 2 MiB down a recursion),
// "overflow" (a recursion without end), "named" (on the main thread, with named threads waiting),
// "plugin" (inside a plugin loaded from PATH and deleted after loading), "arena" (on one of two
// threads whose stacks lie side by side in one mapping), "held" (no hook: two named
// threads crash at the same moment into a handler of the game's own on their alternate signal
// stacks and stay there; the file --ready PATH is made then, and the game waits to be ended).

#include "CrashHook/CrashHook.h"

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

extern "C" void DumpFoo_Crash(int value);

namespace
{
// Through an address of the first page, which is never mapped (not null itself, which the undefined
// behaviour sanitizer would stop first).
__attribute__((noinline)) void DumpGame_WriteThroughNull()
{
    volatile int* nowhere = reinterpret_cast<volatile int*>(static_cast<uintptr_t>(64));
    *nowhere = 42;
}

// About `bytes` of stack, then a crash at the bottom (frames of 4 KiB: a processor walks a few
// hundred of them, not thousands).
__attribute__((noinline)) int DumpGame_Descend(long bytes)
{
    volatile char frame[4096];
    frame[0] = static_cast<char>(bytes);
    if (bytes <= 0)
        DumpGame_WriteThroughNull();
    else
        frame[1] = static_cast<char>(DumpGame_Descend(bytes - static_cast<long>(sizeof(frame))));
    return frame[0] + frame[1];
}

// Deeper than any stack: the guard page below the stack stops it.
__attribute__((noinline)) int DumpGame_Recurse(int depth)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    if (depth < 0)
        return frame[0];
    return DumpGame_Recurse(depth + 1) + frame[0];
}

std::atomic<int> g_inHandler{0};
std::atomic<bool> g_go{false};

void HoldingHandler(int, siginfo_t*, void*)
{
    g_inHandler.fetch_add(1);
    for (;;)
        pause();
}

__attribute__((noinline)) void DumpGame_CrashTogether()
{
    while (!g_go.load())
    {
    }
    DumpGame_WriteThroughNull();
}

void* DumpGame_HeldThread(void* name)
{
    pthread_setname_np(pthread_self(), static_cast<const char*>(name));
    static thread_local char alternate[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternate;
    stack.ss_size = sizeof(alternate);
    sigaltstack(&stack, nullptr);
    DumpGame_CrashTogether();
    return nullptr;
}

void* DumpGame_Waiter(void*)
{
    for (;;)
        pause();
    return nullptr;
}

// Two threads whose stacks a job system carved from one arena, side by side: the lower one crashes
// while the upper one spins in a function of its own.
std::atomic<bool> g_upperRunning{false};

__attribute__((noinline)) void DumpGame_ArenaSpin()
{
    for (;;)
        asm volatile("" ::: "memory");
}

void* DumpGame_ArenaUpper(void*)
{
    pthread_setname_np(pthread_self(), "ArenaUpper");
    g_upperRunning.store(true);
    DumpGame_ArenaSpin();
    return nullptr;
}

void* DumpGame_ArenaLower(void*)
{
    pthread_setname_np(pthread_self(), "ArenaLower");
    DumpGame_WriteThroughNull();
    return nullptr;
}

void Arena()
{
    // Room for the thread's static TLS (64 KiB of it an alternate signal stack) above its frames.
    constexpr size_t kStack = 256 * 1024;
    char* arena = static_cast<char*>(
        mmap(nullptr, 4 * kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (arena == MAP_FAILED)
        return;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_t upper, lower;
    pthread_attr_setstack(&attributes, arena + 2 * kStack, kStack);
    if (pthread_create(&upper, &attributes, DumpGame_ArenaUpper, nullptr) != 0)
        _exit(3);
    while (!g_upperRunning.load())
    {
    }
    pthread_attr_setstack(&attributes, arena + kStack, kStack);
    if (pthread_create(&lower, &attributes, DumpGame_ArenaLower, nullptr) != 0)
        _exit(3);
    pthread_join(lower, nullptr);
}

int Held(const std::string& ready)
{
    struct sigaction action
    {
    };
    action.sa_sigaction = HoldingHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGSEGV, &action, nullptr);
    pthread_t threads[2];
    const char* names[2] = {"CrashingOne", "CrashingTwo"};
    for (int i = 0; i < 2; ++i)
        pthread_create(&threads[i], nullptr, DumpGame_HeldThread, const_cast<char*>(names[i]));
    g_go.store(true);
    while (g_inHandler.load() < 2)
        usleep(1000);
    if (std::FILE* file = std::fopen(ready.c_str(), "w"))
        std::fclose(file);
    for (;;)
        pause();
}
} // namespace

int main(int argc, char** argv)
{
    std::string writer, dumps, mode, plugin, ready;
    uint64_t maxStackBytes = 0;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string arg = argv[i];
        if (arg == "--writer")
            writer = argv[i + 1];
        else if (arg == "--dumps")
            dumps = argv[i + 1];
        else if (arg == "--crash")
            mode = argv[i + 1];
        else if (arg == "--max-stack-bytes")
            maxStackBytes = std::strtoull(argv[i + 1], nullptr, 10);
        else if (arg == "--plugin")
            plugin = argv[i + 1];
        else if (arg == "--ready")
            ready = argv[i + 1];
    }
    if (mode == "held")
        return Held(ready);

    MxCrashHookConfig config{};
    config.size = sizeof(config);
    config.reporterPath = "/nonexistent/CrashReporter";
    config.writerPath = writer.c_str();
    config.dumpFolder = dumps.c_str();
    config.maxDumpBytes = 64ull << 20;
    config.maxStackBytes = maxStackBytes;
    if (MxCrashHook_Install(&config) != MX_CRASH_HOOK_OK)
    {
        std::fprintf(stderr, "DumpGame: the crash hook could not be installed\n");
        return 2;
    }
    if (mode == "library")
        DumpFoo_Crash(1);
    else if (mode == "deep")
        DumpGame_Descend(2l << 20);
    else if (mode == "overflow")
        DumpGame_Recurse(0);
    else if (mode == "arena")
        Arena();
    else if (mode == "named")
    {
        pthread_setname_np(pthread_self(), "GameMain");
        const char* names[2] = {"Render", "Audio"};
        for (const char* name : names)
        {
            pthread_t thread;
            pthread_create(&thread, nullptr, DumpGame_Waiter, nullptr);
            pthread_setname_np(thread, name);
        }
        DumpGame_WriteThroughNull();
    }
    else if (mode == "plugin")
    {
        void* library = dlopen(plugin.c_str(), RTLD_NOW);
        if (library == nullptr)
        {
            std::fprintf(stderr, "DumpGame: %s\n", dlerror());
            return 2;
        }
        auto crash = reinterpret_cast<void (*)(int)>(dlsym(library, "DumpPlugin_Crash"));
        unlink(plugin.c_str());
        if (crash != nullptr)
            crash(1);
    }
    std::fprintf(stderr, "DumpGame: no crash for mode '%s'\n", mode.c_str());
    return 2;
}
