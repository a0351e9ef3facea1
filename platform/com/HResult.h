#pragma once
// Result codes of the COM stand-in: the one place where their values live.

#include <cstdint>
#include <string_view>

using HRESULT = std::int32_t;  // signed: failure codes are negative
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using UINT = std::uint32_t;
using BOOL = int;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

namespace detail {
// The bit pattern of a documented code, as the signed HRESULT it is.
constexpr HRESULT MakeHResult(std::uint32_t bits) { return static_cast<HRESULT>(bits); }
}  // namespace detail

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = detail::MakeHResult(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = detail::MakeHResult(0x80004002);
inline constexpr HRESULT E_POINTER = detail::MakeHResult(0x80004003);
inline constexpr HRESULT E_FAIL = detail::MakeHResult(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = detail::MakeHResult(0x8000FFFF);
inline constexpr HRESULT E_OUTOFMEMORY = detail::MakeHResult(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = detail::MakeHResult(0x80070057);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = detail::MakeHResult(0x80040154);
inline constexpr HRESULT CO_E_NOTINITIALIZED = detail::MakeHResult(0x800401F0);
inline constexpr HRESULT RPC_E_CHANGED_MODE = detail::MakeHResult(0x80010106);

// True for S_OK, S_FALSE and every other non-negative code.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
// True for every negative code.
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// The symbolic name of a code above ("E_POINTER"), or "" for any other value.
constexpr std::string_view HResultName(HRESULT hr) {
  switch (hr) {
    case S_OK: return "S_OK";
    case S_FALSE: return "S_FALSE";
    case E_NOTIMPL: return "E_NOTIMPL";
    case E_NOINTERFACE: return "E_NOINTERFACE";
    case E_POINTER: return "E_POINTER";
    case E_FAIL: return "E_FAIL";
    case E_UNEXPECTED: return "E_UNEXPECTED";
    case E_OUTOFMEMORY: return "E_OUTOFMEMORY";
    case E_INVALIDARG: return "E_INVALIDARG";
    case REGDB_E_CLASSNOTREG: return "REGDB_E_CLASSNOTREG";
    case CO_E_NOTINITIALIZED: return "CO_E_NOTINITIALIZED";
    case RPC_E_CHANGED_MODE: return "RPC_E_CHANGED_MODE";
    default: return "";
  }
}
