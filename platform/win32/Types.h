#pragma once
// The platform's base integer types, shared by the COM, ISAPI and dialog
// stand-ins. "long" is 32 bits on the original platform, so LONG is too.

#include <cstdint>

using BOOL = int;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
