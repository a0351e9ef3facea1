/*
 * Converts text between UTF-8 and UTF-16 and checks UTF-8 for validity. The public functions share
 * two templates, DecodeUtf8 and EncodeUtf8, and call each one twice: a first pass only counts, the
 * caller checks or allocates room for that count, and a second pass writes. Inside the templates,
 * stretches of ASCII go through block-wise run and copy helpers, while other characters are
 * handled one at a time. IsValidUtf8 repeats the decoder's byte ranges without producing output,
 * so the two must change together. The code keeps no mutable shared state.
 */
#include "platform/win32/Win32.h"

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// UTF-8 in both directions, with the Unicode standard's replacement rule:
// each maximal ill-formed subsequence becomes one U+FFFD (as the WHATWG
// encoding standard decodes too), and an unpaired surrogate becomes U+FFFD.

namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool KnownCodePage(UINT codePage) { return codePage == CP_ACP || codePage == CP_UTF8; }

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The top bit of each of eight bytes. A word ANDed with this is zero exactly when all eight bytes
// are ASCII, whatever the byte order.
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// The loops below take sixteen bytes or eight units at a time with SSE2
// (every x86-64 has it) and eight or four at a time in a word elsewhere.

// Length of the run of ASCII bytes at p (at most n).
std::size_t AsciiRun(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // The bound i + 16 <= n keeps each load inside the input; a shorter tail falls to the loops
  // below. Bit k of the mask is the top bit of byte k, so the lowest set bit is the offset of the
  // first non-ASCII byte.
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    if (const int high = _mm_movemask_epi8(v); high != 0)
      return i + static_cast<std::size_t>(__builtin_ctz(high));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    // The word shows only that a non-ASCII byte is among these eight; the byte loop below finds
    // which one.
    if ((word & kHighBits) != 0) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

// Length of the run of units below U+0080 at w (at most n).
std::size_t AsciiRun(const char16_t* w, std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Selects bits 7 to 15 of each unit, which are all zero only below U+0080.
  const __m128i notAscii = _mm_set1_epi16(static_cast<short>(0xFF80));
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + i));
    const __m128i zero = _mm_cmpeq_epi16(_mm_and_si128(v, notAscii), _mm_setzero_si128());
    if (const int ascii = _mm_movemask_epi8(zero); ascii != 0xFFFF) {
      // The mask holds two bits per unit, hence the halving. If unit 3 is the first non-ASCII one,
      // bits 6 and 7 are clear, the count of trailing zeros is 6, and 6 / 2 gives 3.
      return i + static_cast<std::size_t>(__builtin_ctz(~ascii & 0xFFFF)) / 2;
    }
  }
#endif
  for (; i + 4 <= n; i += 4) {
    std::uint64_t word;
    std::memcpy(&word, w + i, sizeof word);
    if ((word & 0xFF80FF80FF80FF80ull) != 0) break;
  }
  while (i < n && w[i] < 0x80) ++i;
  return i;
}

// Widens n ASCII bytes to units.
void WidenAscii(const unsigned char* p, std::size_t n, char16_t* out) {
  std::size_t k = 0;
#if defined(__SSE2__)
  for (; k + 16 <= n; k += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k),
                     _mm_unpacklo_epi8(v, _mm_setzero_si128()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 8),
                     _mm_unpackhi_epi8(v, _mm_setzero_si128()));
  }
#endif
  // Moves each byte into its own 16-bit lane: 0x44434241 becomes 0x0044004300420041. memcpy is
  // used because neither pointer need be aligned for a word.
  for (; k + 4 <= n; k += 4) {
    std::uint32_t in;
    std::memcpy(&in, p + k, sizeof in);
    const std::uint64_t x = in;
    const std::uint64_t wide =
        (x & 0xFF) | ((x & 0xFF00) << 8) | ((x & 0xFF0000) << 16) | ((x & 0xFF000000) << 24);
    std::memcpy(out + k, &wide, sizeof wide);
  }
  for (; k < n; ++k) out[k] = p[k];
}

