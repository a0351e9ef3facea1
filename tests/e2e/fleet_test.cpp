// soap-time measuring a fleet of known servers at once: the suite's host, a
// host whose clock libfaketime shifts, a port that refuses, a host that hangs
// (stopped with SIGSTOP after it listens) and a server that answers a fault.
// Every output form must show each of them as it is, in the order given.

#include "tests/e2e/ShiftedHost.h"
#include "tests/support/HostProcess.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testsupport::HostProcess;
using testsupport::Lines;
using testsupport::ProcessResult;
using testsupport::ScriptedReply;
using testsupport::TestHttpServer;

using e2etest::kServicePath;
constexpr double kShiftS = 2.345;

std::unique_ptr<HostProcess> Host() {
  return std::make_unique<HostProcess>(
      TARVO_HOST_PATH,
      std::vector<std::string>{"--listen", "127.0.0.1:0", "--extension",
                               std::string(kServicePath) + "=" + TARVO_EXTENSION_PATH});
}

// The exposition in a file of a folder that goes with the test.
struct ExpositionFile {
  testsupport::TempFolder folder{"soap-time-fleet"};
  std::string path = folder.File("soap-time.prom");
  explicit ExpositionFile(const std::string& text) { std::ofstream(path) << text; }
};

// The exposition's samples as the stock client library's parser reads them,
// by "name{label=value}"; the test fails when it does not parse.
std::map<std::string, double> Samples(const std::string& exposition) {
  const ExpositionFile file(exposition);
  const ProcessResult parsed =
      HostProcess::Run("/usr/bin/python3", {TARVO_PARSE_METRICS, file.path});
  EXPECT_EQ(parsed.exitCode, 0) << parsed.err << exposition;
  std::map<std::string, double> samples;
  for (const std::string& line : Lines(parsed.out)) {
    const std::size_t blank = line.rfind(' ');
    samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return samples;
}

class Fleet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!e2etest::WhyNoShiftedHost().empty() || std::string_view(TARVO_FAKETIME_LIBRARY).empty()) {
      return;
    }
    plain_ = Host().release();
    shifted_ = e2etest::ShiftedHost("+2.345").release();
    hung_ = Host().release();
    fault_ = new TestHttpServer();
    fault_->SetDefaultReply(ScriptedReply::Ok(
        "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>Server.Busy</faultcode>"
        "<faultstring>try later</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body>"
        "</SOAP-ENV:Envelope>"));
    for (HostProcess* host : {plain_, shifted_, hung_}) {
      if (!host->WaitUntilListening()) return;
    }
    // Listening, then stopped: connections are accepted by the kernel and
    // never answered.
    hung_->Signal(SIGSTOP);
    {
      TestHttpServer gone;
      refused_ = gone.Url(kServicePath);
    }
    ready_ = true;
  }
  static void TearDownTestSuite() {
    if (hung_ != nullptr) hung_->Signal(SIGCONT);
    for (HostProcess* host : {plain_, shifted_, hung_}) delete host;
    delete fault_;
  }
  void SetUp() override {
    if (const std::string why = e2etest::WhyNoShiftedHost(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(std::string_view(TARVO_FAKETIME_LIBRARY).empty()) << e2etest::kNoFaketime;
    ASSERT_TRUE(ready_) << "a host did not start";
  }

  // The five URLs, in the order every output must keep.
  static std::vector<std::string> Urls() {
    return {plain_->Url() + std::string(kServicePath), shifted_->Url() + std::string(kServicePath),
            refused_, hung_->Url() + std::string(kServicePath), fault_->Url(kServicePath)};
  }
  static ProcessResult SoapTime(std::vector<std::string> args) {
    for (const std::string& url : Urls()) args.push_back(url);
    return HostProcess::Run(TARVO_SOAP_TIME_PATH, args);
  }

  static inline HostProcess* plain_ = nullptr;
  static inline HostProcess* shifted_ = nullptr;
  static inline HostProcess* hung_ = nullptr;
  static inline TestHttpServer* fault_ = nullptr;
  static inline std::string refused_;
  static inline bool ready_ = false;
};

// What each known server must come to, in every form.
struct Known {
  const char* name;
  std::string state;  // the table's last column: "ok", or the start of the error
  double offsetS;     // for the measured ones
  bool up;
};

std::vector<Known> KnownServers(const std::vector<std::string>& urls) {
  return {
      {"the suite's host", "ok", 0, true},
      {"a host shifted by libfaketime", "ok", kShiftS, true},
      {"a port that refuses", "Could not connect to " + urls[2] + ": connection refused", 0, false},
      {"a host that hangs", "No complete reply from " + urls[3] + " within 3000 ms", 0, false},
      {"a server that answers a fault", "Fault: \"Server\" Subfault: \"Busy\"", 0, false}};
}

TEST_F(Fleet, TheTableHasARowPerUrlInTheOrderGiven) {
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = SoapTime({"--offset", "--samples", "4", "-t", "3"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> urls = Urls();
  const std::vector<Known> known = KnownServers(urls);
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 2 + urls.size()) << r.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("URL +Offset +Error +Delay +Samples  State")))
      << lines[0];
  EXPECT_EQ(lines[1], std::string(lines[0].size(), '='));
  // Columns line up: every row's offset ends where the header's does.
  const std::size_t offsetEnd = lines[0].find("Offset") + 6;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(known[i].name);
    const std::string& row = lines[2 + i];
    EXPECT_EQ(row.rfind(urls[i] + " ", 0), 0u) << row;
    const std::size_t stateAt = row.find(known[i].state, offsetEnd);
    EXPECT_NE(stateAt, std::string::npos) << row;
    EXPECT_NE(row[offsetEnd - 1], ' ') << row;
    EXPECT_EQ(row.substr(offsetEnd, 2), "  ") << row;
  }
  // The hung host costs its 3 s beside the others, not after them.
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST_F(Fleet, JsonAndMetricsAgreeWithTheKnownClocks) {
  const std::vector<std::string> urls = Urls();
  const std::vector<Known> known = KnownServers(urls);
  const ProcessResult json =
      SoapTime({"--offset", "--samples", "8", "-t", "3", "--format", "json"});
  EXPECT_EQ(json.exitCode, 2) << json.err;
  EXPECT_EQ(Lines(json.out).size(), 1u) << json.out;
  const ProcessResult prom =
      SoapTime({"--offset", "--samples", "8", "-t", "3", "--format", "prometheus"});
  EXPECT_EQ(prom.exitCode, 2) << prom.err;
  const std::map<std::string, double> samples = Samples(prom.out);
  for (std::size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(known[i].name);
    const std::string label = "{url=" + urls[i] + "}";
    EXPECT_EQ(samples.at("soap_time_up" + label), known[i].up ? 1 : 0);
    EXPECT_GE(samples.at("soap_time_scrape_duration_seconds" + label), 0);
    EXPECT_EQ(samples.count("soap_time_offset_seconds" + label), known[i].up ? 1u : 0u);
    const std::size_t at = json.out.find("{\"url\":\"" + urls[i] + "\"");
    ASSERT_NE(at, std::string::npos) << json.out;
    if (!known[i].up) {
      const std::string state = std::regex_replace(known[i].state, std::regex("\""), "\\\"");
      EXPECT_EQ(json.out.find("\"error\":\"" + state, at), json.out.find("\"error\"", at))
          << json.out;
      continue;
    }
    // The known offset lies within the bound, in both forms.
    const double offset = samples.at("soap_time_offset_seconds" + label);
    const double error = samples.at("soap_time_offset_error_seconds" + label);
    EXPECT_LE(std::abs(offset - known[i].offsetS), error + 1e-6);
    // Three seconds leave time for a few ticks of the remote second only.
    EXPECT_LT(error, 0.25);
    EXPECT_GT(samples.at("soap_time_delay_seconds" + label), 0);
    const double jsonOffset = std::strtod(json.out.c_str() + json.out.find("\"offset_s\":", at) +
                                              std::string_view("\"offset_s\":").size(),
                                          nullptr);
    EXPECT_LE(std::abs(jsonOffset - known[i].offsetS), 0.1) << json.out;
  }
  // The hung host's slot was given back: the hanging one is the slowest.
  EXPECT_GE(samples.at("soap_time_scrape_duration_seconds{url=" + urls[3] + "}"), 2.9);
}

