/* The crash hook on Windows: an unhandled-exception filter, a vectored handler for what the filter
 * never sees, and a SIGABRT handler, all handing the crash to the dump writer.
 *
 * Engine call -> Windows call:
 *   MxCrashHook_Install     -> SetUnhandledExceptionFilter, AddVectoredExceptionHandler,
 *                              signal(SIGABRT), SetThreadStackGuarantee, CreateEventW, CreateThread,
 *                              GetFullPathNameW, CreateFileW (the writer held, FILE_SHARE_READ alone),
 *                              DuplicateHandle (stderr),
 *                              InitializeProcThreadAttributeList (the writer's one inherited handle),
 *                              RtlLookupFunctionEntry
 *   MxCrashHook_InitThread  -> SetThreadStackGuarantee (also from a TLS callback on thread attach)
 *   a crash                 -> SetEvent, WaitForSingleObject; on the hook's own thread
 *                              CreateProcessW (the writer), WaitForSingleObject (bounded);
 *                              after abort() RtlCaptureContext, RtlVirtualUnwind
 *   the process's end       -> TerminateProcess (the exception code; 3 after abort, as the C
 *                              runtime's abort ends)
 *   MxCrashHook_AddAttachment -> GetCurrentDirectoryW, WideCharToMultiByte
 *
 * Everything the crash needs is made at install time: the writer's command line (UTF-16, quoted
 * for the C runtime's split) but the crash's own numbers, two events and a thread of the hook's
 * own that waits for a crash. The crashing thread only stores the crash, signals that thread and
 * waits: a stack overflow leaves it a few kilobytes, too few for CreateProcessW, and a thread that
 * crashed inside the heap's work must not allocate. The writer reads the crash (the
 * EXCEPTION_POINTERS, the annotations) from the game's memory itself, by address. */

#include "CrashHook/CrashHook.h"

#include "CrashHook/CrashRecord.h"

#include <windows.h>

#include <signal.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

enum
{
    kMaxText = 4096,
    kMaxWildcards = 64,
    /* The longest command line CreateProcessW takes, in UTF-16 units with its NUL. */
    kMaxLine = 32767,
    /* What a thread keeps of its stack for the handlers after an overflow. */
    kStackGuarantee = 32 * 1024,
    /* How long a crash waits for the writer: it gives up itself after two minutes. */
    kWriterWaitMs = 130 * 1000,
};

#define kFatalAppExit 0x40000015u       /* STATUS_FATAL_APP_EXIT: what abort() is reported as */
#define kStackBufferOverrun 0xC0000409u /* a fail-fast */
#define kHeapCorruption 0xC0000374u

/* The writer's command line: `g_linePrefix`, the crash's numbers, `g_lineSuffix`. */
static wchar_t* g_writerPath;
static wchar_t* g_linePrefix;
static wchar_t* g_lineSuffix;
static wchar_t g_line[kMaxLine];
static volatile LONG g_installed;
static LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter;
static PVOID g_vectored;
static void(__cdecl* g_previousAbort)(int);
static HANDLE g_crashEvent;
static HANDLE g_doneEvent;
static HANDLE g_watcher;
/* Its id: a crash on that thread itself cannot be handed to it. */
static DWORD g_watcherId;
/* The game's standard error as the writer inherits it (its one inherited handle), so that its
 * messages reach wherever the game's go; null when the game has none. */
static HANDLE g_writerStderr;
static LPPROC_THREAD_ATTRIBUTE_LIST g_inherit;

/* The crash being handled: its thread (0: none) and its pointers in the game. */
static volatile LONG g_crashThread;
static EXCEPTION_POINTERS* volatile g_crashPointers;
/* abort() raises no exception: its crash is described here. */
static EXCEPTION_RECORD g_abortRecord;
static CONTEXT g_abortContext;
static EXCEPTION_POINTERS g_abortPointers;

static int Given(const char* text)
{
    return text != NULL && text[0] != 0;
}

static int TooLong(const char* text)
{
    return text != NULL && strnlen(text, kMaxText + 1) > kMaxText;
}

/* A growing UTF-16 text for the install-time work; `failed` once anything did not fit. */
typedef struct Text
{
    wchar_t* data;
    size_t length;
    size_t capacity;
    int failed;
} Text;

