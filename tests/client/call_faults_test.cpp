// Servers that are gone, silent, broken or flooding, met by the call and by
// soap-time: each failure is one text for the user, nothing crashes, no
// reply is read, and a polling soap-time stops after the failing call.
#include "client/RemoteTimeCall.h"

#include "platform/com/Guards.h"
#include "platform/com/Runtime.h"
#include "platform/com/TestSeam.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/support/HostProcess.h"
#include "tests/support/TestHttpServer.h"
#include "xmlservices/XmlServices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using clienttest::Answer;
using clienttest::Envelope;
using testsupport::HostProcess;
using testsupport::ProcessResult;
using testsupport::ScriptedReply;
using testsupport::TestHttpServer;

constexpr char kHtmlPage[] =
    "<html><head><title>500 Internal Server Error</title></head>"
    "<body><h1>Internal Server Error</h1><p>Something broke.</p></body></html>";
constexpr std::size_t kFiftyMegabytes = 50u * 1024 * 1024;

// One misbehaving server, and what the user must be told about it.
struct ServerFault {
  const char* name;
  // Null: no server listens at all.
  std::optional<ScriptedReply> reply;
  // The text shown, or "" for any transport description (never the
  // catch-all, which says nothing the user can act on).
  std::string report;
  // soap-time runs with the default timeouts, so a server that never answers
  // would take half a minute there.
  bool forSoapTime = true;
  // The HTTP status soap-time names, with the server's reason phrase in
  // place of the report (0: none).
  int status = 0;
  std::string reason = "";
};

// A 200 reply that never says how long it is and runs to 50 MB.
std::string FloodWithoutLength() {
  std::string raw =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/xml\r\n"
      "Connection: close\r\n"
      "\r\n";
  raw += "<SOAP-ENV:Envelope>";
  raw.resize(raw.size() + kFiftyMegabytes, 'x');
  return raw;
}

std::vector<ServerFault> ServerFaults() {
  return {
      {"no server running", std::nullopt, ""},
      {"accepts and never answers", ScriptedReply::Hold(), "", false},
      {"500 with an HTML page", ScriptedReply::Status(500, kHtmlPage, "text/html"),
       std::string(tarvo::kExchangeErrorText), true, 500, "Internal Server Error"},
      {"closes in the middle of the reply",
       ScriptedReply::CloseMidBody(Envelope(Answer("2000-9-5T13:4:7")), 40), ""},
      {"closes before any reply", ScriptedReply::CloseNoReply(), ""},
      {"sends 50 MB", ScriptedReply::Huge(kFiftyMegabytes), ""},
      {"sends 50 MB without a length", ScriptedReply::Raw(FloodWithoutLength()), ""},
  };
}

// A URL where nothing listens: a server's port, after it has gone.
std::string UrlOfNoServer() {
  TestHttpServer gone;
  return gone.Url(clienttest::kServicePath);
}

class CallFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // Short enough that the silent server costs a second, long enough for
    // loopback under the sanitizers.
    xmlservices::SetDefaultHttpTimeouts(2000, 3000);
    liveAtStart_ = com::test::LiveObjectCount();
  }
  void TearDown() override {
    EXPECT_EQ(com::test::LiveObjectCount(), liveAtStart_);
    xmlservices::SetDefaultHttpTimeouts(10000, 30000);
    CoUninitialize();
  }

 private:
  long liveAtStart_ = 0;
};

TEST_F(CallFaultsTest, EachFailureIsOneReportAndNoReply) {
  for (const ServerFault& c : ServerFaults()) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TestHttpServer> server;
    std::string url = UrlOfNoServer();
    if (c.reply) {
      server = std::make_unique<TestHttpServer>();
      server->SetDefaultReply(*c.reply);
      url = server->Url(clienttest::kServicePath);
    }

    std::unique_ptr<CSoapHttpPacket> packet;
    ASSERT_EQ(tarvo::BuildRemoteTimeRequest(url, packet), 0u);
    com::Bstr reply;
    std::optional<std::string> report;
    const HRESULT hr = tarvo::ExchangeRemoteTimeRequest(packet.get(), reply.Put(), &report);

    EXPECT_TRUE(FAILED(hr));
    EXPECT_EQ(reply.Get(), nullptr);
    ASSERT_TRUE(report.has_value());
    if (c.report.empty()) {
      EXPECT_NE(*report, "");
      EXPECT_NE(*report, tarvo::kExchangeErrorText);
      EXPECT_NE(*report, tarvo::kExchangeUnknownErrorText);
      EXPECT_EQ(report->find('\n'), std::string::npos) << *report;
    } else {
      EXPECT_EQ(*report, c.report);
    }
    if (server) {
      EXPECT_LE(server->RequestCount(), 1u);
    }
  }
}

TEST_F(CallFaultsTest, TheCallWorksAgainOnceTheServerBehaves) {
  TestHttpServer server;
  server.Enqueue(ScriptedReply::Huge(kFiftyMegabytes));
  server.Enqueue(ScriptedReply::CloseMidBody(Envelope(Answer("2000-9-5T13:4:7")), 40));
  server.SetDefaultReply(ScriptedReply::Ok(Envelope(Answer("2000-9-5T13:4:7"))));
  const std::string url = server.Url(clienttest::kServicePath);
  for (const bool fails : {true, true, false}) {
    std::unique_ptr<CSoapHttpPacket> packet;
    ASSERT_EQ(tarvo::BuildRemoteTimeRequest(url, packet), 0u);
    com::Bstr reply;
    std::optional<std::string> report;
    const HRESULT hr = tarvo::ExchangeRemoteTimeRequest(packet.get(), reply.Put(), &report);
    EXPECT_EQ(FAILED(hr), fails) << (report ? *report : "");
    if (fails) continue;
    tarvo::RemoteTimeReply answer;
    ASSERT_EQ(tarvo::ReadRemoteTimeReply(reply.Get(), answer), 0u);
    EXPECT_EQ(answer.timeText, "13:4:7, 9/5/2000 (UTC)");
  }
}

class SoapTimeFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(name);
  }
};

TEST_F(SoapTimeFaultsTest, WatchStopsAtTheFirstFailureWithOneLine) {
  for (const ServerFault& c : ServerFaults()) {
    if (!c.forSoapTime) continue;
    SCOPED_TRACE(c.name);
    std::unique_ptr<TestHttpServer> server;
    std::string url = UrlOfNoServer();
    if (c.reply) {
      server = std::make_unique<TestHttpServer>();
      // One good answer first: the watch must then stop at the fault.
      server->Enqueue(ScriptedReply::Ok(Envelope(Answer("2000-1-1T1:1:1"))));
      server->SetDefaultReply(*c.reply);
      url = server->Url(clienttest::kServicePath);
    }

    const ProcessResult r = HostProcess::Run(clienttest::BinDir() + "/soap-time", {"--watch", url});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.out, server ? "1:1:1, 1/1/2000 (UTC)\n" : "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_GT(r.err.size(), 1u);
    if (c.status != 0) {
      EXPECT_EQ(r.err,
                "HTTP " + std::to_string(c.status) + " from " + url + ": " + c.reason + "\n");
    } else if (!c.report.empty()) {
      EXPECT_EQ(r.err, c.report + "\n");
    }
    if (server) {
      EXPECT_EQ(server->RequestCount(), 2u);
    }
  }
}

}  // namespace