// Narrows n units below U+0080 to bytes.
void NarrowAscii(const char16_t* w, std::size_t n, char* out) {
  std::size_t k = 0;
#if defined(__SSE2__)
  for (; k + 16 <= n; k += 16) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w + k + 8));
    // The pack saturates units above 0xFF, while the loops below cut them to their low byte, so
    // the paths agree only because callers pass a run already measured by AsciiRun.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), _mm_packus_epi16(lo, hi));
  }
#endif
  for (; k + 4 <= n; k += 4) {
    std::uint64_t x;
    std::memcpy(&x, w + k, sizeof x);
    const auto narrow = static_cast<std::uint32_t>(
        (x & 0xFF) | ((x >> 8) & 0xFF00) | ((x >> 16) & 0xFF0000) | ((x >> 24) & 0xFF000000));
    std::memcpy(out + k, &narrow, sizeof narrow);
  }
  for (; k < n; ++k) out[k] = static_cast<char>(w[k]);
}

// Decodes n bytes at p and returns the units they give; with kWrite, also
// writes them to out, which the caller has sized from a counting pass.
template <bool kWrite>
std::size_t DecodeUtf8(const unsigned char* p, std::size_t n, char16_t* out) {
  // Both instantiations follow the same branches, so the counted size is exactly what the writing
  // pass fills. A change that makes a branch depend on kWrite could overrun the caller's buffer.
  // In the counting pass out is never touched and may be null.
  std::size_t units = 0;
  auto emit = [&](char16_t u) {
    if constexpr (kWrite) out[units] = u;
    ++units;
  };
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      const std::size_t run = AsciiRun(p + i, n - i);
      if constexpr (kWrite) {
        WidenAscii(p + i, run, out + units);
      }
      units += run;
      i += run;
      continue;
    }
    const unsigned char lead = p[i];
    int need = 0;
    char32_t cp = 0;
    // The second byte's range excludes overlong forms, surrogates and
    // values above U+10FFFF (Unicode table 3-7).
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong forms of ASCII; they end in
    // the last branch with stray continuation bytes and F5 to FF.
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
      if (j >= n) {
        ok = false;
        break;
      }
      const unsigned char b = p[j];
      const bool inRange = k == 0 ? (b >= lo && b <= hi) : IsContinuation(b);
      if (!inRange) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    // For E2 82 41, the loop stops with j on 41, so E2 82 gives one U+FFFD and 41 is then decoded
    // as "A". j is at least i + 1, so the outer loop always advances.
    if (!ok) {
      emit(kReplacement);
      i = j;  // the valid prefix is consumed; the offending byte starts again
      continue;
    }
    // Values beyond 16 bits become a surrogate pair. U+1F600 less 0x10000 is 0xF600; its top ten
    // bits, 0x3D, give D83D and its low ten, 0x200, give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      emit(static_cast<char16_t>(0xD800 + (cp >> 10)));
      emit(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      emit(static_cast<char16_t>(cp));
    }
    i = j;
  }
  return units;
}

