// The real host serving the real extension, spoken to over loopback HTTP:
// raw requests for exact bytes, and two stock SOAP clients.

#include "tests/e2e/EndToEnd.h"
#include "tests/support/HostProcess.h"
#include "tests/support/RawClient.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace {

using testsupport::HttpReply;
using testsupport::ParseHttpReply;

using e2e::kServicePath;
using e2e::ParseRemoteTime;

// The text of <return> in a response envelope, or "".
std::string ReturnText(const std::string& body) {
  // Only the first opening and the first closing tag count. In "<return>abc</return>" they stand
  // at 0 and 11, so the text starts at 8, the length of "<return>", and runs for 11 - 0 - 8 = 3
  // characters.
  const std::size_t open = body.find("<return>");
  const std::size_t close = body.find("</return>");
  // A closing tag ahead of the opening one must be turned away here: the positions are unsigned,
  // so the length below would wrap to a huge number and substr would return the rest of the body.
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  return body.substr(open + 8, close - open - 8);
}

// True when the text holds a current UTC time (within the call's seconds).
::testing::AssertionResult IsCurrentTime(std::string_view text, std::time_t before,
                                         std::time_t after) {
  const auto t = ParseRemoteTime(text);
  if (!t) return ::testing::AssertionFailure() << "not a time text: \"" << text << "\"";
  // One second of slack on each side, ends included: with before = 100 and after = 101, any time
  // from 99 to 102 passes.
  if (*t < before - 1 || *t > after + 1) {
    return ::testing::AssertionFailure() << text << " is not the current UTC time";
  }
  return ::testing::AssertionSuccess();
}

// GoogleTest runs the suite hooks once around all the tests, so they share one host process and
// its port. A test must not stop the host or count on a fresh one.
class ServerEndToEnd : public e2e::SuiteHost {
 protected:
  static void SetUpTestSuite() { StartHost(); }
  static void TearDownTestSuite() { StopHost(); }

  // Sends one request on its own connection and parses the reply. A soapAction of nullopt leaves
  // the header out altogether, which is not the same as sending it empty. The length is declared
  // for POST alone while the body is appended for any verb, so other verbs must pass an empty
  // body.
  static HttpReply Exchange(std::string_view method, std::string_view path,
                            std::optional<std::string_view> soapAction, std::string_view body) {
    std::string request = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
    request += "Host: 127.0.0.1\r\n";
    request += "Content-Type: text/xml\r\n";
    if (soapAction) request += "SOAPAction: " + std::string(*soapAction) + "\r\n";
    if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "Connection: close\r\n";
    request += "\r\n";
    request += body;
    const testsupport::RawReply raw = testsupport::RawExchange(Port(), request);
    // ASSERT_ macros need a function returning void, so these only record the failure; the caller
    // still gets whatever could be parsed.
    EXPECT_TRUE(raw.connected);
    EXPECT_FALSE(raw.timedOut);
    return ParseHttpReply(raw.bytes);
  }

  // Each client script takes the service URL and the method name as its arguments, in that order.
  static testsupport::ProcessResult RunClient(const std::string& program, const std::string& script,
                                              const std::string& method) {
    return testsupport::HostProcess::Run(
        program, {std::string(TARVO_E2E_DIR) + "/" + script, ServiceUrl(), method});
  }
};

// A view owns nothing: the text behind it has to live as long as the test program.
const std::string_view kClientRequest = testsupport::ClientRequest();

TEST_F(ServerEndToEnd, ClientRequestGetsTheCurrentUtcTime) {
  const std::time_t before = std::time(nullptr);
  const HttpReply reply =
      Exchange("POST", kServicePath, "localhost:8080#GetRemoteTime", kClientRequest);
  const std::time_t after = std::time(nullptr);

  EXPECT_EQ(reply.status, 200) << reply.head;
  EXPECT_NE(reply.head.find("Content-Type: text/xml"), std::string::npos) << reply.head;
  const std::string time = ReturnText(reply.body);
  // The time cannot be known beforehand, so the expected envelope is built around the one
  // received. That pins every other byte but would accept any text as the time, hence the separate
  // check that follows.
  EXPECT_EQ(reply.body, testsupport::SuccessReplyAt(time));
  EXPECT_TRUE(IsCurrentTime(time, before, after));
}

