/* A small game for the crash hook's tests, linked with the hook's shared library: it installs the
 * hook, sets annotations and an attachment, and overflows the stack of a thread it makes with
 * pthread_create and that never calls MxCrashHook_InitThread.
 *
 *   OverflowGame REPORTER WRITER DUMP_FOLDER USER_FOLDER ATTACHMENT
 */
#include "CrashHook/CrashHook.h"

#include <pthread.h>
#include <stdio.h>

/* Each frame holds a kilobyte, so that the recursion reaches the guard page soon. */
__attribute__((noinline)) int OverflowGame_Recurse(int depth)
{
    volatile char frame[1024];
    frame[0] = (char)depth;
    if (depth < 0)
        return frame[0];
    return OverflowGame_Recurse(depth + 1) + frame[0];
}

static void* OverflowGame_Thread(void* unused)
{
    (void)unused;
    OverflowGame_Recurse(0);
    return NULL;
}

int main(int argc, char** argv)
{
    if (argc != 6)
    {
        fprintf(stderr, "usage: OverflowGame REPORTER WRITER DUMP_FOLDER USER_FOLDER ATTACHMENT\n");
        return 2;
    }
    MxCrashHookConfig config = {0};
    config.size = sizeof(config);
    config.reporterPath = argv[1];
    config.writerPath = argv[2];
    config.dumpFolder = argv[3];
    config.userPath = argv[4];
    config.product = "OverflowGame";
    config.additional = "version-type=test";
    config.silent = 1;
    const int installed = MxCrashHook_Install(&config);
    if (installed != MX_CRASH_HOOK_OK)
    {
        fprintf(stderr, "OverflowGame: the crash hook could not be installed (%d)\n", installed);
        return 1;
    }
    /* The level changes: the last value is the one sent. ';' and '=' inside are the game's text. */
    MxCrashHook_SetAnnotation("level", "castle");
    MxCrashHook_SetAnnotation("graphics", "high");
    MxCrashHook_SetAnnotation("level", "dungeon;gate=2");
    MxCrashHook_SetAnnotation("removed", "soon gone");
    MxCrashHook_SetAnnotation("removed", NULL);
    MxCrashHook_AddAttachment(argv[5]);
    pthread_t thread;
    if (pthread_create(&thread, NULL, OverflowGame_Thread, NULL) != 0)
        return 3;
    pthread_join(thread, NULL);
    return 0;
}
