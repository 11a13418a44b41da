/* The crash hook: signal handlers that hand a crash to the dump writer.
 *
 * Everything the handler needs is made at install time: the writer's whole argument list, the
 * writer's opened file, the alternate stack, the stack the writer's child starts on. At crash time
 * the handler only makes system calls (fstat, socketpair, clone, execveat, prctl, getresuid, capget,
 * write, waitpid, sigaction, tgkill; none through a cancellation point): it never allocates and
 * takes no lock but the annotations' own (held by other threads for a copy's time, never by the
 * crashing one, and waited for a second at most), so a crash inside the heap's own work, or with
 * the heap's lock held, is handled like any other.
 *
 * The writer runs as the player with the game's environment and may read all of the game's memory:
 * only a file that root or the game's user owns and that nobody else may change is run, and it is
 * run through the descriptor opened at install time, never by its path again (a file put at that
 * path later is not the one that was checked). */

#define _GNU_SOURCE
#include "CrashHook/CrashHook.h"

#include "CrashHook/CrashRecord.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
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

/* The library loads on every C library from 2.17 on: the calls that later versions moved into libc
 * itself under a newer version are bound to the versions every release has (in libpthread and libdl
 * before 2.34, both named as needed by the shared library; compatibility entries of libc since). */
__asm__(".symver pthread_key_create, pthread_key_create@GLIBC_2.2.5");
__asm__(".symver pthread_setspecific, pthread_setspecific@GLIBC_2.2.5");
__asm__(".symver dlsym, dlsym@GLIBC_2.2.5");

enum
{
    kMaxText = 4096,
    kMaxWildcards = 64,
    kMaxArgs = 24 + 2 * kMaxWildcards,
    kAltStackBytes = 64 * 1024,
    kWriterStackBytes = 64 * 1024,
    kGuardBytes = 4096,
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
/* 0: no key yet, 1: being made, 2: made, 3: the system had none to give. */
static int g_stackKeyState;
/* Where the writer's child stops closing descriptors when the system cannot close a range. */
static int g_maxDescriptors = 1024;

/* fstat and stat as the system calls themselves: the C library's own entries for them are new in
 * 2.33 (before, they were inline calls of __fxstat and __xstat), and on x86-64 its struct stat is
 * the kernel's. */
static int FileStatus(int fd, struct stat* st)
{
    return (int)syscall(SYS_fstat, fd, st);
}

static int PathStatus(const char* path, struct stat* st)
{
    return (int)syscall(SYS_stat, path, st);
}

/* The crash path's own system calls, made through syscall() itself: the C library's close, send,
 * waitpid, nanosleep, open and write are cancellation points, and a crashing thread with a
 * cancellation request pending would be unwound out of the handler by the first of them (the game
 * then lives on, without its dump). Linux: each is the system call of its name; open is SYS_openat
 * at AT_FDCWD, send is SYS_sendto without an address, waitpid is SYS_wait4 without usage. */
static int CrashClose(int fd)
{
    return (int)syscall(SYS_close, fd);
}

static int CrashOpenPath(const char* path)
{
    return (int)syscall(SYS_openat, AT_FDCWD, path, O_PATH | O_CLOEXEC);
}

static ssize_t CrashWrite(int fd, const void* data, size_t size)
{
    return (ssize_t)syscall(SYS_write, fd, data, size);
}

static ssize_t CrashSend(int fd, const void* data, size_t size)
{
    return (ssize_t)syscall(SYS_sendto, fd, data, size, MSG_NOSIGNAL, NULL, 0);
}

static pid_t CrashWait(pid_t pid, int* status)
{
    return (pid_t)syscall(SYS_wait4, pid, status, 0, NULL);
}

static void CrashSleep(long nanoseconds)
{
    struct timespec pause = {nanoseconds / 1000000000, nanoseconds % 1000000000};
    syscall(SYS_nanosleep, &pause, NULL);
}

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
    if (FileStatus(fd, &st) != 0 || !CheckInstalledFile("dump writer", path, &st))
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
    if (PathStatus(path, &st) != 0)
        return MX_CRASH_HOOK_OK;
    return CheckInstalledFile("crash reporter", path, &st) ? MX_CRASH_HOOK_OK : MX_CRASH_HOOK_UNSAFE_FILE;
}

