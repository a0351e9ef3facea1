// What soap-time prints: server text made safe, remote times read, and the
// lines of a measurement.
#include "client/SoapTimeText.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using tarvo::OffsetEstimate;
using tarvo::OffsetWindow;

// Being a std::string, it turns each + in the tables into string concatenation; two bare literals
// could not be added.
const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD

// Rows for replaced ranges are paired with rows for what borders them. The neighbours row holds
// U+2027, U+202F, U+2065, U+FEFE, U+FFFC and U+E0080, each one step outside a replaced character,
// so a range widened by one fails here.
TEST(TerminalSafe, ReplacesControlsFormatCharactersAndSeparatorsOnly) {
  struct Case {
    const char* name;
    // A std::string rather than a char pointer, because one input holds a NUL; that row passes the
    // length 8, without which the text would end after the first letter.
    std::string in;
    std::string out;
  };
  // Some literals are split after a hex escape because the escape takes every hex digit that
  // follows: "\x9B" joined to "1m" would be read as \x9B1. Invalid UTF-8 costs one replacement per
  // byte, so FF C0 AF gives three, the cut-off E2 80 gives two and an encoded surrogate gives
  // three. In C2 7F the lone lead byte and the DEL are each replaced.
  const Case cases[] = {
      {"empty", "", ""},
      {"plain time text", "2026-12-22T5:20:46", "2026-12-22T5:20:46"},
      {"letters beyond ASCII stay", "Zeit \xC3\xBC\xE2\x82\xAC \xF0\x9F\x95\x90",
       "Zeit \xC3\xBC\xE2\x82\xAC \xF0\x9F\x95\x90"},
      {"CR that would overprint the line", "13:4:7\r99:99:99", "13:4:7" + kBad + "99:99:99"},
      {"escape sequence", "\x1B[2J", kBad + "[2J"},
      {"NUL, TAB, LF and DEL", std::string("a\0b\tc\nd\x7F", 8),
       "a" + kBad + "b" + kBad + "c" + kBad + "d" + kBad},
      {"C1 controls (CSI, NEL)",
       "x\xC2\x9B"
       "1m\xC2\x85y",
       "x" + kBad + "1m" + kBad + "y"},
      {"the characters next to C1 stay", "\xC2\xA0\xC2\x7F", "\xC2\xA0" + kBad + kBad},
      {"right-to-left override", "evil\xE2\x80\xAEtxt.exe", "evil" + kBad + "txt.exe"},
      {"every embedding, override and isolate",
       "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA7"
       "\xE2\x81\xA8\xE2\x81\xA9",
       kBad + kBad + kBad + kBad + kBad + kBad + kBad + kBad + kBad},
      {"line and paragraph separators",
       "a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       "a" + kBad + "b" + kBad},
      {"direction marks (LRM, RLM, ALM)", "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", kBad + kBad + kBad},
      {"byte order mark, zero-width space and joiner", "\xEF\xBB\xBFx\xE2\x80\x8By\xE2\x80\x8D",
       kBad + "x" + kBad + "y" + kBad},
      {"other format characters: soft hyphen, Arabic number sign, tags",
       "\xC2\xAD\xD8\x80\xF3\xA0\x80\x81\xF3\xA0\x81\xBF", kBad + kBad + kBad + kBad},
      {"their neighbours stay",
       "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xEF\xBB\xBE\xEF\xBF\xBC\xF3\xA0\x82\x80",
       "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xEF\xBB\xBE\xEF\xBF\xBC\xF3\xA0\x82\x80"},
      {"bytes that are not UTF-8",
       "a\xFF\xC0\xAF"
       "b\xE2\x80",
       "a" + kBad + kBad + kBad + "b" + kBad + kBad},
      {"an encoded surrogate", "\xED\xA0\x80", kBad + kBad + kBad},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ does not stop the loop, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tarvo::TerminalSafe(c.in), c.out);
  }
}

