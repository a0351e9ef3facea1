/*
 * Checks the UTF-8 and UTF-16 conversions and the system clock against fixed tables and the C
 * library. Each non-empty conversion row goes through the string wrapper and then the raw call,
 * which is asked for a size, given exactly that room, and then one unit less. CP_ACP and CP_UTF8
 * are both expected to mean UTF-8. The clock tests share one replaceable time source, so a test
 * that swaps it must put the real one back.
 */
#include "platform/win32/Win32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Byte sequences and the UTF-16 units they decode to.
struct DecodeCase {
  const char* name;
  std::string bytes;
  std::u16string units;
};

// One U+FFFD stands for the longest run of bytes that could still have begun a character. E2 82 at
// the end is such a run and gives one; in E0 80 AF the 80 may not follow E0, so each byte gives
// its own. The embedded NUL row needs the s suffix, or its strings would end at the NUL.
const DecodeCase kDecodeCases[] = {
    {"empty", "", u""},
    {"ascii", "GetRemoteTime", u"GetRemoteTime"},
    {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
     u"\u00E9\u20AC\U0001F600"},
    {"embedded NUL", "a\0b"s, u"a\0b"s},
    {"lone continuation byte", "a\x80z", u"a\uFFFDz"},
    {"invalid lead bytes", "\xC0\xC1\xF5\xFF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
    {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
    {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"truncated at end", "ab\xE2\x82", u"ab\uFFFD"},
    {"truncated before ascii",
     "\xF0\x9F\x98"
     "A",
     u"\uFFFD"
     "A"},
    {"largest scalar", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
};

TEST(CodePage, DecodesAndReplacesInvalidBytes) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(win32::AnsiToWide(c.bytes), c.units);
    // A zero count is refused with 0, and needed - 1 would be negative, so the empty row stops
    // after the wrapper.
    if (c.bytes.empty()) continue;

    const int count = static_cast<int>(c.bytes.size());
    const int needed = MultiByteToWideChar(CP_ACP, 0, c.bytes.data(), count, nullptr, 0);
    ASSERT_EQ(needed, static_cast<int>(c.units.size()));
    // A guard unit past the buffer shows any overrun.
    std::vector<char16_t> buffer(static_cast<std::size_t>(needed) + 1, u'#');
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.bytes.data(), count, buffer.data(), needed),
              needed);
    EXPECT_EQ(std::u16string(buffer.data(), static_cast<std::size_t>(needed)), c.units);
    EXPECT_EQ(buffer.back(), u'#');
    // One unit short: fails and writes nothing.
    std::vector<char16_t> small(static_cast<std::size_t>(needed), u'#');
    // Each row that gets here needs at least two units, so the room passed is not 0, which would
    // turn the call into a size query. The last unit of small lies outside that room.
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, c.bytes.data(), count, small.data(), needed - 1), 0);
    EXPECT_EQ(small.back(), u'#');
  }
}

struct EncodeCase {
  const char* name;
  std::u16string units;
  std::string bytes;
};

const EncodeCase kEncodeCases[] = {
    {"empty", u"", ""},
    {"ascii", u"m:GetRemoteTime", "m:GetRemoteTime"},
    {"BMP and beyond", u"\u00E9\u20AC\U0001F600", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"embedded NUL", u"a\0b"s, "a\0b"s},
    {"lone high surrogate", u"a\xD83Dz", "a\xEF\xBF\xBDz"},
    {"lone low surrogate", u"\xDE00", "\xEF\xBF\xBD"},
    {"high surrogate at end", u"ab\xD83D", "ab\xEF\xBF\xBD"},
    {"swapped pair", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
};

TEST(CodePage, EncodesAndReplacesUnpairedSurrogates) {
  for (const EncodeCase& c : kEncodeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(win32::WideToAnsi(c.units), c.bytes);
    if (c.units.empty()) continue;

    const int count = static_cast<int>(c.units.size());
    const int needed =
        WideCharToMultiByte(CP_ACP, 0, c.units.data(), count, nullptr, 0, nullptr, nullptr);
    ASSERT_EQ(needed, static_cast<int>(c.bytes.size()));
    std::string buffer(static_cast<std::size_t>(needed) + 1, '#');
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, c.units.data(), count, buffer.data(), needed, nullptr,
                                  nullptr),
              needed);
    EXPECT_EQ(buffer.substr(0, static_cast<std::size_t>(needed)), c.bytes);
    EXPECT_EQ(buffer.back(), '#');
    std::string small(static_cast<std::size_t>(needed), '#');
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, c.units.data(), count, small.data(), needed - 1,
                                  nullptr, nullptr),
              0);
    EXPECT_EQ(small.back(), '#');
  }
}

