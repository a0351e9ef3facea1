// What soap-time prints for several URLs: the table, the JSON array, the
// metrics and the one monitoring result, from results made by hand.
#include "client/SoapTimeFleetText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tarvo::UrlResult;

// Fills a result as a finished measurement, from the two ends of its offset window in
// microseconds. The offset is the midpoint and the error half the width, both in seconds: 3'900
// and 4'100 give 8'000 / 2e6 = 0.004 s and 200 / 2e6 = 0.0001 s.
UrlResult Measured(std::string url, std::int64_t lowUs, std::int64_t highUs) {
  UrlResult r;
  r.url = std::move(url);
  tarvo::OffsetEstimate e;
  e.window = {lowUs, highUs};
  e.offsetS = (lowUs + highUs) / 2e6;
  e.errorS = (highUs - lowUs) / 2e6;
  e.delayS = 0.0004;
  r.estimate = e;
  // The JSON test expects this Unix second as 2026-12-22T05:20:46Z, so the two change together.
  r.remoteSecond = 1'797'916'846;
  // Calls made, calls asked for, and why there were fewer; the empty reason is expected as null in
  // the JSON.
  r.samples = {16, 16, ""};
  r.seconds = 2.5;
  return r;
}

// Sets no estimate, unlike Measured. In the check cases noReply decides the verdict: true counts
// as not answering and CRITICAL, false as not measured and UNKNOWN.
UrlResult Failed(std::string url, std::string error, bool noReply) {
  UrlResult r;
  r.url = std::move(url);
  r.error = std::move(error);
  r.noReply = noReply;
  r.seconds = 0.001;
  return r;
}

const std::string kRefused = "Could not connect to http://c:1/x: connection refused.";

// Against the thresholds 0.5 and 1 of the check test this is one URL of each kind: 0.004 s is OK,
// 0.601 s is WARNING, and the silent one is CRITICAL.
std::vector<UrlResult> Fleet() {
  return {Measured("http://a:8080/t", 3'900, 4'100), Measured("http://bb:8080/t", 600'000, 602'000),
          Failed("http://c:1/x", kRefused, true)};
}

TEST(FleetText, TableAlignsEveryColumnAndKeepsTheOrderGiven) {
  // The decimals follow the error bound: 0.00010 s shows five places, 0.0010 s four. State comes
  // last because an error text has no fixed width.
  EXPECT_EQ(tarvo::FleetTable(Fleet()),
            "URL                   Offset          Error    Delay  Samples  State\n"
            "====================================================================\n"
            "http://a:8080/t   +0.00400 s  +/- 0.00010 s  0.40 ms       16  ok\n"
            "http://bb:8080/t   +0.6010 s   +/- 0.0010 s  0.40 ms       16  ok\n"
            "http://c:1/x               -              -        -        -  " +
                kRefused);
}

TEST(FleetText, JsonIsOneArrayWithAnErrorForAUrlNotMeasured) {
  const std::vector<UrlResult> results = {Measured("http://a:8080/t", 3'900, 4'100),
                                          Failed("http://c:1/\"x\"", "two\nlines", true)};
  // The line break in the error becomes a blank, which keeps the array on one line, and the quotes
  // in the URL are escaped.
  EXPECT_EQ(tarvo::FleetJson(results),
            "[{\"url\":\"http://a:8080/t\",\"remote_time\":\"2026-12-22T05:20:46Z\","
            "\"offset_s\":0.004000,\"error_s\":0.000100,\"delay_s\":0.000400,\"samples\":16,"
            "\"samples_asked\":16,\"fewer_because\":null},"
            "{\"url\":\"http://c:1/\\\"x\\\"\",\"error\":\"two lines\"}]");
}

