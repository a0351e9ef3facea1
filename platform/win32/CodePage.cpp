#include "platform/win32/Win32.h"

#include <climits>
#include <cstddef>
#include <cstring>

// UTF-8 in both directions, with the Unicode standard's replacement rule:
// each maximal ill-formed subsequence becomes one U+FFFD (as the WHATWG
// encoding standard decodes too), and an unpaired surrogate becomes U+FFFD.

namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool KnownCodePage(UINT codePage) { return codePage == CP_ACP || codePage == CP_UTF8; }

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes text into out (when out is not null) and returns the units.
template <class Sink>
void DecodeUtf8(const unsigned char* p, std::size_t n, Sink&& emit) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      emit(static_cast<char16_t>(lead));
      ++i;
      continue;
    }
    int need = 0;
    char32_t cp = 0;
    // The second byte's range excludes overlong forms, surrogates and
    // values above U+10FFFF (Unicode table 3-7).
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
      cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      cp = lead & 0x0F;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      cp = lead & 0x07;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      emit(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= n) { ok = false; break; }
      const unsigned char b = p[j];
      const bool inRange = k == 0 ? (b >= lo && b <= hi) : IsContinuation(b);
      if (!inRange) { ok = false; break; }
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!ok) {
      emit(kReplacement);
      i = j;  // the valid prefix is consumed; the offending byte starts again
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      emit(static_cast<char16_t>(0xD800 + (cp >> 10)));
      emit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      emit(static_cast<char16_t>(cp));
    }
    i = j;
  }
}

template <class Sink>
void EncodeUtf8(const char16_t* w, std::size_t n, Sink&& emit) {
  for (std::size_t i = 0; i < n; ++i) {
    char32_t cp = w[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    if (cp < 0x80) {
      emit(static_cast<char>(cp));
    } else if (cp < 0x800) {
      emit(static_cast<char>(0xC0 | (cp >> 6)));
      emit(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      emit(static_cast<char>(0xE0 | (cp >> 12)));
      emit(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      emit(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      emit(static_cast<char>(0xF0 | (cp >> 18)));
      emit(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      emit(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      emit(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
}

std::size_t WideLength(const char16_t* w) {
  std::size_t n = 0;
  while (w[n] != u'\0') ++n;
  return n;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD /*flags*/, const char* text, int count, char16_t* wide,
                        int wideCount) {
  if (!KnownCodePage(codePage) || text == nullptr || count == 0 || count < -1 || wideCount < 0) return 0;
  if (wideCount > 0 && wide == nullptr) return 0;
  const std::size_t n = count == -1 ? std::strlen(text) + 1 : static_cast<std::size_t>(count);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);

  std::size_t needed = 0;
  DecodeUtf8(bytes, n, [&](char16_t) { ++needed; });
  if (needed > static_cast<std::size_t>(INT_MAX)) return 0;
  if (wideCount == 0) return static_cast<int>(needed);
  if (needed > static_cast<std::size_t>(wideCount)) return 0;  // too small: nothing is written

  char16_t* out = wide;
  DecodeUtf8(bytes, n, [&](char16_t u) { *out++ = u; });
  return static_cast<int>(needed);
}

int WideCharToMultiByte(UINT codePage, DWORD /*flags*/, const char16_t* wide, int count, char* text,
                        int textCount, const char* defaultChar, BOOL* usedDefault) {
  if (!KnownCodePage(codePage) || wide == nullptr || count == 0 || count < -1 || textCount < 0) return 0;
  if (defaultChar != nullptr || usedDefault != nullptr) return 0;
  if (textCount > 0 && text == nullptr) return 0;
  const std::size_t n = count == -1 ? WideLength(wide) + 1 : static_cast<std::size_t>(count);

  std::size_t needed = 0;
  EncodeUtf8(wide, n, [&](char) { ++needed; });
  if (needed > static_cast<std::size_t>(INT_MAX)) return 0;
  if (textCount == 0) return static_cast<int>(needed);
  if (needed > static_cast<std::size_t>(textCount)) return 0;

  char* out = text;
  EncodeUtf8(wide, n, [&](char c) { *out++ = c; });
  return static_cast<int>(needed);
}

namespace win32 {

std::u16string AnsiToWide(std::string_view text) {
  std::u16string out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t needed = 0;
  DecodeUtf8(bytes, text.size(), [&](char16_t) { ++needed; });
  out.reserve(needed);
  DecodeUtf8(bytes, text.size(), [&](char16_t u) { out.push_back(u); });
  return out;
}

std::string WideToAnsi(std::u16string_view text) {
  std::string out;
  std::size_t needed = 0;
  EncodeUtf8(text.data(), text.size(), [&](char) { ++needed; });
  out.reserve(needed);
  EncodeUtf8(text.data(), text.size(), [&](char c) { out.push_back(c); });
  return out;
}

}  // namespace win32
