/*
 * Exercises the remote-time call below the dialog: a packet is built for a URL, exchanged with a
 * scripted HTTP server, and the result code, reply text and report are compared with what the
 * server recorded. Two further tests pass reply text straight to the reader. The fixture enters a
 * single-threaded COM apartment and takes a baseline of live COM objects before each test, then
 * compares it afterwards, so whatever a test creates must be gone when its body ends.
 */
#include "client/RemoteTimeCall.h"

#include "platform/com/Guards.h"
#include "platform/com/Runtime.h"
#include "platform/com/TestSeam.h"
#include "platform/win32/Win32.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/support/TestData.h"
#include "tests/support/TestHttpServer.h"
#include "xmlservices/XmlServices.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::ScriptedReply;
using testsupport::TestHttpServer;

class RemoteTimeCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // S_OK is demanded rather than mere success: S_FALSE would mean this thread was already in an
    // apartment that an earlier test had not left.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    xmlservices::SetDefaultHttpTimeouts(5000, 10000);
    liveAtStart = com::test::LiveObjectCount();
  }
  void TearDown() override {
    EXPECT_EQ(com::test::LiveObjectCount(), liveAtStart);  // every object of the call is released
    // Pairs with the CoInitializeEx in SetUp, so a test that leaves the apartment itself has to
    // enter it again before it ends.
    CoUninitialize();
  }

  // One exchange with url; the reply text, or the report on failure.
  struct Outcome {
    HRESULT hr;
    std::string reply;
    std::optional<std::string> report;
  };
  // Failures are recorded with EXPECT because gtest's ASSERT macros cannot be used in a function
  // that returns a value.
  Outcome Exchange(const std::string& url) {
    std::unique_ptr<CSoapHttpPacket> packet;
    EXPECT_EQ(tarvo::BuildRemoteTimeRequest(url, packet), 0u);
    com::Bstr reply;
    Outcome outcome{};
    outcome.hr = tarvo::ExchangeRemoteTimeRequest(packet.get(), reply.Put(), &outcome.report);
    outcome.reply = win32::WideToAnsi(reply.View());
    return outcome;
  }

  long liveAtStart = 0;
};

TEST_F(RemoteTimeCallTest, TheRequestGoesOutAsAPostWithTheFourHeadersAndTheEnvelope) {
  TestHttpServer server;
  server.SetDefaultReply(ScriptedReply::Ok("<x/>"));
  const Outcome outcome = Exchange(server.Url("/TarvoSoap/TarvoSoapExtension.dll"));
  ASSERT_EQ(outcome.hr, S_OK);
  EXPECT_EQ(outcome.reply, "<x/>");

  ASSERT_EQ(server.RequestCount(), 1u);
  const testsupport::RecordedRequest request = server.Requests()[0];
  EXPECT_EQ(request.requestLine, "POST /TarvoSoap/TarvoSoapExtension.dll HTTP/1.1");
  // The caller's headers, in the order it set them; the transport owns Host.
  std::vector<std::string> ours;
  // Headers the transport adds are skipped, so they cannot upset the comparison. The vector keeps
  // arrival order and duplicates, so a swapped or repeated header fails the test.
  for (const auto& [name, value] : request.headers) {
    if (name == "POST" || name == "Content-Type" || name == "SOAPAction")
      ours.push_back(name + ": " + value);
  }
  EXPECT_EQ(ours, (std::vector<std::string>{
                      "POST: /TarvoSoapRequest HTTP/1.1",
                      "Content-Type: text/xml",
                      "SOAPAction: localhost:8080#GetRemoteTime",
                  }));
  EXPECT_EQ(request.HeaderCount("Host"), 1u);
  EXPECT_EQ(request.body, testsupport::ClientRequest());
}

TEST_F(RemoteTimeCallTest, ASchemeInAnyLetterCaseIsKeptAndAMissingOneIsAdded) {
  TestHttpServer server;
  server.SetDefaultReply(ScriptedReply::Ok("<x/>"));
  const std::string hostPort = server.Url("").substr(std::string("http://").size());
  struct Case {
    const char* name;
    std::string url;
  };
  const Case cases[] = {
      {"lower case", "http://" + hostPort + "/a"},
      {"capitals", "HTTP://" + hostPort + "/a"},
      {"no scheme", hostPort + "/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.RequestCount();
    EXPECT_EQ(Exchange(c.url).hr, S_OK);
    // The server is shared by the cases, so its count is compared with the one taken just before.
    // This has to be an ASSERT, since back() on an empty list is undefined.
    ASSERT_EQ(server.RequestCount(), before + 1);
    EXPECT_EQ(server.Requests().back().target, "/a");
  }
}

TEST_F(RemoteTimeCallTest, FailedExchangesReportWhatTheUserIsShown) {
  TestHttpServer server;
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string report;  // "" : any description of the transport
  };
  const Case cases[] = {
      {"status other than 200", ScriptedReply::Status(500, "<x/>", "text/xml"),
       "Error processing the SOAP request/response"},
      {"status 201 is not 200 either", ScriptedReply::Status(201, "<x/>", "text/xml"),
       "Error processing the SOAP request/response"},
      {"connection closed without a reply", ScriptedReply::CloseNoReply(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetDefaultReply(c.reply);
    const Outcome outcome = Exchange(server.Url("/svc"));
    EXPECT_TRUE(FAILED(outcome.hr));
    EXPECT_EQ(outcome.reply, "");
    ASSERT_TRUE(outcome.report.has_value());
    // The transport's wording is not fixed, so such a case asks only for some text that differs
    // from the message used for a bad status.
    if (c.report.empty()) {
      EXPECT_NE(*outcome.report, "");
      EXPECT_NE(*outcome.report, "Error processing the SOAP request/response");
    } else {
      EXPECT_EQ(*outcome.report, c.report);
    }
  }
}

TEST_F(RemoteTimeCallTest, NoPacketIsEPointerWithoutAReport) {
  com::Bstr reply;
  std::optional<std::string> report;
  EXPECT_EQ(tarvo::ExchangeRemoteTimeRequest(nullptr, reply.Put(), &report), E_POINTER);
  EXPECT_FALSE(report.has_value());
}

TEST_F(RemoteTimeCallTest, ReadingAReplyWithoutCom) {
  // A thread without COM gets no document: the catch-all, not a numbered message.
  CoUninitialize();
  tarvo::RemoteTimeReply reply;
  com::Bstr text(std::u16string_view(u"<a/>"));
  EXPECT_EQ(tarvo::ReadRemoteTimeReply(text.Get(), reply), tarvo::kCallFailed);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
}

// Unlike the test without COM, the apartment exists here, so the failure comes from the missing
// text and carries the numbered message instead of the catch-all.
TEST_F(RemoteTimeCallTest, ANullReplyTextDoesNotLoad) {
  tarvo::RemoteTimeReply reply;
  EXPECT_EQ(tarvo::ReadRemoteTimeReply(nullptr, reply), tarvo::IDS_BAD_RESPONSE);
}

}  // namespace
