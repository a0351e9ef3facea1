/*
 * Carries out one mode of the program and returns an Ending, leaving its text and exit code for
 * the caller to act on. The plain and watching modes call the first URL and print good replies
 * themselves, so only a failure's text travels in the Ending. The two measuring modes share
 * Measure, then turn its FleetRun into text with the tarvo formatters and pass on its abandoned
 * flag. Every mode needs at least one URL in the options.
 */
#include "client/SoapTimeRun.h"

#include "client/SoapTimeCall.h"
#include "client/SoapTimeFleet.h"
#include "client/SoapTimeWatchdog.h"

#include <chrono>
#include <cmath>
#include <iostream>
#include <thread>

namespace soaptime {
namespace {

constexpr auto kWatchPause = std::chrono::milliseconds(250);

std::chrono::milliseconds TimeoutOf(const Options& o) {
  // Rounds to the nearest millisecond instead of cutting, so a product that lands a hair under a
  // whole number loses nothing; 1.5 s gives 1500.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(o.TimeoutS() * 1000)));
}

FleetRun Measure(const Options& o) {
  return MeasureAll(o.urls, o.samples, o.parallel, TimeoutOf(o));
}

}  // namespace

Ending RunOnceOrWatch(const Options& o) {
  Watchdog watchdog;
  for (;;) {
    const CallOutcome call = CallOnce(o.urls.front(), TimeoutOf(o), &watchdog);
    // Any failed call ends the run, in watch mode too, where this is the loop's only way out.
    if (call.code != kExitTime) return {call.code, "", call.text};
    // Each time line goes out as it comes: a watching terminal sees it at once.
    std::cout << call.text << std::endl;
    if (o.mode != Mode::kWatch) return {kExitTime, "", ""};
    std::this_thread::sleep_for(kWatchPause);
  }
}

Ending RunOffset(const Options& o) {
  const FleetRun run = Measure(o);
  Ending ending{kExitTime, "", "", run.abandoned};
  // Prometheus output takes the fleet path even for a single URL.
  if (run.results.size() == 1 && o.format != "prometheus") {
    const tarvo::UrlResult& r = run.results.front();
    if (!r.estimate) {
      ending.code = r.failureCode;
      ending.err = r.error;
    } else if (o.format == "json") {
      ending.out = tarvo::OffsetJson(r.url, r.remoteSecond, *r.estimate, r.samples);
    } else {
      ending.out = tarvo::OffsetLine(*r.estimate, r.samples.made, r.remoteText);
    }
    return ending;
  }
  // Several URLs: the output holds every URL's outcome; the code says
  // whether any of them failed.
  for (const tarvo::UrlResult& r : run.results) {
    // With several URLs the single failure codes are merged into this one.
    if (!r.estimate) ending.code = kExitFailure;
  }
  ending.out = o.format == "json"         ? tarvo::FleetJson(run.results)
               : o.format == "prometheus" ? tarvo::FleetPrometheus(run.results)
                                          : tarvo::FleetTable(run.results);
  if (o.format == "prometheus") ending.out.pop_back();  // Finish ends the line
  return ending;
}

Ending RunCheck(const Options& o) {
  const FleetRun run = Measure(o);
  tarvo::CheckResult result;
  if (run.results.size() > 1) {
    // Both thresholds are dereferenced here, so a check must not start without them.
    result = tarvo::FleetCheck(run.results, *o.warnS, *o.critS);
  } else if (const tarvo::UrlResult& r = run.results.front(); r.estimate) {
    result = tarvo::CheckLine(*r.estimate, *o.warnS, *o.critS);
  } else {
    result = tarvo::FailedCheckLine(r.error, r.noReply);
  }
  return {result.exitCode, result.line, "", run.abandoned};
}

}  // namespace soaptime
