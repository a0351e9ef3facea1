#include "host/setup/DescriptorLimit.h"

#include "host/Server.h"

#include <gtest/gtest.h>

namespace host {
namespace {

// What is asked for is the least limit that leaves room for every connection.
TEST(DescriptorLimitTest, WantedLeavesTheConnectionTableItsRoom) {
  for (unsigned threads : {1u, 15u, 1024u}) {
    for (unsigned connections : {1u, 1024u, kMaxMaxConnections}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(connections));
      const std::uint64_t wanted = DescriptorsWanted(connections, threads);
      const std::uint64_t table = wanted - kExtensionDescriptors;
      EXPECT_EQ(ConnectionBudget(table, threads), connections);
      // One connection is left out because the budget does not fall below 1, so one descriptor
      // less would change nothing.
      if (connections > 1) {
        EXPECT_LT(ConnectionBudget(table - 1, threads), connections);
      }
    }
  }
}

// A limit too small for the host's own descriptors still serves one
// connection, none serves past --max-connections' own bound, and in
// between each thread takes some of what a limit leaves.
TEST(DescriptorLimitTest, TheConnectionBudgetsBounds) {
  EXPECT_EQ(ConnectionBudget(0, 1), 1u);
  EXPECT_EQ(ConnectionBudget(64, kMaxThreads), 1u);
  EXPECT_EQ(ConnectionBudget(std::uint64_t{1} << 40, 1), kMaxMaxConnections);
  EXPECT_LT(ConnectionBudget(1024, 16), ConnectionBudget(1024, 1));
  EXPECT_LT(ConnectionBudget(1023, 1), ConnectionBudget(1024, 1));
}

// With soft 1024, hard 1100 and 1200 wanted the result is 1100; with soft 4096 it stays 4096.
TEST(DescriptorLimitTest, SoftLimitRisesUpToTheHardOneAndNeverFalls) {
  struct Case {
    const char* name;
    std::uint64_t soft, hard, wanted, raised;
  } cases[] = {
      {"a service's usual limits", 1024, 524288, 1200, 1200},
      {"the hard limit is short", 1024, 1100, 1200, 1100},
      {"soft already at the hard limit", 1100, 1100, 1200, 1100},
      {"soft already enough", 4096, 524288, 1200, 4096},
      {"exactly enough", 1200, 524288, 1200, 1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RaisedSoftLimit(c.soft, c.hard, c.wanted), c.raised);
  }
}

}  // namespace
}  // namespace host
