#include "host/Deadlines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace host {
namespace {

using namespace std::chrono_literals;

TEST(DeadlinesTest, EachPhaseHasItsBound) {
  const DeadlineLimits limits{20s, 1000, 5s};
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  struct Case {
    const char* name;
    ConnectionClock clock;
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
      {"lingering within its time", {Phase::kLingering, t0, 0}, 4'999ms, false},
      {"lingering past it", {Phase::kLingering, t0, 0}, 5s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Overdue(c.clock, t0 + c.after, limits), c.overdue);
  }
  // Without a minimum rate a body may take as long as the idle timeout lets it.
  EXPECT_FALSE(Overdue({Phase::kBody, t0, 0}, t0 + 100'000s, {20s, 0, 5s}));
}

// A table whose ended connections are only noted.
class DeadlineTableTest : public ::testing::Test {
 protected:
  std::vector<int> ended_;
  DeadlineTable table_{{20s, 1000, 5s}, [this](int fd) { ended_.push_back(fd); }};
};

TEST_F(DeadlineTableTest, AFullTableEndsTheOldestConnectionStillWaitingForItsHead) {
  DeadlineTable::Entry a, b, c, d, e;
  table_.Opened(a, 10, 3);
  table_.Opened(b, 11, 3);
  table_.Opened(c, 12, 3);
  table_.Enter(a, Phase::kAnswering);  // busy: never yields
  EXPECT_TRUE(ended_.empty());
  table_.Opened(d, 13, 3);
  EXPECT_EQ(ended_, std::vector<int>{11});
  // An ended one is not ended twice; a kept-alive one waits behind fresh ones.
  table_.Enter(c, Phase::kHead, 30s);
  table_.Opened(e, 14, 3);
  EXPECT_EQ(ended_, (std::vector<int>{11, 13}));
  // Closed ones are gone from the table (the ended ones close soon after):
  // room again.
  for (auto* entry : {&b, &d, &e}) table_.Closed(*entry);
  DeadlineTable::Entry f;
  table_.Opened(f, 15, 3);
  EXPECT_EQ(ended_.size(), 2u);
  // Nothing waiting for a head but the newcomer: nobody yields.
  table_.Enter(c, Phase::kBody);
  table_.Enter(f, Phase::kBody);
  DeadlineTable::Entry g;
  table_.Opened(g, 16, 3);
  EXPECT_EQ(ended_.size(), 2u);
  for (auto* entry : {&a, &c, &f, &g}) table_.Closed(*entry);
}

TEST_F(DeadlineTableTest, OverdueConnectionsAreEndedOnce) {
  DeadlineTable::Entry head, body, answering;
  table_.Opened(head, 20, 10);
  table_.Opened(body, 21, 10);
  table_.Opened(answering, 22, 10);
  table_.Enter(body, Phase::kBody);
  table_.CountBody(body, 100'000);
  table_.Enter(answering, Phase::kAnswering);
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(table_.EndOverdue(now), 0u);
  // 25 s on, the head is late; the body (100 kB for 5 s past its grace) is not.
  EXPECT_EQ(table_.EndOverdue(now + 25s), 1u);
  EXPECT_EQ(ended_, std::vector<int>{20});
  EXPECT_EQ(table_.EndOverdue(now + 25s), 0u);
  EXPECT_TRUE(head.ended);
  // At 200 s the body is behind its rate; answering never is.
  EXPECT_EQ(table_.EndOverdue(now + 200s), 1u);
  EXPECT_EQ(ended_, (std::vector<int>{20, 21}));
  for (auto* entry : {&head, &body, &answering}) table_.Closed(*entry);
  EXPECT_EQ(table_.EndOverdue(now + 1000s), 0u);
}

// The connection's thread changes phase while the watcher looks: a head
// that starts far ahead and an answer are never overdue, but a head paired
// with the answer's start would be.
TEST_F(DeadlineTableTest, APhaseChangedWhileTheWatcherLooksIsSeenWhole) {
  DeadlineTable::Entry entry;
  table_.Opened(entry, 30, 10);
  table_.Enter(entry, Phase::kAnswering);
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done.load()) table_.EndOverdue(std::chrono::steady_clock::now() + 25s);
  });
  for (int i = 0; i < 20'000; ++i) {
    table_.Enter(entry, Phase::kAnswering);
    table_.Enter(entry, Phase::kHead, 1000s);
  }
  done = true;
  watcher.join();
  EXPECT_TRUE(ended_.empty());
  EXPECT_FALSE(entry.ended);
  table_.Closed(entry);
}

}  // namespace
}  // namespace host
