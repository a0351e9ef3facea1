#include "platform/win32/Win32.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// n ASCII letters, no two neighbours alike, so a misplaced block shows.
std::string Letters(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

// ASCII runs are scanned many bytes at a time: a sequence that starts, ends
// or breaks off at any offset around block boundaries must decode and encode
// as it does alone.
TEST(CodePage, SequencesAtEveryOffsetInLongAsciiText) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string units;
  };
  const Case cases[] = {
      {"two bytes", "\xC3\xA9", u"\u00E9"},
      {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"lone continuation", "\x80", u"\uFFFD"},
      {"truncated three bytes", "\xE2\x82", u"\uFFFD"},
      {"high bit in the last byte of a word", "\xFF", u"\uFFFD"},
  };
  for (const Case& c : cases) {
    for (std::size_t before = 0; before <= 40; ++before) {
      for (std::size_t after : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 33u}) {
        SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(before) + " ASCII bytes, " +
                     std::to_string(after) + " after it");
        const std::string head = Letters(before);
        const std::string tail = Letters(after);
        const std::string bytes = head + c.bytes + tail;
        const std::u16string units = std::u16string(head.begin(), head.end()) + c.units +
                                     std::u16string(tail.begin(), tail.end());
        EXPECT_EQ(win32::AnsiToWide(bytes), units);
        EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()),
                                      nullptr, 0),
                  static_cast<int>(units.size()));
        if (c.units != u"\uFFFD") {
          EXPECT_EQ(win32::WideToAnsi(units), bytes);
        }
      }
    }
  }
}

}  // namespace
