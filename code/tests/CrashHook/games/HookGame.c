/* A small game for the crash hook's own faults, linked with the hook's shared library as a studio's
 * game would be. Each mode sets up what a real game does around a crash:
 *
 *   HookGame MODE WRITER DUMP_FOLDER
 *
 * "cancel": a worker with a cancellation request pending (it makes no cancellation point) crashes.
 * "abort-during": a watchdog thread sends SIGABRT to the crashing thread while its crash is handled.
 * "recover-then-crash": a handler of the game's, installed before the hook, recovers one thread's
 *     fault with siglongjmp; then another thread crashes for real.
 * "recover-on-main-then-crash": the same, with the fault recovered on the main thread, which lives on.
 * "non-dumpable": the game marks itself non-dumpable (as anti-cheat does) and crashes.
 * "fork-annotate": one thread sets annotations without pause while the main thread forks 1000
 *     children that each set one; a child still running after 20 s is reported (exit 4).
 * "long-cwd": from a working directory longer than a page, adds a relative attachment and prints the
 *     result; no crash.
 *
 * Exits 3 when a crash did not end the game. */
#define _GNU_SOURCE
#include "CrashHook/CrashHook.h"

#include <errno.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Through an address of the first page, which is never mapped. */
__attribute__((noinline)) static void HookGame_WriteThroughNull(void)
{
    volatile int* nowhere = (volatile int*)(uintptr_t)64;
    *nowhere = 42;
}

static int g_go;

static void* CancelWorker(void* unused)
{
    (void)unused;
    while (!__atomic_load_n(&g_go, __ATOMIC_ACQUIRE))
    {
    }
    HookGame_WriteThroughNull();
    return NULL;
}

static int Cancel(void)
{
    pthread_t worker;
    if (pthread_create(&worker, NULL, CancelWorker, NULL) != 0)
        return 2;
    /* A deferred request: it is acted on at the worker's next cancellation point. */
    pthread_cancel(worker);
    __atomic_store_n(&g_go, 1, __ATOMIC_RELEASE);
    void* result = NULL;
    pthread_join(worker, &result);
    fprintf(stderr, "HookGame: the crashing worker was %s\n",
            result == PTHREAD_CANCELED ? "cancelled" : "ended");
    return 3;
}

static void Pause(long milliseconds)
{
    struct timespec pause = {milliseconds / 1000, (milliseconds % 1000) * 1000000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR)
    {
    }
}

static void* Watchdog(void* target)
{
    while (!__atomic_load_n(&g_go, __ATOMIC_ACQUIRE))
        Pause(1);
    /* The crashing thread is inside the hook by now: the writer it started takes longer. */
    Pause(50);
    pthread_kill(*(pthread_t*)target, SIGABRT);
    return NULL;
}

static int AbortDuring(void)
{
    static pthread_t self;
    self = pthread_self();
    pthread_t watchdog;
    if (pthread_create(&watchdog, NULL, Watchdog, &self) != 0)
        return 2;
    __atomic_store_n(&g_go, 1, __ATOMIC_RELEASE);
    HookGame_WriteThroughNull();
    return 3;
}

static __thread sigjmp_buf* t_recover;

/* A script sandbox's handler: a fault where the thread expects one goes back to its checkpoint. */
static void Recovering(int sig, siginfo_t* info, void* context)
{
    (void)sig;
    (void)info;
    (void)context;
    if (t_recover != NULL)
        siglongjmp(*t_recover, 1);
}

static void* RecoveringThread(void* recovered)
{
    sigjmp_buf checkpoint;
    t_recover = &checkpoint;
    if (sigsetjmp(checkpoint, 1) == 0)
        HookGame_WriteThroughNull();
    else
        *(int*)recovered = 1;
    t_recover = NULL;
    return NULL;
}

static void* CrashingThread(void* unused)
{
    (void)unused;
    HookGame_WriteThroughNull();
    return NULL;
}

static int RecoverThenCrash(int recovered)
{
    pthread_t thread;
    if (!recovered)
    {
        fprintf(stderr, "HookGame: the fault was not recovered\n");
        return 2;
    }
    fprintf(stderr, "HookGame: recovered one fault\n");
    if (pthread_create(&thread, NULL, CrashingThread, NULL) != 0)
        return 2;
    pthread_join(thread, NULL);
    return 3;
}

