// The offset estimate from recorded sample windows, and the plan of sends
// run against a simulated remote clock: no network, no sleeping.
#include "client/ClockOffset.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace {

using tarvo::ClockSample;
using tarvo::EstimateOffset;
using tarvo::kMicrosPerSecond;
using tarvo::OffsetEstimate;
using tarvo::ProbePlanner;

// Local times count from this second; the remote seconds below are this plus a few.
constexpr std::int64_t kBaseSecond = 1'800'000'000;
constexpr std::int64_t kBaseUs = kBaseSecond * kMicrosPerSecond;

ClockSample At(std::int64_t sentUs, std::int64_t receivedUs, std::int64_t remoteSecond) {
  return {kBaseUs + sentUs, kBaseUs + receivedUs, kBaseSecond + remoteSecond};
}

TEST(EstimateOffset, IntersectsTheWindowsOfTheSamplesThatAgree) {
  struct Case {
    const char* name;
    std::vector<ClockSample> samples;
    std::int64_t lowUs;
    std::int64_t highUs;
    std::int64_t shortestDelayUs;
    int used;
    int dropped;
  };
  // The remote clock runs 2.345 s ahead; its second 3 begins at local 0.655.
  const ClockSample beforeTick = At(654'700, 654'900, 2);
  const ClockSample afterTick = At(655'100, 655'300, 3);
  const Case cases[] = {
      {"one sample: a second plus the round trip",
       {At(100'000, 100'200, 2)},
       1'899'800,
       2'900'000,
       200,
       1,
       0},
      {"all samples in one second",
       {At(100'000, 100'200, 2), At(300'000, 300'200, 2), At(600'000, 600'200, 2)},
       1'899'800,
       2'400'000,
       200,
       3,
       0},
      {"a boundary found",
       {At(100'000, 100'200, 2), beforeTick, afterTick},
       2'344'700,
       2'345'300,
       200,
       3,
       0},
      {"one slow outlier changes nothing",
       {beforeTick, At(1'000'000, 1'400'000, 3), afterTick},
       2'344'700,
       2'345'300,
       200,
       3,
       0},
      // Then it runs 0.845 s ahead: its second 2 begins at local 1.155.
      {"the remote clock steps back 1.5 s mid-run",
       {beforeTick, afterTick, At(1'154'700, 1'154'900, 1), At(1'155'100, 1'155'300, 2)},
       844'700,
       845'300,
       200,
       2,
       2},
      {"a reply older than its request does not count",
       {beforeTick, At(700'000, 699'000, 3), afterTick},
       2'344'700,
       2'345'300,
       200,
       2,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<OffsetEstimate> e = EstimateOffset(c.samples);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->window.lowUs, c.lowUs);
    EXPECT_EQ(e->window.highUs, c.highUs);
    EXPECT_DOUBLE_EQ(e->offsetS, (c.lowUs + c.highUs) / 2.0 / kMicrosPerSecond);
    EXPECT_DOUBLE_EQ(e->errorS, (c.highUs - c.lowUs) / 2.0 / kMicrosPerSecond);
    EXPECT_DOUBLE_EQ(e->delayS, c.shortestDelayUs / 1e6);
    EXPECT_EQ(e->samplesUsed, c.used);
    EXPECT_EQ(e->samplesDropped, c.dropped);
  }
}

TEST(EstimateOffset, NothingToEstimateFrom) {
  EXPECT_FALSE(EstimateOffset({}).has_value());
  const std::vector<ClockSample> backwards = {At(700'000, 699'000, 3)};
  EXPECT_FALSE(EstimateOffset(backwards).has_value());
}

// A remote clock offsetUs ahead of ours, read a fixed share of the way
// through each call, answering in whole seconds.
struct SimulatedServer {
  std::int64_t offsetUs;
  double readShare = 0.5;

  std::int64_t Answer(std::int64_t sentUs, std::int64_t receivedUs) const {
    const std::int64_t readUs =
        sentUs + static_cast<std::int64_t>((receivedUs - sentUs) * readShare) + offsetUs;
    return readUs >= 0 ? readUs / kMicrosPerSecond
                       : (readUs - kMicrosPerSecond + 1) / kMicrosPerSecond;
  }
};