TEST_F(ServerEndToEnd, FaultsCarryTheHandlersStatus) {
  struct Case {
    const char* name;
    std::optional<std::string_view> soapAction;
    std::string_view body;
    int status;
    const char* faultcode;
  };
  // The first row sends a good body and changes only the method named in SOAPAction; its fault
  // comes with status 200, the other three with 500.
  const Case cases[] = {
      {"method fault", "localhost:8080#GetTime", kClientRequest, 200, "Client.NotImplemented"},
      {"no SOAPAction", std::nullopt, kClientRequest, 500, "Client.InvalidSOAPPacket"},
      {"body not XML", "localhost:8080#GetRemoteTime", "time, please", 500, "Client.RequestError"},
      {"empty body", "localhost:8080#GetRemoteTime", "", 500, "Client.RequestError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = Exchange("POST", kServicePath, c.soapAction, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.head;
    EXPECT_NE(reply.head.find("Content-Type: text/xml"), std::string::npos) << reply.head;
    // Matching the element with both tags keeps a longer code that merely starts the same from
    // passing.
    EXPECT_NE(reply.body.find("<faultcode>" + std::string(c.faultcode) + "</faultcode>"),
              std::string::npos)
        << reply.body;
  }
}

TEST_F(ServerEndToEnd, OtherVerbsGetTheBanner) {
  const HttpReply reply = Exchange("GET", kServicePath, std::nullopt, "");
  EXPECT_EQ(reply.status, 200) << reply.head;
  EXPECT_EQ(reply.body, "You found it...Zember's SOAP demo ISAPI DLL!");
}

TEST_F(ServerEndToEnd, UnmappedPathIsNotFound) {
  // Body and action are those of the successful call, so the path alone accounts for the 404.
  const HttpReply reply =
      Exchange("POST", "/TarvoSoap/Other.dll", "localhost:8080#GetRemoteTime", kClientRequest);
  EXPECT_EQ(reply.status, 404) << reply.head;
}

TEST_F(ServerEndToEnd, BodyOverTheLimitIsRefusedUnread) {
  // The head alone: the host answers before any body byte is sent.
  const std::string request = std::string("POST ") + std::string(kServicePath) +
                              " HTTP/1.1\r\n"
                              "Host: 127.0.0.1\r\n"
                              "SOAPAction: localhost:8080#GetRemoteTime\r\n"
                              "Content-Length: 65537\r\n"
                              "Connection: close\r\n"
                              "\r\n";
  // Exchange would declare the true size of the body it sends, so this request is written by hand:
  // it announces 65537 bytes, 64 KiB plus one, and sends none.
  const testsupport::RawReply raw = testsupport::RawExchange(Port(), request);
  EXPECT_EQ(ParseHttpReply(raw.bytes).status, 413) << raw.bytes;
}

TEST_F(ServerEndToEnd, StockSoapClientsGetTheTime) {
  struct Case {
    const char* name;
    const char* program;
    const char* script;
  };
  const Case cases[] = {
      {"PHP SoapClient", "/usr/bin/php", "php_soapclient.php"},
      {"Perl SOAP::Lite", "/usr/bin/perl", "soap_lite_client.pl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each client, so the accepted window covers one interpreter run and not the
    // whole loop.
    const std::time_t before = std::time(nullptr);
    const testsupport::ProcessResult run = RunClient(c.program, c.script, "GetRemoteTime");
    const std::time_t after = std::time(nullptr);
    // A failure here ends the test, so a broken first client leaves the second one untried.
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    std::string line = run.out;
    // Drops a single newline at most; anything else the client printed stays in the text to be
    // judged.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    EXPECT_TRUE(IsCurrentTime(line, before, after)) << run.err;
  }
}

TEST_F(ServerEndToEnd, StockSoapClientsReadTheFaults) {
  struct Case {
    const char* name;
    const char* program;
    const char* script;
    const char* fault;
  };
  const Case cases[] = {
      {"PHP SoapClient", "/usr/bin/php", "php_soapclient.php",
       "FAULT Client.NotImplemented|The requested method is not implemented\n"},
      {"Perl SOAP::Lite", "/usr/bin/perl", "soap_lite_client.pl",
       "FAULT Client.NotImplemented|The requested method is not implemented\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::ProcessResult run = RunClient(c.program, c.script, "GetTime");
    // A fault must show in the exit code, 1 against 0 for a time, as well as in the output, which
    // is compared whole, newline included.
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_EQ(run.out, c.fault) << run.err;
  }
}

}  // namespace
