#pragma once
// Measuring several URLs at once: each on its own thread and connection, at
// most a bounded number at a time, each within its own budget.

#include "client/SoapTimeFleetText.h"

#include <chrono>
#include <string>
#include <vector>

namespace soaptime {

struct FleetRun {
  std::vector<tarvo::UrlResult> results;  // in the order of the URLs
  // Some measurement was still running at its deadline and was given up:
  // its thread may still hold the process's libraries, so the process ends
  // with _exit once it has printed.
  bool abandoned = false;
};

// Measures each URL with `samples` calls, `parallel` of them at a time. A
// URL's measurement ends within budget (a stuck one is given up a moment
// later), so one that does not answer delays no other.
FleetRun MeasureAll(const std::vector<std::string>& urls, int samples, int parallel,
                    std::chrono::milliseconds budget);

}  // namespace soaptime
