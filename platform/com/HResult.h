#pragma once
// Result codes of the COM stand-in: the one place where their values live.

#include "platform/win32/Types.h"

#include <cstdint>

using HRESULT = std::int32_t;  // signed: failure codes are negative

namespace com::detail {
// The bit pattern of a documented code, as the signed HRESULT it is.
constexpr HRESULT MakeHResult(std::uint32_t bits) { return static_cast<HRESULT>(bits); }
}  // namespace com::detail

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = com::detail::MakeHResult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = com::detail::MakeHResult(0x80004002);
inline constexpr HRESULT E_POINTER = com::detail::MakeHResult(0x80004003);
inline constexpr HRESULT E_FAIL = com::detail::MakeHResult(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = com::detail::MakeHResult(0x8000FFFF);
inline constexpr HRESULT E_OUTOFMEMORY = com::detail::MakeHResult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = com::detail::MakeHResult(0x80070057);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = com::detail::MakeHResult(0x80040154);
inline constexpr HRESULT CO_E_NOTINITIALIZED = com::detail::MakeHResult(0x800401F0);
inline constexpr HRESULT RPC_E_CHANGED_MODE = com::detail::MakeHResult(0x80010106);

// True for S_OK, S_FALSE and every other non-negative code.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
// True for every negative code.
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
