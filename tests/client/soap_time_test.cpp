// soap-time as a user runs it: exit codes and texts, with no display at all.
#include "client/SoapTimeText.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/support/HostProcess.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCa.h"
#include "tests/support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using clienttest::Answer;
using clienttest::Envelope;
using clienttest::Fault;
using testsupport::HostProcess;
using testsupport::Lines;
using testsupport::ProcessResult;
using testsupport::ScriptedReply;
using testsupport::TestHttpServer;

// Fields may have one digit or two, since the time is printed without padding. Used with
// regex_match, it also demands exactly one line and nothing around it.
const std::regex kTimeLine(R"(\d{1,2}:\d{1,2}:\d{1,2}, \d{1,2}/\d{1,2}/\d{4} \(UTC\)\n)");

class SoapTimeTest : public ::testing::Test {
 protected:
  // Clears the variables in this process before a test starts the program, so that a soap-time
  // that needed a display would fail here.
  void SetUp() override {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(name);
  }

  // Runs the soap-time that was built beside this test binary and hands back its exit code with
  // standard output and standard error kept apart.
  static ProcessResult SoapTime(const std::vector<std::string>& args) {
    return HostProcess::Run(clienttest::BinDir() + "/soap-time", args);
  }
};

TEST_F(SoapTimeTest, PrintsTheTimeOfTheRealHost) {
  // Port 0 lets the system pick a free port, so parallel test runs do not collide. The real
  // address is therefore asked of the host once it listens.
  HostProcess host(clienttest::BinDir() + "/isapihost", {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(host.WaitUntilListening()) << host.Output();
  const ProcessResult r = SoapTime({host.Url() + std::string(clienttest::kServicePath)});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, kTimeLine)) << r.out;
  EXPECT_EQ(r.err, "");

  // A path the host does not serve is a failed exchange, not a fault, and
  // the host's reason phrase says why.
  const ProcessResult missing = SoapTime({host.Url() + "/nothing-here"});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.err, "HTTP 404 from " + host.Url() + "/nothing-here: Not Found\n");
  EXPECT_EQ(missing.out, "");

  // "host:port" alone reaches the host, not the service: the line says where it is.
  const std::string bare = host.Url().substr(std::string_view("http://").size());
  const ProcessResult noPath = SoapTime({bare});
  EXPECT_EQ(noPath.exitCode, 2);
  EXPECT_EQ(noPath.err, "HTTP 404 from " + host.Url() +
                            ": Not Found. The service is at a path: try " + host.Url() +
                            std::string(clienttest::kServicePath) + "\n");
}

