#ifndef MORVEX_CRASH_HOOK_H
#define MORVEX_CRASH_HOOK_H
/*
 * The game's side of crash reporting on Linux (below) and Windows (at the end). One call at start-up,
 * MxCrashHook_Install, makes every crash of the process (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP,
 * on any thread) end like this:
 *
 *   1. the crashing thread's handler, on an alternate signal stack, starts the dump writer
 *      (CrashDumpWriter, beside the reporter unless named) and hands it the crash: signal, fault
 *      address, the thread's registers, and the game's annotations and attachments. It allocates
 *      nothing and takes no lock but the annotations' own (another thread holds it for a copy's time
 *      at most; it is waited for a second at most): everything it needs was prepared by the install
 *      call. The writer's start copies nothing of the game, so it takes as long in a game of many
 *      gigabytes as in a small one;
 *   2. the writer reads the stopped process from outside (ptrace and /proc) and writes
 *      <dumpFolder>/<fresh id>.dmp, a minidump that debuggers read, then starts the crash reporter
 *      from the reporter's folder with --id, --dump-path and the switches given here;
 *   3. the handlers that were installed before are called, and the process ends with its original
 *      signal.
 *
 * Threads the game starts with pthread_create (std::thread among them) once the hook is installed
 * get an alternate signal stack of their own before their function runs: the library defines
 * pthread_create, which comes before the C library's in a process linked with the hook (shared or
 * static), and passes the call on to it. Threads made otherwise call MxCrashHook_InitThread.
 *
 * The game may add annotations (key=value texts: the level, the build, settings the player chose)
 * and attachments (files) at any time; a crash sends them with the dump (see below).
 *
 * The library needs the C library 2.17 or later.
 *
 * A second crash while the first is handled (another thread) waits for the first; a crash inside
 * the handling itself ends the process at once. When a handler from before the install takes the
 * first crash back into the game (siglongjmp) instead of returning, a crash waiting for it is
 * handled a second later. While a crash is handled on a thread, the other crash signals sent to that
 * thread (a watchdog's SIGABRT) wait until the dump is written. A thread with a cancellation
 * request pending is not cancelled in the handler. A game that made itself non-dumpable is made
 * dumpable for the dump's time (and hidden again after it), unless it runs with another user's or
 * group's ids (setuid) or holds capabilities. A child process forked meanwhile handles its own
 * later crashes as above. Without the writer, no dump is made and the game
 * still ends with its signal; without the reporter, the dump is still written.
 *
 * Windows: the same calls. The install sets an unhandled-exception filter (every exception no
 * handler of the game takes, on any thread), a vectored handler that acts only on what that filter
 * never sees (stack overflow, and fail-fast and heap corruption where they arrive as exceptions:
 * since Windows 8 a fail-fast ends the process without running any handler of the game's, so it
 * gets no dump from the hook; exceptions the game handles, C++ ones included, pass unseen) and a SIGABRT
 * handler (abort, std::terminate). It starts a thread of the hook's own and prepares the writer's command
 * line; every thread (later ones by a TLS callback) keeps room on its stack for the handlers
 * (SetThreadStackGuarantee). At a crash the crashing thread hands the crash to that thread and waits: it
 * starts CrashDumpWriter.exe with the process id, thread id and the address of the crash's
 * EXCEPTION_POINTERS, and waits for it (two minutes at most); the writer writes the dump with the system's
 * MiniDumpWriteDump and starts the reporter as on Linux. Then the filter that was there before runs, and the
 * process ends with the exception's code (3 after abort). Paths are UTF-8 with '/' or '\\'; the writer's
 * messages go to the game's standard error. maxDumpBytes and maxStackBytes are passed on and not applied. The
 * writer found at install is held open (read-sharing alone) until MxCrashHook_Uninstall; one missing
 * then is never run.
 *
 * A C interface with no dependency on the rest of the engine. x86-64 Linux and Windows.
 */

#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

