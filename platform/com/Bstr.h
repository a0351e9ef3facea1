#pragma once
// BSTR: a UTF-16 string with its length in front, as COM passes text.
// A null BSTR reads as an empty string everywhere.

#include "platform/com/HResult.h"

#include <string>
#include <string_view>

using OLECHAR = char16_t;
using BSTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;

// A new BSTR holding the NUL-terminated text, or null for a null text
// (or when memory runs out).
BSTR SysAllocString(LPCOLESTR text);
// A new BSTR of length units copied from text (embedded NULs kept); a null
// text gives length units of zero. Null when memory runs out.
BSTR SysAllocStringLen(LPCOLESTR text, UINT length);
// Frees a BSTR; null is fine.
void SysFreeString(BSTR text);
// Number of UTF-16 units, in O(1); 0 for null.
UINT SysStringLen(BSTR text);

// Helpers for this system's own code (not part of the platform's API).
// A BSTR copied from a UTF-16 view; null only when memory runs out.
BSTR SysAllocStringView(std::u16string_view text);
// The units of a BSTR as a view; empty for null.
std::u16string_view BstrView(BSTR text);