// A small fixed pseudo-random sequence, so every run sees the same jitter.
struct Jitter {
  std::uint32_t state = 12345;
  std::int64_t Next(std::int64_t below) {
    state = state * 1664525u + 1013904223u;
    return below > 0 ? static_cast<std::int64_t>(state >> 8) % below : 0;
  }
};

struct Measured {
  std::optional<OffsetEstimate> estimate;
  int calls = 0;
  std::int64_t elapsedUs = 0;
};

// Runs a measurement as soap-time does, the clock advanced by hand: each call
// goes out when planned (or up to lateUs later), takes delayUs plus up to
// jitterUs, and every outlierEvery-th call takes outlierUs instead.
Measured Measure(const SimulatedServer& server, int samples, int rounds, std::int64_t startUs,
                 std::int64_t delayUs, std::int64_t jitterUs, std::int64_t lateUs,
                 int outlierEvery = 0, std::int64_t outlierUs = 0, int extraRounds = 0,
                 std::int64_t wideUs = 0) {
  ProbePlanner planner(samples, rounds, extraRounds, wideUs);
  Jitter jitter;
  std::int64_t nowUs = startUs;
  Measured run;
  while (run.calls < 1000) {
    const std::optional<ProbePlanner::Probe> next = planner.Next(nowUs);
    if (!next) break;
    const ProbePlanner::Probe& probe = *next;
    EXPECT_GE(probe.sendUs, nowUs);
    EXPECT_LT(probe.sendUs, nowUs + kMicrosPerSecond + 1);
    nowUs = probe.sendUs + jitter.Next(lateUs);
    if (!planner.StillUseful(probe, nowUs)) continue;
    ++run.calls;
    const std::int64_t trip = (outlierEvery > 0 && run.calls % outlierEvery == 0)
                                  ? outlierUs
                                  : delayUs + jitter.Next(jitterUs);
    const ClockSample sample{nowUs, nowUs + trip, server.Answer(nowUs, nowUs + trip)};
    planner.Record(probe, sample);
    nowUs = sample.receivedUs;
  }
  run.estimate = EstimateOffset(planner.Samples());
  run.elapsedUs = nowUs - startUs;
  return run;
}

