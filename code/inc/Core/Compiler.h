#pragma once
// The compiler's and the processor's built-in operations, behind one name each, so that no shared
// source spells a compiler's intrinsic. Bit counts use C++20 <bit> (std::countl_zero,
// std::countr_zero) directly. Each compiler gets its own block of whole definitions below.
//
// CpuRelax: tells the processor that the caller spins waiting for another thread (x86 `pause`),
//   which frees the core's resources for its sibling; nothing where there is no such hint.
// PrefetchForRead / PrefetchForWrite: ask for the cache line of `address` ahead of a read or a
//   write. A hint only: `address` may be any value, even null or unmapped.
// ReadCycleCounter: the processor's time-stamp counter, read with the serialising `rdtscp`. Only
//   call it where CpuHasRdtscp() is true.
// CpuHasRdtscp: whether the processor has `rdtscp` (CPUID leaf 0x80000001, EDX bit 27).
// All of them may be called from any thread, touch no memory of the program and never fail.

#include "Core/Types.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#include <x86intrin.h>

namespace Morvex
{
inline void CpuRelax() noexcept
{
    __builtin_ia32_pause();
}

inline void PrefetchForRead(const void* address) noexcept
{
    __builtin_prefetch(address, 0);
}

inline void PrefetchForWrite(const void* address) noexcept
{
    __builtin_prefetch(address, 1);
}

inline uint64 ReadCycleCounter() noexcept
{
    unsigned int aux;
    return __rdtscp(&aux);
}

inline bool CpuHasRdtscp() noexcept
{
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx))
        return false;
    return (edx & (1u << 27)) != 0;
}
} // namespace Morvex

#elif defined(_MSC_VER) && defined(_M_X64)
#include <intrin.h>

namespace Morvex
{
inline void CpuRelax() noexcept
{
    _mm_pause();
}

inline void PrefetchForRead(const void* address) noexcept
{
    _mm_prefetch(static_cast<const char*>(address), _MM_HINT_T0);
}

inline void PrefetchForWrite(const void* address) noexcept
{
    _m_prefetchw(address);
}

inline uint64 ReadCycleCounter() noexcept
{
    unsigned int aux;
    return __rdtscp(&aux);
}

inline bool CpuHasRdtscp() noexcept
{
    int regs[4] = {};
    __cpuid(regs, static_cast<int>(0x80000000u));
    if (static_cast<unsigned int>(regs[0]) < 0x80000001u)
        return false;
    __cpuid(regs, static_cast<int>(0x80000001u));
    return (static_cast<unsigned int>(regs[3]) & (1u << 27)) != 0;
}
} // namespace Morvex

#else
#error "Core/Compiler.h: no built-in operations for this compiler and processor yet"
#endif
