#pragma once
// Win32 calls the system uses: ANSI code page conversion and the UTC clock.
// The ANSI code page is UTF-8 here.

#include "platform/com/Bstr.h"
#include "platform/win32/Types.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;

// Decodes count bytes of text (count -1: up to and including its NUL) into
// wide, which holds room for wideCount units. With wideCount 0, writes
// nothing and returns the units needed. Invalid bytes become U+FFFD.
// Returns the units written (or needed), 0 on failure (null text, a buffer
// too small, an unknown code page).
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* text, int count, char16_t* wide,
                        int wideCount);
// Encodes count units of wide (count -1: up to and including its NUL) into
// text, which holds room for textCount bytes; with textCount 0 returns the
// bytes needed. Unpaired surrogates become U+FFFD. defaultChar and
// usedDefault must be null. Returns bytes written (or needed), 0 on failure.
int WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t* wide, int count, char* text,
                        int textCount, const char* defaultChar, BOOL* usedDefault);

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;      // 1 to 12
  WORD wDayOfWeek;  // 0 Sunday to 6 Saturday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

// The current time in UTC.
void GetSystemTime(SYSTEMTIME* time);

namespace win32 {
// Whole-string conversions over the two calls above, sized from the
// converted length.
std::u16string AnsiToWide(std::string_view text);
std::string WideToAnsi(std::u16string_view text);
// AnsiToWide straight into a new BSTR; null only when memory runs out.
BSTR AnsiToBstr(std::string_view text);
// True when text is well-formed UTF-8 (no overlong form, surrogate or value
// above U+10FFFF, nothing cut short), which the conversions above carry to
// UTF-16 and back unchanged; "" is.
bool IsValidUtf8(std::string_view text);

// Test seam: while set, GetSystemTime reports what the function gives.
// An empty function restores the real clock.
void SetSystemTimeSource(std::function<SYSTEMTIME()> source);
}  // namespace win32