// The ellipsis comes on top of the limit: a cut text has kMaxServerChars characters and then one
// more.
TEST(TerminalSafe, CutsALongTextAfterItsCharactersNotItsBytes) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::string euro = "\xE2\x82\xAC";
  std::string euros;
  // Exactly kMaxServerChars characters but three times as many bytes, so a limit counted in bytes
  // would cut this text too early.
  for (std::size_t i = 0; i < tarvo::kMaxServerChars; ++i) euros += euro;
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // Expected texts are built from kMaxServerChars, so the rows follow a change of the limit as
  // long as it stays below the 500,000 digits of the longest input.
  const Case cases[] = {
      {"at the limit: whole", std::string(tarvo::kMaxServerChars, '7'),
       std::string(tarvo::kMaxServerChars, '7')},
      {"one more: cut", std::string(tarvo::kMaxServerChars + 1, '7'),
       std::string(tarvo::kMaxServerChars, '7') + ellipsis},
      {"half a million digits", std::string(500'000, '9'),
       std::string(tarvo::kMaxServerChars, '9') + ellipsis},
      {"three-byte characters count once", euros + euro, euros + ellipsis},
      {"replacements count as characters", std::string(tarvo::kMaxServerChars + 5, '\x1B'),
       [] {
         // Built by appending, since the repeating string constructor takes a single char and the
         // replacement is three bytes. One ESC byte grows to three but still counts as one
         // character.
         std::string bad;
         for (std::size_t i = 0; i < tarvo::kMaxServerChars; ++i) bad += kBad;
         return bad;
       }() +
           ellipsis},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tarvo::TerminalSafe(c.in), c.out);
  }
}

