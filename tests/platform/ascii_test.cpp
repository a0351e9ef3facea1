/*
 * Pins how the ASCII text helpers compare and trim. Case folding touches only the letters A to Z,
 * in narrow and wide text alike, so other characters must match exactly. Trimming takes the set of
 * characters to remove from the caller.
 */
#include "platform/win32/Ascii.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(AsciiTest, EqualsIgnoringCaseFoldsAsciiLettersOnly) {
  struct Case {
    const char* name;
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"both empty", "", "", true},
      {"header names", "Content-Type", "content-TYPE", true},
      {"lengths differ", "Host", "Hosts", false},
      {"bracket is not a letter", "[", "{", false},  // they differ in bit 0x20 only
      {"at sign is not a letter", "@", "`", false},
      {"Latin-1 letters stay as they are", "\xC4", "\xE4", false},
      {"UTF-8 letters stay as they are", "\xC3\x84", "\xC3\xA4", false},
      {"embedded NUL compares", std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lengths count, not a terminator: the views of a\0b hold three bytes, and the last one is
    // compared too.
    EXPECT_EQ(ascii::EqualsIgnoringCase(c.a, c.b), c.equal);
  }
}

TEST(AsciiTest, WideFormFoldsAsciiLettersOnly) {
  EXPECT_TRUE(ascii::EqualsIgnoringCase(u"GetRemoteTime", u"getremotetime"));
  // U+00C4 and U+00E4 differ only by 0x20, like A and a, so folding must check for the range of
  // letters first.
  EXPECT_FALSE(ascii::EqualsIgnoringCase(u"\u00C4", u"\u00E4"));
  EXPECT_FALSE(ascii::EqualsIgnoringCase(u"\uFF27", u"\uFF47"));  // full-width G and g
  EXPECT_FALSE(ascii::EqualsIgnoringCase(u"GetRemoteTim", u"GetRemoteTime"));
}

TEST(AsciiTest, StartsWithIgnoringCase) {
  EXPECT_TRUE(ascii::StartsWithIgnoringCase("HTTPS://host/", "https://"));
  EXPECT_TRUE(ascii::StartsWithIgnoringCase("x", ""));
  // A prefix longer than the text is a plain mismatch, even when all of the text matches.
  EXPECT_FALSE(ascii::StartsWithIgnoringCase("http:", "http://"));
  EXPECT_FALSE(ascii::StartsWithIgnoringCase("", "h"));
}

TEST(AsciiTest, Trim) {
  struct Case {
    const char* name;
    std::string_view text;
    // The characters to strip: kOws covers blank and tab, and kHttpWhitespace also takes CR and
    // LF.
    std::string_view blanks;
    std::string_view trimmed;
  } cases[] = {
      {"empty", "", ascii::kOws, ""},
      {"blanks only", " \t \t", ascii::kOws, ""},
      {"around a value", " \t\"urn:x#M\" \t", ascii::kOws, "\"urn:x#M\""},
      {"inner blanks stay", " a b ", ascii::kOws, "a b"},
      {"one character", "x", ascii::kOws, "x"},
      {"line ends are not OWS", "a\r\n", ascii::kOws, "a\r\n"},
      {"other whitespace is not OWS", "\va\f", ascii::kOws, "\va\f"},
      {"HTTP whitespace takes line ends", "\r\n a\t\r\n", ascii::kHttpWhitespace, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ascii::Trim(c.text, c.blanks), c.trimmed);
  }
}

}  // namespace
