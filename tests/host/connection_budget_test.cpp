#include "host/Server.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(ConnectionBudgetTest, WhatTheDescriptorLimitLeavesAfterTheHostsOwn) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    unsigned threads;
    unsigned budget;
  } cases[] = {
      // 8 of the host's own, 4 per thread (its event queue, wake-up
      // channel, timer and set of connections), and the yield slack.
      {"the usual soft limit", 1024, 4, 1024 - 8 - 16 - kYieldSlack},
      {"more threads keep more", 1024, 15, 1024 - 8 - 60 - kYieldSlack},
      {"just enough for one", 8 + 60 + kYieldSlack + 1, 15, 1},
      {"ulimit -n 128 with 15 threads", 128, 15, 128 - 8 - 60 - kYieldSlack},
      {"a limit the host needs all of itself", 8 + 60 + kYieldSlack, 15, 1},
      {"nothing left at all", 0, 1, 1},
      {"a huge limit stops at the flag's own bound", 1 << 30, 4, kMaxMaxConnections},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConnectionBudget(c.limit, c.threads), c.budget);
  }
}

}  // namespace
}  // namespace host