static void* Annotating(void* unused)
{
    (void)unused;
    static char value[MX_CRASH_HOOK_MAX_VALUE_BYTES + 1];
    memset(value, 'v', MX_CRASH_HOOK_MAX_VALUE_BYTES);
    for (unsigned i = 0; !__atomic_load_n(&g_go, __ATOMIC_ACQUIRE); ++i)
    {
        value[0] = (char)('a' + i % 26);
        MxCrashHook_SetAnnotation("frame", value);
    }
    return NULL;
}

static double Now(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

static int ForkAnnotate(void)
{
    pthread_t thread;
    if (pthread_create(&thread, NULL, Annotating, NULL) != 0)
        return 2;
    int result = 0;
    for (int i = 0; i < 1000 && result == 0; ++i)
    {
        const pid_t child = fork();
        if (child < 0)
            continue;
        if (child == 0)
        {
            MxCrashHook_SetAnnotation("child", "yes");
            _exit(0);
        }
        const double deadline = Now() + 20;
        int status = 0;
        pid_t ended = 0;
        while ((ended = waitpid(child, &status, WNOHANG)) == 0 && Now() < deadline)
            Pause(1);
        if (ended == 0)
        {
            fprintf(stderr, "HookGame: child %d of 1000 still sets its annotation after 20 s\n", i + 1);
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            result = 4;
        }
    }
    __atomic_store_n(&g_go, 1, __ATOMIC_RELEASE);
    pthread_join(thread, NULL);
    return result;
}

static int LongCwd(void)
{
    char name[201];
    memset(name, 'd', 200);
    name[200] = 0;
    for (int depth = 0; depth < 25; ++depth)
        if ((mkdir(name, 0700) != 0 && errno != EEXIST) || chdir(name) != 0)
            return 2;
    /* A marker for whoever traces the game: the attachment's work follows. */
    if (write(1, "attach\n", 7) != 7)
        return 2;
    const int result = MxCrashHook_AddAttachment("notes.txt");
    printf("result %d\n", result);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 4)
    {
        fprintf(stderr, "usage: HookGame MODE WRITER DUMP_FOLDER\n");
        return 2;
    }
    const char* mode = argv[1];
    if (strcmp(mode, "long-cwd") == 0)
        return LongCwd();
    int recovered = 0;
    const int recovering =
        strcmp(mode, "recover-then-crash") == 0 || strcmp(mode, "recover-on-main-then-crash") == 0;
    if (recovering)
    {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_sigaction = Recovering;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(SIGSEGV, &action, NULL);
    }
    MxCrashHookConfig config;
    memset(&config, 0, sizeof(config));
    config.size = sizeof(config);
    config.reporterPath = "/nonexistent/CrashReporter";
    config.writerPath = argv[2];
    config.dumpFolder = argv[3];
    config.silent = 1;
    const int installed = MxCrashHook_Install(&config);
    if (installed != MX_CRASH_HOOK_OK)
    {
        fprintf(stderr, "HookGame: the crash hook could not be installed (%d)\n", installed);
        return 2;
    }
    if (strcmp(mode, "cancel") == 0)
        return Cancel();
    if (strcmp(mode, "abort-during") == 0)
        return AbortDuring();
    if (strcmp(mode, "recover-then-crash") == 0)
    {
        pthread_t thread;
        if (pthread_create(&thread, NULL, RecoveringThread, &recovered) != 0)
            return 2;
        pthread_join(thread, NULL);
        return RecoverThenCrash(recovered);
    }
    if (strcmp(mode, "recover-on-main-then-crash") == 0)
    {
        RecoveringThread(&recovered);
        return RecoverThenCrash(recovered);
    }
    if (strcmp(mode, "non-dumpable") == 0)
    {
        prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
        HookGame_WriteThroughNull();
        return 3;
    }
    if (strcmp(mode, "fork-annotate") == 0)
        return ForkAnnotate();
    fprintf(stderr, "HookGame: no mode '%s'\n", mode);
    return 2;
}
