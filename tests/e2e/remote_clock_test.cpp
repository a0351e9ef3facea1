// soap-time measuring the real host whose clock libfaketime shifts: the
// shift must lie inside the error bound the run reports, and that bound must
// be tight on loopback. Monitoring checks get their codes from the same runs.

#include "tests/e2e/ShiftedHost.h"
#include "tests/support/HostProcess.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testsupport::HostProcess;
using testsupport::ProcessResult;

using e2etest::kServicePath;
using e2etest::ShiftedHost;

// Returns NaN when the key is absent. A comparison with NaN is false, so a missing figure fails
// the checks below instead of passing as 0. The match includes both quotes and the colon, hence
// the 3: for "error_s", 7 characters long, the number is read from 10 past the match.
double JsonNumber(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return std::nan("");
  return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

class RemoteClock : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also keeps the test body from running, so a machine that can't run a shifted
    // host reports a reason, not a failure.
    if (const std::string why = e2etest::WhyNoShiftedHost(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(std::string_view(TARVO_FAKETIME_LIBRARY).empty()) << e2etest::kNoFaketime;
  }
};

TEST_F(RemoteClock, TheShiftLiesInsideATightBound) {
  struct Case {
    const char* faketime;
    double shiftS;
  };
  const Case cases[] = {{"+2.345", 2.345}, {"+0", 0.0}, {"-1.5", -1.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faketime);
    const auto host = ShiftedHost(c.faketime);
    ASSERT_TRUE(host->WaitUntilListening()) << host->Output();
    const std::string url = host->Url() + std::string(kServicePath);
    const ProcessResult r =
        HostProcess::Run(TARVO_SOAP_TIME_PATH, {"--offset", "--format", "json", url});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const double offset = JsonNumber(r.out, "offset_s");
    const double error = JsonNumber(r.out, "error_s");
    // The figures go into the test log, for the record.
    std::printf("faketime %s: %s", c.faketime, r.out.c_str());
    // With a shift of 2.345 and a reported error of 0.001, offsets from about 2.344 to 2.346 pass.
    EXPECT_LE(std::abs(offset - c.shiftS), error + 1e-6) << r.out;
    // Without this limit a run could pass the check above just by reporting a huge error.
    EXPECT_LT(error, 0.005) << r.out;
    EXPECT_EQ(host->Stop().exitCode, 0);
  }
}

TEST_F(RemoteClock, ChecksStateOkWarningCriticalAndUnknown) {
  const auto host = ShiftedHost("+2.345");
  ASSERT_TRUE(host->WaitUntilListening()) << host->Output();
  const std::string url = host->Url() + std::string(kServicePath);
  struct Case {
    const char* warn;
    const char* crit;
    std::string url;
    int exitCode;
    std::string start;
  };
  // One shift of 2.345 s gives the first three states by moving the thresholds: below 3 is OK,
  // between 1 and 3 a warning, above 1 critical. The expected text stops at 2.34, so the digits
  // after it may vary.
  const Case cases[] = {
      {"3", "4", url, 0, "SOAP-TIME OK - offset +2.34"},
      {"1", "3", url, 1, "SOAP-TIME WARNING - offset +2.34"},
      {"0.5", "1", url, 2, "SOAP-TIME CRITICAL - offset +2.34"},
      {"0.5", "1", host->Url() + "/not-served", 3,
       "SOAP-TIME UNKNOWN - HTTP 404 from " + host->Url() + "/not-served: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.warn) + " " + c.crit);
    const ProcessResult r = HostProcess::Run(
        TARVO_SOAP_TIME_PATH, {"--check", "--warn", c.warn, "--crit", c.crit, c.url});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    // Searching backwards from position 0 can match only there, which makes this a prefix test.
    EXPECT_EQ(r.out.rfind(c.start, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    // The UNKNOWN case has no offset, so the figures after the bar are looked for only in the
    // other three.
    if (c.exitCode != 3) {
      EXPECT_NE(r.out.find("|offset=2.34"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(std::string(";") + c.warn + ";" + c.crit + " error="), std::string::npos)
          << r.out;
    }
  }
  EXPECT_EQ(host->Stop().exitCode, 0);
}

}  // namespace