TEST(CodePage, RoundTripsValidText) {
  // Takes both sides of the edges: U+07FF is the last two-byte character and U+0800 the first
  // three-byte one, U+D7FF and U+E000 enclose the surrogates, and U+10000 is the first that needs
  // a pair.
  std::u16string all;
  for (char32_t cp : {U'a', U'\u07FF', U'\u0800', U'\uD7FF', U'\uE000', U'\uFFFF', U'\U00010000',
                      U'\U0010FFFF'}) {
    if (cp >= 0x10000) {
      // For U+10FFFF the offset is FFFFF: its top ten bits, 3FF, give DBFF and its low ten bits,
      // 3FF, give DFFF.
      all.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      all.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      all.push_back(static_cast<char16_t>(cp));
    }
  }
  EXPECT_EQ(win32::AnsiToWide(win32::WideToAnsi(all)), all);
}

// Valid exactly when the trip through UTF-16 gives the bytes back: the
// document loads valid text as it is and the rest after that trip.
TEST(CodePage, ValidUtf8IsWhatTheRoundTripKeeps) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  // U+FFFD itself is valid text, since its bytes EF BF BD come back unchanged; finding it in
  // decoded text therefore does not prove the input was bad.
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII longer than a run", std::string(40, 'a'), true},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},
      {"the last scalar value", "\xF4\x8F\xBF\xBF", true},
      {"U+FFFD itself", "\xEF\xBF\xBD", true},
      {"a lone continuation byte", "a\x80", false},
      {"an overlong two-byte form", "\xC0\xAF", false},
      {"an overlong three-byte form", "\xE0\x80\xAF", false},
      {"a surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"a lead byte never used", "\xF8\x88\x80\x80\x80", false},
      {"cut short at the end", std::string(20, 'a') + "\xE2\x82", false},
      {"cut short before ASCII",
       "\xE2\x82"
       "a",
       false},
      {"a bad third byte", "\xE2\x82\x41", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(win32::IsValidUtf8(c.text), c.valid);
    // A replaced byte comes back as EF BF BD: the two bytes 61 80 return as the four bytes 61 EF
    // BF BD, so invalid text cannot compare equal.
    EXPECT_EQ(win32::WideToAnsi(win32::AnsiToWide(c.text)) == c.text, c.valid);
  }
}

TEST(CodePage, CountMinusOneIncludesTheTerminator) {
  // The count -1 reads up to the NUL and converts it too: h, U+00E9 and the NUL are three units
  // here, and 68 C3 A9 00 are four bytes in the other direction.
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "h\xC3\xA9", -1, nullptr, 0), 3);
  char16_t wide[3] = {u'#', u'#', u'#'};
  EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "h\xC3\xA9", -1, wide, 3), 3);
  EXPECT_EQ(std::u16string(wide, 3), std::u16string(u"h\u00E9\0", 3));

  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"h\u00E9", -1, nullptr, 0, nullptr, nullptr), 4);
  char text[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"h\u00E9", -1, text, 4, nullptr, nullptr), 4);
  EXPECT_EQ(std::string(text, 4), "h\xC3\xA9\0"s);
}

