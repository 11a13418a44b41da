/* The crash hook: signal handlers that hand a crash to the dump writer.
 *
 * Everything the handler needs is made at install time: the writer's whole argument list, the
 * writer's opened file, the alternate stack. At crash time the handler only makes system calls
 * (fstat, socketpair, clone, execveat, prctl, write, waitpid, sigaction, tgkill): it never allocates
 * and takes no lock, so a crash inside the heap's own work, or with the heap's lock held, is handled
 * like any other.
 *
 * The writer runs as the player with the game's environment and may read all of the game's memory:
 * only a file that root or the game's user owns and that nobody else may change is run, and it is
 * run through the descriptor opened at install time, never by its path again (a file put at that
 * path later is not the one that was checked). */

#define _GNU_SOURCE
#include "CrashHook/CrashHook.h"

#include "CrashHook/CrashRecord.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

extern char** environ;

enum
{
    kMaxText = 4096,
    kMaxWildcards = 64,
    kMaxArgs = 24 + 2 * kMaxWildcards,
    kAltStackBytes = 64 * 1024,
};

static const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
#define SIGNAL_COUNT ((int)(sizeof(kSignals) / sizeof(kSignals[0])))

/* What a crash starts, made at install time: the writer's command line and its file, opened and
 * checked then (fd -1: there was no writer). Replaced by a later install; the old one is kept (a
 * crash on another thread may be reading it), only its descriptor is closed. */
typedef struct Launch
{
    char** argv;
    int fd;
    dev_t device;
    ino_t inode;
} Launch;
static Launch* volatile g_launch;
/* Who may own the writer and the reporter besides root. */
static uid_t g_gameUser;
static struct sigaction g_previous[SIGNAL_COUNT];
static int g_installed;
/* The crash being handled: the process in the high half, its crashing thread in the low half (0:
 * none). A child forked while a crash is handled inherits the mark; the process id tells it the
 * mark is its parent's, not its own. */
static volatile uint64_t g_crashMark;
static pthread_key_t g_stackKey;
/* Where the writer's child stops closing descriptors when the system cannot close a range. */
static int g_maxDescriptors = 1024;
static pthread_once_t g_keyOnce = PTHREAD_ONCE_INIT;

static char* CopyText(const char* text)
{
    const size_t length = strlen(text);
    char* copy = (char*)malloc(length + 1);
    if (copy != NULL)
        memcpy(copy, text, length + 1);
    return copy;
}

/* A path as given when absolute, else made absolute against the working directory now: the writer
 * starts the reporter from the reporter's own folder. */
static char* CopyPath(const char* path)
{
    if (path[0] == '/')
        return CopyText(path);
    char cwd[kMaxText + 1];
    if (getcwd(cwd, sizeof(cwd)) == NULL)
        return CopyText(path);
    const size_t a = strlen(cwd);
    const size_t b = strlen(path);
    char* copy = (char*)malloc(a + 1 + b + 1);
    if (copy != NULL)
    {
        memcpy(copy, cwd, a);
        copy[a] = '/';
        memcpy(copy + a + 1, path, b + 1);
    }
    return copy;
}

static int Given(const char* text)
{
    return text != NULL && text[0] != 0;
}

static int TooLong(const char* text)
{
    return text != NULL && strnlen(text, kMaxText + 1) > kMaxText;
}

static void FreeArgs(char** argv)
{
    if (argv == NULL)
        return;
    for (char** arg = argv; *arg != NULL; ++arg)
        free(*arg);
    free(argv);
}

/* Where BuildArgs puts the reporter's absolute path. */
enum
{
    kReporterArg = 8,
};