#if defined(__GNUC__)
#define MX_CRASH_HOOK_API __attribute__((visibility("default")))
#else
#define MX_CRASH_HOOK_API
#endif

    /* What the install call takes. Every text is copied; none need outlive the call. Null or empty
     * optional texts leave their switch out. */
    typedef struct MxCrashHookConfig
    {
        /* sizeof(MxCrashHookConfig): lets later versions grow the structure. */
        uint32_t size;
        /* The crash reporter executable (required). */
        const char* reporterPath;
        /* Where dumps are written (required); made (0700) when missing. */
        const char* dumpFolder;
        /* The reporter's --user-path, --product and --additional ("k=v;k=v"). */
        const char* userPath;
        const char* product;
        const char* additional;
        /* The reporter's --wc patterns (for instance "/path/logs/" followed by "*.log"), wildcardCount of
         * them. */
        const char* const* wildcards;
        uint32_t wildcardCount;
        /* Non-zero: --silent (no dialog; the reporter retries on its own). */
        int silent;
        /* The most bytes of memory (thread stacks first) a dump may hold; 0: 64 MiB. */
        uint64_t maxDumpBytes;
        /* The dump writer; null: "CrashDumpWriter" in the reporter's folder. */
        const char* writerPath;
        /* The game's language, passed as --lang so that the dialog speaks it: a language name
         * ("thai", "german", ...); null or empty: the reporter's own choice (cl_language, the
         * session's locale). Read only when `size` covers it, so callers built before it existed
         * keep working. */
        const char* language;
        /* The most bytes of the crashing thread's stack a dump keeps (a deeper stack keeps its part
         * near the crash and its part with the thread's entry); 0: 1 MiB. Within maxDumpBytes. Read
         * only when `size` covers it. */
        uint64_t maxStackBytes;
    } MxCrashHookConfig;

    /* Results of the calls below. */
    enum
    {
        MX_CRASH_HOOK_OK = 0,
        MX_CRASH_HOOK_BAD_CONFIG = 1, /* a required field is missing, or a text is too long */
        MX_CRASH_HOOK_NO_MEMORY = 2,  /* the install-time buffers or the alternate stack */
        /* sigaction or sigaltstack refused (Windows: the vectored handler, the hook's thread or
         * SetThreadStackGuarantee) */
        MX_CRASH_HOOK_SYSTEM_ERROR = 3,
        MX_CRASH_HOOK_UNSUPPORTED = 4, /* not an x86-64 Linux or Windows build */
        /* The writer or the reporter belongs to a user other than root and the game's, may be
         * changed by its group or others, or is no regular file (a line on stderr says which). */
        MX_CRASH_HOOK_UNSAFE_FILE = 5,
        /* An annotation's key or an attachment's path is null, empty or too long (or the path's
         * file name holds '*' or '?'); nothing was stored. */
        MX_CRASH_HOOK_BAD_ARGUMENT = 6,
        /* No room for another annotation or attachment; nothing was stored. */
        MX_CRASH_HOOK_FULL = 7,
        /* The value was longer than MX_CRASH_HOOK_MAX_VALUE_BYTES: stored cut there (at a UTF-8
         * character's start). */
        MX_CRASH_HOOK_TRUNCATED = 8
    };

    /* The limits of the annotations and attachments: storage of fixed size, made before main. */
    enum
    {
        MX_CRASH_HOOK_MAX_ANNOTATIONS = 64,
        MX_CRASH_HOOK_MAX_KEY_BYTES = 63,
        MX_CRASH_HOOK_MAX_VALUE_BYTES = 1023,
        MX_CRASH_HOOK_MAX_ATTACHMENTS = 16,
        MX_CRASH_HOOK_MAX_PATH_BYTES = 4095
    };

    /* Installs the handlers (once: a second call replaces the settings) and an alternate signal stack
     * for the calling thread. All or nothing: when the system refuses a handler part-way, those
     * already set are put back as they were and the result is MX_CRASH_HOOK_SYSTEM_ERROR. Call it early on
     * the main thread, before other threads start. The writer is opened now and kept open (one descriptor,
     * closed on exec): at a crash that very file runs, and only while root or the game's user still owns it
     * and nobody else may change it. A writer that is missing now is never run; a reporter missing now is no
     * error (the writer checks it again when it starts it). */
    MX_CRASH_HOOK_API int MxCrashHook_Install(const MxCrashHookConfig* config);

    /* Gives the calling thread an alternate signal stack (Windows: room kept on its stack), so that
     * a stack overflow on it is caught too (every thread catches every other crash without it). Threads made
     * with pthread_create after the install have one already; call it first thing in threads made otherwise
     * (a raw clone, a library's own thread start). The stack is freed when the thread ends. Returns
     * MX_CRASH_HOOK_OK or MX_CRASH_HOOK_NO_MEMORY / MX_CRASH_HOOK_SYSTEM_ERROR. */
    MX_CRASH_HOOK_API int MxCrashHook_InitThread(void);

    /* Sets the annotation `key` (1 to MX_CRASH_HOOK_MAX_KEY_BYTES bytes) to `value` (UTF-8, cut at
     * MX_CRASH_HOOK_MAX_VALUE_BYTES; null removes the key). A key set again keeps its place and gets
     * the new value; at most MX_CRASH_HOOK_MAX_ANNOTATIONS keys, after which a new one is refused with
     * MX_CRASH_HOOK_FULL (set ones can still change). At a crash every annotation goes into the dump,
     * as a stream of its own, and into the reporter's --additional as "key=value" items after the
     * configured ones, with ';' made ',' and '=' made ':' in keys and values (and control characters
     * spaces). Any thread, any time, before or after the install, also in a child forked while
     * another thread was setting one; safe in a signal handler (no allocation, no lock another thread
     * or a handler can hold for long). The texts are copied.
     * Returns MX_CRASH_HOOK_OK, MX_CRASH_HOOK_TRUNCATED (stored, cut), MX_CRASH_HOOK_BAD_ARGUMENT or
     * MX_CRASH_HOOK_FULL. */
    MX_CRASH_HOOK_API int MxCrashHook_SetAnnotation(const char* key, const char* value);

    /* Sends the file at `path` with the report of a crash, as the reporter's --wc files are sent
     * (read when the reporter runs, so it may change until then). A relative path is made absolute
     * now, against the working directory; it may hold at most MX_CRASH_HOOK_MAX_PATH_BYTES bytes
     * then, and its file name no '*' or '?' (a working directory the system cannot name, too long or
     * outside the process's root, refuses it). A path added again is kept once. At most
     * MX_CRASH_HOOK_MAX_ATTACHMENTS. Any thread, any time; safe in a signal handler. Returns
     * MX_CRASH_HOOK_OK, MX_CRASH_HOOK_BAD_ARGUMENT or MX_CRASH_HOOK_FULL. */
    MX_CRASH_HOOK_API int MxCrashHook_AddAttachment(const char* path);

    /* Puts back the handlers that were there before the install. Not for use during a crash. */
    MX_CRASH_HOOK_API void MxCrashHook_Uninstall(void);

#ifdef __cplusplus
}
#endif

#endif