// Each case is one run against the same server. Exit code 0 goes with a time on standard output, 1
// with a SOAP fault and 2 with any other failure, both on standard error.
TEST_F(SoapTimeTest, OutcomesOfOneCall) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    int exitCode;
    std::string out;
    std::string err;
  };
  TestHttpServer server;
  // Taken before the table is built, because several expected texts contain it. For the same
  // reason one server serves all the cases.
  const std::string url = server.Url(clienttest::kServicePath);
  // Stands in the output for each control or direction character a server sends, so its text
  // cannot rearrange the user's terminal.
  const std::string bad = "\xEF\xBF\xBD";       // U+FFFD
  // Marks text that was cut at kMaxServerChars. The limit counts characters, not bytes: in the
  // long fault string two replacement characters of three bytes each use up two places, which
  // leaves kMaxServerChars - 2 for the letters.
  const std::string ellipsis = "\xE2\x80\xA6";  // U+2026
  const Case cases[] = {
      {"time", ScriptedReply::Ok(Envelope(Answer("2000-9-5T13:4:7+02:00"))), 0,
       "13:4:7, 9/5/2000 (02:00)\n", ""},
      {"fault",
       ScriptedReply::Ok(
           Envelope(Fault("Client.NotImplemented", "The requested method is not implemented"))),
       1, "",
       "Fault: \"Client\"\nSubfault: \"NotImplemented\"\nFault string: \"The requested method is not implemented\"\n"},
      {"neither answer nor fault", ScriptedReply::Ok(Envelope("")), 2, "",
       "The reply holds neither a time nor a SOAP fault\n"},
      {"not XML", ScriptedReply::Ok("nonsense"), 2, "",
       "Unable to load the XML SOAP (server) response\n"},
      // SOAP 1.1 section 6.2: faults come with status 500.
      {"status 500 with a fault",
       ScriptedReply::Status(500, Envelope(Fault("Client.X", "x")), "text/xml"), 1, "",
       "Fault: \"Client\"\nSubfault: \"X\"\nFault string: \"x\"\n"},
      {"status 500 without one",
       ScriptedReply::Status(500, Envelope(Answer("2000-9-5T13:4:7")), "text/xml"), 2, "",
       "HTTP 500 from " + url + ": Internal Server Error\n"},
      {"status 502 with a reason of its own",
       [] {
         // Status() takes no reason phrase, so the reply is built first and its reason replaced.
         // The phrase holds a right-to-left override, which comes out as one replacement
         // character.
         ScriptedReply reply = ScriptedReply::Status(502, "<html>Bad Gateway</html>", "text/html");
         reply.reason = "Upstream \xE2\x80\xAEgone";
         return reply;
       }(),
       2, "", "HTTP 502 from " + url + ": Upstream " + bad + "gone\n"},
      {"a status line without a reason",
       ScriptedReply::Raw("HTTP/1.1 503 \r\nContent-Length: 0\r\nConnection: close\r\n\r\n"), 2, "",
       "HTTP 503 from " + url + ": Error processing the SOAP request/response\n"},
      {"a CR in the time text cannot overprint the line",
       ScriptedReply::Ok(Envelope(Answer("2000-9-5T13:4:7&#13;00:00:00"))), 0,
       "13:4:7" + bad + "00:00:00, 9/5/2000 (UTC)\n", ""},
      {"direction overrides and C1 controls in a fault",
       ScriptedReply::Ok(Envelope(Fault("Client.&#x202E;X", "a&#x9B;2Jb&#x2066;c&#x85;"))), 1, "",
       "Fault: \"Client\"\nSubfault: \"" + bad + "X\"\nFault string: \"a" + bad + "2Jb" + bad +
           "c" + bad + "\"\n"},
      {"a reply over 1 MiB", ScriptedReply::Huge(1024 * 1024 + 1), 2, "",
       "The reply from " + url + " is larger than 1 MiB.\n"},
      {"a time of half a million digits is cut",
       ScriptedReply::Ok(Envelope(Answer(std::string(500'000, '9')))), 0,
       "(null), (null)/(null)/" + std::string(tarvo::kMaxServerChars, '9') + ellipsis + " (UTC)\n",
       ""},
      {"a long fault string is cut, LRM and BOM replaced",
       ScriptedReply::Ok(Envelope(Fault("Server", "&#x200E;&#xFEFF;" + std::string(300, 'f')))), 1,
       "",
       "Fault: \"Server\"\nSubfault: \"(null)\"\nFault string: \"" + bad + bad +
           std::string(tarvo::kMaxServerChars - 2, 'f') + ellipsis + "\"\n"},
      {"a long reason phrase is cut",
       [] {
         ScriptedReply reply = ScriptedReply::Status(404, "", "text/plain");
         reply.reason = std::string(900, 'r');
         return reply;
       }(),
       2, "",
       "HTTP 404 from " + url + ": " + std::string(tarvo::kMaxServerChars, 'r') + ellipsis + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the reply of the case before. Each case is exactly one call, so nothing is left
    // over for the next one.
    server.SetDefaultReply(c.reply);
    const ProcessResult r = SoapTime({url});
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// A reply's namespace names need not be RFC 3986 URIs; a reply with a real
// namespace error does not load.
TEST_F(SoapTimeTest, ReplyNamespaceNamesLoadedAndRefused) {
  // Builds the envelope by hand because Envelope() fixes the name bound to m. The text in extra
  // goes in as it stands after that attribute, so it has to bring its own leading blank.
  auto replyIn = [](std::string_view ns, std::string_view extra = "") {
    return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
           " xmlns:m=\"" +
           std::string(ns) + "\"" + std::string(extra) +
           " SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
           "<SOAP-ENV:Body>" +
           Answer("2000-9-5T13:4:7") + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  };
  const std::string time = "13:4:7, 9/5/2000 (UTC)\n";
  const std::string notLoaded = "Unable to load the XML SOAP (server) response\n";
  struct Case {
    const char* name;
    std::string reply;
    int exitCode;
    std::string out;
    std::string err;
  };
  // The first four names are no proper URIs but break no namespace rule, so the time is read. The
  // last three break one: a prefix bound to the empty name, an undeclared prefix, and xml bound to
  // a foreign name. Two of these also use the name with a blank, to show that leniency about names
  // does not hide the real error.
  const Case cases[] = {
      {"CJK letters", replyIn("urn:\xE6\x97\xA5\xE6\x9C\xAC"), 0, time, ""},
      {"a blank", replyIn("a b"), 0, time, ""},
      {"braces", replyIn("urn:x{y}"), 0, time, ""},
      {"a bad percent escape", replyIn("urn:%zz"), 0, time, ""},
      {"m bound to the empty name", replyIn(""), 2, "", notLoaded},
      {"an undeclared prefix beside a name that is no URI", replyIn("a b", " q:x=\"1\""), 2, "",
       notLoaded},
      {"xml bound to another name", replyIn("a b", " xmlns:xml=\"urn:x\""), 2, "", notLoaded},
  };
  TestHttpServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetDefaultReply(ScriptedReply::Ok(c.reply));
    const ProcessResult r = SoapTime({server.Url(clienttest::kServicePath)});
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(SoapTimeTest, ARefusedConnectionIsOneLineWithTheTransportsWords) {
  std::string url;
  {
    // The server lives only for this block. Once it is gone its port has no listener, and
    // connecting there is refused at once instead of timing out.
    TestHttpServer gone;
    url = gone.Url(clienttest::kServicePath);
  }
  const ProcessResult r = SoapTime({url});
  EXPECT_EQ(r.exitCode, 2);
  // Looks for one word only, so the rest of the transport's wording stays free.
  EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

// The queued replies are used up first, then the default one repeats. Two good answers followed by
// the case's failure show that the watch goes on after a success and takes its exit code from the
// call that failed.
TEST_F(SoapTimeTest, WatchRepeatsAfterEachSuccessAndEndsWithTheFailingCallsCode) {
  struct Case {
    const char* name;
    ScriptedReply last;
    int exitCode;
  };
  const Case cases[] = {
      {"ends on a fault", ScriptedReply::Ok(Envelope(Fault("Client.X", "x"))), 1},
      {"ends on another failure", ScriptedReply::Status(503, "busy"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case starts with an empty queue and a request count of zero.
    TestHttpServer server;
    server.Enqueue(ScriptedReply::Ok(Envelope(Answer("2000-1-1T1:1:1"))));
    server.Enqueue(ScriptedReply::Ok(Envelope(Answer("2000-1-1T1:1:2"))));
    server.SetDefaultReply(c.last);
    const ProcessResult r = SoapTime({"--watch", server.Url(clienttest::kServicePath)});
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, "1:1:1, 1/1/2000 (UTC)\n1:1:2, 1/1/2000 (UTC)\n");
    // Two good calls and the failing one. A fourth request would mean that the watch retried or
    // went on after the failure.
    EXPECT_EQ(server.RequestCount(), 3u);
  }
}

// Every case is refused from the arguments alone, so no server is needed.
TEST_F(SoapTimeTest, UnusableArgumentsAreOneLineThatPointsToTheHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string problem;
  };
  // Covers unknown options, missing and out-of-range values, options that need another one, and
  // unusable target lists. Values come in several forms: apart (-t -1), after an equals sign
  // (--timeout=soon) and attached (-t90000). /dev/null serves as a list that can be read but is
  // empty.
  const Case cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"-x"}, "unknown option -x"},
      {{"-w"}, "-w/--warn needs SECONDS"},
      {{"http://a/", "http://b/"}, "several URLs go with --offset or --check"},
      {{"--watch", "x", "y"}, "several URLs go with --offset or --check"},
      {{"--", "x", "y"}, "several URLs go with --offset or --check"},
      {{"--watch", "--offset"}, "--watch, --offset and --check go one at a time"},
      {{"--offset", "--samples", "0"}, "--samples needs a whole number from 1 to 64"},
      {{"--offset", "--samples", "65"}, "--samples needs a whole number from 1 to 64"},
      {{"--offset", "--samples", "8x"}, "--samples needs a whole number from 1 to 64"},
      {{"--samples", "8"}, "--samples goes with --offset or --check"},
      {{"--offset", "--samples"}, "--samples needs N"},
      {{"--offset", "--format", "xml"}, "--format is one of: text json prometheus"},
      {{"--offset", "--parallel", "0"}, "--parallel needs a whole number from 1 to 256"},
      {{"--parallel", "4"}, "--parallel goes with --offset or --check"},
      {{"--targets", "/nonexistent/list"}, "--targets goes with --offset or --check"},
      {{"--offset", "--targets", "/nonexistent/list"},
       "--targets /nonexistent/list cannot be read: No such file or directory"},
      {{"--offset", "--targets", "/dev/null"}, "--targets /dev/null names no URL"},
      {{"--format", "json"}, "--format goes with --offset"},
      {{"--timeout", "0"}, "--timeout needs a number of seconds from 0.001 to 86400"},
      {{"-t", "-1"}, "--timeout needs a number of seconds from 0.001 to 86400"},
      {{"--timeout=soon"}, "--timeout needs a number of seconds from 0.001 to 86400"},
      {{"-t90000"}, "--timeout needs a number of seconds from 0.001 to 86400"},
      {{"--cacert", "/nonexistent/ca.pem"}, "--cacert /nonexistent/ca.pem is not a readable file"},
      {{"--warn", "1"}, "--warn goes with --check"},
      {{"--offset", "-c", "1"}, "--crit goes with --check"},
      {{"-hV"}, "--help takes no value"},
  };
  for (const Case& c : cases) {
    // Every case has at least one argument, so args[0] exists; the second is added only when there
    // is one.
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    const ProcessResult r = SoapTime(c.args);
    // 64 is EX_USAGE of sysexits.h, which keeps a wrong command line apart from the codes 1 and 2
    // of a failed call.
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.err, "soap-time: " + c.problem + " (see soap-time --help)\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(SoapTimeTest, HelpAndVersionInShortAndLongForms) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const ProcessResult help = SoapTime({flag});
    EXPECT_EQ(help.exitCode, 0);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // text begins with the usage line. The same form is used throughout the file.
    EXPECT_EQ(help.out.rfind("usage: soap-time [--watch] [URL]\n", 0), 0u) << help.out;
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_LE(line.size(), 80u) << line;
    }
    for (const char* named : {"-w, --warn SECONDS", "-c, --crit SECONDS", "-t, --timeout SECONDS",
                              "-V, --version", "-h, --help"}) {
      EXPECT_NE(help.out.find(named), std::string::npos) << named;
    }
  }
  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    const ProcessResult version = SoapTime({flag});
    EXPECT_EQ(version.exitCode, 0);
    // The macro is a string literal joined in at compile time, so the test and the program have to
    // be built with the same version definition.
    EXPECT_EQ(version.out, "soap-time " TARVO_VERSION "\n");
  }
}

// The forms a monitoring system writes, against a host whose clock is ours
// (OK) and a server whose clock is decades behind (WARNING, CRITICAL).
TEST_F(SoapTimeTest, CheckTakesTheMonitoringFormsAndAnswersEachWithOneLine) {
  HostProcess host(clienttest::BinDir() + "/isapihost", {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(host.WaitUntilListening()) << host.Output();
  const std::string here = host.Url() + std::string(clienttest::kServicePath);
  TestHttpServer server;
  // A clock standing still at the start of 2000 makes the offset large and negative on whatever
  // day the test runs.
  server.SetDefaultReply(ScriptedReply::Ok(Envelope(Answer("2000-1-1T0:0:0Z"))));
  const std::string behind = server.Url(clienttest::kServicePath);
  struct Case {
    std::vector<std::string> args;
    std::string url;
    int exitCode;
    // For a measured result only the beginning of the line, because the numbers vary from run to
    // run; for a usage error the whole text.
    std::string start;
  };
  // The offset of the stopped clock is near 1e9 s, far below a crit of 1e12 but above a warn of 1,
  // which gives WARNING. Equal thresholds are allowed and go straight to CRITICAL; a warn above
  // crit is refused.
  const Case cases[] = {
      // One sample bounds the offset within half a second: |offset| + error
      // stays within a second.
      {{"-w", "2", "-c", "3"}, here, 0, "SOAP-TIME OK - offset "},
      {{"--warn", "2", "--crit", "3"}, here, 0, "SOAP-TIME OK - offset "},
      {{"--warn=2", "--crit=3", "--timeout=5"}, here, 0, "SOAP-TIME OK - offset "},
      {{"-w2", "-c3", "-t5"}, here, 0, "SOAP-TIME OK - offset "},
      {{"-w", "0.0001", "-c", "3"}, here, 1, "SOAP-TIME WARNING - offset "},
      {{"-w", "0", "-c", "0"}, behind, 2, "SOAP-TIME CRITICAL - offset -"},
      {{"-w", "1", "-c", "1e12"}, behind, 1, "SOAP-TIME WARNING - offset -"},
      {{"-w", "1", "-c", "1"}, behind, 2, "SOAP-TIME CRITICAL - offset -"},
      {{"-w", "2", "-c", "1"},
       here,
       3,
       "SOAP-TIME UNKNOWN - --warn 2 is above --crit 1: WARNING could never show "
       "(see soap-time --help)"},
      {{"-w", "1"},
       here,
       3,
       "SOAP-TIME UNKNOWN - --check needs -c/--crit SECONDS (see soap-time --help)"},
      {{"-c", "1"},
       here,
       3,
       "SOAP-TIME UNKNOWN - --check needs -w/--warn SECONDS (see soap-time --help)"},
      {{"-w", "x", "-c", "1"},
       here,
       3,
       "SOAP-TIME UNKNOWN - --warn needs a number of seconds, 0 or more (see soap-time --help)"},
      {{"-w", "1", "-c", "-2"},
       here,
       3,
       "SOAP-TIME UNKNOWN - --crit needs a number of seconds, 0 or more (see soap-time --help)"},
      {{"-w", "1", "-c", "2", "-t", "0"},
       here,
       3,
       "SOAP-TIME UNKNOWN - --timeout needs a number of seconds from 0.001 to 86400 "
       "(see soap-time --help)"},
      {{"-w", "1", "-c", "2", "--bogus"},
       here,
       3,
       "SOAP-TIME UNKNOWN - unknown option --bogus (see soap-time --help)"},
      {{"-w", "1", "-c", "2", "--format", "json"},
       here,
       3,
       "SOAP-TIME UNKNOWN - --format goes with --offset (see soap-time --help)"},
  };
  // The text's sign and the perfdata's; thresholds in plain decimals.
  const std::regex signs(
      R"(offset ([+-])[0-9.]+ s \+/- [0-9.]+ s\|offset=(-?)[0-9.]+s;[0-9.]+;[0-9.]+ )"
      R"(error=[0-9.]+s delay=[0-9.]+s\n)");
  for (const Case& c : cases) {
    // A single sample keeps each of these many runs short.
    std::vector<std::string> args = {"--check", "--samples", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back(c.url);
    std::string trace;
    for (const std::string& a : args) trace += a + " ";
    SCOPED_TRACE(trace);
    const ProcessResult r = SoapTime(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_EQ(r.out.rfind(c.start, 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    // In check mode even a usage error is reported on standard output with code 3, where a
    // monitoring system reads it, and not on standard error with code 64.
    EXPECT_EQ(r.err, "");
    std::smatch m;
    if (std::regex_search(r.out, m, signs)) {
      // The first group is + or -, the second - or nothing, so they are compared by whether each
      // is a minus. A positive offset gives false on both sides.
      EXPECT_EQ(m[1] == "-", m[2] == "-") << r.out;
    } else {
      // Only a run that measured nothing may lack the numbers, and in this table those are the
      // usage errors with code 3.
      EXPECT_EQ(c.exitCode, 3) << "no offset and perfdata in " << r.out;
    }
  }
}

// However soap-time runs, a server's long text comes out cut, on one line.
TEST_F(SoapTimeTest, EveryModePrintsAServersLongTextCut) {
  TestHttpServer server;
  const std::string url = server.Url(clienttest::kServicePath);
  // Long enough to flood a terminal, yet the replies stay below the 1 MiB limit, so it is the
  // cutting that is tested and not the size check. The fault case holds it twice: 1'000'000
  // characters plus a short envelope, against 1'048'576.
  const std::string huge(500'000, '9');
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::vector<std::string> args;
    int exitCode;
  };
  const Case cases[] = {
      {"a time of digits, plain", ScriptedReply::Ok(Envelope(Answer(huge))), {}, 0},
      {"a time that is no date, measured",
       ScriptedReply::Ok(Envelope(Answer(huge))),
       {"--offset"},
       2},
      {"a time that is no date, checked",
       ScriptedReply::Ok(Envelope(Answer(huge))),
       {"--check", "-w", "1", "-c", "2"},
       3},
      {"a long fault, checked",
       ScriptedReply::Ok(Envelope(Fault("Server." + huge, huge))),
       {"--check", "-w", "1", "-c", "2"},
       3},
      {"a long reason phrase, checked",
       [&huge] {
         ScriptedReply reply = ScriptedReply::Status(404, "", "text/plain");
         reply.reason = huge.substr(0, 4000);
         return reply;
       }(),
       {"--check", "-w", "1", "-c", "2"},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetDefaultReply(c.reply);
    std::vector<std::string> args = c.args;
    args.push_back(url);
    const ProcessResult r = SoapTime(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    // Plain and measuring runs report failures on standard error and checks on standard output, so
    // both streams are examined.
    for (const std::string* text : {&r.out, &r.err}) {
      std::istringstream lines(*text);
      for (std::string line; std::getline(lines, line);) {
        // The text itself and the words around it, URL included.
        EXPECT_LT(line.size(), 4 * tarvo::kMaxServerChars + 200) << line.substr(0, 300);
      }
    }
    const std::string all = r.out + r.err;
    // Short lines alone would also pass if the text had been dropped. The ellipsis shows that it
    // was printed and marked as cut.
    EXPECT_NE(all.find("\xE2\x80\xA6"), std::string::npos) << all.substr(0, 300);
  }
}

// Tries the limit on both halves of a call: first a server that never answers, then a reply that
// arrives at once but takes long to parse.
TEST_F(SoapTimeTest, TimeoutBoundsTheCallParsingIncluded) {
  TestHttpServer server;
  const std::string url = server.Url(clienttest::kServicePath);
  server.SetDefaultReply(ScriptedReply::Hold());
  const ProcessResult silent = SoapTime({"--timeout", "0.5", url});
  EXPECT_EQ(silent.exitCode, 2);
  // The half second given is reported in milliseconds, and the line names the URL.
  EXPECT_EQ(silent.err, "No complete reply from " + url +
                            " within 500 ms. The service may be busy; try again later.\n");

  // Under 1 MiB, yet costly to parse when nothing bounds a tag's attributes.
  std::string tag =
      "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"";
  // The names all differ, as XML forbids repeating an attribute. Each one takes 5 characters plus
  // its digits: 80'000 x 5 + 388'890 digits = 788'890 bytes, which stays under the 1 MiB limit and
  // so reaches the parser.
  for (int i = 0; i < 80'000; ++i) tag += " a" + std::to_string(i) + "=\"\"";
  server.SetDefaultReply(ScriptedReply::Ok(tag + "><SOAP-ENV:Body/></SOAP-ENV:Envelope>"));
  // steady_clock does not jump when the machine's time is set, so the duration holds.
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult heavy = SoapTime({"--timeout", "2", url});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(heavy.exitCode, 2);
  EXPECT_EQ(std::count(heavy.err.begin(), heavy.err.end(), '\n'), 1) << heavy.err;
  EXPECT_EQ(heavy.out, "");
  // Unbounded, the parse alone takes over ten seconds.
  EXPECT_LT(took, std::chrono::seconds(8));
}

// A remote clock `shift` ahead of ours, answering GetRemoteTime in whole
// seconds as the server does; the first `answers` calls answer, the rest get `then`.
testsupport::ReplyHandler ShiftedClock(std::chrono::microseconds shift, int answers = 1'000,
                                       ScriptedReply then = {}) {
  // The handler captures by value, so its copies share this one counter through the pointer. It is
  // atomic because requests may be answered on several threads.
  auto count = std::make_shared<std::atomic<int>>(0);
  return [=](const testsupport::RecordedRequest&) {
    // fetch_add returns the count before this call: with answers = 3, calls 0, 1 and 2 get the
    // time and the fourth request gets the other reply. The count never goes back, so every later
    // request gets that reply as well.
    if (count->fetch_add(1) >= answers) return then;
    using namespace std::chrono;
    // Rounds down to the whole second after the shift is applied. With a shift of -1.5 s, a local
    // 10.2 becomes 8.7 and is answered as 8.
    const auto now = floor<seconds>(system_clock::now() + shift);
    // Splits the second into a UTC calendar day and the time since its midnight. Rounding down
    // keeps that time from being negative.
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    // Joined without leading zeros and without a zone, as in 2000-9-5T13:4:7.
    const std::string text = std::to_string(static_cast<int>(date.year())) + "-" +
                             std::to_string(static_cast<unsigned>(date.month())) + "-" +
                             std::to_string(static_cast<unsigned>(date.day())) + "T" +
                             std::to_string(time.hours().count()) + ":" +
                             std::to_string(time.minutes().count()) + ":" +
                             std::to_string(time.seconds().count());
    return ScriptedReply::Ok(Envelope(Answer(text)));
  };
}

// Reads the number after the first occurrence of the key. A missing key gives NaN, for which every
// ordering comparison is false, so the test's bounds fail instead of passing on a zero.
double JsonNumber(const std::string& json, const std::string& key) {
  const std::size_t at = json.find("\"" + key + "\":");
  if (at == std::string::npos) return std::nan("");
  // Skips the key, its two quotes and the colon, hence + 3. strtod then stops by itself at the
  // comma that follows the number.
  return std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

// Uses a clock 1.5 s behind, so that the sign of the offset is tested too.
TEST_F(SoapTimeTest, OffsetMeasuresOverOneKeptConnection) {
  TestHttpServer server(ShiftedClock(std::chrono::microseconds(-1'500'000)));
  const std::string url = server.Url(clienttest::kServicePath);
  const ProcessResult json = SoapTime({"--offset", "--format", "json", url});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.err, "");
  // The whole output has to match, with its keys in this order. Dots and question marks of the URL
  // are escaped first, as they would otherwise act as pattern characters.
  EXPECT_TRUE(std::regex_match(
      json.out,
      std::regex("\\{\"url\":\"" + std::regex_replace(url, std::regex(R"([.?])"), R"(\$&)") +
                 "\",\"remote_time\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\","
                 "\"offset_s\":-?\\d+\\.\\d{6},\"error_s\":\\d+\\.\\d{6},"
                 "\"delay_s\":\\d+\\.\\d{6},\"samples\":\\d+,\"samples_asked\":16,"
                 "\"fewer_because\":(null|\"ticks\"|\"budget\")\\}\n")))
      << json.out;
  const double offset = JsonNumber(json.out, "offset_s");
  const double error = JsonNumber(json.out, "error_s");
  // The shift lies inside the bound the run reports, whatever the load.
  EXPECT_LE(std::abs(offset + 1.5), error + 1e-6) << json.out;
  // One sample alone leaves an error of about half a second, so a smaller one shows that several
  // samples were combined.
  EXPECT_LT(error, 0.5) << json.out;
  const int samples = static_cast<int>(JsonNumber(json.out, "samples"));
  EXPECT_GE(samples, 2);
  EXPECT_LE(samples, 16);
  // Fewer calls than asked always say why.
  EXPECT_EQ(samples == 16, json.out.find("\"fewer_because\":null") != std::string::npos)
      << json.out;
  // Each sample costs exactly one request: no warm-up call, and none thrown away.
  EXPECT_EQ(server.RequestCount(), static_cast<std::size_t>(samples));
  EXPECT_EQ(server.ConnectionCount(), 1u);

  const ProcessResult text = SoapTime({"--offset", "--samples", "4", url});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // The two hex escapes are for the regex: they match the UTF-8 bytes of the plus-minus sign.
  EXPECT_TRUE(std::regex_match(
      text.out, std::regex(R"(offset -1\.\d{3,6} s \xC2\xB1 0\.\d{3,6} s, delay \d+\.\d+ ms, )"
                           R"([1-4] samples?, remote \d{1,2}:\d{1,2}:\d{1,2}, )"
                           R"(\d{1,2}/\d{1,2}/\d{4} \(UTC\)\n)")))
      << text.out;
  // The count covers the server's whole life: one connection from the JSON run and one from this
  // one.
  EXPECT_EQ(server.ConnectionCount(), 2u);
}

TEST_F(SoapTimeTest, ASlowServerGetsFewerSamplesNotALongerRun) {
  // Every call after the first takes 2.5 s.
  const auto clock = ShiftedClock(std::chrono::microseconds(2'345'000));
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The first call is let through quickly and the later ones sleep before the clock is read. The
  // answer is thus taken near the end of a long call, and the reported bound still has to contain
  // the true shift.
  TestHttpServer server([clock, calls](const testsupport::RecordedRequest& request) {
    if (calls->fetch_add(1) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return clock(request);
  });
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r =
      SoapTime({"--offset", "--format", "json", server.Url(clienttest::kServicePath)});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The shift has to lie inside the reported bound however wide that is; 1e-6 allows for the six
  // decimals printed.
  EXPECT_LE(std::abs(JsonNumber(r.out, "offset_s") - 2.345), JsonNumber(r.out, "error_s") + 1e-6)
      << r.out;
  EXPECT_LT(JsonNumber(r.out, "samples"), 16) << r.out;
  EXPECT_NE(r.out.find("\"fewer_because\":\"budget\""), std::string::npos) << r.out;
  // Sixteen such calls would take 38 s; the run's budget is 9 s.
  EXPECT_LT(took, std::chrono::seconds(15));
}

// Three calls succeed and the next one fails, so samples are already in hand when the failure
// comes. They must not be turned into a result: standard output stays empty.
TEST_F(SoapTimeTest, AFailingCallEndsTheMeasurementWithItsCodeAndNoResult) {
  struct Case {
    const char* name;
    ScriptedReply then;
    int exitCode;
    std::string err;  // "" : any one line
    // A kept connection that closes unanswered is tried once more on a new one.
    std::size_t requests = 4;
    // A check: UNKNOWN for an unusable reply, CRITICAL when none came.
    int checkCode = 3;
  };
  // Normally 3 good calls and 1 failing one make 4 requests. When the kept connection closes, the
  // repeat on a new one makes 5, and the check calls this CRITICAL because no reply came.
  const Case cases[] = {
      {"a fault", ScriptedReply::Ok(Envelope(Fault("Server.Busy", "try later"))), 1,
       "Fault: \"Server\"\nSubfault: \"Busy\"\nFault string: \"try later\"\n"},
      {"a status", ScriptedReply::Status(503, "busy"), 2, ""},
      {"neither time nor fault", ScriptedReply::Ok(Envelope("")), 2,
       "The reply holds neither a time nor a SOAP fault\n"},
      {"a time that is no time", ScriptedReply::Ok(Envelope(Answer("soon&#x9B;2J"))), 2, ""},
      {"the connection closes", ScriptedReply::CloseNoReply(), 2, "", 5, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each case, since the clock's count of answers cannot be reset.
    TestHttpServer server(ShiftedClock(std::chrono::microseconds(2'345'000), 3, c.then));
    const std::string url = server.Url(clienttest::kServicePath);
    const ProcessResult r = SoapTime({"--offset", url});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      // The time text of one case holds the control character U+009B, whose two UTF-8 bytes must
      // not reach the terminal.
      EXPECT_EQ(r.err.find("\xC2\x9B"), std::string::npos) << r.err;
    }
    // Compared before the check below runs, which adds requests of its own.
    EXPECT_EQ(server.RequestCount(), c.requests);

    // The three good answers are used up by now, so this run fails on its very first call.
    const ProcessResult check = SoapTime({"--check", "--warn", "1", "--crit", "2", url});
    EXPECT_EQ(check.exitCode, c.checkCode);
    EXPECT_EQ(
        check.out.rfind(c.checkCode == 3 ? "SOAP-TIME UNKNOWN - " : "SOAP-TIME CRITICAL - ", 0), 0u)
        << check.out;
    EXPECT_EQ(std::count(check.out.begin(), check.out.end(), '\n'), 1) << check.out;
  }
}

// A private certificate authority, a certificate for 127.0.0.1 it signed,
// and an https server answering GetRemoteTime with it.
class PrivateCaServer {
 public:
  // Sets everything up in order and stops at the first step that fails, leaving the reason in
  // problem_. A constructor cannot use ASSERT, so the test has to look at Problem() before
  // anything else.
  PrivateCaServer() : ca_(folder_.Path(), "soap-time test CA") {
    if (folder_.Path().empty()) {
      problem_ = "no folder for the certificates";
      return;
    }
    if (!ca_.Issue("server")) {
      problem_ = ca_.Error();
      return;
    }
    // The script is given the certificate and its key, so the server can start only after Issue
    // has succeeded.
    server_ = std::make_unique<HostProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{TARVO_CLIENT_TEST_DIR "/https_time_server.py",
                                 ca_.Path("server.pem"), ca_.Path("server.key")});
    if (!server_->WaitUntilListening()) problem_ = "the https server did not start";
  }

  // "" when the server runs, else what went wrong.
  const std::string& Problem() const { return problem_; }
  std::string CaFile() const { return ca_.CaFile(); }
  // Needs a running server: after a failed setup server_ may still be null, so call this only when
  // Problem() is "".
  std::string Url() const { return server_->Url() + std::string(clienttest::kServicePath); }

 private:
  // The order of the members matters. The folder is made first because the authority writes into
  // it, and it is destroyed last, after the server that was started with files from it.
  testsupport::TempFolder folder_{"soap-time-ca"};
  testsupport::TestCa ca_;
  std::string problem_;
  std::unique_ptr<HostProcess> server_;
};

// Runs the same request with different sources of trust. The order shown is the flag first, then
// CURL_CA_BUNDLE, then SSL_CERT_FILE.
TEST_F(SoapTimeTest, TrustsAPrivateAuthorityByFlagOrByTheEnvironmentAsCurlDoes) {
  const PrivateCaServer https;
  ASSERT_EQ(https.Problem(), "");
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    bool withFlag;
    int exitCode;
  };
  const std::string ca = https.CaFile();
  // A missing file in the stronger place proves the order. With CURL_CA_BUNDLE pointing nowhere
  // and SSL_CERT_FILE correct, the run fails, so the second is not used as a fallback; with the
  // flag given, the same bad variable does no harm.
  const Case cases[] = {
      {"the system's authorities only", {}, false, 2},
      {"--cacert", {}, true, 0},
      {"SSL_CERT_FILE", {"SSL_CERT_FILE=" + ca}, false, 0},
      {"CURL_CA_BUNDLE", {"CURL_CA_BUNDLE=" + ca}, false, 0},
      {"CURL_CA_BUNDLE before SSL_CERT_FILE",
       {"CURL_CA_BUNDLE=/nonexistent/ca.pem", "SSL_CERT_FILE=" + ca},
       false,
       2},
      {"--cacert before the environment", {"CURL_CA_BUNDLE=/nonexistent/ca.pem"}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // env first removes both variables, so that a setting on the machine running the tests cannot
    // decide a case. It expects its options first, then the assignments, then the program with its
    // arguments.
    std::vector<std::string> args = {"-u", "SSL_CERT_FILE", "-u", "CURL_CA_BUNDLE"};
    args.insert(args.end(), c.environment.begin(), c.environment.end());
    args.push_back(clienttest::BinDir() + "/soap-time");
    if (c.withFlag) args.insert(args.end(), {"--cacert", ca});
    args.push_back(https.Url());
    const ProcessResult r = HostProcess::Run("/usr/bin/env", args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    if (c.exitCode == 0) {
      EXPECT_TRUE(std::regex_match(r.out, kTimeLine)) << r.out;
    } else {
      // A failure has to come from the secure connection and not from an unreachable server. The
      // port varies, so only the text up to it is compared.
      const std::string start = "Could not make a secure connection to https://127.0.0.1:";
      EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
    }
  }
}

// As check_tcp and check_ntp_time say: a host that does not answer is down,
// whether nothing listens or the reply never comes.
TEST_F(SoapTimeTest, CheckOfAHostThatDoesNotAnswerIsCritical) {
  std::string refused;
  {
    // Gone at the end of the block, which leaves a port without a listener.
    TestHttpServer gone;
    refused = gone.Url(clienttest::kServicePath);
  }
  TestHttpServer silent;
  silent.SetDefaultReply(ScriptedReply::Hold());
  const std::string hung = silent.Url(clienttest::kServicePath);
  struct Case {
    std::string url;
    std::string start;
  };
  const Case cases[] = {
      {refused, "SOAP-TIME CRITICAL - Could not connect to " + refused + ": connection refused"},
      // Connected, so not "Could not connect"; the budget is the -t given.
      {hung, "SOAP-TIME CRITICAL - No complete reply from " + hung + " within 500 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The refused case ends at once. The silent one lasts the half second given with -t, which its
    // message states as 500 ms.
    const ProcessResult r = SoapTime({"--check", "--warn", "1", "--crit", "2", "-t", "0.5", c.url});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out.rfind(c.start, 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace

namespace {

// Counts the requests a server is answering at once, and the most so far.
struct InFlight {
  std::atomic<int> now{0};
  std::atomic<int> most{0};

  // Wraps a handler so that each request is counted while it is held and answered. The wrapper
  // keeps a pointer to this object, which therefore has to outlive the server; the test declares
  // it first.
  testsupport::ReplyHandler Around(testsupport::ReplyHandler handler,
                                   std::chrono::milliseconds hold) {
    return [this, handler, hold](const testsupport::RecordedRequest& request) {
      // fetch_add returns the count before this request, so + 1 includes it.
      const int n = now.fetch_add(1) + 1;
      // Raises the maximum without a lock. If another thread changed it meanwhile, the exchange
      // fails and loads the new value into seen: with n = 2 and a new maximum of 3 the loop ends,
      // as there is nothing left to raise.
      for (int seen = most.load(); n > seen && !most.compare_exchange_weak(seen, n);) {
      }
      // Holds each request long enough for others to overlap with it; instant answers might never
      // meet.
      std::this_thread::sleep_for(hold);
      ScriptedReply reply = handler(request);
      now.fetch_sub(1);
      return reply;
    };
  }
};

TEST_F(SoapTimeTest, SeveralUrlsAreMeasuredAtMostParallelAtATime) {
  InFlight inFlight;
  TestHttpServer server(
      inFlight.Around(ShiftedClock(std::chrono::microseconds(0)), std::chrono::milliseconds(150)));
  // Five entries stand before the URLs, so URL i is args[5 + i] below.
  std::vector<std::string> args = {"--offset", "--samples", "1", "--parallel", "3"};
  for (int i = 0; i < 9; ++i) {
    // The query makes each URL different, as a URL given twice is measured only once.
    args.push_back(server.Url(std::string(clienttest::kServicePath) + "?n=" + std::to_string(i)));
  }
  const ProcessResult r = SoapTime(args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  // Two lines of table heading and one for each of the nine URLs.
  ASSERT_EQ(lines.size(), 11u) << r.out;
  // In the order given, each measured.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(lines[2 + i].rfind(args[5 + i] + " ", 0), 0u) << lines[2 + i];
    EXPECT_EQ(lines[2 + i].substr(lines[2 + i].size() - 2), "ok") << lines[2 + i];
  }
  // Three is the hard limit. At least two shows that calls do overlap; asking for exactly three
  // would depend on the machine's timing.
  EXPECT_LE(inFlight.most.load(), 3);
  EXPECT_GE(inFlight.most.load(), 2);
  // Each URL over its own connection.
  EXPECT_EQ(server.ConnectionCount(), 9u);
}

// A hundred URLs of which twenty never answer: each silent one costs its
// timeout, in parallel with the rest, and delays no other.
TEST_F(SoapTimeTest, SilentUrlsCostTheirTimeoutOnceAndDelayNoOther) {
  TestHttpServer good(ShiftedClock(std::chrono::microseconds(0)));
  TestHttpServer silent;
  silent.SetDefaultReply(ScriptedReply::Hold());
  // Seven entries stand before the URLs this time. With 32 at a time, even all twenty silent URLs
  // together leave room for twelve others.
  std::vector<std::string> args = {"--offset", "--samples", "1", "--parallel", "32", "-t", "2"};
  std::vector<bool> hangs;
  for (int i = 0; i < 100; ++i) {
    // Picks 2, 7, 12 and so on up to 97: twenty URLs spread evenly over the list, so that good
    // ones stand behind silent ones throughout.
    hangs.push_back(i % 5 == 2);
    const TestHttpServer& server = hangs.back() ? silent : good;
    args.push_back(server.Url(std::string(clienttest::kServicePath) + "?n=" + std::to_string(i)));
  }
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = SoapTime(args);
  const auto took = std::chrono::steady_clock::now() - start;
  // One URL that is not measured is enough for code 2, although eighty are fine. The reasons stand
  // in the table, so standard error stays empty.
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 102u) << r.out;
  for (int i = 0; i < 100; ++i) {
    const std::string& line = lines[2 + i];
    // The blank after the URL matters: without it n=1 would also match the row of n=10.
    EXPECT_EQ(line.rfind(args[7 + i] + " ", 0), 0u) << line;
    if (hangs[i]) {
      // The reply did not come: the host is not called unreachable.
      EXPECT_NE(line.find("No complete reply from " + args[7 + i] + " within 2000 ms"),
                std::string::npos)
          << line;
    } else {
      EXPECT_EQ(line.substr(line.size() - 2), "ok") << line;
    }
  }
  // One connection for each silent URL, so a timeout is not tried again.
  EXPECT_EQ(silent.ConnectionCount(), 20u);
  // About one timeout: the silent URLs wait side by side. One after another
  // they would take 40 s.
  EXPECT_GE(took, std::chrono::seconds(2));
  // Leaves room above the 2 s timeout for a loaded machine, yet stays far below the 40 s of
  // waiting in turn.
  EXPECT_LT(took, std::chrono::seconds(6));
}

// Checks the reading of a target list: blank lines, comments and indentation are skipped, and
// repeats are dropped across the file and the command line together.
TEST_F(SoapTimeTest, TargetsComeFromAFileAfterTheCommandLine) {
  TestHttpServer server(ShiftedClock(std::chrono::microseconds(0)));
  const std::string first = server.Url(std::string(clienttest::kServicePath) + "?n=0");
  const std::string second = server.Url(std::string(clienttest::kServicePath) + "?n=1");
  const std::string third = server.Url(std::string(clienttest::kServicePath) + "?n=2");
  const testsupport::TempFolder folder("soap-time-targets");
  const std::string name = folder.File("targets");
  // The first URL again, and the third twice: each is measured once, where
  // it first stands.
  std::ofstream(name) << "# the fleet\n\n  " << second << "  # a comment\n\t# indented comment\n"
                      << first << "\n"
                      << third << "\n"
                      << third << "\n";
  // The stream that wrote the list was a temporary and closed the file at the end of its
  // statement, so the program finds it complete. The URL stands after --targets here and still has
  // to come first in the output.
  const ProcessResult r =
      SoapTime({"--offset", "--samples", "1", "--format", "json", "--targets", name, first});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::size_t a = r.out.find("\"url\":\"" + first + "\"");
  const std::size_t b = r.out.find("\"url\":\"" + second + "\"");
  const std::size_t c = r.out.find("\"url\":\"" + third + "\"");
  // A text that is not found gives npos, the largest value, so the rising order together with c
  // not being npos proves that all three are there.
  EXPECT_TRUE(a < b && b < c && c != std::string::npos) << r.out;
  // Searches on from just behind the first hit, so any result is a second entry for the same URL.
  EXPECT_EQ(r.out.find("\"url\":\"" + first + "\"", a + 1), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\"url\":\"" + third + "\"", c + 1), std::string::npos) << r.out;
  // Three different URLs with one sample each; a repeated URL measured twice would show up here.
  EXPECT_EQ(server.RequestCount(), 3u);
  EXPECT_EQ(r.out.front(), '[');
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "]\n");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
}

}  // namespace
