// The host's service parts on their own: trusted proxy ranges, the
// metrics text and the error lines.

#include "host/telemetry/ErrorLog.h"

#include "host/http/RealIp.h"
#include "host/telemetry/Metrics.h"
#include "host/telemetry/ProcessMetrics.h"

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
    // Must stop here on a failed parse, since the next line dereferences the result. It ends the
    // whole test, not just this case.
    ASSERT_TRUE(range);
    EXPECT_EQ(range->Contains(c.address), c.contained);
  }
  // The prefix may not exceed the family's width, 32 or 128 bits, and nothing may follow its
  // digits. An IPv4-mapped range is refused even where its prefix has an IPv4 equal (104 - 96 =
  // 8), although a mapped address is accepted by Contains above.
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
    // One string per header line; a line may itself hold several addresses split by commas.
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
  // With an empty trusted list the peer itself is untrusted, so the header has no say.
  EXPECT_EQ(ClientAddress("10.0.0.2", {"198.51.100.1"}, {}), "10.0.0.2") << "nothing trusted";
}

TEST(MetricsTest, ExpositionOfCountsAndHistogram) {
  // Two extensions take indexes 0 and 1, which makes 2, one past the end, the index for "none".
  // The second name holds a quote and a backslash, both of which a label value must escape.
  Metrics metrics({"/a", "/b\"\\"}, "1.2.3");
  // Buckets are cumulative and include their bound: 200us is in 0.0005, the two 1ms requests bring
  // 0.001 to 3, 3ms brings 0.005 to 4, and 40s shows up in +Inf alone. The sum is 0.0002 + 0.003 +
  // 40 + 0.001 + 0.001 = 40.0052. Bytes add up over all extensions: 10 + 10 + 1 = 21 received, 100
  // + 100 + 7 + 1 + 10 = 218 sent.
  metrics.Count(0, 200, 200us, 10, 100);
  metrics.Count(0, 200, 3ms, 10, 100);
  metrics.Count(0, 500, 40s, 0, 7);
  metrics.Count(1, 418, 1ms, 1, 1);   // a status the host never sends counts as "other"
  metrics.Count(2, 404, 1ms, 0, 10);  // no extension
  metrics.CountSendTimeout();
  // The requests in flight and the open connections are handed in at render time, not counted by
  // the calls above.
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
           "isapihost_send_timeouts_total 1\n",
           "isapihost_build_info{version=\"1.2.3\"} 1\n",
       }) {
    // The newline that ends each expected line pins the whole value: "} 1" alone would also match
    // 10.
    EXPECT_NE(text.find(line), std::string::npos) << line << "in\n" << text;
  }
  EXPECT_EQ(text.find("code=\"400\""), std::string::npos) << "no line for a status never seen";
  // The process metrics are part of the same text. The leading newline makes this match a sample,
  // not a "# TYPE" line.
  EXPECT_NE(text.find("\nprocess_open_fds "), std::string::npos) << text;
}

// The state letter after the name is field 3, so field 14 is the twelfth item after the
// parenthesis. Counting from the first ")" would go wrong for "(a) S 9 (b)", where the name itself
// holds one.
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
    // A case meant to fail has passed by now and has no fields to compare.
    if (!stat) continue;
    // The five values all differ, so a field read one place off shows up.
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
  // The soft limit is the one reported, not rlim_max.
  EXPECT_NE(text.find("\nprocess_max_fds " + std::to_string(files.rlim_cur) + "\n"),
            std::string::npos)
      << text;
  // Two scrapes agree on when the process started.
  auto start = [](const std::string& exposition) {
    const std::string name = "\nprocess_start_time_seconds ";
    const auto at = exposition.find(name);
    // The match begins with a newline, so the search for the line's end starts one character
    // later; otherwise it would find that same newline and cut out nothing.
    return at == std::string::npos ? std::string()
                                   : exposition.substr(at, exposition.find('\n', at + 1) - at);
  };
  // Without this check, two scrapes that both lack the metric would compare equal below.
  EXPECT_FALSE(start(text).empty());
  EXPECT_EQ(start(text), start(ProcessMetricsText()));
}

// The number in angle brackets takes the place of the program's name and is the syslog level: 3
// error, 4 warning, 6 info. Line breaks inside a message become four visible characters, as \x0A,
// so a "<3>" behind one stays in the middle of a line and isn't read as a level.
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
