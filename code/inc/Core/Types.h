#pragma once
// Fixed-width integer names used across the engine.

#include <cstddef>
#include <cstdint>

namespace Morvex
{
using int8 = std::int8_t;
using int16 = std::int16_t;
using int32 = std::int32_t;
using int64 = std::int64_t;
using uint8 = std::uint8_t;
using uint16 = std::uint16_t;
using uint32 = std::uint32_t;
using uint64 = std::uint64_t;
} // namespace Morvex

#if defined(__MINGW32__)
// mingw-w64's GCC checks "printf" against the Microsoft runtime's rules; the Windows build uses the C99
// ones (__USE_MINGW_ANSI_STDIO), as the engine's formatting does everywhere.
#define MX_PRINTF_FORMAT(fmtIndex, argIndex) __attribute__((format(gnu_printf, fmtIndex, argIndex)))
#else
#define MX_PRINTF_FORMAT(fmtIndex, argIndex) __attribute__((format(printf, fmtIndex, argIndex)))
#endif
