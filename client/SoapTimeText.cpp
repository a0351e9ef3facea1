/*
 * Turns server text, time texts and clock estimates into the strings that get printed. Every
 * figure of an estimate passes through Show, which works in whole microseconds and picks the
 * decimals from the error bound; ShowOffset formats the result, and the text line, the JSON object
 * and the check line all draw on it, so they cannot disagree. StateOf judges the microsecond
 * values from the same Show, not the rounded ones on display. Server text takes a separate path
 * through DecodeAt and Unsafe, and ParseRemoteSecond reads a time with a cursor that Number and
 * Take move along. Nothing here keeps state between calls.
 */
#include "client/SoapTimeText.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace tarvo {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

// The format characters (general category Cf, Unicode 15) and the line and
// paragraph separators: invisible, yet they reorder, join or break what a
// terminal shows.
constexpr std::pair<char32_t, char32_t> kInvisible[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// The early false relies on kInvisible being sorted and free of overlaps. U+200C falls in the
// range 200B to 200F and is caught; U+2010 is past that range and below 2028, so the search stops
// there. A new range must go in at its sorted place.
bool Unsafe(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return true;
  for (const auto& [first, last] : kInvisible) {
    if (c < first) return false;
    if (c <= last) return true;
  }
  return false;
}

// The code point of the UTF-8 sequence at text[i] and its length, or length
// 0 for a byte that starts no valid sequence (overlong forms and surrogates
// included).
std::pair<char32_t, std::size_t> DecodeAt(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t c = 0;
  // The smallest code point that needs this length; anything below it is an overlong form.
  char32_t least = 0;
  // C0 and C1 could only start overlong forms, and F5 upwards only values above U+10FFFF, so
  // neither is accepted as a lead byte.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07, least = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + length > text.size()) return {0, 0};
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  // E0 80 AF passes the bit tests and yields 0x2F, but three bytes must encode at least 0x800, so
  // it is refused.
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
  return {c, length};
}

// Reads digits at text[pos], advancing pos; nullopt when there are none or
// too many to be a date field.
std::optional<int> Number(std::string_view text, std::size_t& pos) {
  std::size_t start = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 9) ++pos;
  // Nine digits at most, which always fit an int; a tenth makes the number invalid instead of
  // being left for the next field. pos has moved even on failure, so callers give up at once.
  if (pos == start || (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')) {
    return std::nullopt;
  }
  int value = 0;
  std::from_chars(text.data() + start, text.data() + pos, value);
  return value;
}

// Moves pos only on a match, so callers can try one character after another at the same place.
bool Take(std::string_view text, std::size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// The decimals an offset and its bound are shown with: two significant
// digits of the bound, between 3 and 6.
int Decimals(std::int64_t errorUs) {
  int decimals = 6;
  // One decimal fewer for each power of ten from 100 us: a bound of 87 us keeps 6, 871 us gets 5,
  // and 10000 us or more gets 3.
  for (std::int64_t limit = 100; decimals > 3 && errorUs >= limit; limit *= 10) --decimals;
  return decimals;
}

std::int64_t Power10(int n) {
  std::int64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// Microseconds as seconds with this many decimals, the value already a
// multiple of the last shown digit; with a sign when asked. The sign is that
// of signUs, the unrounded value, so an offset rounded to zero keeps the
// sign its perfdata shows.
std::string Seconds(std::int64_t us, int decimals, bool sign, std::int64_t signUs) {
  // The last shown digit in microseconds: with 3 decimals it is 1000, so -2345000 becomes
  // magnitude 2345 and prints as "-2.345".
  const std::int64_t unit = Power10(6 - decimals);
  const std::int64_t magnitude = std::llabs(us) / unit;
  char text[48];
  std::snprintf(text, sizeof text, "%s%lld.%0*lld", signUs < 0 ? "-" : (sign ? "+" : ""),
                static_cast<long long>(magnitude / Power10(decimals)), decimals,
                static_cast<long long>(magnitude % Power10(decimals)));
  return text;
}
std::string Seconds(std::int64_t us, int decimals) { return Seconds(us, decimals, false, us); }

// Rounds to a multiple of unit: half away from zero, or up (for bounds).
std::int64_t RoundTo(std::int64_t twiceUs, std::int64_t unit) {
  const std::int64_t twiceUnit = 2 * unit;
  // Takes twice the value so that a midpoint ending in half a microsecond stays an integer. A
  // window of 20 to 30 us gives twiceUs 50; with unit 10 that is (50 + 10) / 20 = 3, so 25 us
  // becomes 30. Working on the magnitude makes -25 become -30.
  const std::int64_t q = (std::llabs(twiceUs) + unit) / twiceUnit;
  return (twiceUs < 0 ? -q : q) * unit;
}
// Rounds up only for values that are not negative, as bounds are: 871 with unit 10 gives 880.
std::int64_t CeilTo(std::int64_t us, std::int64_t unit) { return (us + unit - 1) / unit * unit; }

// One estimate at two precisions: the fine values feed perfdata, JSON and the thresholds, the
// others the text people read. offsetUs and errorUs must be multiples of the last digit that
// decimals shows, since Seconds cuts whatever is below it.
struct Shown {
  std::int64_t fineUs;       // the offset to the microsecond
  std::int64_t fineErrorUs;  // the bound to the microsecond, rounded up
  std::int64_t offsetUs;
  std::int64_t errorUs;
  std::int64_t delayUs;
  int decimals;

  // "+2.345", "0.002": as the line shows them.
  std::string Offset() const { return Seconds(offsetUs, decimals, true, fineUs); }
  std::string Error() const { return Seconds(errorUs, decimals); }
};

// The estimate in whole units of its shown precision.
Shown Show(const OffsetEstimate& estimate) {
  const OffsetWindow& w = estimate.window;
  // Half the window, rounded up so that an odd width does not shrink the bound: 3 us gives 2.
  const std::int64_t errorUs = (w.WidthUs() + 1) / 2;
  // Chosen before the bound is rounded up, so 995 us keeps 5 decimals and shows as "0.00100".
  const int decimals = Decimals(errorUs);
  const std::int64_t unit = Power10(6 - decimals);
  // Filled by position, so the order must follow the fields of Shown. A unit of 1 gives the offset
  // to the microsecond.
  return {RoundTo(w.lowUs + w.highUs, 1),
          errorUs,
          RoundTo(w.lowUs + w.highUs, unit),
          CeilTo(errorUs, unit),
          static_cast<std::int64_t>(estimate.delayS * kMicrosPerSecond + 0.5),
          decimals};
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Shortest(double value) {
  char text[32];
  const auto result = std::to_chars(text, text + sizeof text, value);
  // to_chars writes no terminating zero; the end comes from result.ptr.
  return std::string(text, result.ptr);
}

std::string TerminalSafe(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), 4 * kMaxServerChars));
  std::size_t shown = 0;
  for (std::size_t i = 0; i < text.size(); ++shown) {
    // Tested only while text remains, so exactly 200 characters pass whole and the 201st brings
    // the ellipsis. The count is of characters, not bytes.
    if (shown == kMaxServerChars) {
      out += kEllipsis;
      break;
    }
    const auto [c, length] = DecodeAt(text, i);
    if (length == 0 || Unsafe(c)) {
      out += kReplacement;
      // A bad byte moves on by one, so decoding resumes at the very next byte: a text ending in
      // the cut sequence E2 82 gives two replacements.
      i += length == 0 ? 1 : length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::optional<std::int64_t> ParseRemoteSecond(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  const auto y = Number(text, pos);
  if (!y || !Take(text, pos, '-')) return std::nullopt;
  const auto mo = Number(text, pos);
  if (!mo || !Take(text, pos, '-')) return std::nullopt;
  const auto d = Number(text, pos);
  if (!d || !Take(text, pos, 'T')) return std::nullopt;
  const auto h = Number(text, pos);
  if (!h || !Take(text, pos, ':')) return std::nullopt;
  const auto mi = Number(text, pos);
  if (!mi || !Take(text, pos, ':')) return std::nullopt;
  const auto s = Number(text, pos);
  if (!s) return std::nullopt;
  if (Take(text, pos, '.') || Take(text, pos, ',')) {
    // The fraction needs one to nine digits; its value is dropped, not rounded into the second.
    if (!Number(text, pos)) return std::nullopt;
  }
  // A time without a zone counts as UTC.
  int zoneSeconds = 0;
  if (Take(text, pos, 'Z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos++] == '-' ? -1 : 1;
    const std::size_t start = pos;
    const auto zone = Number(text, pos);
    if (!zone) return std::nullopt;
    int hours = *zone;
    int minutes = 0;
    // The number of digits tells the forms apart: "+0530" reads as 530, giving 5 hours and 30
    // minutes, while one or two digits are hours and may be followed by a colon and minutes.
    if (pos - start == 4) {
      hours = *zone / 100;
      minutes = *zone % 100;
    } else if (pos - start > 2) {
      return std::nullopt;
    } else if (Take(text, pos, ':')) {
      const auto m = Number(text, pos);
      if (!m) return std::nullopt;
      minutes = *m;
    }
    if (hours > 23 || minutes > 59) return std::nullopt;
    // East of UTC is positive and is subtracted below: 04:00 at +05:30 is 22:30 UTC the day
    // before.
    zoneSeconds = sign * (hours * 3600 + minutes * 60);
  }
  // Anything left over, even a blank, makes the text invalid.
  if (pos != text.size()) return std::nullopt;
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                            day{static_cast<unsigned>(*d)}};
  // A leap second (60) reads as the first second of the next minute.
  if (!date.ok() || *y < 1 || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  const std::int64_t days = sys_days{date}.time_since_epoch().count();
  return days * 86400 + *h * 3600 + *mi * 60 + *s - zoneSeconds;
}

std::string IsoUtc(std::int64_t second) {
  using namespace std::chrono;
  // Rounds down for times before 1970, where plain division would round towards zero: second -1
  // gives day -1 and 86399 within it, which is 1969-12-31T23:59:59Z.
  const std::int64_t dayCount = second >= 0 ? second / 86400 : (second - 86399) / 86400;
  const std::int64_t inDay = second - dayCount * 86400;
  const year_month_day date{sys_days{days{dayCount}}};
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long long>(inDay / 3600),
                static_cast<long long>(inDay / 60 % 60), static_cast<long long>(inDay % 60));
  return text;
}

ShownOffset ShowOffset(const OffsetEstimate& estimate) {
  const Shown shown = Show(estimate);
  char delay[32];
  const double delayMs = static_cast<double>(shown.delayUs) / 1000;
  // Below one millisecond a second decimal is kept: 400 us shows as "0.40", 1234 us as "1.2".
  std::snprintf(delay, sizeof delay, delayMs < 1 ? "%.2f" : "%.1f", delayMs);
  return {shown.Offset(),
          shown.Error(),
          delay,
          Seconds(shown.fineUs, 6),
          Seconds(shown.fineErrorUs, 6),
          Seconds(shown.delayUs, 6)};
}

std::string OffsetLine(const OffsetEstimate& estimate, int samples, std::string_view remote) {
  const ShownOffset shown = ShowOffset(estimate);
  return "offset " + shown.offset + " s \xC2\xB1 " + shown.error + " s, delay " + shown.delayMs +
         " ms, " + std::to_string(samples) + (samples == 1 ? " sample" : " samples") + ", remote " +
         std::string(remote);
}

std::string OffsetJson(std::string_view url, std::int64_t remoteSecond,
                       const OffsetEstimate& estimate, const SampleCount& samples) {
  const ShownOffset shown = ShowOffset(estimate);
  // offsetS carries no plus sign, which JSON would not accept in a number.
  return "{\"url\":" + JsonString(url) + ",\"remote_time\":\"" + IsoUtc(remoteSecond) +
         "\",\"offset_s\":" + shown.offsetS + ",\"error_s\":" + shown.errorS +
         ",\"delay_s\":" + shown.delayS + ",\"samples\":" + std::to_string(samples.made) +
         ",\"samples_asked\":" + std::to_string(samples.asked) + ",\"fewer_because\":" +
         (samples.fewerBecause.empty() ? std::string("null") : JsonString(samples.fewerBecause)) +
         "}";
}

std::string PlainDecimal(double value) {
  // Wide enough for any finite double: the largest has 309 digits before the point, and the
  // tiniest need over 300 zeros after it.
  char text[400];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  return std::string(text, result.ptr);
}

CheckResult CheckLine(const OffsetEstimate& estimate, double warnS, double critS) {
  const ShownOffset shown = ShowOffset(estimate);
  const int state = StateOf(estimate, warnS, critS);
  return {state, std::string("SOAP-TIME ") + std::string(StateName(state)) + " - offset " +
                     shown.offset + " s +/- " + shown.error + " s|offset=" + shown.offsetS + "s;" +
                     PlainDecimal(warnS) + ";" + PlainDecimal(critS) + " error=" + shown.errorS +
                     "s delay=" + shown.delayS + "s"};
}

int StateOf(const OffsetEstimate& estimate, double warnS, double critS) {
  // The farthest the remote clock may be: a wide bound cannot pass for a
  // small offset.
  const Shown shown = Show(estimate);
  const double reach =
      static_cast<double>(std::llabs(shown.fineUs) + shown.fineErrorUs) / kMicrosPerSecond;
  // An offset of -0.004 s with a bound of 0.002 s reaches 0.006 s, so a warn of 0.005 and a crit
  // of 0.01 give 1. A reach equal to a threshold does not cross it.
  return reach > critS ? 2 : reach > warnS ? 1 : 0;
}

std::string_view StateName(int state) {
  switch (state) {
    case 0: return "OK";
    case 1: return "WARNING";
    case 2: return "CRITICAL";
    default: return "UNKNOWN";
  }
}

CheckResult FailedCheckLine(std::string_view reason, bool noReply) {
  CheckResult result = UnknownLine(reason);
  if (noReply) {
    result.exitCode = 2;
    // Swaps the prefix that UnknownLine wrote, so the literal measured here must stay the same as
    // the one there.
    result.line.replace(0, std::string_view("SOAP-TIME UNKNOWN").size(), "SOAP-TIME CRITICAL");
  }
  return result;
}

CheckResult UnknownLine(std::string_view reason) {
  std::string oneLine;
  for (char c : reason) {
    if (c == '\n') {
      // A run of line breaks becomes one space, and breaks at the start vanish: "a\n\nb" gives "a
      // b".
      if (!oneLine.empty() && oneLine.back() != ' ') oneLine += ' ';
    } else {
      oneLine += c;
    }
  }
  return {3, "SOAP-TIME UNKNOWN - " + oneLine};
}

}  // namespace tarvo
