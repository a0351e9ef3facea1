// The connection table: each phase's deadline, who yields when it is
// full, the per-address limit, and the bounded waits of a stop.

#include "host/ConnectionTable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace host {
namespace {

using namespace std::chrono_literals;

TEST(DeadlinesTest, EachPhaseHasItsBound) {
  const DeadlineLimits limits{20s, 1000, 5s, 30s};
  const auto t0 = Clock::time_point{} + 1000s;
  struct Case {
    const char* name;
    PhaseStamp clock;
    std::chrono::milliseconds after;
    bool overdue;
  } cases[] = {
      {"head just in time", {Phase::kHead, t0, 0}, 19'999ms, false},
      {"head at its deadline, however much it dripped", {Phase::kHead, t0, 999'999}, 20s, true},
      {"body within the grace, nothing read", {Phase::kBody, t0, 0}, 20s, false},
      {"body past the grace, nothing read", {Phase::kBody, t0, 0}, 20'100ms, true},
      {"body keeping the rate", {Phase::kBody, t0, 10'000}, 30s, false},
      {"body one byte behind it", {Phase::kBody, t0, 9'999}, 30s, true},
      {"answering has no deadline", {Phase::kAnswering, t0, 0}, 100'000s, false},
      {"idle is the idle timeout's matter", {Phase::kIdle, t0, 0}, 100'000s, false},
      {"lingering within its time", {Phase::kLingering, t0, 0}, 4'999ms, false},
      {"lingering past it", {Phase::kLingering, t0, 0}, 5s, true},
      {"a blocked reply within the send time", {Phase::kSending, t0, 0}, 29'999ms, false},
      {"a blocked reply past it", {Phase::kSending, t0, 0}, 30s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Overdue(c.clock, t0 + c.after, limits), c.overdue);
  }
  // Without a minimum rate a body may take as long as the idle timeout lets it.
  EXPECT_FALSE(Overdue({Phase::kBody, t0, 0}, t0 + 100'000s, {20s, 0, 5s, 30s}));
}

// Records the test opens in a table of three, noting which the table ends.
class TableTest : public ::testing::Test {
 protected:
  explicit TableTest(TableLimits limits = {3, 2}) : table_(limits, StopGraces{100ms, 300ms, 2s}) {}
  ~TableTest() override {
    for (auto& [record, open] : records_) {
      if (open) table_.Close(*record);
    }
  }

  // Opens a record from address; its number, or -1 when refused.
  int Open(const std::string& address = "10.0.0.1") {
    auto record = std::make_unique<ConnectionRecord>();
    const int number = static_cast<int>(records_.size());
    const bool open = table_.Open(*record, address, [this, number] { ended_.push_back(number); }) ==
                      ConnectionTable::Admission::kOpened;
    records_.emplace_back(std::move(record), open);
    return open ? number : -1;
  }
  ConnectionRecord& At(int number) { return *records_[number].first; }
  void Close(int number) {
    table_.Close(At(number));
    records_[number].second = false;
  }

  // How long WaitUntilQuiet takes while step runs beside it, and its result.
  std::pair<std::chrono::milliseconds, bool> TimeWait(std::function<void()> step = {}) {
    const auto start = Clock::now();
    auto waited = std::async(std::launch::async, [this] { return table_.WaitUntilQuiet(); });
    if (step) step();
    const bool quiet = waited.get();
    return {std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start), quiet};
  }

  ConnectionTable table_;
  std::vector<std::pair<std::unique_ptr<ConnectionRecord>, bool>> records_;
  std::vector<int> ended_;
};

TEST_F(TableTest, AFullTableEndsTheOldestConnectionStillWaitingForItsHead) {
  const int a = Open("10.0.0.1");
  const int b = Open("10.0.0.2");
  const int c = Open("10.0.0.3");
  At(a).Enter(Phase::kAnswering);  // busy: never yields
  EXPECT_TRUE(ended_.empty());
  const int d = Open("10.0.0.4");
  EXPECT_EQ(ended_, std::vector<int>{b});
  // An ended one is not ended twice; a kept-alive one waits behind fresh ones.
  At(c).Enter(Phase::kIdle);
  Open("10.0.0.5");
  EXPECT_EQ(ended_, (std::vector<int>{b, d}));
  // Nothing but kept-alive ones waiting: the oldest of those yields.
  Close(b);
  Close(d);
  At(4).Enter(Phase::kBody);
  Open("10.0.0.6");
  EXPECT_EQ(ended_, (std::vector<int>{b, d, c}));
  // A reply its client does not take yields after every connection
  // waiting for a head.
  Close(c);
  At(5).Enter(Phase::kSending);
  EXPECT_EQ(Open("10.0.0.7"), 6);
  EXPECT_EQ(ended_, (std::vector<int>{b, d, c, 5}));
  // Nobody can yield: the newcomer is refused, so the table never holds
  // more than its capacity beyond those asked to end.
  Close(5);
  At(6).Enter(Phase::kAnswering);
  EXPECT_EQ(Open("10.0.0.8"), -1);
  EXPECT_EQ(ended_.size(), 4u);
  EXPECT_EQ(table_.Counts().open, 3u);
}

TEST_F(TableTest, AnAddressHoldsItsLimitAndNoMore) {
  const int first = Open("10.0.0.1");
  EXPECT_GE(Open("10.0.0.1"), 0);
  EXPECT_EQ(Open("10.0.0.1"), -1) << "the third from one address";
  EXPECT_GE(Open("10.0.0.2"), 0) << "another address";
  Close(first);
  EXPECT_GE(Open("10.0.0.1"), 0) << "room again once one closed";
}

TEST_F(TableTest, CountsFollowThePhases) {
  const int fresh = Open("10.0.0.1");
  const int busy = Open("10.0.0.2");
  const int idle = Open("10.0.0.3");
  At(busy).RequestBegun();
  At(busy).Enter(Phase::kAnswering);
  At(idle).RequestBegun();
  At(idle).Enter(Phase::kIdle);
  TableCounts counts = table_.Counts();
  EXPECT_EQ(counts.open, 3u);
  EXPECT_EQ(counts.fresh, 1u);
  EXPECT_EQ(counts.inFlight, 1u);
  EXPECT_EQ(counts.answering, 1u);
  EXPECT_EQ(counts.idle(), 1u);
  At(idle).RequestBegun();
  At(idle).Enter(Phase::kHead);
  EXPECT_EQ(table_.Counts().inFlight, 2u) << "a second request's head is in flight";
  // A scrape leaves itself out, whatever its phase, and still counts as open.
  const TableCounts scraped = table_.Counts(&At(idle));
  EXPECT_EQ(scraped.inFlight, 1u);
  EXPECT_EQ(scraped.open, 3u);
  for (int n : {fresh, busy, idle}) Close(n);
  EXPECT_EQ(table_.Counts().open, 0u);
}

TEST_F(TableTest, StopWaitsForEachKindWithinItsGrace) {
  {
    SCOPED_TRACE("nothing open ends at once");
    EXPECT_TRUE(TimeWait().second);
  }
  {
    SCOPED_TRACE("a silent fresh connection is given up after its grace");
    const int n = Open();
    auto [took, quiet] = TimeWait();
    EXPECT_FALSE(quiet);
    EXPECT_GE(took, 100ms);
    Close(n);
  }
  {
    SCOPED_TRACE("an idle keep-alive connection is waited for longer");
    const int n = Open();
    At(n).RequestBegun();
    At(n).Enter(Phase::kIdle);
    auto [took, quiet] = TimeWait();
    EXPECT_FALSE(quiet);
    EXPECT_GE(took, 300ms);
    Close(n);
  }
  {
    SCOPED_TRACE("a request owed a reply holds the stop past the other graces");
    const int n = Open();
    At(n).RequestBegun();
    At(n).Enter(Phase::kAnswering);
    auto [took, quiet] = TimeWait([&] {
      std::this_thread::sleep_for(500ms);
      Close(n);
    });
    EXPECT_TRUE(quiet);
    EXPECT_GE(took, 500ms);
  }
  {
    SCOPED_TRACE("a close ends the wait at once");
    const int n = Open();
    auto [took, quiet] = TimeWait([&] { Close(n); });
    EXPECT_TRUE(quiet);
    EXPECT_LT(took, 100ms);
  }
}

TEST_F(TableTest, StopPhasesOnlyMoveForward) {
  EXPECT_EQ(table_.CurrentStopPhase(), StopPhase::Serving);
  table_.EnterStopPhase(StopPhase::Closing);
  table_.EnterStopPhase(StopPhase::Draining);
  EXPECT_EQ(table_.CurrentStopPhase(), StopPhase::Closing);
}

// The connection's thread changes phase while another looks: a phase is
// never read with another phase's start.
TEST_F(TableTest, APhaseChangedWhileAnotherThreadLooksIsSeenWhole) {
  const int n = Open();
  ConnectionRecord& record = At(n);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread watcher([&] {
    while (!done.load()) {
      const PhaseStamp clock = record.Stamp();
      if (clock.phase == Phase::kHead && Overdue(clock, Clock::now(), {20s, 0, 5s, 30s})) ++torn;
    }
  });
  for (int i = 0; i < 20'000; ++i) {
    record.Enter(Phase::kAnswering);
    record.Enter(Phase::kHead);
  }
  done = true;
  watcher.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace host