// Encodes n units at w and returns the bytes they give; with kWrite, also
// writes them to out, sized from a counting pass.
template <bool kWrite>
std::size_t EncodeUtf8(const char16_t* w, std::size_t n, char* out) {
  std::size_t bytes = 0;
  auto emit = [&](unsigned c) {
    if constexpr (kWrite) out[bytes] = static_cast<char>(c);
    ++bytes;
  };
  std::size_t i = 0;
  while (i < n) {
    if (w[i] < 0x80) {
      const std::size_t run = AsciiRun(w + i, n - i);
      if constexpr (kWrite) {
        NarrowAscii(w + i, run, out + bytes);
      }
      bytes += run;
      i += run;
      continue;
    }
    char32_t cp = w[i];
    // i + 1 < n is tested before the next unit is read, so a high surrogate at the end falls to
    // the replacement branch. A pair advances i twice, here and after the branches.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && w[i + 1] >= 0xDC00 && w[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (w[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    ++i;
    if (cp < 0x800) {
      emit(0xC0 | (cp >> 6));
      emit(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // U+20AC splits into 2, 0x02 and 0x2C, giving E2 82 AC. U+FFFD also takes this branch, so a
      // lone surrogate costs three bytes.
      emit(0xE0 | (cp >> 12));
      emit(0x80 | ((cp >> 6) & 0x3F));
      emit(0x80 | (cp & 0x3F));
    } else {
      emit(0xF0 | (cp >> 18));
      emit(0x80 | ((cp >> 12) & 0x3F));
      emit(0x80 | ((cp >> 6) & 0x3F));
      emit(0x80 | (cp & 0x3F));
    }
  }
  return bytes;
}

// The terminator is not counted, and w must have one.
std::size_t WideLength(const char16_t* w) {
  std::size_t n = 0;
  while (w[n] != u'\0') ++n;
  return n;
}

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD /*flags*/, const char* text, int count, char16_t* wide,
                        int wideCount) {
  if (!KnownCodePage(codePage) || text == nullptr || count == 0 || count < -1 || wideCount < 0)
    return 0;
  if (wideCount > 0 && wide == nullptr) return 0;
  // With count -1 the terminator is converted and counted too; with an explicit count none is
  // added. Since n is at least 1 here, a successful result is never 0, which keeps 0 free to mean
  // failure.
  const std::size_t n = count == -1 ? std::strlen(text) + 1 : static_cast<std::size_t>(count);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);

  const std::size_t needed = DecodeUtf8<false>(bytes, n, nullptr);
  if (needed > static_cast<std::size_t>(INT_MAX)) return 0;
  if (wideCount == 0) return static_cast<int>(needed);
  if (needed > static_cast<std::size_t>(wideCount)) return 0;  // too small: nothing is written

  DecodeUtf8<true>(bytes, n, wide);
  return static_cast<int>(needed);
}

int WideCharToMultiByte(UINT codePage, DWORD /*flags*/, const char16_t* wide, int count, char* text,
                        int textCount, const char* defaultChar, BOOL* usedDefault) {
  if (!KnownCodePage(codePage) || wide == nullptr || count == 0 || count < -1 || textCount < 0)
    return 0;
  // Characters that cannot be encoded always become U+FFFD, so a caller's substitute, or a report
  // of its use, is refused rather than ignored.
  if (defaultChar != nullptr || usedDefault != nullptr) return 0;
  if (textCount > 0 && text == nullptr) return 0;
  const std::size_t n = count == -1 ? WideLength(wide) + 1 : static_cast<std::size_t>(count);

  const std::size_t needed = EncodeUtf8<false>(wide, n, nullptr);
  if (needed > static_cast<std::size_t>(INT_MAX)) return 0;
  if (textCount == 0) return static_cast<int>(needed);
  if (needed > static_cast<std::size_t>(textCount)) return 0;

  EncodeUtf8<true>(wide, n, text);
  return static_cast<int>(needed);
}

namespace win32 {

std::u16string AnsiToWide(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  // The length comes from the view, so embedded NULs are converted like other characters.
  std::u16string out(DecodeUtf8<false>(bytes, text.size(), nullptr), u'\0');
  DecodeUtf8<true>(bytes, text.size(), out.data());
  return out;
}

std::string WideToAnsi(std::u16string_view text) {
  std::string out(EncodeUtf8<false>(text.data(), text.size(), nullptr), '\0');
  EncodeUtf8<true>(text.data(), text.size(), out.data());
  return out;
}

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      i += AsciiRun(p + i, n - i);
      continue;
    }
    // The ranges DecodeUtf8 accepts (Unicode table 3-7).
    const unsigned char lead = p[i];
    int need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) lo = 0xA0;
      if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lo = 0x90;
      if (lead == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A sequence takes need + 1 bytes, so at least that many must remain. E2 82 at the end leaves
    // 2 with need 2 and fails. This check also makes the reads below stay in bounds.
    if (n - i <= static_cast<std::size_t>(need)) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (int k = 2; k <= need; ++k) {
      if (!IsContinuation(p[i + k])) return false;
    }
    i += static_cast<std::size_t>(need) + 1;
  }
  return true;
}

BSTR AnsiToBstr(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t units = DecodeUtf8<false>(bytes, text.size(), nullptr);
  // Without this check the cast could shorten the length, and the second pass would write past the
  // allocated string.
  if (units > UINT_MAX) return nullptr;
  BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(units));
  if (out == nullptr) return nullptr;
  DecodeUtf8<true>(bytes, text.size(), out);
  return out;
}

}  // namespace win32
