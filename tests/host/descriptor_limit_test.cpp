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
      if (connections > 1) {
        EXPECT_LT(ConnectionBudget(table - 1, threads), connections);
      }
    }
  }
}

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