TEST_F(Fleet, OneCheckForAllTheWorstStateWins) {
  const std::vector<std::string> urls = Urls();
  enum { kPlain, kShifted, kRefused, kHung, kFault };
  struct Case {
    const char* name;
    std::vector<int> servers;
    std::vector<std::string> args;
    int exitCode;
    std::string start;
    std::string rest;  // how the others are counted, before the perfdata
  };
  const Case cases[] = {
      {"the shifted host, the refused port and the hung host are CRITICAL; the farthest clock "
       "is named",
       {kPlain, kShifted, kRefused, kHung, kFault},
       {"-w", "0.5", "-c", "1"},
       2,
       "SOAP-TIME CRITICAL - 3 of 5 CRITICAL: " + urls[kShifted] + " offset +2.",
       " (1 UNKNOWN, 1 OK)|"},
      {"both clocks within the thresholds",
       {kPlain, kShifted},
       {"-w", "3", "-c", "4"},
       0,
       "SOAP-TIME OK - all 2 within 3 s: farthest " + urls[kShifted] + " offset +2.",
       "|"},
      {"the shifted clock beyond warn",
       {kShifted, kPlain},
       {"-w", "1", "-c", "4"},
       1,
       "SOAP-TIME WARNING - 1 of 2 beyond 1 s: " + urls[kShifted] + " offset +2.",
       " (1 OK)|"},
      {"a host that hangs is down, not slow",
       {kPlain, kHung},
       {"-w", "1", "-c", "2"},
       2,
       "SOAP-TIME CRITICAL - 1 of 2 not answering: No complete reply from " + urls[kHung] +
           " within 3000 ms",
       " (1 OK)|"},
      {"a fault measures nothing",
       {kFault, kPlain},
       {"-w", "1", "-c", "2"},
       3,
       "SOAP-TIME UNKNOWN - 1 of 2 not measured: " + urls[kFault] + ": Fault: ",
       " (1 OK)|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--check", "--samples", "4", "-t", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    for (const int server : c.servers) args.push_back(urls[server]);
    const ProcessResult r = HostProcess::Run(TARVO_SOAP_TIME_PATH, args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_EQ(r.out.rfind(c.start, 0), 0u) << r.out;
    EXPECT_NE(r.out.find(c.rest), std::string::npos) << r.out;
    EXPECT_EQ(Lines(r.out).size(), 1u) << r.out;
    EXPECT_EQ(r.err, "");
    // One perfdata label per URL measured, in the order given, in plain decimals.
    std::string labels;
    for (const int server : c.servers) {
      if (server == kPlain)
        labels += " '" + urls[kPlain] + "'=-?0\\.[0-9]+s;" + c.args[1] + ";" + c.args[3];
      if (server == kShifted)
        labels += " '" + urls[kShifted] + "'=2\\.[0-9]+s;" + c.args[1] + ";" + c.args[3];
    }
    const std::string perf = r.out.substr(r.out.find('|') + 1);
    EXPECT_TRUE(std::regex_match(perf, std::regex(labels.substr(1) + "\n"))) << perf;
  }
}

// promtool reads the metrics as the Prometheus server would; without it
// the parser's reading above is the check.
TEST_F(Fleet, PromtoolFindsTheMetricsClean) {
  const ProcessResult found = HostProcess::Run("/bin/sh", {"-c", "command -v promtool"});
  if (found.exitCode != 0) {
    GTEST_SKIP() << "promtool is not on PATH (Debian's prometheus package has it)";
  }
  const std::vector<std::string> urls = Urls();
  const ProcessResult prom = HostProcess::Run(
      TARVO_SOAP_TIME_PATH,
      {"--offset", "--samples", "2", "--format", "prometheus", urls[0], urls[2], urls[4]});
  const ExpositionFile file(prom.out);
  const ProcessResult checked =
      HostProcess::Run("/bin/sh", {"-c", "promtool check metrics < '" + file.path + "'"});
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err << prom.out;
  EXPECT_EQ(checked.out + checked.err, "") << prom.out;
}

}  // namespace