static int IsCheckedWriter(int fd, const Launch* launch)
{
    struct stat st;
    return fd >= 0 && FileStatus(fd, &st) == 0 && st.st_dev == launch->device && st.st_ino == launch->inode &&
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
    const int fd = CrashOpenPath(launch->argv[0]);
    if (fd >= 0 && IsCheckedWriter(fd, launch))
        return fd;
    if (fd >= 0)
        CrashClose(fd);
    return -1;
}

static void WriteError(const char* text)
{
    size_t left = strlen(text);
    while (left > 0)
    {
        const ssize_t n = CrashWrite(2, text, left);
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
        const ssize_t n = CrashSend(fd, p, size);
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

/* Annotations and attachments: fixed storage, written under a spin lock that is only ever held
 * with every signal of the holding thread blocked and never across a call that can fault (the
 * caller's texts are copied before), so that a signal handler on the same thread never finds it
 * held, and a crash never leaves it held. */
typedef struct Annotation
{
    uint32_t keyLength;
    uint32_t valueLength;
    char key[MX_CRASH_HOOK_MAX_KEY_BYTES];
    char value[MX_CRASH_HOOK_MAX_VALUE_BYTES];
} Annotation;
typedef struct Attachment
{
    uint32_t length;
    char path[MX_CRASH_HOOK_MAX_PATH_BYTES];
} Attachment;
static Annotation g_annotations[MX_CRASH_HOOK_MAX_ANNOTATIONS];
static uint32_t g_annotationCount;
static Attachment g_attachments[MX_CRASH_HOOK_MAX_ATTACHMENTS];
static uint32_t g_attachmentCount;
/* 0, or the process id of the lock's holder: a child forked while another thread held it finds its
 * parent's id there and takes the lock over. */
static int g_extrasLock;
/* What the crash sends after the record: made under the lock at the crash, sent after. */
enum
{
    kMaxExtrasBytes =
        sizeof(MxCrashExtrasHeader) +
        MX_CRASH_HOOK_MAX_ANNOTATIONS * (8 + MX_CRASH_HOOK_MAX_KEY_BYTES + MX_CRASH_HOOK_MAX_VALUE_BYTES) +
        MX_CRASH_HOOK_MAX_ATTACHMENTS * (4 + MX_CRASH_HOOK_MAX_PATH_BYTES),
};
static unsigned char g_extrasOut[kMaxExtrasBytes];

/* Always inlined: the acquire and release are then in the caller itself. Out of line, GCC under
 * ThreadSanitizer took the lock's call for one that cannot touch the (never escaping) table and read
 * the table before it. */
static inline __attribute__((always_inline)) void LockExtras(sigset_t* saved)
{
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, saved);
    const int self = (int)syscall(SYS_getpid);
    int expected = 0;
    while (
        !__atomic_compare_exchange_n(&g_extrasLock, &expected, self, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
    {
        /* Held in the process this one was forked from, by a thread that does not exist here: taken
         * over at the next try (the table may be half changed; its counts and lengths are bounded). */
        if (expected != self)
            continue;
        expected = 0;
        sched_yield();
    }
}

static inline __attribute__((always_inline)) void UnlockExtras(const sigset_t* saved)
{
    __atomic_store_n(&g_extrasLock, 0, __ATOMIC_RELEASE);
    sigprocmask(SIG_SETMASK, saved, NULL);
}

/* The length of `text` cut to at most `limit` bytes without splitting a UTF-8 character. */
static size_t CutUtf8(const char* text, size_t length, size_t limit)
{
    if (length <= limit)
        return length;
    size_t cut = limit;
    while (cut > 0 && ((unsigned char)text[cut] & 0xC0) == 0x80)
        --cut;
    return cut;
}

int MxCrashHook_SetAnnotation(const char* key, const char* value)
{
    if (key == NULL)
        return MX_CRASH_HOOK_BAD_ARGUMENT;
    /* Copied before the lock: a bad pointer of the caller's faults here, outside it. */
    char keyCopy[MX_CRASH_HOOK_MAX_KEY_BYTES + 1];
    const size_t keyLength = strnlen(key, sizeof(keyCopy));
    if (keyLength == 0 || keyLength > MX_CRASH_HOOK_MAX_KEY_BYTES)
        return MX_CRASH_HOOK_BAD_ARGUMENT;
    memcpy(keyCopy, key, keyLength);
    char valueCopy[MX_CRASH_HOOK_MAX_VALUE_BYTES + 1];
    size_t valueLength = 0;
    int result = MX_CRASH_HOOK_OK;
    if (value != NULL)
    {
        valueLength = strnlen(value, sizeof(valueCopy));
        memcpy(valueCopy, value, valueLength);
        const size_t cut = CutUtf8(valueCopy, valueLength, MX_CRASH_HOOK_MAX_VALUE_BYTES);
        if (cut != valueLength)
            result = MX_CRASH_HOOK_TRUNCATED;
        valueLength = cut;
    }
    sigset_t saved;
    LockExtras(&saved);
    uint32_t at = 0;
    while (at < g_annotationCount && (g_annotations[at].keyLength != keyLength ||
                                      memcmp(g_annotations[at].key, keyCopy, keyLength) != 0))
        ++at;
    if (value == NULL)
    {
        /* Removed; the others keep their order. */
        if (at < g_annotationCount)
        {
            memmove(&g_annotations[at], &g_annotations[at + 1],
                    (g_annotationCount - at - 1) * sizeof(Annotation));
            --g_annotationCount;
        }
    }
    else if (at == g_annotationCount && at == MX_CRASH_HOOK_MAX_ANNOTATIONS)
        result = MX_CRASH_HOOK_FULL;
    else
    {
        Annotation* slot = &g_annotations[at];
        if (at == g_annotationCount)
        {
            memcpy(slot->key, keyCopy, keyLength);
            slot->keyLength = (uint32_t)keyLength;
            ++g_annotationCount;
        }
        memcpy(slot->value, valueCopy, valueLength);
        slot->valueLength = (uint32_t)valueLength;
    }
    UnlockExtras(&saved);
    return result;
}

int MxCrashHook_AddAttachment(const char* path)
{
    if (path == NULL || path[0] == 0)
        return MX_CRASH_HOOK_BAD_ARGUMENT;
    char full[MX_CRASH_HOOK_MAX_PATH_BYTES + 2];
    size_t length = 0;
    if (path[0] != '/')
    {
        /* Made absolute now: the reporter runs in a folder of its own. The system call itself: the
         * C library's getcwd walks the tree, opening folders and allocating, when the folder's
         * path is longer than the buffer or unreachable from the root (Linux: SYS_getcwd, whose
         * result then is an error or a path not starting with '/'). */
        if (syscall(SYS_getcwd, full, sizeof(full)) <= 0 || full[0] != '/')
            return MX_CRASH_HOOK_BAD_ARGUMENT;
        length = strlen(full);
        if (length + 1 < sizeof(full))
            full[length++] = '/';
    }
    const size_t pathLength = strnlen(path, sizeof(full));
    if (length + pathLength > MX_CRASH_HOOK_MAX_PATH_BYTES)
        return MX_CRASH_HOOK_BAD_ARGUMENT;
    memcpy(full + length, path, pathLength);
    length += pathLength;
    /* The reporter takes a file's last part as a pattern: a name with * or ? would be one. */
    for (size_t i = length; i > 0 && full[i - 1] != '/'; --i)
        if (full[i - 1] == '*' || full[i - 1] == '?')
            return MX_CRASH_HOOK_BAD_ARGUMENT;
    sigset_t saved;
    LockExtras(&saved);
    int result = MX_CRASH_HOOK_OK;
    uint32_t at = 0;
    while (at < g_attachmentCount &&
           (g_attachments[at].length != length || memcmp(g_attachments[at].path, full, length) != 0))
        ++at;
    if (at == g_attachmentCount)
    {
        if (at == MX_CRASH_HOOK_MAX_ATTACHMENTS)
            result = MX_CRASH_HOOK_FULL;
        else
        {
            memcpy(g_attachments[at].path, full, length);
            g_attachments[at].length = (uint32_t)length;
            ++g_attachmentCount;
        }
    }
    UnlockExtras(&saved);
    return result;
}

static void Put(size_t* at, const void* data, size_t size)
{
    memcpy(g_extrasOut + *at, data, size);
    *at += size;
}

/* Crash time: the annotations and attachments in their wire form in g_extrasOut; returns its size,
 * 0 when there are none. Another thread may be setting one at this instant: it holds the lock for
 * a copy's time, so the wait is short; a holder that never lets go (stopped by a debugger) is not
 * waited for beyond about a second, and the table is read as it is. */
static size_t TakeExtras(void)
{
    const int self = (int)syscall(SYS_getpid);
    int expected = 0;
    int locked = 0;
    for (int tries = 0; tries < 1000 && !locked; ++tries)
    {
        expected = 0;
        locked = __atomic_compare_exchange_n(&g_extrasLock, &expected, self, 0, __ATOMIC_ACQUIRE,
                                             __ATOMIC_RELAXED);
        if (!locked && expected != self)
            locked = __atomic_compare_exchange_n(&g_extrasLock, &expected, self, 0, __ATOMIC_ACQUIRE,
                                                 __ATOMIC_RELAXED);
        if (!locked)
            CrashSleep(1000000);
    }
    MxCrashExtrasHeader header;
    memset(&header, 0, sizeof(header));
    header.magic = MX_CRASH_EXTRAS_MAGIC;
    header.annotationCount = g_annotationCount;
    header.attachmentCount = g_attachmentCount;
    if (header.annotationCount > MX_CRASH_HOOK_MAX_ANNOTATIONS)
        header.annotationCount = MX_CRASH_HOOK_MAX_ANNOTATIONS;
    if (header.attachmentCount > MX_CRASH_HOOK_MAX_ATTACHMENTS)
        header.attachmentCount = MX_CRASH_HOOK_MAX_ATTACHMENTS;
    size_t at = sizeof(header);
    for (uint32_t i = 0; i < header.annotationCount; ++i)
    {
        const Annotation* a = &g_annotations[i];
        uint32_t lengths[2] = {a->keyLength, a->valueLength};
        if (lengths[0] > MX_CRASH_HOOK_MAX_KEY_BYTES)
            lengths[0] = MX_CRASH_HOOK_MAX_KEY_BYTES;
        if (lengths[1] > MX_CRASH_HOOK_MAX_VALUE_BYTES)
            lengths[1] = MX_CRASH_HOOK_MAX_VALUE_BYTES;
        Put(&at, lengths, sizeof(lengths));
        Put(&at, a->key, lengths[0]);
        Put(&at, a->value, lengths[1]);
    }
    for (uint32_t i = 0; i < header.attachmentCount; ++i)
    {
        const Attachment* a = &g_attachments[i];
        uint32_t length = a->length > MX_CRASH_HOOK_MAX_PATH_BYTES ? MX_CRASH_HOOK_MAX_PATH_BYTES : a->length;
        Put(&at, &length, sizeof(length));
        Put(&at, a->path, length);
    }
    if (locked)
        __atomic_store_n(&g_extrasLock, 0, __ATOMIC_RELEASE);
    if (header.annotationCount == 0 && header.attachmentCount == 0)
        return 0;
    header.bytes = (uint32_t)(at - sizeof(header));
    memcpy(g_extrasOut, &header, sizeof(header));
    return at;
}

/* What the writer's child needs, filled by the crashing thread just before the clone: one crash
 * is handled at a time. */
typedef struct WriterStart
{
    int recordFd;
    int writerFd;
    char** argv;
} WriterStart;
static WriterStart g_writerStart;
/* The writer's child runs on this stack (mapped at install): it shares the game's memory and may
 * not touch the crashing thread's stack. */
static char* g_writerStack;

/* clone(flags, stack) that runs fn(arg) on `stackTop` in the child and ends the child with its
 * result. The C library's clone() would do the same, but older ones also overwrite the thread's
 * cached ids in memory the child shares with the crashing thread. Returns the child's id or -1. */
static long CloneVm(unsigned long flags, char* stackTop, int (*fn)(void*), void* arg)
{
#if defined(__x86_64__)
    void** sp = (void**)((uintptr_t)stackTop & ~(uintptr_t)15);
    *--sp = arg;
    *--sp = (void*)fn;
    long result;
    register long parentTid __asm__("rdx") = 0;
    register long childTid __asm__("r10") = 0;
    register long tls __asm__("r8") = 0;
    /* The child pops fn and arg off its new stack and calls fn with the stack 16-byte aligned;
     * the parent falls through with the child's id (or -errno). */
    __asm__ volatile("syscall\n\t"
                     "test %%rax, %%rax\n\t"
                     "jnz 1f\n\t"
                     "xor %%ebp, %%ebp\n\t"
                     "pop %%rax\n\t"
                     "pop %%rdi\n\t"
                     "call *%%rax\n\t"
                     "mov %%eax, %%edi\n\t"
                     "mov %[exitGroup], %%eax\n\t"
                     "syscall\n\t"
                     "hlt\n\t"
                     "1:\n\t"
                     : "=a"(result)
                     : "a"((long)SYS_clone), "D"(flags), "S"(sp), "r"(parentTid), "r"(childTid),
                       "r"(tls), [exitGroup] "i"(SYS_exit_group)
                     : "rcx", "r11", "memory");
    return result < 0 ? -1 : result;
#else
    (void)flags;
    (void)stackTop;
    (void)fn;
    (void)arg;
    return -1;
#endif
}

/* The writer's child: runs in the game's memory on the hook's stack until execveat, so it only
 * makes system calls and writes nothing but its own stack (and errno, which the handler puts
 * back). */
static int StartWriter(void* data)
{
    const WriterStart* start = (const WriterStart*)data;
    /* The writer starts clean: no signal blocked (the crash signal is, here) or ignored (an ignored
     * SIGALRM would disable its time limit), and none of the game's descriptors but the record's
     * (the reporter it starts would hold the game's sockets and locks). Every signal stays blocked
     * until the game's handlers are gone: one of them running here would run in the game's memory. */
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, NULL);
    struct sigaction defaults;
    memset(&defaults, 0, sizeof(defaults));
    defaults.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &defaults, NULL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    /* The record goes to 3 and the writer's file to 4; either may sit on the other's number. */
    const int writer = fcntl(start->writerFd, F_DUPFD_CLOEXEC, 5);
    if (writer < 0)
        return 126;
    if (start->recordFd == 3)
        fcntl(3, F_SETFD, 0);
    else if (dup2(start->recordFd, 3) != 3)
        return 126;
    if (dup3(writer, 4, O_CLOEXEC) != 4)
        return 126;
    if (syscall(SYS_close_range, 5u, ~0u, 0u) != 0)
        for (int fd = 5; fd < g_maxDescriptors; ++fd)
            CrashClose(fd);
    /* The checked file itself, not whatever is at its path now. A script is run by its interpreter
     * through /dev/fd/4, which must stay open for it: the kernel refuses with ENOENT while the
     * descriptor closes on exec. */
    syscall(SYS_execveat, 4, "", start->argv, environ, AT_EMPTY_PATH);
    if (errno == ENOENT)
    {
        fcntl(4, F_SETFD, 0);
        syscall(SYS_execveat, 4, "", start->argv, environ, AT_EMPTY_PATH);
    }
    return 127;
}

/* A game that made itself non-dumpable (anti-cheat and DRM do; the kernel does after a change of
 * user) may not be read by the writer, which runs as the same user: the process is made dumpable
 * for the dump's time. Only when all its user and group ids are one and the same and it holds no
 * capability: a setuid game, or one with file capabilities, is not opened to the player. Returns
 * the setting to put back afterwards, or -1 when nothing was changed. Linux: getresuid, getresgid,
 * capget and prctl(PR_GET_DUMPABLE / PR_SET_DUMPABLE) as system calls. */
static int MakeDumpable(void)
{
    if (syscall(SYS_prctl, PR_GET_DUMPABLE, 0, 0, 0, 0) != 0)
        return -1;
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (syscall(SYS_getresuid, &ruid, &euid, &suid) != 0 ||
        syscall(SYS_getresgid, &rgid, &egid, &sgid) != 0 || ruid != euid || ruid != suid || rgid != egid ||
        rgid != sgid)
        return -1;
    struct __user_cap_header_struct header;
    memset(&header, 0, sizeof(header));
    header.version = _LINUX_CAPABILITY_VERSION_3;
    struct __user_cap_data_struct capabilities[2];
    memset(capabilities, 0, sizeof(capabilities));
    if (syscall(SYS_capget, &header, capabilities) != 0 || capabilities[0].permitted != 0 ||
        capabilities[1].permitted != 0)
        return -1;
    return syscall(SYS_prctl, PR_SET_DUMPABLE, 1, 0, 0, 0) == 0 ? 0 : -1;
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
    /* Nothing follows the record when the game set none: a writer from before annotations reads
     * exactly what it always did. */
    const size_t extrasBytes = TakeExtras();

    /* A socket rather than a pipe: a writer that never started closes its end, and a send with
     * MSG_NOSIGNAL then fails instead of killing the game with SIGPIPE. */
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    {
        if (writerFd != launch->fd)
            CrashClose(writerFd);
        return;
    }
    /* The child shares this process's memory until it runs the writer (CLONE_VM), and this thread
     * waits meanwhile (CLONE_VFORK): nothing of the game is copied, so the writer starts as fast
     * for a game of 16 GiB as for one of 16 MiB. fork() would also run the process's fork
     * handlers, which may take locks the crash left held. */
    const int dumpable = MakeDumpable();
    g_writerStart.recordFd = fds[0];
    g_writerStart.writerFd = writerFd;
    g_writerStart.argv = argv;
    const long child = CloneVm(CLONE_VM | CLONE_VFORK | SIGCHLD, g_writerStack + kWriterStackBytes,
                               StartWriter, &g_writerStart);
    CrashClose(fds[0]);
    if (writerFd != launch->fd)
        CrashClose(writerFd);
    if (child > 0)
    {
        /* The writer reads this process with ptrace: allowed here even where only ancestors may
         * trace (Yama ptrace_scope 1). The record goes only once the permission is there. */
        prctl(PR_SET_PTRACER, (unsigned long)child, 0, 0, 0);
        SendAll(fds[1], &record, sizeof(record));
        if (extrasBytes > 0)
            SendAll(fds[1], g_extrasOut, extrasBytes);
        CrashClose(fds[1]);
        int status;
        while (CrashWait((pid_t)child, &status) < 0 && errno == EINTR)
        {
        }
        prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    }
    else
        CrashClose(fds[1]);
    /* A handler from before the hook may go on with the game: it is hidden again. */
    if (dumpable >= 0)
        syscall(SYS_prctl, PR_SET_DUMPABLE, dumpable, 0, 0, 0);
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

/* In the low half of the mark: the holder's dump is done and the handlers from before the hook are
 * running. One of them may not return (siglongjmp back into the game): the crash is then over
 * without the process ending. */
#define CRASH_MARK_CHAINING 0x80000000u

static pid_t MarkedThread(uint64_t mark)
{
    return (pid_t)((uint32_t)mark & ~CRASH_MARK_CHAINING);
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

/* Another thread holds the crash (`holder`): the process normally ends with it, and this thread
 * waits for that. Returns once the holder has left the handler for good, with the mark cleared:
 * its thread is gone, or a handler from before the hook has not returned within a second of being
 * called (it recovered the fault). Also returns when the mark changed meanwhile. */
static void WaitForHolder(pid_t pid, uint64_t holder)
{
    for (int polls = 0;; ++polls)
    {
        CrashSleep(10 * 1000000);
        uint64_t current = __atomic_load_n(&g_crashMark, __ATOMIC_SEQ_CST);
        if (current != holder)
            return;
        const int gone = syscall(SYS_tgkill, pid, MarkedThread(holder), 0) != 0 && errno == ESRCH;
        const int recovered = ((uint32_t)holder & CRASH_MARK_CHAINING) != 0 && polls >= 100;
        if (gone || recovered)
        {
            __atomic_compare_exchange_n(&g_crashMark, &current, 0, 0, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
            return;
        }
    }
}

static void Handler(int sig, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    const pid_t tid = (pid_t)syscall(SYS_gettid);
    /* getpid is a system call (the C library keeps no cached value): right in a forked child. */
    const pid_t pid = getpid();
    uint64_t holder;
    while ((holder = ClaimCrash(pid, tid)) != 0)
    {
        if (MarkedThread(holder) == tid)
        {
            /* A crash within the handling of this thread's crash: no second attempt. */
            DieWith(sig, tid);
            errno = savedErrno;
            return;
        }
        WaitForHolder(pid, holder);
    }
    HandleCrash(sig, info, (ucontext_t*)context, tid);
    __atomic_store_n(&g_crashMark, CrashMark(pid, tid) | CRASH_MARK_CHAINING, __ATOMIC_SEQ_CST);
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

/* Makes the key whose destructor frees a thread's alternate stack, once. Returns non-zero when
 * there is one. (A hand-made once: pthread_once would tie the library to a newer C library.) */
static int StackKeyReady(void)
{
    int state = __atomic_load_n(&g_stackKeyState, __ATOMIC_ACQUIRE);
    if (state == 0)
    {
        int expected = 0;
        if (__atomic_compare_exchange_n(&g_stackKeyState, &expected, 1, 0, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
        {
            state = pthread_key_create(&g_stackKey, FreeThreadStack) == 0 ? 2 : 3;
            __atomic_store_n(&g_stackKeyState, state, __ATOMIC_RELEASE);
        }
    }
    while ((state = __atomic_load_n(&g_stackKeyState, __ATOMIC_ACQUIRE)) == 1)
        sched_yield();
    return state == 2;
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
    if (!StackKeyReady())
        return MX_CRASH_HOOK_SYSTEM_ERROR;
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

/* Threads the game makes with pthread_create get their alternate stack before their own function
 * runs, so that a stack overflow on them is caught without a call of the game's. This definition
 * comes before the C library's in the process (the game links the hook), for the game's own calls
 * and its libraries' (std::thread) alike; the C library's is found once, at the first call. */
typedef int (*PthreadCreate)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
static PthreadCreate g_realPthreadCreate;

typedef struct ThreadStart
{
    void* (*start)(void*);
    void* arg;
} ThreadStart;

static void* StartWithAlternateStack(void* data)
{
    const ThreadStart start = *(const ThreadStart*)data;
    free(data);
    MxCrashHook_InitThread();
    return start.start(start.arg);
}

MX_CRASH_HOOK_API int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                                     void* arg)
{
    PthreadCreate real = __atomic_load_n(&g_realPthreadCreate, __ATOMIC_ACQUIRE);
    if (real == NULL)
    {
        real = (PthreadCreate)dlsym(RTLD_NEXT, "pthread_create");
        if (real == NULL)
            return EAGAIN;
        __atomic_store_n(&g_realPthreadCreate, real, __ATOMIC_RELEASE);
    }
    /* Only while the hook is installed: a game that links it but leaves it off pays nothing. A
     * thread that cannot get the small start record starts without the stack rather than not. */
    ThreadStart* box =
        __atomic_load_n(&g_installed, __ATOMIC_ACQUIRE) ? (ThreadStart*)malloc(sizeof(ThreadStart)) : NULL;
    if (box == NULL)
        return real(thread, attr, start, arg);
    box->start = start;
    box->arg = arg;
    const int result = real(thread, attr, StartWithAlternateStack, box);
    if (result != 0)
        free(box);
    return result;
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
    if (checked == MX_CRASH_HOOK_OK && g_writerStack == NULL)
    {
        /* With a guard page below it: a writer's child that ran off its stack faults instead of
         * writing into the game's memory. */
        char* stack = (char*)mmap(NULL, kWriterStackBytes + kGuardBytes, PROT_READ | PROT_WRITE,
                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (stack == MAP_FAILED)
            checked = MX_CRASH_HOOK_NO_MEMORY;
        else
        {
            mprotect(stack, kGuardBytes, PROT_NONE);
            g_writerStack = stack + kGuardBytes;
        }
    }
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

    struct sigaction action;
    memset(&action, 0, sizeof(action));
    action.sa_sigaction = Handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    /* Every crash signal waits while a crash is handled on this thread: a watchdog's SIGABRT sent
     * to it meanwhile would otherwise end the process before the writer has read it. A fault of the
     * handler itself is not held back by this; the kernel ends the process with it. */
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < SIGNAL_COUNT; ++i)
        sigaddset(&action.sa_mask, kSignals[i]);
    /* All or nothing: when the system refuses one signal, the ones already taken get back what
     * they had, and the settings stay those of the last install that worked. */
    struct sigaction before[SIGNAL_COUNT];
    for (int i = 0; i < SIGNAL_COUNT; ++i)
    {
        if (sigaction(kSignals[i], &action, &before[i]) != 0)
        {
            for (int j = i - 1; j >= 0; --j)
                sigaction(kSignals[j], &before[j], NULL);
            if (launch->fd >= 0)
                close(launch->fd);
            FreeArgs(argv);
            free(launch);
            return MX_CRASH_HOOK_SYSTEM_ERROR;
        }
    }
    /* A second install keeps the handlers from before the first. */
    if (!g_installed)
        memcpy(g_previous, before, sizeof(g_previous));
    /* The previous list stays (a crash on another thread may be reading it); its descriptor goes,
     * and such a crash then finds it no longer the writer's file. */
    Launch* previousLaunch = g_launch;
    g_launch = launch;
    if (previousLaunch != NULL && previousLaunch->fd >= 0)
    {
        close(previousLaunch->fd);
        previousLaunch->fd = -1;
    }
    __atomic_store_n(&g_installed, 1, __ATOMIC_RELEASE);
    return MX_CRASH_HOOK_OK;
#endif
}

void MxCrashHook_Uninstall(void)
{
    if (!g_installed)
        return;
    for (int i = 0; i < SIGNAL_COUNT; ++i)
        sigaction(kSignals[i], &g_previous[i], NULL);
    __atomic_store_n(&g_installed, 0, __ATOMIC_RELEASE);
}
