#include "client/ClockOffset.h"

#include <algorithm>
#include <cmath>

namespace tarvo {
namespace {

// Round trips shorter than this are taken as this long when planning.
constexpr std::int64_t kMinTripUs = 20;

// The window cells n calls can tell apart when at most k of them may see the
// remote clock tick: sum of binomial(n, j) for j <= k.
double Cells(int n, int k) {
  double sum = 0;
  double binomial = 1;
  for (int j = 0; j <= std::min(n, k); ++j) {
    sum += binomial;
    binomial = binomial * (n - j) / (j + 1);
  }
  return sum;
}

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

OffsetWindow SampleWindow(const ClockSample& sample) {
  const std::int64_t remoteUs = sample.remoteSecond * kMicrosPerSecond;
  return {remoteUs - sample.receivedUs, remoteUs + kMicrosPerSecond - sample.sentUs};
}

std::optional<OffsetEstimate> EstimateOffset(std::span<const ClockSample> samples) {
  OffsetEstimate estimate;
  std::optional<OffsetWindow> window;
  std::int64_t shortestUs = 0;
  std::size_t i = samples.size();
  for (; i > 0; --i) {
    const ClockSample& sample = samples[i - 1];
    if (sample.DelayUs() < 0) {
      // The local clock went back during the call: its window would be too narrow.
      ++estimate.samplesDropped;
      continue;
    }
    const OffsetWindow own = SampleWindow(sample);
    if (!window) {
      window = own;
      shortestUs = sample.DelayUs();
    } else {
      const OffsetWindow both{std::max(window->lowUs, own.lowUs),
                              std::min(window->highUs, own.highUs)};
      if (both.lowUs > both.highUs) break;
      window = both;
      shortestUs = std::min(shortestUs, sample.DelayUs());
    }
    ++estimate.samplesUsed;
  }
  estimate.samplesDropped += static_cast<int>(i);
  if (!window) return std::nullopt;
  estimate.window = *window;
  estimate.offsetS = (static_cast<double>(window->lowUs) + static_cast<double>(window->highUs)) /
                     2 / kMicrosPerSecond;
  estimate.errorS = static_cast<double>(window->WidthUs()) / 2 / kMicrosPerSecond;
  estimate.delayS = static_cast<double>(shortestUs) / kMicrosPerSecond;
  return estimate;
}

ProbePlanner::ProbePlanner(int samples, int rounds, int extraRounds, std::int64_t wideUs)
    : samplesTotal_(std::max(samples, 1)),
      rounds_(std::max(rounds, 1)),
      extraRounds_(std::max(extraRounds, 0)),
      wideUs_(wideUs) {}

std::optional<ProbePlanner::Probe> ProbePlanner::Next(std::int64_t nowUs) const {
  const int samplesLeft = samplesTotal_ - static_cast<int>(samples_.size());
  if (samplesLeft <= 0) return std::nullopt;
  Probe probe;
  probe.sendUs = nowUs;
  const std::optional<OffsetEstimate> estimate = EstimateOffset(samples_);
  if (!estimate) return probe;
  probe.opening = false;
  const OffsetWindow& w = estimate->window;
  // The remote clock is read about halfway through the round trip.
  const std::int64_t halfTripUs =
      static_cast<std::int64_t>(std::llround(estimate->delayS * kMicrosPerSecond / 2));
  // The split depends on the ticks left, which depend on the second the
  // split can still be reached in: start with the first second in which any
  // offset of the window can still be tested, and move on until both agree.
  std::int64_t target =
      FloorDiv(nowUs + w.lowUs + halfTripUs + kMicrosPerSecond - 1, kMicrosPerSecond);
  bool agreed = false;
  for (int step = 0; step < 4 && !agreed; ++step) {
    const int elapsed = firstTarget_ ? static_cast<int>(target - *firstTarget_) : 0;
    int roundsLeft = rounds_ - elapsed;
    // Only a window still wide after the planned rounds earns more of them.
    if (roundsLeft <= 0 && w.WidthUs() > wideUs_) roundsLeft = rounds_ + extraRounds_ - elapsed;
    if (roundsLeft <= 0) return std::nullopt;
    // Calls of one round follow each other a call's time apart (its round
    // trip and how late it went out), so the window holds no more useful
    // calls than it has call times to spare.
    const int useful = static_cast<int>(std::clamp<std::int64_t>(
        w.WidthUs() / std::max<std::int64_t>(2 * PaceUs(), kMinTripUs), 1, samplesLeft));
    const double lateShare = Cells(useful - 1, roundsLeft - 1) / Cells(useful, roundsLeft);
    probe.splitUs = w.highUs - static_cast<std::int64_t>(std::llround(w.WidthUs() * lateShare));
    // The call reads the remote clock at local time K - split for remote
    // second K: the first K whose send time is still ahead.
    const std::int64_t reachable =
        FloorDiv(nowUs + probe.splitUs + halfTripUs + kMicrosPerSecond - 1, kMicrosPerSecond);
    agreed = reachable <= target;
    if (!agreed) {
      // A slow call has passed the planned split. Test the latest offset
      // this second still allows rather than give up the round: whatever the
      // answer, the window is no wider than after waiting, and one tick nearer.
      const std::int64_t latest = target * kMicrosPerSecond - nowUs - halfTripUs;
      if (latest > w.lowUs) {
        probe.splitUs = latest;
        agreed = true;
        break;
      }
    }
    target = std::max(target, reachable);
  }
  if (!agreed) return std::nullopt;
  probe.targetSecond = target;
  probe.sendUs = target * kMicrosPerSecond - probe.splitUs - halfTripUs;
  return probe;
}

bool ProbePlanner::StillUseful(const Probe& probe, std::int64_t nowUs) const {
  if (probe.opening) return true;
  const std::optional<OffsetEstimate> estimate = EstimateOffset(samples_);
  if (!estimate) return true;
  const std::int64_t lateUs = std::max<std::int64_t>(nowUs - probe.sendUs, 0);
  return probe.splitUs - lateUs > estimate->window.lowUs;
}

std::int64_t ProbePlanner::PaceUs() const {
  if (paces_.empty()) return kMinTripUs;
  std::vector<std::int64_t> sorted = paces_;
  std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
  return sorted[sorted.size() / 2];
}

void ProbePlanner::Record(const Probe& probe, const ClockSample& sample) {
  samples_.push_back(sample);
  paces_.push_back(std::max<std::int64_t>(sample.DelayUs(), 0) +
                   std::max<std::int64_t>(sample.sentUs - probe.sendUs, 0));
  if (!probe.opening && !firstTarget_) firstTarget_ = probe.targetSecond;
}

}  // namespace tarvo
