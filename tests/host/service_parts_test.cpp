// The host's service parts on their own: the connection ledger's stop
// waits, trusted proxy ranges, the metrics text and the error lines.

#include "host/ConnectionLedger.h"

#include "host/ErrorLog.h"
#include "host/Metrics.h"
#include "host/ProcessMetrics.h"
#include "host/RealIp.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace host {
namespace {

using namespace std::chrono_literals;

TEST(AddressRangeTest, ContainsByPrefix) {
  struct Case {
    const char* range;
    const char* address;
    bool contained;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"192.168.4.0/22", "192.168.7.255", true},
      {"192.168.4.0/22", "192.168.8.0", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // host bits are ignored
      {"0.0.0.0/0", "203.0.113.1", true},
      {"0.0.0.0/0", "::1", false},              // families never mix
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},  // IPv4-mapped reads as IPv4
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::1", "::1", true},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"10.0.0.0/8", "", false},
      {"10.0.0.0/8", "10.0.0.1 ", false},
      {"10.0.0.0/8", "not an address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.range) + " " + c.address);
    auto range = ParseAddressRange(c.range);
    ASSERT_TRUE(range);
    EXPECT_EQ(range->Contains(c.address), c.contained);
  }
  for (const char* bad : {"", "/8", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/8x",
                          "10.0.0.0/-1", "host.example", "10.0.0", "::ffff:10.0.0.0/104"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseAddressRange(bad));
  }
}

TEST(ClientAddressTest, RightmostUntrustedForwardedAddress) {
  const std::vector<AddressRange> trusted = {*ParseAddressRange("10.0.0.0/8"),
                                             *ParseAddressRange("fd00::/8")};
  struct Case {
    const char* name;
    const char* peer;
    std::vector<std::string> forwarded;
    const char* client;
  } cases[] = {
      {"untrusted peer keeps its own address", "203.0.113.5", {"198.51.100.1"}, "203.0.113.5"},
      {"trusted peer without header", "10.0.0.2", {}, "10.0.0.2"},
      {"one hop", "10.0.0.2", {"198.51.100.1"}, "198.51.100.1"},
      {"forged left part is skipped", "10.0.0.2", {"1.2.3.4, 198.51.100.1"}, "198.51.100.1"},
      {"trusted hops walked past", "10.0.0.2", {"198.51.100.1, 10.0.0.7,10.0.0.8"}, "198.51.100.1"},
      {"lines in order", "10.0.0.2", {"198.51.100.1", "10.0.0.9"}, "198.51.100.1"},
      {"all trusted gives the leftmost", "10.0.0.2", {"10.1.1.1, 10.2.2.2"}, "10.1.1.1"},
      {"garbage at the right end", "10.0.0.2", {"198.51.100.1, junk"}, "10.0.0.2"},
      {"garbage past a trusted hop", "10.0.0.2", {"junk, 10.0.0.3"}, "10.0.0.3"},
      {"empty entries", "10.0.0.2", {" , "}, "10.0.0.2"},
      {"IPv6 proxy and client", "fd00::1", {"2001:db8::5"}, "2001:db8::5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClientAddress(c.peer, c.forwarded, trusted), c.client);
  }
  EXPECT_EQ(ClientAddress("10.0.0.2", {"198.51.100.1"}, {}), "10.0.0.2") << "nothing trusted";
}

// A ledger with short graces, and connections the test drives through it.
class LedgerTest : public ::testing::Test {
 protected:
  LedgerTest() : ledger_(StopGraces{100ms, 300ms, 2s}) {}

  // How long WaitUntilQuiet takes while step runs beside it, and its result.
  std::pair<std::chrono::milliseconds, bool> TimeWait(std::function<void()> step = {}) {
    const auto start = std::chrono::steady_clock::now();
    auto waited = std::async(std::launch::async, [this] { return ledger_.WaitUntilQuiet(); });
    if (step) step();
    const bool quiet = waited.get();
    return {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  start),
            quiet};
  }

  ConnectionLedger ledger_;
};

TEST_F(LedgerTest, CountsFollowConnectionsAndRequests) {
  ConnectionRecord a;
  ConnectionRecord b;
  ledger_.Opened(a);
  ledger_.Opened(b);
  EXPECT_EQ(ledger_.Counts().fresh, 2u);
  ledger_.RequestBegun(a);
  ledger_.Answering(a);
  ledger_.Answering(a);  // once only
  LedgerCounts counts = ledger_.Counts();
  EXPECT_EQ(counts.open, 2u);
  EXPECT_EQ(counts.fresh, 1u);
  EXPECT_EQ(counts.inFlight, 1u);
  EXPECT_EQ(counts.answering, 1u);
  ledger_.RequestEnded(a);
  ledger_.RequestEnded(a);  // nothing open: nothing changes
  EXPECT_EQ(ledger_.Counts().idle(), 1u);
  // A request the library never reported complete is ended by the next one
  // and by the close.
  ledger_.RequestBegun(a);
  ledger_.Answering(a);
  ledger_.RequestBegun(a);
  EXPECT_EQ(ledger_.Counts().inFlight, 1u);
  EXPECT_EQ(ledger_.Counts().answering, 0u);
  ledger_.Closed(a);
  ledger_.Closed(b);
  // A socket the stop handed over is taken up when its connection opens.
  ledger_.HandingOver(7);
  EXPECT_EQ(ledger_.Counts().handedOver, 1u);
  ledger_.Opened(a, 7);
  EXPECT_EQ(ledger_.Counts().handedOver, 0u);
  ledger_.Closed(a);
  counts = ledger_.Counts();
  EXPECT_EQ(counts.open + counts.fresh + counts.inFlight + counts.answering, 0u);
}

TEST_F(LedgerTest, StopWaitsForEachKindWithinItsGrace) {
  ConnectionRecord record;
  {
    SCOPED_TRACE("nothing open ends at once");
    EXPECT_TRUE(TimeWait().second);
  }
  {
    SCOPED_TRACE("a silent fresh connection is given up after its grace");
    ledger_.Opened(record);
    auto [took, quiet] = TimeWait();
    EXPECT_FALSE(quiet);
    EXPECT_GE(took, 100ms);
    ledger_.Closed(record);
  }
  {
    SCOPED_TRACE("an idle keep-alive connection is waited for longer");
    ledger_.Opened(record);
    ledger_.RequestBegun(record);
    ledger_.RequestEnded(record);
    auto [took, quiet] = TimeWait();
    EXPECT_FALSE(quiet);
    EXPECT_GE(took, 300ms);
    ledger_.Closed(record);
  }
  {
    SCOPED_TRACE("a request owed a reply holds the stop past the other graces");
    ledger_.Opened(record);
    ledger_.RequestBegun(record);
    ledger_.Answering(record);
    auto [took, quiet] = TimeWait([&] {
      std::this_thread::sleep_for(500ms);
      // Answered and closed at once (the close ends the request): ended
      // first, the connection would be idle past its grace for a moment.
      ledger_.Closed(record);
    });
    EXPECT_TRUE(quiet);
    EXPECT_GE(took, 500ms);
  }
  {
    SCOPED_TRACE("a close ends the wait at once");
    ledger_.Opened(record);
    EXPECT_TRUE(TimeWait([&] { ledger_.Closed(record); }).second);
  }
  {
    SCOPED_TRACE("a socket handed over and never taken up is given up");
    ledger_.HandingOver(42);
    auto [took, quiet] = TimeWait();
    EXPECT_FALSE(quiet);
    EXPECT_GE(took, 100ms);
    ledger_.TakenUp(42);
  }
}

TEST_F(LedgerTest, PhasesOnlyMoveForward) {
  EXPECT_EQ(ledger_.Phase(), StopPhase::Serving);
  ledger_.Enter(StopPhase::Closing);
  ledger_.Enter(StopPhase::Draining);
  EXPECT_EQ(ledger_.Phase(), StopPhase::Closing);
}

TEST(MetricsTest, ExpositionOfCountsAndHistogram) {
  Metrics metrics({"/a", "/b\"\\"}, "1.2.3");
  metrics.Count(0, 200, 200us, 10, 100);
  metrics.Count(0, 200, 3ms, 10, 100);
  metrics.Count(0, 500, 40s, 0, 7);
  metrics.Count(1, 418, 1ms, 1, 1);   // a status the host never sends counts as "other"
  metrics.Count(2, 404, 1ms, 0, 10);  // no extension
  const std::string text = metrics.Render({3, 4});
  for (const char* line : {
           "isapihost_requests_total{extension=\"/a\",code=\"200\"} 2\n",
           "isapihost_requests_total{extension=\"/a\",code=\"500\"} 1\n",
           "isapihost_requests_total{extension=\"/b\\\"\\\\\",code=\"other\"} 1\n",
           "isapihost_requests_total{extension=\"none\",code=\"404\"} 1\n",
           "isapihost_request_duration_seconds_bucket{le=\"0.0005\"} 1\n",
           "isapihost_request_duration_seconds_bucket{le=\"0.001\"} 3\n",
           "isapihost_request_duration_seconds_bucket{le=\"0.005\"} 4\n",
           "isapihost_request_duration_seconds_bucket{le=\"2.5\"} 4\n",
           "isapihost_request_duration_seconds_bucket{le=\"+Inf\"} 5\n",
           "isapihost_request_duration_seconds_count 5\n",
           "isapihost_request_duration_seconds_sum 40.0052\n",
           "isapihost_requests_in_flight 3\n",
           "isapihost_open_connections 4\n",
           "isapihost_received_bytes_total 21\n",
           "isapihost_sent_bytes_total 218\n",
           "isapihost_build_info{version=\"1.2.3\"} 1\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
  }
  EXPECT_EQ(text.find("code=\"400\""), std::string::npos) << "no line for a status never seen";
  EXPECT_NE(text.find("\nprocess_open_fds "), std::string::npos) << text;
}

TEST(MetricsTest, TheScrapeIsNotInFlight) {
  struct Case {
    std::size_t counted, shown;
  } cases[] = {{1, 0}, {5, 4}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counted);
    MetricsGauges gauges = GaugesOfScrape(c.counted, 7);
    EXPECT_EQ(gauges.requestsInFlight, c.shown);
    EXPECT_EQ(gauges.openConnections, 7u);
  }
}

TEST(ProcessMetricsTest, StatFieldsCountFromTheLastParenthesis) {
  // Fields 14, 15, 22, 23 and 24 are 11, 12, 19, 20 and 21 here.
  const std::string tail =
      " S 1 1 1 0 -1 4194560 100 0 0 0 11 12 0 0 20 0 2 0 19 20 21 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
  struct Case {
    const char* name;
    std::string text;
    bool parses;
  } cases[] = {
      {"plain name", "4242 (isapihost)" + tail, true},
      {"a name with blanks and parentheses", "4242 (a) S 9 (b)" + tail, true},
      {"empty", "", false},
      {"no name", "4242 isapihost" + tail, false},
      {"cut short", "4242 (isapihost) S 1 1 1 0 -1 4194560 100 0 0 0 11 12", false},
      {"a field not a number", "4242 (isapihost) S 1 1 1 0 -1 4194560 100 0 0 0 x 12" + tail,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<ProcStat> stat = ParseProcStat(c.text);
    ASSERT_EQ(stat.has_value(), c.parses);
    if (!stat) continue;
    EXPECT_EQ(stat->userTicks, 11u);
    EXPECT_EQ(stat->systemTicks, 12u);
    EXPECT_EQ(stat->startTicks, 19u);
    EXPECT_EQ(stat->virtualBytes, 20u);
    EXPECT_EQ(stat->residentPages, 21u);
  }
}

TEST(ProcessMetricsTest, EveryFamilyOfThisProcess) {
  const std::string text = ProcessMetricsText();
  for (const char* family :
       {"process_cpu_seconds_total counter", "process_resident_memory_bytes gauge",
        "process_virtual_memory_bytes gauge", "process_open_fds gauge", "process_max_fds gauge",
        "process_start_time_seconds gauge"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + family + "\n"), std::string::npos) << family;
  }
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  EXPECT_NE(text.find("\nprocess_max_fds " + std::to_string(files.rlim_cur) + "\n"),
            std::string::npos)
      << text;
  // Two scrapes agree on when the process started.
  auto start = [](const std::string& exposition) {
    const std::string name = "\nprocess_start_time_seconds ";
    const auto at = exposition.find(name);
    return at == std::string::npos ? std::string()
                                   : exposition.substr(at, exposition.find('\n', at + 1) - at);
  };
  EXPECT_FALSE(start(text).empty());
  EXPECT_EQ(start(text), start(ProcessMetricsText()));
}

TEST(ErrorLogTest, OneLinePerEventWithOrWithoutPriority) {
  EXPECT_EQ(FormatLogLine(Priority::Error, "bad", false), "isapihost: bad\n");
  EXPECT_EQ(FormatLogLine(Priority::Error, "bad", true), "<3>bad\n");
  EXPECT_EQ(FormatLogLine(Priority::Warning, "w", true), "<4>w\n");
  EXPECT_EQ(FormatLogLine(Priority::Info, "i", true), "<6>i\n");
  // A client's bytes never start a line of their own.
  EXPECT_EQ(FormatLogLine(Priority::Info, "GET /a\n<3>forged\r", true),
            "<6>GET /a\\x0A<3>forged\\x0D\n");
}

}  // namespace
}  // namespace host
