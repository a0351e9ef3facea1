/*
 * Decides whether a call names the served method and writes that method's result text. Both
 * CheckServedCall overloads go through one template, so narrow and UTF-16 names follow the same
 * rule.
 */
#include "extension/GetRemoteTime.h"

#include "extension/FixedText.h"
#include "platform/win32/Ascii.h"

#include <charconv>
#include <iterator>

namespace {

constexpr std::u16string_view kServedMethodWide = fixedtext::kWide<kServedMethod>;

// One rule for both spellings of the names.
template <class Char>
HRESULT CheckCall(std::basic_string_view<Char> localName, std::basic_string_view<Char> methodName,
                  std::basic_string_view<Char> servedMethod) {
  // This comparison is case-sensitive: "getremotetime" against "GetRemoteTime" fails here, though
  // either spelling alone would pass the next test.
  if (localName != methodName) return E_NOTIMPL;
  if (!ascii::EqualsIgnoringCase(methodName, servedMethod)) return E_NOTIMPL;
  return S_OK;
}

}  // namespace

HRESULT CheckServedCall(std::string_view localName, std::string_view methodName) {
  return CheckCall(localName, methodName, kServedMethod);
}

HRESULT CheckServedCall(std::u16string_view localName, std::u16string_view methodName) {
  return CheckCall(localName, methodName, kServedMethodWide);
}

void AppendWireTimeText(const SYSTEMTIME& t, std::string& out) {
  // Six WORDs of at most five digits and five separators take 35 characters, so to_chars cannot
  // run out of room and its error is not checked.
  char text[64];
  char* end = text + sizeof text;
  char* p = text;
  const WORD fields[] = {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
  constexpr char kSeparators[] = "--T::";
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    if (i > 0) *p++ = kSeparators[i - 1];
    p = std::to_chars(p, end, unsigned{fields[i]}).ptr;
  }
  out.append(text, p);
}

std::string WireTimeText(const SYSTEMTIME& t) {
  std::string text;
  AppendWireTimeText(t, text);
  return text;
}
