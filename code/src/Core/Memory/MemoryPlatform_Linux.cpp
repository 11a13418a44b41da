// The memory system's calls on Linux.
//
// MemoryPlatform::Reserve: mmap(PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE).
// MemoryPlatform::Release: munmap.
// MemoryPlatform::Commit: mprotect(PROT_READ | PROT_WRITE).
// MemoryPlatform::Decommit: mmap(PROT_NONE, ... | MAP_FIXED) over the range.
// MemoryPlatform::PageSize: sysconf(_SC_PAGESIZE).
// MemoryPlatform::ReadSystemMemoryStatus: /proc/meminfo (MemTotal, MemAvailable, CommitLimit,
// Committed_AS).
// MemoryPlatform::ReadProcessArguments: open + read of /proc/self/cmdline.
// MemoryPlatform::CurrentThreadId: syscall(SYS_gettid).

#include "MemoryPlatform.h"

#include "Core/NativeFile_Posix.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Morvex
{
// The debug heap's reservation: an inaccessible mapping without swap accounting, opened page by page.
void* MemoryPlatform::Reserve(uint64 size)
{
    void* p = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void MemoryPlatform::Release(void* base, uint64 size)
{
    ::munmap(base, size);
}

bool MemoryPlatform::Commit(void* at, uint64 size)
{
    return ::mprotect(at, size, PROT_READ | PROT_WRITE) == 0;
}

void MemoryPlatform::Decommit(void* at, uint64 size)
{
    // A fresh inaccessible mapping over the range drops its pages and makes any touch fault.
    ::mmap(at, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
}

uint64 MemoryPlatform::PageSize()
{
    static const uint64 page = static_cast<uint64>(::sysconf(_SC_PAGESIZE));
    return page;
}

// Physical memory from /proc/meminfo; the commit limit and what is committed stand for the page
// file's total and use.
bool MemoryPlatform::ReadSystemMemoryStatus(SystemMemoryStatus& out)
{
    FILE* f = std::fopen("/proc/meminfo", "re");
    if (f == nullptr)
        return false;
    unsigned long long total = 0, available = 0, commitLimit = 0, committed = 0;
    char line[256];
    while (std::fgets(line, sizeof(line), f) != nullptr)
    {
        unsigned long long kb = 0;
        if (std::sscanf(line, "MemTotal: %llu kB", &kb) == 1)
            total = kb;
        else if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1)
            available = kb;
        else if (std::sscanf(line, "CommitLimit: %llu kB", &kb) == 1)
            commitLimit = kb;
        else if (std::sscanf(line, "Committed_AS: %llu kB", &kb) == 1)
            committed = kb;
    }
    std::fclose(f);
    if (total == 0)
        return false;
    out.totalPhysical = total * 1024;
    out.availablePhysical = available * 1024;
    out.memoryLoad = static_cast<uint32>((total - (available < total ? available : total)) * 100 / total);
    out.totalPageFile = commitLimit * 1024;
    out.availablePageFile = committed < commitLimit ? (commitLimit - committed) * 1024 : 0;
    return true;
}

// /proc/self/cmdline holds the command line from the start, before main has run and before anything
// has allocated, already split into NUL-terminated arguments.
uint64 MemoryPlatform::ReadProcessArguments(char* buffer, uint64 capacity)
{
    const ScopedDescriptor cmdline(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
    if (!cmdline)
        return 0;
    return ReadFully(ToNativeFile(cmdline.Get()), buffer, capacity).bytes;
}

uint32 MemoryPlatform::CurrentThreadId()
{
    return static_cast<uint32>(::syscall(SYS_gettid));
}
} // namespace Morvex
