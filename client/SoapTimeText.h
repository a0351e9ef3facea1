#pragma once
// What soap-time prints: server text made safe for a terminal, the remote
// time read as a UTC second, and the lines of a clock measurement.

#include "client/ClockOffset.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// The most characters of one server text soap-time prints.
inline constexpr std::size_t kMaxServerChars = 200;

// Server text (UTF-8) with every control character (C0, DEL, C1), every
// format character (general category Cf: bidirectional marks, embeddings,
// overrides and isolates, zero-width characters, U+FEFF) and the line and
// paragraph separators replaced by U+FFFD, so a reply cannot move the cursor,
// rewrite the line or reorder what a terminal shows. Bytes that are not
// UTF-8 become U+FFFD too. A text longer than kMaxServerChars characters is
// cut there and ends with an ellipsis (U+2026).
std::string TerminalSafe(std::string_view text);

// The shortest text that reads back as value ("0.5", "1e-06").
std::string Shortest(double value);

// The UTC second of a GetRemoteTime text: year-month-day "T"
// hour:minute:second, numbers with or without leading zeros, an optional
// fraction of the second (ignored: the second is what counts), and an
// optional zone ("Z", "+hh", "+hh:mm", "+hhmm" or the same with "-").
// nullopt when the text is not such a time or names no real date.
std::optional<std::int64_t> ParseRemoteSecond(std::string_view timeText);

// "2026-12-22T05:20:46Z" for a UTC second.
std::string IsoUtc(std::int64_t second);

// An estimate's figures as soap-time shows them. offset and error get the
// decimals the bound needs (3 to 6), the bound rounded up, never down;
// the offset's sign is that of the unrounded value, so an offset rounded to
// zero keeps the sign of offsetS. The *S figures are seconds to the
// microsecond, plain decimals.
struct ShownOffset {
  std::string offset;   // "+2.345"
  std::string error;    // "0.002"
  std::string delayMs;  // "0.40", "1.2"
  std::string offsetS;  // "2.345001"
  std::string errorS;   // "0.000871", rounded up
  std::string delayS;   // "0.000400"
};
ShownOffset ShowOffset(const OffsetEstimate& estimate);

// text as a JSON string, quotes included.
std::string JsonString(std::string_view text);

// "offset +2.345 s ± 0.002 s, delay 0.4 ms, 16 samples, remote <remote>".
// The offset and its bound get the decimals the bound needs (3 to 6); the
// bound is rounded up, never down.
std::string OffsetLine(const OffsetEstimate& estimate, int samples, std::string_view remote);

// The calls a measurement was asked for and made, and why fewer were made:
// "ticks" (the run waited through every tick of the remote second it may),
// "budget" (the run's time was up), or "" when all were made.
struct SampleCount {
  int asked = 0;
  int made = 0;
  std::string_view fewerBecause;
};

// One JSON object on one line: url, remote_time, offset_s, error_s,
// delay_s (seconds, to the microsecond; error_s rounded up), samples (made),
// samples_asked and fewer_because (null when all were made).
std::string OffsetJson(std::string_view url, std::int64_t remoteSecond,
                       const OffsetEstimate& estimate, const SampleCount& samples);

// A number as plain decimals, never in exponent form ("0.0001", "1000000"):
// the form plugin perfdata allows.
std::string PlainDecimal(double value);

// A monitoring check's verdict and its one line.
struct CheckResult {
  int exitCode = 3;  // 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN
  std::string line;
};
// The state of a measured offset: |offset| + error bound, the farthest the
// remote clock may be, against the thresholds (OK up to and including warn).
int StateOf(const OffsetEstimate& estimate, double warnS, double critS);
// "OK", "WARNING", "CRITICAL", "UNKNOWN" for 0 to 3.
std::string_view StateName(int state);
// "SOAP-TIME OK - offset +0.004 s +/- 0.001 s|offset=...;warn;crit error=... delay=...".
CheckResult CheckLine(const OffsetEstimate& estimate, double warnS, double critS);
// "SOAP-TIME UNKNOWN - reason", the reason on one line.
CheckResult UnknownLine(std::string_view reason);
// A check that measured nothing: CRITICAL when no reply came at all (the
// host is down or unreachable), else UNKNOWN.
CheckResult FailedCheckLine(std::string_view reason, bool noReply);

}  // namespace tarvo