/* `v` in decimal into `out` (at least 21 bytes), without stdio. */
static void FormatDecimal(unsigned long long v, char* out)
{
    char reversed[32];
    int r = 0;
    do
    {
        reversed[r++] = (char)('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (int i = 0; i < r; ++i)
        out[i] = reversed[r - 1 - i];
    out[r] = 0;
}

/* CrashDumpWriter --record-fd 3 --dump-path D --max-bytes N --reporter R [--max-stack-bytes N] --
 * <the reporter's switches but --id, which the writer adds with the dump's fresh id>. */
static char** BuildArgs(const MxCrashHookConfig* c, const char* language, uint64_t maxStackBytes)
{
    char** argv = (char**)calloc(kMaxArgs + 1, sizeof(char*));
    if (argv == NULL)
        return NULL;
    int n = 0;
    int ok = 1;
#define ADD(text) (ok = ok && (argv[n] = CopyText(text)) != NULL, ++n)
#define ADD_PATH(text) (ok = ok && (argv[n] = CopyPath(text)) != NULL, ++n)
    char* reporter = CopyPath(c->reporterPath);
    if (reporter == NULL)
    {
        free(argv);
        return NULL;
    }
    if (Given(c->writerPath))
        ADD_PATH(c->writerPath);
    else
    {
        /* Beside the reporter. */
        const char* slash = strrchr(reporter, '/');
        const size_t folder = slash ? (size_t)(slash - reporter + 1) : 0;
        char* path = (char*)malloc(folder + sizeof("CrashDumpWriter"));
        if (path != NULL)
        {
            memcpy(path, reporter, folder);
            memcpy(path + folder, "CrashDumpWriter", sizeof("CrashDumpWriter"));
        }
        argv[n++] = path;
        ok = path != NULL;
    }
    char bytes[32];
    const unsigned long long maxBytes = c->maxDumpBytes ? (unsigned long long)c->maxDumpBytes : 64ull << 20;
    {
        /* Decimal, without stdio. */
        char reversed[32];
        int r = 0;
        unsigned long long v = maxBytes;
        do
        {
            reversed[r++] = (char)('0' + v % 10);
            v /= 10;
        } while (v != 0);
        for (int i = 0; i < r; ++i)
            bytes[i] = reversed[r - 1 - i];
        bytes[r] = 0;
    }
    ADD("--record-fd");
    ADD("3");
    ADD("--dump-path");
    ADD_PATH(c->dumpFolder);
    ADD("--max-bytes");
    ADD(bytes);
    ADD("--reporter");
    ADD(reporter);
    if (maxStackBytes != 0)
    {
        char stackBytes[32];
        FormatDecimal(maxStackBytes, stackBytes);
        ADD("--max-stack-bytes");
        ADD(stackBytes);
    }
    ADD("--");
    ADD("--dump-path");
    ADD_PATH(c->dumpFolder);
    if (Given(c->userPath))
    {
        ADD("--user-path");
        ADD_PATH(c->userPath);
    }
    if (Given(c->product))
    {
        ADD("--product");
        ADD(c->product);
    }
    for (uint32_t i = 0; i < c->wildcardCount; ++i)
    {
        if (!Given(c->wildcards[i]))
            continue;
        ADD("--wc");
        ADD_PATH(c->wildcards[i]);
    }
    if (Given(c->additional))
    {
        ADD("--additional");
        ADD(c->additional);
    }
    if (Given(language))
    {
        ADD("--lang");
        ADD(language);
    }
    if (c->silent)
        ADD("--silent");
#undef ADD
#undef ADD_PATH
    free(reporter);
    if (!ok)
    {
        FreeArgs(argv);
        return NULL;
    }
    return argv;
}

/* The game user's private group, or (gid_t)-1. Systems that give every user a group of their own
 * (with a umask of 002) make the user's files writable by that group: such a file is still the
 * user's alone. The group is private when it is the user's primary group and lists no other member.
 * Found at install time: the crash-time check only compares numbers. */
static gid_t g_privateGroup = (gid_t)-1;

static gid_t PrivateGroupOf(uid_t user)
{
    char userBuffer[4096];
    char groupBuffer[16384];
    struct passwd pw;
    struct passwd* foundUser = NULL;
    if (getpwuid_r(user, &pw, userBuffer, sizeof(userBuffer), &foundUser) != 0 || foundUser == NULL)
        return (gid_t)-1;
    struct group gr;
    struct group* foundGroup = NULL;
    if (getgrgid_r(pw.pw_gid, &gr, groupBuffer, sizeof(groupBuffer), &foundGroup) != 0 || foundGroup == NULL)
        return (gid_t)-1;
    for (char** member = gr.gr_mem; member != NULL && *member != NULL; ++member)
        if (strcmp(*member, pw.pw_name) != 0)
            return (gid_t)-1;
    return pw.pw_gid;
}

/* Another user than the game's may write to the file through its mode. */
static int OthersMayWrite(const struct stat* st)
{
    return (st->st_mode & S_IWOTH) != 0 || ((st->st_mode & S_IWGRP) != 0 && st->st_gid != g_privateGroup);
}

static int Trusted(const struct stat* st)
{
    return (st->st_uid == 0 || st->st_uid == g_gameUser) && !OthersMayWrite(st);
}

/* Install time: names on stderr why `path` may not be run. Returns non-zero when it may. */
static int CheckInstalledFile(const char* what, const char* path, const struct stat* st)
{
    if (!S_ISREG(st->st_mode))
    {
        fprintf(stderr, "crash hook: refusing the %s '%s': it is not a regular file\n", what, path);
        return 0;
    }
    if (st->st_uid != 0 && st->st_uid != g_gameUser)
    {
        fprintf(
            stderr,
            "crash hook: refusing the %s '%s': it belongs to user %u, not to root or the game's user %u\n",
            what, path, (unsigned)st->st_uid, (unsigned)g_gameUser);
        return 0;
    }
    if (OthersMayWrite(st))
    {
        fprintf(stderr, "crash hook: refusing the %s '%s': group or others may change it (mode %03o)\n", what,
                path, (unsigned)(st->st_mode & 07777));
        return 0;
    }
    return 1;
}

/* Opens and checks the writer. MX_CRASH_HOOK_OK with launch->fd the descriptor, or -1 when no file
 * is at `path` (a crash then writes no dump); else MX_CRASH_HOOK_UNSAFE_FILE. */
static int OpenWriter(const char* path, Launch* launch)
{
    launch->fd = -1;
    /* A path descriptor needs no read permission; execveat runs the file through it. */
    const int fd = open(path, O_PATH | O_CLOEXEC);
    if (fd < 0)
        return MX_CRASH_HOOK_OK;
    struct stat st;
    if (fstat(fd, &st) != 0 || !CheckInstalledFile("dump writer", path, &st))
    {
        close(fd);
        return MX_CRASH_HOOK_UNSAFE_FILE;
    }
    launch->fd = fd;
    launch->device = st.st_dev;
    launch->inode = st.st_ino;
    return MX_CRASH_HOOK_OK;
}

/* The writer starts the reporter by its path and checks it again then; a reporter that is not
 * there yet is no error (the dump is still written). */
static int CheckReporter(const char* path)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return MX_CRASH_HOOK_OK;
    return CheckInstalledFile("crash reporter", path, &st) ? MX_CRASH_HOOK_OK : MX_CRASH_HOOK_UNSAFE_FILE;
}

static int IsCheckedWriter(int fd, const Launch* launch)
{
    struct stat st;
    return fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == launch->device && st.st_ino == launch->inode &&
           S_ISREG(st.st_mode) && Trusted(&st);
}

/* Crash time: a descriptor of the file checked at install that nobody has taken over or opened
 * to others since, or -1. A game that closes descriptors it did not open (or reuses their
 * numbers) loses ours; the file is then opened again by its path, and taken only when it is
 * still the same file. Returns `launch->fd` or a new descriptor the caller closes. */
static int OpenCheckedWriter(const Launch* launch)
{
    if (IsCheckedWriter(launch->fd, launch))
        return launch->fd;
    const int fd = open(launch->argv[0], O_PATH | O_CLOEXEC);
    if (fd >= 0 && IsCheckedWriter(fd, launch))
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

static void WriteError(const char* text)
{
    size_t left = strlen(text);
    while (left > 0)
    {
        const ssize_t n = write(2, text, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        left -= (size_t)n;
    }
}

static void SendAll(int fd, const void* data, size_t size)
{
    const char* p = (const char*)data;
    while (size > 0)
    {
        const ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        size -= (size_t)n;
    }
}

static void FillRecord(MxCrashRecord* record, int sig, const siginfo_t* info, const ucontext_t* context,
                       pid_t tid)
{
    memset(record, 0, sizeof(*record));
    record->magic = MX_CRASH_RECORD_MAGIC;
    record->version = MX_CRASH_RECORD_VERSION;
    record->size = sizeof(*record);
    record->pid = getpid();
    record->tid = tid;
    record->signal = sig;
    record->code = info ? info->si_code : 0;
    /* Only a signal the kernel raised for a fault has an address; for one sent by a process
     * (abort, raise) the same bytes hold the sender's ids. */
    record->faultAddress = info && info->si_code > 0 ? (uint64_t)(uintptr_t)info->si_addr : 0;
#if defined(__x86_64__)
    if (context != NULL)
    {
        for (int i = 0; i < 23; ++i)
            record->gregs[i] = (uint64_t)context->uc_mcontext.gregs[i];
        if (context->uc_mcontext.fpregs != NULL)
        {
            memcpy(record->floatState, context->uc_mcontext.fpregs, sizeof(record->floatState));
            record->hasFloatState = 1;
        }
    }
#else
    (void)context;
#endif
}

/* Starts the writer, hands it the crash and waits until it has written the dump and started the
 * reporter. */
static void HandleCrash(int sig, siginfo_t* info, ucontext_t* context, pid_t tid)
{
    const Launch* launch = g_launch;
    if (launch == NULL || launch->fd < 0)
        return;
    const int writerFd = OpenCheckedWriter(launch);
    if (writerFd < 0)
    {
        WriteError("crash hook: the dump writer was changed since start-up (its owner or permissions): "
                   "no dump is written\n");
        return;
    }
    char** argv = launch->argv;
    MxCrashRecord record;
    FillRecord(&record, sig, info, context, tid);

    /* A socket rather than a pipe: a writer that never started closes its end, and a send with
     * MSG_NOSIGNAL then fails instead of killing the game with SIGPIPE. */
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    {
        if (writerFd != launch->fd)
            close(writerFd);
        return;
    }
    /* A raw clone: fork() would run the process's fork handlers, which may take locks the crash
     * left held. */
    const long child = syscall(SYS_clone, (unsigned long)SIGCHLD, 0, 0, 0, 0);
    if (child == 0)
    {
        /* The writer starts clean: no signal blocked (the crash signal is, here) or ignored (an
         * ignored SIGALRM would disable its time limit), and none of the game's descriptors but
         * the record's (the reporter it starts would hold the game's sockets and locks). */
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        struct sigaction defaults;
        memset(&defaults, 0, sizeof(defaults));
        defaults.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP)
                sigaction(sig, &defaults, NULL);
        /* The record goes to 3 and the writer's file to 4; either may sit on the other's number. */
        const int writer = fcntl(writerFd, F_DUPFD_CLOEXEC, 5);
        if (writer < 0)
            syscall(SYS_exit_group, 126);
        if (fds[0] == 3)
            fcntl(3, F_SETFD, 0);
        else if (dup2(fds[0], 3) != 3)
            syscall(SYS_exit_group, 126);
        if (dup3(writer, 4, O_CLOEXEC) != 4)
            syscall(SYS_exit_group, 126);
        if (syscall(SYS_close_range, 5u, ~0u, 0u) != 0)
            for (int fd = 5; fd < g_maxDescriptors; ++fd)
                close(fd);
        /* The checked file itself, not whatever is at its path now. A script is run by its
         * interpreter through /dev/fd/4, which must stay open for it: the kernel refuses with ENOENT
         * while the descriptor closes on exec. */
        syscall(SYS_execveat, 4, "", argv, environ, AT_EMPTY_PATH);
        if (errno == ENOENT)
        {
            fcntl(4, F_SETFD, 0);
            syscall(SYS_execveat, 4, "", argv, environ, AT_EMPTY_PATH);
        }
        syscall(SYS_exit_group, 127);
    }
    close(fds[0]);
    if (writerFd != launch->fd)
        close(writerFd);
    if (child > 0)
    {
        /* The writer reads this process with ptrace: allowed here even where only ancestors may
         * trace (Yama ptrace_scope 1). The record goes only once the permission is there. */
        prctl(PR_SET_PTRACER, (unsigned long)child, 0, 0, 0);
        SendAll(fds[1], &record, sizeof(record));
        close(fds[1]);
        int status;
        while (waitpid((pid_t)child, &status, 0) < 0 && errno == EINTR)
        {
        }
        prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    }
    else
        close(fds[1]);
}

static int SignalIndex(int sig)
{
    for (int i = 0; i < SIGNAL_COUNT; ++i)
        if (kSignals[i] == sig)
            return i;
    return -1;
}

static void Chain(int sig, siginfo_t* info, void* context)
{
    const int index = SignalIndex(sig);
    if (index < 0)
        return;
    const struct sigaction* previous = &g_previous[index];
    if (previous->sa_flags & SA_SIGINFO)
    {
        if (previous->sa_sigaction != NULL)
            previous->sa_sigaction(sig, info, context);
    }
    else if (previous->sa_handler != SIG_DFL && previous->sa_handler != SIG_IGN &&
             previous->sa_handler != NULL)
        previous->sa_handler(sig);
}

/* Ends the process with `sig`: the default action, sent to this thread, arrives as soon as the
 * handler returns (the signal is blocked until then). */
static void DieWith(int sig, pid_t tid)
{
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, NULL);
    syscall(SYS_tgkill, getpid(), tid, sig);
}

static uint64_t CrashMark(pid_t pid, pid_t tid)
{
    return (uint64_t)(uint32_t)pid << 32 | (uint32_t)tid;
}

/* Claims the crash for this thread. Returns 0 when claimed, else the mark that holds it (this
 * process's). A mark left by another process (a parent that crashed while this process was being
 * forked) is taken over. */
static uint64_t ClaimCrash(pid_t pid, pid_t tid)
{
    const uint64_t mine = CrashMark(pid, tid);
    uint64_t expected = __atomic_load_n(&g_crashMark, __ATOMIC_SEQ_CST);
    for (;;)
    {
        if (expected != 0 && (pid_t)(expected >> 32) == pid)
            return expected;
        if (__atomic_compare_exchange_n(&g_crashMark, &expected, mine, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return 0;
    }
}

static void Handler(int sig, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    const pid_t tid = (pid_t)syscall(SYS_gettid);
    /* getpid is a system call (the C library keeps no cached value): right in a forked child. */
    const uint64_t holder = ClaimCrash(getpid(), tid);
    if (holder != 0)
    {
        if ((pid_t)(uint32_t)holder != tid)
        {
            /* Another thread is handling its crash; the process ends with it. */
            for (;;)
            {
                struct timespec second = {1, 0};
                nanosleep(&second, NULL);
            }
        }
        /* A crash within the handling of this thread's crash: no second attempt. */
        DieWith(sig, tid);
        errno = savedErrno;
        return;
    }
    HandleCrash(sig, info, (ucontext_t*)context, tid);
    Chain(sig, info, context);
    DieWith(sig, tid);
    errno = savedErrno;
}

static void FreeThreadStack(void* stack)
{
    stack_t disable;
    memset(&disable, 0, sizeof(disable));
    disable.ss_flags = SS_DISABLE;
    sigaltstack(&disable, NULL);
    munmap(stack, kAltStackBytes);
}

static void MakeStackKey(void)
{
    pthread_key_create(&g_stackKey, FreeThreadStack);
}

int MxCrashHook_InitThread(void)
{
#if !defined(__x86_64__)
    return MX_CRASH_HOOK_UNSUPPORTED;
#else
    stack_t current;
    if (sigaltstack(NULL, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
        current.ss_size >= kAltStackBytes)
        return MX_CRASH_HOOK_OK;
    pthread_once(&g_keyOnce, MakeStackKey);
    void* stack = mmap(NULL, kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED)
        return MX_CRASH_HOOK_NO_MEMORY;
    stack_t alternate;
    memset(&alternate, 0, sizeof(alternate));
    alternate.ss_sp = stack;
    alternate.ss_size = kAltStackBytes;
    if (sigaltstack(&alternate, NULL) != 0)
    {
        munmap(stack, kAltStackBytes);
        return MX_CRASH_HOOK_SYSTEM_ERROR;
    }
    /* Freed by the key's destructor when the thread ends (never for the main thread). */
    pthread_setspecific(g_stackKey, stack);
    return MX_CRASH_HOOK_OK;
#endif
}

int MxCrashHook_Install(const MxCrashHookConfig* config)
{
#if !defined(__x86_64__)
    (void)config;
    return MX_CRASH_HOOK_UNSUPPORTED;
#else
    /* The structure grows at its end: a caller built before a field existed passes a smaller size. */
    if (config == NULL || config->size < offsetof(MxCrashHookConfig, language) ||
        !Given(config->reporterPath) || !Given(config->dumpFolder) || config->wildcardCount > kMaxWildcards ||
        (config->wildcardCount > 0 && config->wildcards == NULL))
        return MX_CRASH_HOOK_BAD_CONFIG;
    if (TooLong(config->reporterPath) || TooLong(config->dumpFolder) || TooLong(config->userPath) ||
        TooLong(config->product) || TooLong(config->additional) || TooLong(config->writerPath))
        return MX_CRASH_HOOK_BAD_CONFIG;
    const char* language = config->size >= offsetof(MxCrashHookConfig, language) + sizeof(config->language)
                               ? config->language
                               : NULL;
    if (TooLong(language))
        return MX_CRASH_HOOK_BAD_CONFIG;
    for (uint32_t i = 0; i < config->wildcardCount; ++i)
        if (TooLong(config->wildcards[i]))
            return MX_CRASH_HOOK_BAD_CONFIG;

    g_gameUser = geteuid();
    g_privateGroup = PrivateGroupOf(g_gameUser);
    Launch* launch = (Launch*)calloc(1, sizeof(Launch));
    const uint64_t maxStackBytes =
        config->size >= offsetof(MxCrashHookConfig, maxStackBytes) + sizeof(config->maxStackBytes)
            ? config->maxStackBytes
            : 0;
    char** argv = BuildArgs(config, language, maxStackBytes);
    if (argv == NULL || launch == NULL)
    {
        FreeArgs(argv);
        free(launch);
        return MX_CRASH_HOOK_NO_MEMORY;
    }
    launch->argv = argv;
    int checked = OpenWriter(argv[0], launch);
    if (checked == MX_CRASH_HOOK_OK)
        checked = CheckReporter(argv[kReporterArg]);
    if (checked == MX_CRASH_HOOK_OK)
        checked = MxCrashHook_InitThread();
    if (checked != MX_CRASH_HOOK_OK)
    {
        if (launch->fd >= 0)
            close(launch->fd);
        FreeArgs(argv);
        free(launch);
        return checked;
    }
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        g_maxDescriptors = files.rlim_cur > 65536 ? 65536 : (int)files.rlim_cur;
    /* The calls the handler makes through the C library are bound now, not at crash time. */
    (void)syscall(SYS_gettid);
    (void)getpid();

    /* The previous list stays (a crash on another thread may be reading it); its descriptor goes,
     * and such a crash then finds it no longer the writer's file. */
    Launch* previousLaunch = g_launch;
    g_launch = launch;
    if (previousLaunch != NULL && previousLaunch->fd >= 0)
    {
        close(previousLaunch->fd);
        previousLaunch->fd = -1;
    }
    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = Handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < SIGNAL_COUNT; ++i)
    {
        struct sigaction previous;
        if (sigaction(kSignals[i], &action, &previous) != 0)
            return MX_CRASH_HOOK_SYSTEM_ERROR;
        /* A second install keeps the handlers from before the first. */
        if (!g_installed)
            g_previous[i] = previous;
    }
    g_installed = 1;
    return MX_CRASH_HOOK_OK;
#endif
}

void MxCrashHook_Uninstall(void)
{
    if (!g_installed)
        return;
    for (int i = 0; i < SIGNAL_COUNT; ++i)
        sigaction(kSignals[i], &g_previous[i], NULL);
    g_installed = 0;
}
