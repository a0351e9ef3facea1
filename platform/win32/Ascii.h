#pragma once
// ASCII letter case and HTTP blanks: the rules protocol names and header
// values follow, whatever the locale. Header-only.

#include <cstddef>
#include <string_view>

namespace ascii {

// c in lower case when it is an ASCII capital; every other unit unchanged.
constexpr char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c; }
// c in upper case when it is an ASCII small letter; every other unit unchanged.
constexpr char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// True when a and b differ at most in the case of ASCII letters ("Host" and
// "HOST"); letters beyond ASCII must match exactly.
template <class Char>
constexpr bool EqualsIgnoringCase(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}
constexpr bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return EqualsIgnoringCase<char>(a, b);
}
constexpr bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  return EqualsIgnoringCase<char16_t>(a, b);
}

// True when text begins with prefix, ASCII letter case aside.
constexpr bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// Optional whitespace around a header value or list item: SP and HTAB
// (RFC 9110, 5.6.3).
inline constexpr std::string_view kOws = " \t";
// The Fetch standard's HTTP whitespace, which XMLHttpRequest strips from a
// header value it is given: SP, HTAB, CR and LF.
inline constexpr std::string_view kHttpWhitespace = " \t\r\n";

// text without the leading and trailing characters of blanks; "" when
// nothing else is left.
constexpr std::string_view Trim(std::string_view text, std::string_view blanks = kOws) {
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace ascii
