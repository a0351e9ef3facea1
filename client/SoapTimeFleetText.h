#pragma once
// What soap-time prints for several URLs at once: a table aligned as
// `chronyc sources` aligns its sources, one JSON array, metrics for
// Prometheus's textfile collector, or one monitoring result for them all.

#include "client/ClockOffset.h"
#include "client/SoapTimeText.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tarvo {

// One URL's measurement, or why there is none.
struct UrlResult {
  std::string url;  // as shown: without credentials
  std::optional<OffsetEstimate> estimate;
  std::int64_t remoteSecond = 0;
  std::string remoteText;  // the last answer's time field text
  SampleCount samples;
  std::string error;     // without an estimate: what went wrong
  int failureCode = 2;   // without an estimate: 1 for a SOAP fault, else 2
  bool noReply = false;  // without an estimate: no HTTP reply came at all
  double seconds = 0;    // how long the measurement took
};

// A header, a rule and one row per URL in the given order: URL, offset,
// error bound, delay, samples, and "ok" or the error in words.
std::string FleetTable(std::span<const UrlResult> results);
// One line: an array of OffsetJson objects, and for a URL without a
// measurement {"url":...,"error":...}.
std::string FleetJson(std::span<const UrlResult> results);
// The text exposition format: HELP and TYPE, then one gauge sample per
// URL of soap_time_offset_seconds, _offset_error_seconds, _delay_seconds
// (measured URLs only), soap_time_up and soap_time_scrape_duration_seconds;
// of results with the same url, the first.
std::string FleetPrometheus(std::span<const UrlResult> results);
// One monitoring result: the worst state wins (CRITICAL, WARNING, UNKNOWN,
// OK in that order), the text names the worst URL and counts the rest, and
// the perfdata has one offset label per URL.
CheckResult FleetCheck(std::span<const UrlResult> results, double warnS, double critS);

}  // namespace tarvo
