#include "client/SoapTimeMeasure.h"

#include "client/SoapTimeOptions.h"
#include "xmlservices/XmlServices.h"

#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace soaptime {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A measurement waits for at most this many ticks of the remote second.
constexpr int kMeasureRounds = 3;
// A busy machine (slow calls, late wake-ups) leaves a wider window; while it
// is wider than this, the run waits through up to this many more ticks.
constexpr std::int64_t kWideWindowUs = 3'000;
constexpr int kExtraRounds = 4;
// No call starts later than this before the budget ends, nor later than
// this many of the slowest call so far: a call that starts should finish.
constexpr auto kLastCallMargin = std::chrono::seconds(1);
constexpr int kLastCallTrips = 2;

std::int64_t NowUs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * tarvo::kMicrosPerSecond + now.tv_nsec / 1000;
}

void SleepUntilUs(std::int64_t us) {
  const timespec until{static_cast<time_t>(us / tarvo::kMicrosPerSecond),
                       static_cast<long>(us % tarvo::kMicrosPerSecond * 1000)};
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// The time left until end, in whole milliseconds rounded up, at least 1.
std::chrono::milliseconds Left(SteadyClock::time_point end) {
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::ceil<std::chrono::milliseconds>(end - SteadyClock::now()));
}

// Whether a call planned for sendAt may still start: the opening call
// always does; later ones leave room before the end for a slow reply.
bool MayStart(const tarvo::ProbePlanner& planner, bool opening, SteadyClock::time_point sendAt,
              SteadyClock::time_point end) {
  if (opening) return true;
  std::int64_t slowestUs = 0;
  for (const tarvo::ClockSample& sample : planner.Samples()) {
    slowestUs = std::max(slowestUs, sample.DelayUs());
  }
  const auto margin = std::max<SteadyClock::duration>(
      kLastCallMargin, std::chrono::microseconds(kLastCallTrips * slowestUs));
  return sendAt <= end - margin;
}

}  // namespace

Measurement Measure(const std::string& url, int samples, std::chrono::milliseconds budget) {
  // Sends go out within microseconds of their planned time, not the 50 us
  // the kernel may add by default.
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const xmlservices::KeptConnectionScope keepOneConnection;
  Measurement m;
  m.samples.asked = samples;
  m.shownUrl = xmlservices::UrlForDisplay(url);
  tarvo::ProbePlanner planner(samples, kMeasureRounds, kExtraRounds, kWideWindowUs);
  // The budget runs from the first call, which gets all of it: a host that
  // does not answer is reported with the -t it was given.
  std::optional<SteadyClock::time_point> end;
  for (;;) {
    const std::int64_t nowUs = NowUs();
    const std::optional<tarvo::ProbePlanner::Probe> next = planner.Next(nowUs);
    if (!next) {
      m.samples.fewerBecause = "ticks";
      break;
    }
    const tarvo::ProbePlanner::Probe& probe = *next;
    const SteadyClock::time_point sendAt =
        SteadyClock::now() + std::chrono::microseconds(probe.sendUs - nowUs);
    if (end && !MayStart(planner, probe.opening, sendAt, *end)) {
      m.samples.fewerBecause = "budget";
      break;
    }
    SleepUntilUs(probe.sendUs);
    if (!planner.StillUseful(probe, NowUs())) continue;  // woke too late: plan again

    if (!end) end = SteadyClock::now() + budget;
    CallOutcome call = CallOnce(url, Left(*end));
    if (!call.shownUrl.empty()) m.shownUrl = call.shownUrl;
    if (call.code != kExitTime) {
      m.failure = std::move(call);
      return m;
    }
    const std::optional<std::int64_t> second = tarvo::ParseRemoteSecond(call.timeValue);
    if (!second) {
      call.code = kExitFailure;
      call.text = "The reply from " + call.shownUrl + " holds the time \"" +
                  tarvo::TerminalSafe(call.timeValue) + "\", which is not a date and time.";
      m.failure = std::move(call);
      return m;
    }
    planner.Record(probe, {call.sentUs, call.receivedUs, *second});
    m.remoteSecond = *second;
    m.remoteText = call.text;
  }
  const auto estimate = tarvo::EstimateOffset(planner.Samples());
  if (!estimate) {
    CallOutcome none;
    none.text = "The local clock went back during every call; nothing was measured.";
    m.failure = std::move(none);
    return m;
  }
  m.estimate = *estimate;
  m.samples.made = static_cast<int>(planner.Samples().size());
  if (m.samples.made == samples) m.samples.fewerBecause = {};
  return m;
}

}  // namespace soaptime
