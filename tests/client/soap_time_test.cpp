// soap-time as a user runs it: exit codes and texts, with no display at all.
#include "tests/client/ClientTestSupport.h"
#include "tests/support/HostProcess.h"
#include "tests/support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace {

using clienttest::Answer;
using clienttest::Envelope;
using clienttest::Fault;
using testsupport::HostProcess;
using testsupport::ProcessResult;
using testsupport::ScriptedReply;
using testsupport::TestHttpServer;

const std::regex kTimeLine(R"(\d{1,2}:\d{1,2}:\d{1,2}, \d{1,2}/\d{1,2}/\d{4} \(UTC\)\n)");

class SoapTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(name);
  }

  static ProcessResult SoapTime(const std::vector<std::string>& args) {
    return HostProcess::Run(clienttest::BinDir() + "/soap-time", args);
  }
};

TEST_F(SoapTimeTest, PrintsTheTimeOfTheRealHost) {
  HostProcess host(clienttest::BinDir() + "/isapihost", {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(host.WaitUntilListening()) << host.Output();
  const ProcessResult r = SoapTime({host.Url() + std::string(clienttest::kServicePath)});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, kTimeLine)) << r.out;
  EXPECT_EQ(r.err, "");

  // A path the host does not serve is a failed exchange, not a fault.
  const ProcessResult missing = SoapTime({host.Url() + "/nothing-here"});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.err, "Error processing the SOAP request/response\n");
  EXPECT_EQ(missing.out, "");
}

TEST_F(SoapTimeTest, OutcomesOfOneCall) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    int exitCode;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"time", ScriptedReply::Ok(Envelope(Answer("2000-9-5T13:4:7+02:00"))), 0,
       "13:4:7, 9/5/2000 (02:00)\n", ""},
      {"fault", ScriptedReply::Ok(Envelope(Fault("Client.NotImplemented", "The requested method is not implemented"))),
       1, "",
       "Fault: \"Client\"\nSubfault: \"NotImplemented\"\nFault string: \"The requested method is not implemented\"\n"},
      {"neither answer nor fault", ScriptedReply::Ok(Envelope("")), 2, "",
       "The reply holds neither a time nor a SOAP fault\n"},
      {"not XML", ScriptedReply::Ok("nonsense"), 2, "", "Unable to load the XML SOAP (server) response\n"},
      {"status 500", ScriptedReply::Status(500, Envelope(Fault("Client.X", "x")), "text/xml"), 2, "",
       "Error processing the SOAP request/response\n"},
  };
  TestHttpServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetDefaultReply(c.reply);
    const ProcessResult r = SoapTime({server.Url(clienttest::kServicePath)});
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// A reply's namespace names need not be RFC 3986 URIs; a reply with a real
// namespace error does not load.
TEST_F(SoapTimeTest, ReplyNamespaceNamesLoadedAndRefused) {
  auto replyIn = [](std::string_view ns, std::string_view extra = "") {
    return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
           " xmlns:m=\"" + std::string(ns) + "\"" + std::string(extra) +
           " SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
           "<SOAP-ENV:Body>" + Answer("2000-9-5T13:4:7") + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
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
  const Case cases[] = {
      {"CJK letters", replyIn("urn:\xE6\x97\xA5\xE6\x9C\xAC"), 0, time, ""},
      {"a blank", replyIn("a b"), 0, time, ""},
      {"braces", replyIn("urn:x{y}"), 0, time, ""},
      {"a bad percent escape", replyIn("urn:%zz"), 0, time, ""},
      {"m bound to the empty name", replyIn(""), 2, "", notLoaded},
      {"an undeclared prefix beside a name that is no URI",
       replyIn("a b", " q:x=\"1\""), 2, "", notLoaded},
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
    TestHttpServer gone;
    url = gone.Url(clienttest::kServicePath);
  }
  const ProcessResult r = SoapTime({url});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
}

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
    TestHttpServer server;
    server.Enqueue(ScriptedReply::Ok(Envelope(Answer("2000-1-1T1:1:1"))));
    server.Enqueue(ScriptedReply::Ok(Envelope(Answer("2000-1-1T1:1:2"))));
    server.SetDefaultReply(c.last);
    const ProcessResult r = SoapTime({"--watch", server.Url(clienttest::kServicePath)});
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, "1:1:1, 1/1/2000 (UTC)\n1:1:2, 1/1/2000 (UTC)\n");
    EXPECT_EQ(server.RequestCount(), 3u);
  }
}

TEST_F(SoapTimeTest, UnusableArgumentsPrintTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"-w"}, {"http://a/", "http://b/"}, {"--watch", "x", "y"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    const ProcessResult r = SoapTime(args);
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_NE(r.err.find("usage: soap-time [--watch] [URL]"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const ProcessResult help = SoapTime({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("usage: soap-time [--watch] [URL]"), std::string::npos);
}

}  // namespace