static void Append(Text* t, const wchar_t* s, size_t n)
{
    if (t->failed)
        return;
    if (t->length + n + 1 > t->capacity)
    {
        size_t capacity = t->capacity ? t->capacity * 2 : 256;
        while (capacity < t->length + n + 1)
            capacity *= 2;
        wchar_t* grown = (wchar_t*)realloc(t->data, capacity * sizeof(wchar_t));
        if (grown == NULL)
        {
            t->failed = 1;
            return;
        }
        t->data = grown;
        t->capacity = capacity;
    }
    memcpy(t->data + t->length, s, n * sizeof(wchar_t));
    t->length += n;
    t->data[t->length] = 0;
}

static void AppendText(Text* t, const wchar_t* s)
{
    Append(t, s, wcslen(s));
}

/* UTF-8 to a new UTF-16 text; NULL when it is not UTF-8 or memory ran out. */
static wchar_t* Widen(const char* text)
{
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, NULL, 0);
    if (n <= 0)
        return NULL;
    wchar_t* wide = (wchar_t*)malloc((size_t)n * sizeof(wchar_t));
    if (wide != NULL && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide, n) != n)
    {
        free(wide);
        return NULL;
    }
    return wide;
}

/* `path` made absolute against the working directory now, with '/' between its parts (the form
 * the reporter's switches take): the writer starts the reporter from the reporter's own folder. */
static wchar_t* FullPath(const char* path)
{
    wchar_t* wide = Widen(path);
    if (wide == NULL)
        return NULL;
    const DWORD n = GetFullPathNameW(wide, 0, NULL, NULL);
    wchar_t* full = n > 0 ? (wchar_t*)malloc((size_t)n * sizeof(wchar_t)) : NULL;
    const DWORD got = full != NULL ? GetFullPathNameW(wide, n, full, NULL) : 0;
    if (full != NULL && (got == 0 || got >= n))
    {
        free(full);
        full = NULL;
    }
    free(wide);
    if (full != NULL)
        for (wchar_t* c = full; *c; ++c)
            if (*c == L'\\')
                *c = L'/';
    return full;
}

/* One argument as the C runtime's split reads it back: quoted when empty or holding blanks or
 * quotes; backslashes are literal except before a quote, so those (and the ones before the closing
 * quote) are doubled. */
static void AppendQuoted(Text* t, const wchar_t* arg)
{
    AppendText(t, L" ");
    if (arg[0] != 0 && wcspbrk(arg, L" \t\n\v\"") == NULL)
    {
        AppendText(t, arg);
        return;
    }
    AppendText(t, L"\"");
    for (size_t i = 0;; ++i)
    {
        size_t backslashes = 0;
        while (arg[i] == L'\\')
        {
            ++i;
            ++backslashes;
        }
        for (size_t b = 0; b < backslashes * (arg[i] == 0 || arg[i] == L'"' ? 2 : 1); ++b)
            AppendText(t, L"\\");
        if (arg[i] == 0)
            break;
        if (arg[i] == L'"')
            AppendText(t, L"\\");
        Append(t, &arg[i], 1);
    }
    AppendText(t, L"\"");
}

static void AppendQuotedUtf8(Text* t, const char* arg)
{
    wchar_t* wide = Widen(arg);
    if (wide == NULL)
    {
        t->failed = 1;
        return;
    }
    AppendQuoted(t, wide);
    free(wide);
}

static void AppendQuotedPath(Text* t, const char* path)
{
    wchar_t* full = FullPath(path);
    if (full == NULL)
    {
        t->failed = 1;
        return;
    }
    AppendQuoted(t, full);
    free(full);
}

