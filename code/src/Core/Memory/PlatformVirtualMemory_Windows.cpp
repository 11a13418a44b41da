// Blocks of address space on Windows.
//
// PlatformVirtualMemory_Map: VirtualAlloc(MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE), which returns
// zeroed pages aligned to the allocation granularity (GetSystemInfo, 64 KiB); a larger alignment
// reserves an oversized range, releases it and maps again at the aligned address inside it.
// PlatformVirtualMemory_Unmap: VirtualFree(MEM_RELEASE).
// PlatformVirtualMemory_PageSize: GetSystemInfo, dwPageSize.

#include "Core/Memory/PlatformVirtualMemory.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>

namespace Morvex
{
namespace
{
void* MapAt(void* at, size_t size)
{
    return ::VirtualAlloc(at, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

uintptr_t AllocationGranularity()
{
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return info.dwAllocationGranularity != 0 ? info.dwAllocationGranularity : 65536;
}
} // namespace

void* PlatformVirtualMemory_Map(void* hint, size_t size, size_t alignment)
{
    if (hint != nullptr)
    {
        // VirtualAlloc rounds a reservation's address down to the granularity; anything but the very
        // address asked for is a failure, and what it mapped goes back.
        void* p = MapAt(hint, size);
        if (p != nullptr && p != hint)
        {
            ::VirtualFree(p, 0, MEM_RELEASE);
            return nullptr;
        }
        return p;
    }
    if (size > SIZE_MAX - alignment)
        return nullptr;
    if (alignment <= AllocationGranularity())
        return MapAt(nullptr, size);
    // Windows cannot give back the head and tail of one reservation, so find an aligned address in an
    // oversized one, release it and take that address; another thread may take it first, so retry.
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        void* probe = ::VirtualAlloc(nullptr, size + alignment, MEM_RESERVE, PAGE_NOACCESS);
        if (probe == nullptr)
            return nullptr;
        const uintptr_t start = reinterpret_cast<uintptr_t>(probe);
        const uintptr_t aligned = (start + alignment - 1) & ~(static_cast<uintptr_t>(alignment) - 1);
        ::VirtualFree(probe, 0, MEM_RELEASE);
        if (void* p = MapAt(reinterpret_cast<void*>(aligned), size))
            return p;
    }
    return nullptr;
}

void PlatformVirtualMemory_Unmap(void* block, size_t)
{
    // Every block is one reservation of its own, given back whole by its base.
    ::VirtualFree(block, 0, MEM_RELEASE);
}

uint32 PlatformVirtualMemory_PageSize()
{
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return info.dwPageSize != 0 ? static_cast<uint32>(info.dwPageSize) : 4096u;
}
} // namespace Morvex