TEST(FleetText, PrometheusGaugesWithEscapedLabels) {
  // The window is lopsided on purpose: -1'004 and 1'000 give an offset of -4 / 2e6 = -0.000002 s,
  // so sign and last decimal both show. The URL holds quotes and a real backslash, each needing an
  // escape in a label.
  const std::vector<UrlResult> results = {Measured("http://a/\"q\"\\n", -1'004, 1'000),
                                          Failed("http://c:1/x", kRefused, true)};
  const std::string text = tarvo::FleetPrometheus(results);
  for (const std::string line :
       {"# TYPE soap_time_offset_seconds gauge\n",
        "soap_time_offset_seconds{url=\"http://a/\\\"q\\\"\\\\n\"} -0.000002\n",
        "soap_time_offset_error_seconds{url=\"http://a/\\\"q\\\"\\\\n\"} 0.001002\n",
        "soap_time_delay_seconds{url=\"http://a/\\\"q\\\"\\\\n\"} 0.000400\n",
        "soap_time_up{url=\"http://a/\\\"q\\\"\\\\n\"} 1\n",
        "soap_time_up{url=\"http://c:1/x\"} 0\n",
        "soap_time_scrape_duration_seconds{url=\"http://c:1/x\"} 0.001000\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
  }
  // A URL not measured has no offset, no error bound and no delay.
  EXPECT_EQ(text.find("_seconds{url=\"http://c:1/x\"} -"), std::string::npos) << text;
  EXPECT_EQ(text.find("offset_seconds{url=\"http://c:1/x\"}"), std::string::npos) << text;
  // The Prometheus text format wants a line feed after the last line too.
  EXPECT_EQ(text.back(), '\n');
}

// The format allows a series once: a URL shown alike twice (say with
// different credentials) keeps its first measurement.
TEST(FleetText, PrometheusStatesEachSeriesOnce) {
  const std::vector<UrlResult> results = {Failed("http://c:1/x", kRefused, true),
                                          Measured("http://c:1/x", -1'000, 1'000)};
  const std::string text = tarvo::FleetPrometheus(results);
  // The last mention of the metric's name is the very sample found from the front, so no second
  // sample follows it.
  EXPECT_EQ(text.find("soap_time_up{url=\"http://c:1/x\"} 0\n"), text.rfind("soap_time_up"))
      << text;
  // The later result is dropped whole. Keeping its offset would show a URL as down and measured at
  // once.
  EXPECT_EQ(text.find("soap_time_offset_seconds{"), std::string::npos) << text;
}

TEST(FleetText, CheckNamesTheWorstUrlCountsTheRestAndLabelsEachUrl) {
  struct Case {
    const char* name;
    std::vector<UrlResult> results;
    int exitCode;
    std::string line;
  };
  // One performance value: quoted label, offset in seconds, then the warn and crit thresholds.
  const std::string perfA = "'http://a:8080/t'=0.004000s;0.5;1";
  const std::string perfB = "'http://bb:8080/t'=0.601000s;0.5;1";
  // Farthest goes by size, not sign: -0.0095 s outranks +0.004 s, and -2.999 s outranks +1.101 s.
  // URLs without a measurement add no performance value.
  const Case cases[] = {
      {"all within",
       {Measured("http://a:8080/t", 3'900, 4'100), Measured("http://d/t", -10'000, -9'000)},
       0,
       "SOAP-TIME OK - all 2 within 0.5 s: farthest http://d/t offset -0.00950 s +/- 0.00050 s|" +
           perfA + " 'http://d/t'=-0.009500s;0.5;1"},
      {"one beyond warn",
       {Measured("http://a:8080/t", 3'900, 4'100), Measured("http://bb:8080/t", 600'000, 602'000)},
       1,
       "SOAP-TIME WARNING - 1 of 2 beyond 0.5 s: http://bb:8080/t offset +0.6010 s +/- 0.0010 s "
       "(1 OK)|" +
           perfA + " " + perfB},
      {"beyond crit wins over warn: the farthest is named",
       {Measured("http://a:8080/t", 3'900, 4'100), Measured("http://bb:8080/t", 600'000, 602'000),
        Measured("http://e/t", 1'100'000, 1'102'000),
        Measured("http://f/t", -3'000'000, -2'998'000)},
       2,
       "SOAP-TIME CRITICAL - 2 of 4 beyond 1 s: http://f/t offset -2.9990 s +/- 0.0010 s "
       "(1 WARNING, 1 OK)|" +
           perfA + " " + perfB + " 'http://e/t'=1.101000s;0.5;1 'http://f/t'=-2.999000s;0.5;1"},
      {"a host that does not answer is CRITICAL, and its words name it", Fleet(), 2,
       "SOAP-TIME CRITICAL - 1 of 3 not answering: " + kRefused + " (1 WARNING, 1 OK)|" + perfA +
           " " + perfB},
      {"a fault is UNKNOWN, below WARNING",
       {Measured("http://a:8080/t", 3'900, 4'100),
        Failed("http://g/t", "Fault: \"Server\"", false)},
       3,
       "SOAP-TIME UNKNOWN - 1 of 2 not measured: http://g/t: Fault: \"Server\" (1 OK)|" + perfA},
      {"labels hold no quote and no equals sign",
       {Measured("http://h/t?a='b'", 3'900, 4'100), Measured("http://a:8080/t", 3'900, 4'100)},
       0,
       "SOAP-TIME OK - all 2 within 0.5 s: farthest http://h/t?a='b' offset +0.00400 s +/- "
       "0.00010 s|'http://h/t?a__b_'=0.004000s;0.5;1 " +
           perfA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tarvo::CheckResult r = tarvo::FleetCheck(c.results, 0.5, 1);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.line, c.line);
  }
}

}  // namespace