/* `v` in decimal into `out` (at least 21 units), without the C library. */
static size_t FormatDecimal(unsigned long long v, wchar_t* out)
{
    wchar_t reversed[32];
    size_t r = 0;
    do
    {
        reversed[r++] = (wchar_t)(L'0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < r; ++i)
        out[i] = reversed[r - 1 - i];
    out[r] = 0;
    return r;
}

/* The parts of the writer's command line around the crash's numbers:
 *   "<writer>" --dump-path D --max-bytes N --reporter R [--max-stack-bytes N]
 *   <--pid P --tid T --exception-pointers A --extras A:N, at the crash>
 *   -- <the reporter's switches but --id, which the writer adds with the dump's fresh id> */
static int BuildLine(const MxCrashHookConfig* c, const char* language, uint64_t maxStackBytes, Text* writer,
                     Text* prefix, Text* suffix)
{
    wchar_t* reporter = FullPath(c->reporterPath);
    if (reporter == NULL)
        return 0;
    if (Given(c->writerPath))
    {
        wchar_t* full = FullPath(c->writerPath);
        if (full == NULL)
            writer->failed = 1;
        else
            AppendText(writer, full);
        free(full);
    }
    else
    {
        /* Beside the reporter. */
        const wchar_t* slash = wcsrchr(reporter, L'/');
        Append(writer, reporter, slash ? (size_t)(slash - reporter + 1) : 0);
        AppendText(writer, L"CrashDumpWriter.exe");
    }
    if (!writer->failed)
        for (wchar_t* p = writer->data; *p; ++p)
            if (*p == L'/')
                *p = L'\\';
    /* The program's name is read without escapes: a path holds no quote, so plain quotes do. */
    AppendText(prefix, L"\"");
    if (!writer->failed)
        AppendText(prefix, writer->data);
    AppendText(prefix, L"\" --dump-path");
    AppendQuotedPath(prefix, c->dumpFolder);
    wchar_t number[32];
    FormatDecimal(c->maxDumpBytes ? (unsigned long long)c->maxDumpBytes : 64ull << 20, number);
    AppendText(prefix, L" --max-bytes ");
    AppendText(prefix, number);
    AppendText(prefix, L" --reporter");
    AppendQuoted(prefix, reporter);
    if (maxStackBytes != 0)
    {
        FormatDecimal(maxStackBytes, number);
        AppendText(prefix, L" --max-stack-bytes ");
        AppendText(prefix, number);
    }

    AppendText(suffix, L" -- --dump-path");
    AppendQuotedPath(suffix, c->dumpFolder);
    if (Given(c->userPath))
    {
        AppendText(suffix, L" --user-path");
        AppendQuotedPath(suffix, c->userPath);
    }
    if (Given(c->product))
    {
        AppendText(suffix, L" --product");
        AppendQuotedUtf8(suffix, c->product);
    }
    for (uint32_t i = 0; i < c->wildcardCount; ++i)
    {
        if (!Given(c->wildcards[i]))
            continue;
        AppendText(suffix, L" --wc");
        AppendQuotedPath(suffix, c->wildcards[i]);
    }
    if (Given(c->additional))
    {
        AppendText(suffix, L" --additional");
        AppendQuotedUtf8(suffix, c->additional);
    }
    if (Given(language))
    {
        AppendText(suffix, L" --lang");
        AppendQuotedUtf8(suffix, language);
    }
    if (c->silent)
        AppendText(suffix, L" --silent");
    free(reporter);
    /* Room for the crash's numbers: four of at most 20 digits and their switches. */
    return !writer->failed && !prefix->failed && !suffix->failed &&
           prefix->length + suffix->length + 160 < kMaxLine;
}

/* The annotations and attachments: storage of fixed size, so that a crash reads them without
 * allocating. */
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
/* 0, or the id of the thread holding the table. */
static volatile LONG g_extrasLock;
enum
{
    kMaxExtrasBytes =
        sizeof(MxCrashExtrasHeader) +
        MX_CRASH_HOOK_MAX_ANNOTATIONS * (8 + MX_CRASH_HOOK_MAX_KEY_BYTES + MX_CRASH_HOOK_MAX_VALUE_BYTES) +
        MX_CRASH_HOOK_MAX_ATTACHMENTS * (4 + MX_CRASH_HOOK_MAX_PATH_BYTES),
};
/* What the writer reads from the game at a crash, by address: made under the lock then. */
static unsigned char g_extrasOut[kMaxExtrasBytes];

static void LockExtras(void)
{
    const LONG self = (LONG)GetCurrentThreadId();
    while (InterlockedCompareExchange(&g_extrasLock, self, 0) != 0)
        SwitchToThread();
}

static void UnlockExtras(void)
{
    InterlockedExchange(&g_extrasLock, 0);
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
    LockExtras();
    uint32_t at = 0;
    while (at < g_annotationCount && (g_annotations[at].keyLength != keyLength ||
                                      memcmp(g_annotations[at].key, keyCopy, keyLength) != 0))
        ++at;
    if (value == NULL)
    {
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
    UnlockExtras();
    return result;
}

/* "X:/", "X:\", "//" or "\\": a path that does not depend on the working directory. */
static int IsAbsolute(const char* path)
{
    const int drive = ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z') && path[1] == ':' &&
                      (path[2] == '/' || path[2] == '\\');
    const int unc = (path[0] == '/' || path[0] == '\\') && (path[1] == '/' || path[1] == '\\');
    return drive || unc;
}

int MxCrashHook_AddAttachment(const char* path)
{
    if (path == NULL || path[0] == 0)
        return MX_CRASH_HOOK_BAD_ARGUMENT;
    char full[MX_CRASH_HOOK_MAX_PATH_BYTES + 2];
    size_t length = 0;
    if (!IsAbsolute(path))
    {
        /* Made absolute now: the reporter runs in a folder of its own. A path from the root of the
         * current drive ("/x") keeps that drive. */
        wchar_t cwd[MX_CRASH_HOOK_MAX_PATH_BYTES + 1];
        const DWORD n = GetCurrentDirectoryW(MX_CRASH_HOOK_MAX_PATH_BYTES + 1, cwd);
        if (n == 0 || n > MX_CRASH_HOOK_MAX_PATH_BYTES)
            return MX_CRASH_HOOK_BAD_ARGUMENT;
        const int bytes =
            WideCharToMultiByte(CP_UTF8, 0, cwd, (int)n, full, (int)sizeof(full) - 1, NULL, NULL);
        if (bytes <= 0)
            return MX_CRASH_HOOK_BAD_ARGUMENT;
        length = (size_t)bytes;
        if (path[0] == '/' || path[0] == '\\')
            length = length >= 2 && full[1] == ':' ? 2 : length;
        else if (length > 0 && full[length - 1] != '\\' && full[length - 1] != '/' &&
                 length + 1 < sizeof(full))
            full[length++] = '/';
    }
    const size_t pathLength = strnlen(path, sizeof(full));
    if (length + pathLength > MX_CRASH_HOOK_MAX_PATH_BYTES)
        return MX_CRASH_HOOK_BAD_ARGUMENT;
    memcpy(full + length, path, pathLength);
    length += pathLength;
    for (size_t i = 0; i < length; ++i)
        if (full[i] == '\\')
            full[i] = '/';
    /* The reporter takes a file's last part as a pattern: a name with * or ? would be one. */
    for (size_t i = length; i > 0 && full[i - 1] != '/'; --i)
        if (full[i - 1] == '*' || full[i - 1] == '?')
            return MX_CRASH_HOOK_BAD_ARGUMENT;
    LockExtras();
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
    UnlockExtras();
    return result;
}

static void Put(size_t* at, const void* data, size_t size)
{
    memcpy(g_extrasOut + *at, data, size);
    *at += size;
}

/* Crash time: the annotations and attachments in their wire form in g_extrasOut; returns its size,
 * 0 when there are none. A thread setting one holds the lock for a copy's time; one that never lets
 * go (stopped by a debugger, or the crashed thread itself) is waited for about a second, and the
 * table is read as it is. */
static size_t TakeExtras(void)
{
    int locked = 0;
    for (int tries = 0; tries < 1000 && !locked; ++tries)
    {
        locked = InterlockedCompareExchange(&g_extrasLock, (LONG)GetCurrentThreadId(), 0) == 0;
        if (!locked)
            Sleep(1);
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
        UnlockExtras();
    if (header.annotationCount == 0 && header.attachmentCount == 0)
        return 0;
    header.bytes = (uint32_t)(at - sizeof(header));
    memcpy(g_extrasOut, &header, sizeof(header));
    return at;
}

static size_t PutText(size_t at, const wchar_t* text)
{
    const size_t n = wcslen(text);
    memcpy(g_line + at, text, n * sizeof(wchar_t));
    return at + n;
}

static size_t PutNumber(size_t at, const wchar_t* name, unsigned long long value)
{
    at = PutText(at, name);
    return at + FormatDecimal(value, g_line + at);
}

/* On the hook's own thread: the writer started with the crash and waited for. */
static void RunWriter(void)
{
    const size_t extras = TakeExtras();
    size_t at = PutText(0, g_linePrefix);
    at = PutNumber(at, L" --pid ", GetCurrentProcessId());
    at = PutNumber(at, L" --tid ", (unsigned long long)g_crashThread);
    at = PutNumber(at, L" --exception-pointers ", (unsigned long long)(uintptr_t)g_crashPointers);
    if (extras != 0)
    {
        at = PutNumber(at, L" --extras ", (unsigned long long)(uintptr_t)g_extrasOut);
        at = PutNumber(at, L":", extras);
    }
    at = PutText(at, g_lineSuffix);
    g_line[at] = 0;
    STARTUPINFOEXW startup;
    memset(&startup, 0, sizeof(startup));
    startup.StartupInfo.cb = sizeof(startup);
    DWORD flags = CREATE_NO_WINDOW;
    if (g_inherit != NULL)
    {
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdOutput = g_writerStderr;
        startup.StartupInfo.hStdError = g_writerStderr;
        startup.lpAttributeList = g_inherit;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }
    PROCESS_INFORMATION info;
    memset(&info, 0, sizeof(info));
    if (!CreateProcessW(g_writerPath, g_line, NULL, NULL, g_inherit != NULL, flags, NULL, NULL,
                        &startup.StartupInfo, &info))
        return;
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, kWriterWaitMs);
    CloseHandle(info.hProcess);
}

static DWORD WINAPI Watcher(LPVOID unused)
{
    (void)unused;
    for (;;)
    {
        if (WaitForSingleObject(g_crashEvent, INFINITE) != WAIT_OBJECT_0)
            return 0;
        RunWriter();
        SetEvent(g_doneEvent);
    }
}

/* One crash at a time: the calling thread's crash is the one handled once this returns. A second
 * thread's crash waits for the first, which ends the process (or, taken back into the game by the
 * filter that was there before, lets the next one go); a crash inside the handling ends the
 * process at once. */
static void ClaimCrash(DWORD exitCode)
{
    const LONG self = (LONG)GetCurrentThreadId();
    /* The hook's own thread crashed (in starting the writer): nobody is left to hand it to, and
     * waiting for the claim it may hold would hold the game for the writer's whole time. */
    if ((DWORD)self == g_watcherId)
        TerminateProcess(GetCurrentProcess(), exitCode);
    for (;;)
    {
        const LONG holder = InterlockedCompareExchange(&g_crashThread, self, 0);
        if (holder == 0)
            return;
        if (holder == self)
            TerminateProcess(GetCurrentProcess(), exitCode);
        Sleep(50);
    }
}

/* Hands the claimed crash to the hook's thread and waits until the writer is done. */
static void HandToWriter(EXCEPTION_POINTERS* pointers)
{
    if (g_writerPath == NULL)
        return;
    g_crashPointers = pointers;
    ResetEvent(g_doneEvent);
    SetEvent(g_crashEvent);
    WaitForSingleObject(g_doneEvent, kWriterWaitMs + 5000);
}

static LONG WINAPI UnhandledFilter(EXCEPTION_POINTERS* pointers)
{
    const DWORD code = pointers->ExceptionRecord->ExceptionCode;
    ClaimCrash(code);
    HandToWriter(pointers);
    if (g_previousFilter != NULL)
    {
        const LONG previous = g_previousFilter(pointers);
        if (previous != EXCEPTION_CONTINUE_SEARCH)
        {
            /* The game goes on: its next crash is handled like this one. */
            InterlockedExchange(&g_crashThread, 0);
            return previous;
        }
    }
    /* Ended here rather than by the system's default: no error-reporting window, no debugger
     * start, and the exit code is the exception's. */
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_EXECUTE_HANDLER;
}

/* First in line for every exception: acts only on those the unhandled filter never sees (a stack
 * overflow leaves no stack to reach it; fail-fast and heap corruption skip it where they arrive as
 * exceptions at all: since Windows 8 a fail-fast ends the process without any handler). Every other
 * exception, C++ ones and those the game handles itself among them, goes on unseen. */
static LONG WINAPI VectoredHandler(EXCEPTION_POINTERS* pointers)
{
    const DWORD code = pointers->ExceptionRecord->ExceptionCode;
    if (code != EXCEPTION_STACK_OVERFLOW && code != kStackBufferOverrun && code != kHeapCorruption)
        return EXCEPTION_CONTINUE_SEARCH;
    ClaimCrash(code);
    HandToWriter(pointers);
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_CONTINUE_SEARCH;
}

/* The game's module and where AbortHandler begins in it, found at install. */
static DWORD64 g_hookImage;
static DWORD g_abortHandlerBegin;

/* `context`, taken in AbortHandler, unwound to the game's frame that called abort: the C runtime's
 * frames between (raise, abort) carry no unwind information a debugger reading the dump has, so a
 * backtrace from the handler would stop there. The function tables are the loaded modules' own
 * (RtlLookupFunctionEntry, RtlVirtualUnwind: no lock, no allocation). Left as taken when the walk
 * finds no such frame. */
static void UnwindToCaller(CONTEXT* context)
{
    CONTEXT walk = *context;
    for (int frame = 0; frame < 32; ++frame)
    {
        DWORD64 base = 0;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry(walk.Rip, &base, NULL);
        if (frame > 0 && base == g_hookImage &&
            (function == NULL || function->BeginAddress != g_abortHandlerBegin))
        {
            *context = walk;
            return;
        }
        if (function == NULL)
        {
            /* A leaf function: its return address is on top of the stack. */
            walk.Rip = *(const DWORD64*)(uintptr_t)walk.Rsp;
            walk.Rsp += 8;
        }
        else
        {
            PVOID handlerData = NULL;
            DWORD64 establisher = 0;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, base, walk.Rip, function, &walk, &handlerData, &establisher,
                             NULL);
        }
        if (walk.Rip == 0)
            return;
    }
}

/* abort() and std::terminate raise SIGABRT and end the process without an exception: the crash is
 * described with the registers here. The C runtime ends the process (exit code 3) once the handler
 * returns. */
static void __cdecl AbortHandler(int sig)
{
    /* The C runtime puts the default action back before it calls a handler, and that action is the
     * whole process's: another thread's abort meanwhile would end the game in the middle of its
     * dump. Set again at once, such an abort waits for this crash in ClaimCrash instead. */
    signal(SIGABRT, AbortHandler);
    /* Claimed first: the description below is one for the whole process. */
    ClaimCrash(3);
    RtlCaptureContext(&g_abortContext);
    UnwindToCaller(&g_abortContext);
    memset(&g_abortRecord, 0, sizeof(g_abortRecord));
    g_abortRecord.ExceptionCode = kFatalAppExit;
    g_abortRecord.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
    g_abortRecord.ExceptionAddress = (PVOID)(uintptr_t)g_abortContext.Rip;
    g_abortPointers.ExceptionRecord = &g_abortRecord;
    g_abortPointers.ContextRecord = &g_abortContext;
    HandToWriter(&g_abortPointers);
    if (g_previousAbort != SIG_DFL && g_previousAbort != SIG_IGN && g_previousAbort != SIG_ERR &&
        g_previousAbort != NULL)
        g_previousAbort(sig);
    TerminateProcess(GetCurrentProcess(), 3);
}

int MxCrashHook_InitThread(void)
{
    ULONG size = kStackGuarantee;
    return SetThreadStackGuarantee(&size) ? MX_CRASH_HOOK_OK : MX_CRASH_HOOK_SYSTEM_ERROR;
}

/* Every thread that starts after the install keeps room for the handlers on its stack: a TLS
 * callback runs on each thread's start, also in a game linked with the static library. */
static void NTAPI ThreadStart(PVOID module, DWORD reason, PVOID reserved)
{
    (void)module;
    (void)reserved;
    if (reason == DLL_THREAD_ATTACH && g_installed)
        (void)MxCrashHook_InitThread();
}
__attribute__((section(".CRT$XLM"), used)) PIMAGE_TLS_CALLBACK g_mxCrashHookThreadStart = ThreadStart;

/* An inheritable copy of the game's standard error, and the list that makes it the writer's only
 * inherited handle. Without either the writer runs with no standard error. */
static void PrepareWriterStderr(void)
{
    const HANDLE stderrHandle = GetStdHandle(STD_ERROR_HANDLE);
    if (stderrHandle == NULL || stderrHandle == INVALID_HANDLE_VALUE ||
        !DuplicateHandle(GetCurrentProcess(), stderrHandle, GetCurrentProcess(), &g_writerStderr, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    {
        g_writerStderr = NULL;
        return;
    }
    SIZE_T bytes = 0;
    InitializeProcThreadAttributeList(NULL, 1, 0, &bytes);
    LPPROC_THREAD_ATTRIBUTE_LIST list = bytes != 0 ? (LPPROC_THREAD_ATTRIBUTE_LIST)malloc(bytes) : NULL;
    if (list != NULL && InitializeProcThreadAttributeList(list, 1, 0, &bytes))
    {
        if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &g_writerStderr,
                                      sizeof(g_writerStderr), NULL, NULL))
        {
            g_inherit = list;
            return;
        }
        DeleteProcThreadAttributeList(list);
    }
    free(list);
    CloseHandle(g_writerStderr);
    g_writerStderr = NULL;
}

/* The writer's file, held open from the install on with nobody allowed to write, rename or delete
 * it: the file that runs at a crash is the one found at install, not one put at its path later. */
static HANDLE g_writerFile = INVALID_HANDLE_VALUE;

static HANDLE HoldFile(const wchar_t* path)
{
    const HANDLE file =
        CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    BY_HANDLE_FILE_INFORMATION info;
    if (file != INVALID_HANDLE_VALUE &&
        (!GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0))
    {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

int MxCrashHook_Install(const MxCrashHookConfig* config)
{
#if !defined(__x86_64__)
    (void)config;
    return MX_CRASH_HOOK_UNSUPPORTED;
#else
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
    const uint64_t maxStackBytes =
        config->size >= offsetof(MxCrashHookConfig, maxStackBytes) + sizeof(config->maxStackBytes)
            ? config->maxStackBytes
            : 0;

    Text writer = {0}, prefix = {0}, suffix = {0};
    const int built = BuildLine(config, language, maxStackBytes, &writer, &prefix, &suffix);
    if (!built)
    {
        free(writer.data);
        free(prefix.data);
        free(suffix.data);
        /* A text that is no UTF-8, or a command line longer than the system takes. */
        return MX_CRASH_HOOK_BAD_CONFIG;
    }
    /* A writer that is missing now is never run: a crash then ends the game at once, without a dump
     * (as a game without the hook would end). */
    const HANDLE writerFile = HoldFile(writer.data);
    const int writerPresent = writerFile != INVALID_HANDLE_VALUE;
    if (g_crashEvent == NULL)
    {
        g_crashEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
        g_doneEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
        if (g_crashEvent != NULL && g_doneEvent != NULL)
            g_watcher = CreateThread(NULL, 256 * 1024, Watcher, NULL, STACK_SIZE_PARAM_IS_A_RESERVATION,
                                     &g_watcherId);
        if (g_watcher == NULL)
        {
            if (g_crashEvent != NULL)
                CloseHandle(g_crashEvent);
            if (g_doneEvent != NULL)
                CloseHandle(g_doneEvent);
            g_crashEvent = g_doneEvent = NULL;
            if (writerFile != INVALID_HANDLE_VALUE)
                CloseHandle(writerFile);
            free(writer.data);
            free(prefix.data);
            free(suffix.data);
            return MX_CRASH_HOOK_SYSTEM_ERROR;
        }
    }
    (void)MxCrashHook_InitThread();
    if (g_inherit == NULL)
        PrepareWriterStderr();
    {
        DWORD64 base = 0;
        PRUNTIME_FUNCTION function = RtlLookupFunctionEntry((DWORD64)(uintptr_t)AbortHandler, &base, NULL);
        g_hookImage = base;
        g_abortHandlerBegin = function != NULL ? function->BeginAddress : 0;
    }
    /* The previous texts stay: a crash on another thread may be reading them. */
    g_writerPath = writerPresent ? writer.data : NULL;
    /* The file of a previous install is let go: a crash now runs the new one. */
    if (g_writerFile != INVALID_HANDLE_VALUE)
        CloseHandle(g_writerFile);
    g_writerFile = writerFile;
    if (!writerPresent)
        free(writer.data);
    g_linePrefix = prefix.data;
    g_lineSuffix = suffix.data;
    if (!g_installed)
    {
        g_vectored = AddVectoredExceptionHandler(1, VectoredHandler);
        if (g_vectored == NULL)
            return MX_CRASH_HOOK_SYSTEM_ERROR;
        g_previousFilter = SetUnhandledExceptionFilter(UnhandledFilter);
        g_previousAbort = signal(SIGABRT, AbortHandler);
        InterlockedExchange(&g_installed, 1);
    }
    return MX_CRASH_HOOK_OK;
#endif
}

void MxCrashHook_Uninstall(void)
{
    if (!g_installed)
        return;
    SetUnhandledExceptionFilter(g_previousFilter);
    RemoveVectoredExceptionHandler(g_vectored);
    signal(SIGABRT, g_previousAbort == SIG_ERR ? SIG_DFL : g_previousAbort);
    InterlockedExchange(&g_installed, 0);
    if (g_writerFile != INVALID_HANDLE_VALUE)
        CloseHandle(g_writerFile);
    g_writerFile = INVALID_HANDLE_VALUE;
}