TEST(ProbePlanner, FindsTheBoundaryWithinItsRoundsAndKeepsTheTruthInsideTheBound) {
  struct Case {
    const char* name;
    SimulatedServer server;
    int samples;
    std::int64_t delayUs;
    std::int64_t jitterUs;
    std::int64_t lateUs;
    double maxErrorS;
    int outlierEvery = 0;
  };
  // Three rounds of 15 calls after the first tell 576 cells of 1.74 ms apart;
  // the round trip adds to the cell the last two calls leave.
  const Case cases[] = {
      {"+2.345 s on loopback", {2'345'000}, 16, 100, 20, 0, 0.0011},
      {"-1.5 s on loopback", {-1'500'000}, 16, 100, 20, 0, 0.0011},
      {"no offset", {0}, 16, 100, 20, 0, 0.0011},
      {"read at the start of the call", {731'219, 0.0}, 16, 100, 20, 0, 0.0011},
      {"read at the end of the call", {-99'999, 1.0}, 16, 100, 20, 0, 0.0011},
      {"a busy machine: late wake-ups and slow calls", {2'345'000}, 16, 1'000, 2'000, 1'500, 0.005},
      {"one call of 50 ms among them", {2'345'000}, 16, 100, 20, 0, 0.005, 9},
      {"four samples", {2'345'000}, 4, 100, 20, 0, 0.07},
      {"thirty-two samples", {2'345'000}, 32, 100, 20, 0, 0.0003},
      {"sixty-four samples", {-1'500'000}, 64, 100, 20, 0, 0.0002},
  };
  for (const Case& c : cases) {
    for (std::int64_t start : {kBaseUs + 3, kBaseUs + 499'999, kBaseUs + 999'000}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(start - kBaseUs);
      const Measured run = Measure(c.server, c.samples, 3, start, c.delayUs, c.jitterUs, c.lateUs,
                                   c.outlierEvery, 50'000);
      ASSERT_TRUE(run.estimate.has_value());
      EXPECT_LE(run.estimate->window.lowUs, c.server.offsetUs);
      EXPECT_GE(run.estimate->window.highUs, c.server.offsetUs);
      EXPECT_LT(run.estimate->errorS, c.maxErrorS);
      EXPECT_LE(run.calls, c.samples);
      EXPECT_EQ(run.estimate->samplesDropped, 0);
      // Up to a second until the first tick, then one more per round.
      EXPECT_LT(run.elapsedUs, 3 * kMicrosPerSecond + 100'000);
    }
  }
}

TEST(ProbePlanner, AWindowStillWideAfterItsRoundsEarnsMoreOfThem) {
  const SimulatedServer server{2'345'000};
  for (std::int64_t start : {kBaseUs + 3, kBaseUs + 499'999, kBaseUs + 999'000}) {
    SCOPED_TRACE(start - kBaseUs);
    // Calls of 2-4 ms that go out up to 2 ms late.
    const Measured plain = Measure(server, 16, 3, start, 2'000, 2'000, 2'000);
    const Measured extended = Measure(server, 16, 3, start, 2'000, 2'000, 2'000, 0, 0, 4, 3'000);
    ASSERT_TRUE(plain.estimate && extended.estimate);
    for (const Measured* run : {&plain, &extended}) {
      EXPECT_LE(run->estimate->window.lowUs, server.offsetUs);
      EXPECT_GE(run->estimate->window.highUs, server.offsetUs);
    }
    EXPECT_LE(extended.estimate->window.WidthUs(),
              std::max<std::int64_t>(plain.estimate->window.WidthUs(), 3'000));
    EXPECT_LT(extended.elapsedUs, 7 * kMicrosPerSecond + 100'000);
  }
  // An idle machine never needs them.
  const Measured idle = Measure(server, 16, 3, kBaseUs + 3, 100, 20, 0, 0, 0, 4, 3'000);
  EXPECT_LT(idle.elapsedUs, 3 * kMicrosPerSecond + 100'000);
}

TEST(ProbePlanner, OneSampleOrOneRoundIsStillAMeasurement) {
  const SimulatedServer server{2'345'000};
  const Measured single = Measure(server, 1, 3, kBaseUs + 250'000, 100, 0, 0);
  EXPECT_EQ(single.calls, 1);
  ASSERT_TRUE(single.estimate.has_value());
  EXPECT_NEAR(single.estimate->errorS, 0.5, 0.001);

  // One round sweeps forward through the second until the tick: n + 1 cells.
  const Measured sweep = Measure(server, 11, 1, kBaseUs + 250'000, 100, 0, 0);
  ASSERT_TRUE(sweep.estimate.has_value());
  EXPECT_LE(sweep.estimate->window.lowUs, server.offsetUs);
  EXPECT_GE(sweep.estimate->window.highUs, server.offsetUs);
  EXPECT_LT(sweep.estimate->errorS, 0.051);
  EXPECT_LT(sweep.elapsedUs, kMicrosPerSecond + 100'000);
}

TEST(ProbePlanner, ALateWakeUpPastTheWindowIsPlannedAgain) {
  ProbePlanner planner(16, 3);
  const SimulatedServer server{2'345'000};
  const std::int64_t t0 = kBaseUs + 100'000;
  const ProbePlanner::Probe first = planner.Next(t0).value();
  EXPECT_TRUE(first.opening);
  planner.Record(first, {t0, t0 + 100, server.Answer(t0, t0 + 100)});
  const ProbePlanner::Probe next = planner.Next(t0 + 100).value();
  EXPECT_FALSE(next.opening);
  EXPECT_TRUE(planner.StillUseful(next, next.sendUs));
  EXPECT_TRUE(planner.StillUseful(next, next.sendUs + 1'000));
  // A second late, the call would test an offset the window already rules out.
  EXPECT_FALSE(planner.StillUseful(next, next.sendUs + kMicrosPerSecond));
}

}  // namespace