TEST(ParseRemoteSecond, ReadsTheServersTimeTextAndRefusesTheRest) {
  constexpr std::int64_t k2026_12_22 = 1'797'897'600;  // 2026-12-22T00:00:00Z
  struct Case {
    const char* text;
    // Optional, because 0 is a valid answer, the first second of 1970, and must stay distinct from
    // a refusal.
    std::optional<std::int64_t> second;
  };
  // Text without a zone is read as UTC, and a zone offset is subtracted: 7:20:46+02:00 and
  // 23:20:46-06:00 on the day before both give 5:20:46, which is 19'246 s into the day. Fractions
  // are dropped, not rounded, so .999 changes nothing. Second 60 is accepted and lands on the next
  // midnight, here ten days after the base. The whole text must match, so a trailing space or CR
  // refuses it.
  const Case cases[] = {
      {"2026-12-22T5:20:46", k2026_12_22 + 5 * 3600 + 20 * 60 + 46},
      {"2026-12-22T05:20:46", k2026_12_22 + 19'246},
      {"2026-12-22T5:20:46Z", k2026_12_22 + 19'246},
      {"2026-12-22T5:20:46.999", k2026_12_22 + 19'246},
      {"2026-12-22T7:20:46+02:00", k2026_12_22 + 19'246},
      {"2026-12-22T7:20:46+0200", k2026_12_22 + 19'246},
      {"2026-12-22T7:20:46+02", k2026_12_22 + 19'246},
      {"2026-12-21T23:20:46-06:00", k2026_12_22 + 19'246},
      {"1970-1-1T0:0:0", 0},
      {"2000-2-29T0:0:0", 951'782'400},
      {"2026-12-31T23:59:60", k2026_12_22 + 10 * 86400},
      {"", std::nullopt},
      {"13:4:7", std::nullopt},
      {"2026-12-22", std::nullopt},
      {"2026-12-22T5:20", std::nullopt},
      {"2026-12-22T5:20:46 ", std::nullopt},
      {"2026-12-22T5:20:46+", std::nullopt},
      {"2026-12-22T5:20:46+25:00", std::nullopt},
      {"2026-13-22T5:20:46", std::nullopt},
      {"2026-2-30T5:20:46", std::nullopt},
      {"2026-12-22T24:0:0", std::nullopt},
      {"2026-12-22T5:60:0", std::nullopt},
      {"-2026-12-22T5:20:46", std::nullopt},
      {"2026-12-22T5:20:46\r", std::nullopt},
      {"99999999999-1-1T0:0:0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tarvo::ParseRemoteSecond(c.text), c.second);
  }
  // The way back pads each field to two digits, so an hour read as 5 is printed as 05.
  EXPECT_EQ(tarvo::IsoUtc(k2026_12_22 + 19'246), "2026-12-22T05:20:46Z");
  EXPECT_EQ(tarvo::IsoUtc(0), "1970-01-01T00:00:00Z");
}

// Takes the window's ends in microseconds and derives the midpoint and half the width in seconds,
// so the fields agree with each other. Dividing by the floating 2e6 halves and converts in one
// step and keeps the half microsecond of an odd sum. lowUs must not exceed highUs, or the error
// turns negative.
OffsetEstimate Estimate(std::int64_t lowUs, std::int64_t highUs, double delayS) {
  OffsetEstimate e;
  e.window = OffsetWindow{lowUs, highUs};
  e.offsetS = (lowUs + highUs) / 2e6;
  e.errorS = (highUs - lowUs) / 2e6;
  e.delayS = delayS;
  return e;
}

TEST(OffsetLines, ShowTheBoundRoundedUpWithTheDigitsItNeeds) {
  struct Case {
    const char* name;
    OffsetEstimate estimate;
    int samples;
    std::string line;
  };
  const std::string remote = "5:20:46, 12/22/2026 (UTC)";
  // The bound sets the decimals for itself and the offset: 0.00087 needs five, half a second gets
  // three. The bound goes up while the offset goes to the nearest digit: a window of 1'000'200 us
  // has a bound of 0.5001 s, shown as 0.501, and its offset 2.3999 is shown as 2.400.
  const Case cases[] = {
      {"a bound of milliseconds", Estimate(2'343'000, 2'347'000, 0.0004), 16,
       "offset +2.3450 s \xC2\xB1 0.0020 s, delay 0.40 ms, 16 samples, remote " + remote},
      {"sub-millisecond: five decimals", Estimate(2'344'130, 2'345'870, 0.000104), 16,
       "offset +2.34500 s \xC2\xB1 0.00087 s, delay 0.10 ms, 16 samples, remote " + remote},
      {"the bound is rounded up", Estimate(-1'500'871, -1'499'000, 0.0012), 8,
       "offset -1.49994 s \xC2\xB1 0.00094 s, delay 1.2 ms, 8 samples, remote " + remote},
      {"one sample: half a second", Estimate(1'899'800, 2'900'000, 0.0002), 1,
       "offset +2.400 s \xC2\xB1 0.501 s, delay 0.20 ms, 1 sample, remote " + remote},
      {"a few microseconds", Estimate(-20, 20, 0.00003), 64,
       "offset +0.000000 s \xC2\xB1 0.000020 s, delay 0.03 ms, 64 samples, remote " + remote},
      {"behind by less than a shown digit keeps its sign", Estimate(-1'004, 1'000, 0.0004), 16,
       "offset -0.0000 s \xC2\xB1 0.0011 s, delay 0.40 ms, 16 samples, remote " + remote},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tarvo::OffsetLine(c.estimate, c.samples, remote), c.line);
  }
}

TEST(OffsetLines, JsonIsOneObjectInSecondsToTheMicrosecond) {
  // The odd sum 4'690'001 us puts the offset at 2.3450005 s and the error at 0.0008705 s, and both
  // are expected at the higher microsecond. The braces hold the samples asked, the samples taken
  // and the reason for fewer; an empty reason becomes null.
  EXPECT_EQ(tarvo::OffsetJson("http://h/\"q\"\\", 1'797'916'846,
                              Estimate(2'344'130, 2'345'871, 0.000104), {16, 16, ""}),
            "{\"url\":\"http://h/\\\"q\\\"\\\\\",\"remote_time\":\"2026-12-22T05:20:46Z\","
            "\"offset_s\":2.345001,\"error_s\":0.000871,\"delay_s\":0.000104,\"samples\":16,"
            "\"samples_asked\":16,\"fewer_because\":null}");
  EXPECT_EQ(tarvo::OffsetJson("u", 0, Estimate(-1'500'500, -1'499'500, 0.5), {16, 2, "budget"}),
            "{\"url\":\"u\",\"remote_time\":\"1970-01-01T00:00:00Z\",\"offset_s\":-1.500000,"
            "\"error_s\":0.000500,\"delay_s\":0.500000,\"samples\":2,\"samples_asked\":16,"
            "\"fewer_because\":\"budget\"}");
}

// The state counts the error bound: |offset| + error is how far the remote
// clock may be.
TEST(OffsetLines, CheckStatesByTheOffsetAndItsBound) {
  struct Case {
    const char* name;
    OffsetEstimate estimate;
    int exitCode;
    std::string line;
  };
  // A limit must be exceeded, not just reached: 0.4 + 0.1 equals warn and stays OK, 0.5 + 0.0001
  // is a WARNING, and 0.5 + 0.5 equals crit and is still only a WARNING. The readable part rounds
  // the bound up, 0.001002 to 0.0011, while the perfdata keeps six decimals.
  const Case cases[] = {
      {"well inside", Estimate(3'900, 4'100, 0.0004), 0,
       "SOAP-TIME OK - offset +0.00400 s +/- 0.00010 s|offset=0.004000s;0.5;1 error=0.000100s "
       "delay=0.000400s"},
      {"offset and bound exactly at warn is still OK", Estimate(-500'000, -300'000, 0.0004), 0,
       "SOAP-TIME OK - offset -0.400 s +/- 0.100 s|offset=-0.400000s;0.5;1 error=0.100000s "
       "delay=0.000400s"},
      {"inside warn by the offset, beyond it with the bound", Estimate(-500'100, -499'900, 0.0004),
       1,
       "SOAP-TIME WARNING - offset -0.50000 s +/- 0.00010 s|offset=-0.500000s;0.5;1 "
       "error=0.000100s delay=0.000400s"},
      {"one sample's half second", Estimate(0, 1'000'000, 0.0004), 1,
       "SOAP-TIME WARNING - offset +0.500 s +/- 0.500 s|offset=0.500000s;0.5;1 error=0.500000s "
       "delay=0.000400s"},
      {"past warn", Estimate(600'000, 602'000, 0.0004), 1,
       "SOAP-TIME WARNING - offset +0.6010 s +/- 0.0010 s|offset=0.601000s;0.5;1 "
       "error=0.001000s delay=0.000400s"},
      {"past crit, behind", Estimate(-2'346'000, -2'344'000, 0.0004), 2,
       "SOAP-TIME CRITICAL - offset -2.3450 s +/- 0.0010 s|offset=-2.345000s;0.5;1 "
       "error=0.001000s delay=0.000400s"},
      {"rounded to zero: the perfdata's sign", Estimate(-1'004, 1'000, 0.0004), 0,
       "SOAP-TIME OK - offset -0.0000 s +/- 0.0011 s|offset=-0.000002s;0.5;1 error=0.001002s "
       "delay=0.000400s"},
      {"zero: no minus anywhere", Estimate(-1'000, 1'000, 0.0004), 0,
       "SOAP-TIME OK - offset +0.0000 s +/- 0.0010 s|offset=0.000000s;0.5;1 error=0.001000s "
       "delay=0.000400s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tarvo::CheckResult r = tarvo::CheckLine(c.estimate, 0.5, 1);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.line, c.line);
  }
  // Perfdata allows plain decimals only.
  const tarvo::CheckResult small = tarvo::CheckLine(Estimate(-20, 20, 0.00003), 0.0001, 0.0002);
  // Searching from the offset's unit to the next label pins both thresholds whole, with no digits
  // before or after them.
  EXPECT_NE(small.line.find("s;0.0001;0.0002 error="), std::string::npos) << small.line;
  // Only the first element names std::pair; the others take their type from it. 1e12 and 2.25e-7
  // are values that printf's %g would write with an exponent.
  for (const auto& [value, text] : {std::pair{1e-4, "0.0001"},
                                    {1e12, "1000000000000"},
                                    {0.5, "0.5"},
                                    {0.0, "0"},
                                    {2.25e-7, "0.000000225"}}) {
    EXPECT_EQ(tarvo::PlainDecimal(value), text);
  }
  const tarvo::CheckResult unknown = tarvo::UnknownLine("Fault: \"Client\"\nSubfault: \"X\"");
  EXPECT_EQ(unknown.exitCode, 3);
  // The line break in the fault text becomes a space, which keeps the result on one line, while
  // the quotes pass through unchanged.
  EXPECT_EQ(unknown.line, "SOAP-TIME UNKNOWN - Fault: \"Client\" Subfault: \"X\"");
  // A host that does not answer is down, as check_tcp and check_ntp_time say.
  const tarvo::CheckResult down = tarvo::FailedCheckLine("Could not connect to u: refused.", true);
  EXPECT_EQ(down.exitCode, 2);
  EXPECT_EQ(down.line, "SOAP-TIME CRITICAL - Could not connect to u: refused.");
  // The flag alone separates the two failures: an HTTP 404 proves that the host answered, so the
  // state is unknown (3) rather than critical (2).
  EXPECT_EQ(tarvo::FailedCheckLine("HTTP 404 from u: Not Found", false).exitCode, 3);
}

}  // namespace
