#pragma once
// How far a remote clock is from ours, from calls whose answers have
// one-second resolution. Pure arithmetic on recorded times: no network, no
// clock reads, so every case can be replayed from a table.
//
// A call sent at local time t0 and answered at t1 with the remote second S
// says the remote clock read S somewhere between t0 and t1, and that its
// second S lasts until S + 1 begins: the offset (remote minus local) lies in
// [S - t1, S + 1 - t0]. Every sample's window holds the true offset, so
// their intersection does too; its half-width is the error bound. Narrow
// windows come from calls that straddle the moment the remote second ticks,
// which ProbePlanner times the calls to do.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvo {

inline constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// One call: the local times around it (CLOCK_REALTIME, microseconds since
// the epoch) and the remote UTC time it answered, in whole seconds.
struct ClockSample {
  std::int64_t sentUs = 0;
  std::int64_t receivedUs = 0;
  std::int64_t remoteSecond = 0;

  std::int64_t DelayUs() const { return receivedUs - sentUs; }
};

// Offsets, remote minus local, in microseconds: [lowUs, highUs].
struct OffsetWindow {
  std::int64_t lowUs = 0;
  std::int64_t highUs = 0;

  std::int64_t WidthUs() const { return highUs - lowUs; }
};

// The offsets one sample allows.
OffsetWindow SampleWindow(const ClockSample& sample);

struct OffsetEstimate {
  // The middle of the window, and half its width: the true offset lies
  // within offsetS ± errorS.
  double offsetS = 0;
  double errorS = 0;
  // The shortest round trip among the samples used.
  double delayS = 0;
  OffsetWindow window;
  // The newest samples that agree with each other.
  int samplesUsed = 0;
  // Older samples that disagree with them (the remote or the local clock
  // stepped during the run), and samples whose reply came back before it was
  // sent by the local clock; none of these count.
  int samplesDropped = 0;
};

// The offset the samples (oldest first) agree on. Walking back from the
// newest, each window narrows the estimate until one would leave nothing:
// that sample and every older one belong to a clock that has stepped since.
// nullopt when no sample counts.
std::optional<OffsetEstimate> EstimateOffset(std::span<const ClockSample> samples);

// When to send each call of a measurement so that its samples find the
// remote second boundary by bisection. A call can only tell whether the
// remote clock had ticked by the time it was read: "not yet" lets the next
// call go later in the same second, "already" leaves the boundary behind
// until the next second. So the plan spends at most `rounds` ticks of the
// remote second after the first call: with n calls and k ticks left, a split
// whose late side keeps cells(n-1, k-1) cells and early side cells(n-1, k)
// (cells(n, k) = sum of binomial(n, j), j <= k) narrows the window as far as
// those calls can. A call cannot follow the last one closer than a round
// trip, so a window narrower than that waits for the next tick, and a run
// may end with calls unspent.
class ProbePlanner {
 public:
  struct Probe {
    // The local time to send at (microseconds), never before the time asked.
    std::int64_t sendUs = 0;
    // The first call only opens the window; it is sent at once.
    bool opening = true;
    // The remote second the call is meant to see begin.
    std::int64_t targetSecond = 0;
    // The offset the call tests: the remote clock ticks during the call
    // when the true offset is at least this.
    std::int64_t splitUs = 0;
  };

  // samples: the calls in all; rounds: the ticks of the remote second the
  // run may wait through (each at least 1). While the window is still wider
  // than wideUs after them (slow or late calls on a busy machine), it may
  // wait through up to extraRounds more.
  ProbePlanner(int samples, int rounds, int extraRounds = 0, std::int64_t wideUs = 0);

  // The next call to make, planned at local time nowUs; nullopt when the
  // measurement is complete (no call left, or no tick left to aim at).
  std::optional<Probe> Next(std::int64_t nowUs) const;
  // Whether a call planned as probe, sent at nowUs instead, still tests an
  // offset inside the window (a late wake-up may have passed it).
  bool StillUseful(const Probe& probe, std::int64_t nowUs) const;
  // Takes the sample of the call made for probe.
  void Record(const Probe& probe, const ClockSample& sample);

  // The samples so far, oldest first.
  const std::vector<ClockSample>& Samples() const { return samples_; }

 private:
  int samplesTotal_;
  int rounds_;
  int extraRounds_;
  std::int64_t wideUs_;
  // The remote second the first call after the opening one aimed at.
  std::optional<std::int64_t> firstTarget_;
  std::vector<ClockSample> samples_;
  // What each call took: its round trip and how late it went out.
  std::vector<std::int64_t> paces_;

  // The median time a call takes.
  std::int64_t PaceUs() const;
};

}  // namespace tarvo
