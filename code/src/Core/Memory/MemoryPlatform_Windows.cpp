// The memory system's calls on Windows.
//
// MemoryPlatform::Reserve: VirtualAlloc(MEM_RESERVE, PAGE_NOACCESS).
// MemoryPlatform::Release: VirtualFree(MEM_RELEASE).
// MemoryPlatform::Commit: VirtualAlloc(MEM_COMMIT, PAGE_READWRITE).
// MemoryPlatform::Decommit: VirtualFree(MEM_DECOMMIT).
// MemoryPlatform::PageSize: GetSystemInfo, dwPageSize.
// MemoryPlatform::ReadSystemMemoryStatus: GlobalMemoryStatusEx (the commit limit and what is left of
// it are ullTotalPageFile and ullAvailPageFile).
// MemoryPlatform::ReadProcessArguments: GetCommandLineW split by CommandLineToArgvW, each argument
// converted with WideCharToMultiByte(CP_UTF8).
// MemoryPlatform::CurrentThreadId: GetCurrentThreadId.

#include "MemoryPlatform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <shellapi.h>

namespace Morvex
{
void* MemoryPlatform::Reserve(uint64 size)
{
    return ::VirtualAlloc(nullptr, static_cast<SIZE_T>(size), MEM_RESERVE, PAGE_NOACCESS);
}

void MemoryPlatform::Release(void* base, uint64)
{
    // A reservation goes back whole, by its base alone.
    ::VirtualFree(base, 0, MEM_RELEASE);
}

bool MemoryPlatform::Commit(void* at, uint64 size)
{
    return ::VirtualAlloc(at, static_cast<SIZE_T>(size), MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

void MemoryPlatform::Decommit(void* at, uint64 size)
{
    // The range stays reserved, so nothing else can be mapped there, and any touch faults.
    ::VirtualFree(at, static_cast<SIZE_T>(size), MEM_DECOMMIT);
}

uint64 MemoryPlatform::PageSize()
{
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return info.dwPageSize != 0 ? info.dwPageSize : 4096;
}

bool MemoryPlatform::ReadSystemMemoryStatus(SystemMemoryStatus& out)
{
    MEMORYSTATUSEX status;
    status.dwLength = sizeof(status);
    if (!::GlobalMemoryStatusEx(&status) || status.ullTotalPhys == 0)
        return false;
    out.memoryLoad = status.dwMemoryLoad;
    out.totalPhysical = status.ullTotalPhys;
    out.availablePhysical = status.ullAvailPhys;
    out.totalPageFile = status.ullTotalPageFile;
    out.availablePageFile = status.ullAvailPageFile;
    return true;
}

// The system keeps the command line from the start, before main; CommandLineToArgvW splits it as the C
// runtime does and takes its memory from LocalAlloc, never from the engine's heaps.
uint64 MemoryPlatform::ReadProcessArguments(char* buffer, uint64 capacity)
{
    int count = 0;
    LPWSTR* arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (arguments == nullptr)
        return 0;
    uint64 used = 0;
    for (int i = 0; i < count && used < capacity; ++i)
    {
        const int room = capacity - used > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(capacity - used);
        // With its NUL when it fits; otherwise as much as fits, converted from the argument's start.
        int written =
            ::WideCharToMultiByte(CP_UTF8, 0, arguments[i], -1, buffer + used, room, nullptr, nullptr);
        if (written > 0)
        {
            used += static_cast<uint64>(written);
            continue;
        }
        // The argument is longer than the room: convert code units until the next would not fit.
        int units = 0;
        int bytes = 0;
        while (arguments[i][units] != 0)
        {
            const int step = (arguments[i][units] >= 0xD800 && arguments[i][units] <= 0xDBFF &&
                              arguments[i][units + 1] != 0)
                                 ? 2
                                 : 1;
            const int size =
                ::WideCharToMultiByte(CP_UTF8, 0, arguments[i] + units, step, nullptr, 0, nullptr, nullptr);
            if (size <= 0 || bytes + size > room)
                break;
            ::WideCharToMultiByte(CP_UTF8, 0, arguments[i] + units, step, buffer + used + bytes, size,
                                  nullptr, nullptr);
            bytes += size;
            units += step;
        }
        used += static_cast<uint64>(bytes);
        break;
    }
    ::LocalFree(arguments);
    return used;
}

uint32 MemoryPlatform::CurrentThreadId()
{
    return static_cast<uint32>(::GetCurrentThreadId());
}
} // namespace Morvex
