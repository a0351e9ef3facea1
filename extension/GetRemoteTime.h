#pragma once
// The one method the service serves: the name a call must give for it, and
// its result text.

#include "platform/com/HResult.h"
#include "platform/win32/Win32.h"

#include <string>
#include <string_view>

inline constexpr std::string_view kServedMethod = "GetRemoteTime";

// The method check's last step, on the base name of the Body's first child
// and the SOAPAction's method name: S_OK when both are the same and name
// GetRemoteTime in any letter case, E_NOTIMPL otherwise. Only the local name
// counts: the call element may carry any prefix or namespace. In UTF-16, or
// in ANSI bytes for an ASCII local name: only ASCII bytes decode to ASCII
// units, so comparing the bytes is comparing the texts.
HRESULT CheckServedCall(std::string_view localName, std::string_view methodName);
HRESULT CheckServedCall(std::u16string_view localName, std::u16string_view methodName);

// GetRemoteTime's result text for t: year-month-dayThour:minute:second,
// every number without leading zeros ("2001-1-1T0:0:0"), so it holds only
// digits, "-", "T" and ":".
std::string WireTimeText(const SYSTEMTIME& t);
// The same text appended to out.
void AppendWireTimeText(const SYSTEMTIME& t, std::string& out);
