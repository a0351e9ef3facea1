#pragma once
// What soap-time prints: server text made safe for a terminal, the remote
// time read as a UTC second, and the lines of a clock measurement.

#include "client/ClockOffset.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// Server text (UTF-8) with every control character (C0, DEL, C1) and every
// bidirectional embedding, override and isolate (U+202A to U+202E, U+2066 to
// U+2069) replaced by U+FFFD, so a reply cannot move the cursor, rewrite the
// line or reorder what a terminal shows. Bytes that are not UTF-8 become
// U+FFFD too.
std::string TerminalSafe(std::string_view text);

// The UTC second of a GetRemoteTime text: year-month-day "T"
// hour:minute:second, numbers with or without leading zeros, an optional
// fraction of the second (ignored: the second is what counts), and an
// optional zone ("Z", "+hh", "+hh:mm", "+hhmm" or the same with "-").
// nullopt when the text is not such a time or names no real date.
std::optional<std::int64_t> ParseRemoteSecond(std::string_view timeText);

// "2026-12-22T05:20:46Z" for a UTC second.
std::string IsoUtc(std::int64_t second);

// "offset +2.345 s ± 0.002 s, delay 0.4 ms, 16 samples, remote <remote>".
// The offset and its bound get the decimals the bound needs (3 to 6); the
// bound is rounded up, never down.
std::string OffsetLine(const OffsetEstimate& estimate, int samples, std::string_view remote);

// One JSON object on one line: url, remote_time, offset_s, error_s,
// delay_s (seconds, to the microsecond; error_s rounded up) and samples.
std::string OffsetJson(std::string_view url, std::int64_t remoteSecond,
                       const OffsetEstimate& estimate, int samples);

// A monitoring check's verdict and its one line, by |offset| against the
// thresholds (OK up to and including warn).
struct CheckResult {
  int exitCode = 3;  // 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN
  std::string line;
};
CheckResult CheckLine(const OffsetEstimate& estimate, double warnS, double critS);
// "SOAP-TIME UNKNOWN - reason", the reason on one line.
CheckResult UnknownLine(std::string_view reason);

}  // namespace tarvo
