#ifndef MORVEX_CRASH_RECORD_H
#define MORVEX_CRASH_RECORD_H
/* What a crashing process's signal handler hands the dump writer through a pipe: the crash and the
 * crashing thread's registers as the signal found them (the writer cannot read those from outside:
 * by then the thread runs the handler). Plain data of fixed layout; C and C++. */

#include "CrashHook/CrashHook.h"

#include <stdint.h>

#define MX_CRASH_RECORD_MAGIC 0x3143524du /* "MRC1" */
#define MX_CRASH_RECORD_VERSION 1u

typedef struct MxCrashRecord
{
    uint32_t magic;
    uint32_t version;
    uint32_t size; /* sizeof(MxCrashRecord) */
    int32_t pid;
    int32_t tid;
    int32_t signal;
    int32_t code; /* si_code */
    int32_t hasFloatState;
    uint64_t faultAddress; /* si_addr */
    /* x86-64 general registers in the order of the kernel's signal context (ucontext gregs:
     * r8-r15, rdi, rsi, rbp, rbx, rdx, rax, rcx, rsp, rip, eflags, cs/gs/fs, err, trapno,
     * oldmask, cr2). */
    uint64_t gregs[23];
    /* The FXSAVE area of the signal context (x87, MXCSR, XMM registers). */
    uint8_t floatState[512];
} MxCrashRecord;

/* What may follow the record on the same pipe when the game set annotations or attachments (nothing
 * follows otherwise): this header, then `bytes` bytes holding annotationCount annotations (uint32
 * key length, uint32 value length, the key's bytes, the value's) and attachmentCount paths (uint32
 * length, the bytes), no NULs, each within the limits of CrashHook.h. */
#define MX_CRASH_EXTRAS_MAGIC 0x3158524du /* "MRX1" */

typedef struct MxCrashExtrasHeader
{
    uint32_t magic;
    uint32_t bytes;
    uint32_t annotationCount;
    uint32_t attachmentCount;
} MxCrashExtrasHeader;

#endif
