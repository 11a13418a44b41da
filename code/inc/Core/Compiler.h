#pragma once
// The compiler's and the processor's built-in operations, behind one name each, so that no shared
// source spells a compiler's intrinsic. Bit counts use C++20 <bit> (std::countl_zero,
// std::countr_zero) directly. Every function here is free of side effects on memory, may be called
// from any thread and never fails.

#include "Core/Types.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#include <x86intrin.h>
#elif defined(_MSC_VER)
#include <intrin.h>
#endif

namespace Morvex
{
// Tells the processor that the caller spins waiting for another thread (x86 `pause`), which frees the
// core's resources for its sibling; nothing on processors without such a hint.
inline void CpuRelax() noexcept
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_ia32_pause();
#elif defined(_MSC_VER)
    _mm_pause();
#endif
}

// Asks for the cache line of `address` ahead of a read (PrefetchForRead) or a write
// (PrefetchForWrite). A hint only: `address` may be any value, even null or unmapped.
inline void PrefetchForRead(const void* address) noexcept
{
#if defined(__GNUC__)
    __builtin_prefetch(address, 0);
#else
    (void)address;
#endif
}

inline void PrefetchForWrite(const void* address) noexcept
{
#if defined(__GNUC__)
    __builtin_prefetch(address, 1);
#else
    (void)address;
#endif
}

// The processor's time-stamp counter, read with the serialising `rdtscp`. Only call it where
// CpuHasRdtscp() is true.
inline uint64 ReadCycleCounter() noexcept
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    unsigned int aux;
    return __rdtscp(&aux);
#elif defined(_MSC_VER)
    unsigned int aux;
    return __rdtscp(&aux);
#else
    return 0;
#endif
}

// Whether the processor has `rdtscp` (CPUID leaf 0x80000001, EDX bit 27).
inline bool CpuHasRdtscp() noexcept
{
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx))
        return false;
    return (edx & (1u << 27)) != 0;
#elif defined(_MSC_VER)
    int regs[4] = {};
    __cpuid(regs, 0x80000000);
    if (static_cast<unsigned int>(regs[0]) < 0x80000001u)
        return false;
    __cpuid(regs, 0x80000001);
    return (static_cast<unsigned int>(regs[3]) & (1u << 27)) != 0;
#else
    return false;
#endif
}
} // namespace Morvex