TEST(CodePage, RefusesUnusableArguments) {
  char16_t wide[4];
  char text[4];
  BOOL used = FALSE;
  struct Case {
    const char* name;
    int result;
  };
  // Each row spoils one argument of a call that would otherwise succeed; -2 is refused although -1
  // has a meaning. The calls run while the array is built, so the loop only compares stored
  // results.
  const Case cases[] = {
      {"unknown code page", MultiByteToWideChar(1252, 0, "a", 1, wide, 4)},
      {"null text", MultiByteToWideChar(CP_ACP, 0, nullptr, 1, wide, 4)},
      {"zero count", MultiByteToWideChar(CP_ACP, 0, "a", 0, wide, 4)},
      {"negative count", MultiByteToWideChar(CP_ACP, 0, "a", -2, wide, 4)},
      {"null buffer with room", MultiByteToWideChar(CP_ACP, 0, "a", 1, nullptr, 4)},
      {"negative room", MultiByteToWideChar(CP_ACP, 0, "a", 1, wide, -1)},
      {"wide: unknown code page", WideCharToMultiByte(437, 0, u"a", 1, text, 4, nullptr, nullptr)},
      {"wide: null text", WideCharToMultiByte(CP_ACP, 0, nullptr, 1, text, 4, nullptr, nullptr)},
      {"wide: zero count", WideCharToMultiByte(CP_ACP, 0, u"a", 0, text, 4, nullptr, nullptr)},
      {"wide: default char", WideCharToMultiByte(CP_ACP, 0, u"a", 1, text, 4, "?", nullptr)},
      {"wide: used default", WideCharToMultiByte(CP_ACP, 0, u"a", 1, text, 4, nullptr, &used)},
      {"wide: null buffer with room",
       WideCharToMultiByte(CP_ACP, 0, u"a", 1, nullptr, 4, nullptr, nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.result, 0);
  }
}

TEST(SystemTime, MatchesTheUtcCalendar) {
  // Retry across a second boundary instead of sleeping. The seconds come
  // from system_clock, the clock GetSystemTime reads: std::time may read the
  // coarse kernel clock, which lags it by up to a tick around a boundary.
  const auto seconds = [] {
    return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  };
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::time_t before = seconds();
    SYSTEMTIME now{};
    GetSystemTime(&now);
    // The two readings agree only if no second began between them, so now belongs to the same
    // second as before. A hundred misses in a row reach FAIL.
    if (seconds() != before) continue;
    std::tm utc{};
    ASSERT_NE(gmtime_r(&before, &utc), nullptr);
    EXPECT_EQ(now.wYear, utc.tm_year + 1900);
    EXPECT_EQ(now.wMonth, utc.tm_mon + 1);
    EXPECT_EQ(now.wDay, utc.tm_mday);
    EXPECT_EQ(now.wDayOfWeek, utc.tm_wday);
    EXPECT_EQ(now.wHour, utc.tm_hour);
    EXPECT_EQ(now.wMinute, utc.tm_min);
    EXPECT_EQ(now.wSecond, utc.tm_sec);
    EXPECT_LT(now.wMilliseconds, 1000);
    return;
  }
  FAIL() << "the clock never held still for a second";
}

TEST(SystemTime, SeamReplacesAndRestoresTheClock) {
  // The third field is the weekday and the fourth the day: Saturday, 3 February 2001. The wDay
  // check below would see 6 if the two were swapped.
  const SYSTEMTIME fixed{2001, 2, 6, 3, 4, 5, 6, 7};
  win32::SetSystemTimeSource([fixed] { return fixed; });
  SYSTEMTIME seen{};
  GetSystemTime(&seen);
  EXPECT_EQ(seen.wYear, 2001);
  EXPECT_EQ(seen.wMonth, 2);
  EXPECT_EQ(seen.wDay, 3);
  EXPECT_EQ(seen.wMilliseconds, 7);

  // An empty source brings the real clock back. Without this the fixed time would remain for tests
  // that run later in the same program.
  win32::SetSystemTimeSource({});
  GetSystemTime(&seen);
  EXPECT_GE(seen.wYear, 2024);
  GetSystemTime(nullptr);  // nothing to write to: no crash
}

}  // namespace
