#pragma once
// VARIANT with the value types the system uses.

#include "platform/com/Bstr.h"

#include <cstdint>

struct IUnknown;

using VARIANT_BOOL = std::int16_t;
inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;

using VARTYPE = std::uint16_t;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_DISPATCH = 9;  // an interface, as VT_UNKNOWN here
inline constexpr VARTYPE VT_BOOL = 11;
inline constexpr VARTYPE VT_UNKNOWN = 13;

struct VARIANT {
  VARTYPE vt;
  union {
    LONG lVal;             // VT_I4
    BSTR bstrVal;          // VT_BSTR, owned by the VARIANT
    VARIANT_BOOL boolVal;  // VT_BOOL
    IUnknown* punkVal;     // VT_UNKNOWN, VT_DISPATCH: one reference owned
  };
};

// Makes the VARIANT empty without looking at what it held.
void VariantInit(VARIANT* value);
// Frees what the VARIANT owns (the BSTR, or the interface reference) and
// makes it empty. E_POINTER for null.
[[nodiscard]] HRESULT VariantClear(VARIANT* value);
