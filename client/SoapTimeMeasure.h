#pragma once
// One URL's clock measurement: calls timed to straddle the remote second's
// ticks over one kept-alive connection, and the offset they agree on.

#include "client/ClockOffset.h"
#include "client/SoapTimeCall.h"
#include "client/SoapTimeText.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace soaptime {

// A measurement, or the first failing call's outcome.
struct Measurement {
  std::optional<CallOutcome> failure;
  tarvo::OffsetEstimate estimate;
  tarvo::SampleCount samples;
  std::int64_t remoteSecond = 0;  // of the last answer
  std::string remoteText;         // the last answer's time field text
  std::string shownUrl;
};

// Measures url's clock with at most `samples` calls, on the calling thread
// (which has initialised COM); every call ends within budget from the
// first, and none starts that could not.
Measurement Measure(const std::string& url, int samples, std::chrono::milliseconds budget);

}  // namespace soaptime
