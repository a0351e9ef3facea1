#pragma once
// What may stand unescaped in the reply's markup. The SOAPAction's namespace
// URI and method name go into the response as they come, so a character
// that would end a value or start markup, or that XML does not allow, gets
// no response built: one rule on characters, spelled for the UTF-16 texts of
// the method object and the UTF-8 texts of the reply writer. Header-only.

#include <array>
#include <cstddef>
#include <string_view>

// No quote, "<" or "&" (which would end the value or start markup of the
// caller's), and only characters XML 1.0 allows (section 2.2, Char).
constexpr bool IsPlainMarkupChar(char32_t c) {
  if (c == U'"' || c == U'<' || c == U'&') return false;
  if (c < 0x20) return c == U'\t' || c == U'\n' || c == U'\r';
  if (c >= 0xD800 && c <= 0xDFFF) return false;  // surrogates are no characters
  return c != 0xFFFE && c != 0xFFFF && c <= 0x10FFFF;
}

namespace markup_detail {
inline constexpr std::array<bool, 0x80> kPlainAscii = [] {
  std::array<bool, 0x80> plain{};
  for (char32_t c = 0; c < 0x80; ++c) plain[c] = IsPlainMarkupChar(c);
  return plain;
}();
}  // namespace markup_detail

// The length of the character at utf8[at] when it is plain, 0 when it is
// not. utf8 is well-formed UTF-8.
inline std::size_t PlainMarkupCharLength(std::string_view utf8, std::size_t at) {
  const auto lead = static_cast<unsigned char>(utf8[at]);
  if (lead < 0x80) return markup_detail::kPlainAscii[lead] ? 1 : 0;
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  char32_t c = lead & (0x3F >> (length - 1));
  for (std::size_t k = 1; k < length; ++k) {
    c = (c << 6) | (static_cast<unsigned char>(utf8[at + k]) & 0x3F);
  }
  return IsPlainMarkupChar(c) ? length : 0;
}

// Every character of UTF-16 text plain; an unpaired surrogate is not.
inline bool IsPlainMarkupText(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (!IsPlainMarkupChar(c)) return false;
  }
  return true;
}
