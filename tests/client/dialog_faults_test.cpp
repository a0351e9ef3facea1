// The dialog polling a server that is gone, silent, broken or flooding:
// one error box for the failing call, the time field unchanged, and polling
// stopped with no timer left armed.
#include "client/SoapClientDlg.h"

#include "client/RemoteTimeCall.h"
#include "client/SoapClientApp.h"
#include "platform/com/Runtime.h"
#include "platform/mfc/TestInput.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/client/WidgetTestSupport.h"
#include "tests/support/TestHttpServer.h"
#include "xmlservices/XmlServices.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace {

using clienttest::Answer;
using clienttest::Envelope;
using testsupport::ScriptedReply;
using testsupport::TestHttpServer;

// The real dialog, counting its calls.
class CountingDlg : public CSoapClientDlg {
 public:
  int calls = 0;

 protected:
  // Counts the call before handing over to the real request, so a failing call counts too, and
  // passes the base result on unchanged.
  BOOL RequestRemoteTime() override {
    ++calls;
    return CSoapClientDlg::RequestRemoteTime();
  }
};

class DialogFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mfc::SetResourceModule(&ClientResources());
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // The short limits let the server that never answers fail well inside the 20000 ms wait of the
    // test; TearDown sets longer ones again because the defaults outlive the fixture.
    xmlservices::SetDefaultHttpTimeouts(2000, 3000);
  }
  void TearDown() override {
    xmlservices::SetDefaultHttpTimeouts(10000, 30000);
    CoUninitialize();
  }
};

TEST_F(DialogFaultsTest, PollingStopsAtTheFirstFailureWithOneBox) {
  struct Case {
    const char* name;
    std::optional<ScriptedReply> reply;  // nullopt: no server running
    std::string boxText;                 // "" : the transport's description
  };
  const Case cases[] = {
      {"no server running", std::nullopt, ""},
      {"accepts and never answers", ScriptedReply::Hold(), ""},
      {"500 with an HTML page",
       ScriptedReply::Status(500, "<html><body><h1>Internal Server Error</h1></body></html>",
                             "text/html"),
       std::string(tarvo::kExchangeErrorText)},
      {"closes in the middle of the reply",
       ScriptedReply::CloseMidBody(Envelope(Answer("2000-9-5T13:4:7")), 40), ""},
      {"sends 50 MB", ScriptedReply::Huge(50u * 1024 * 1024), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own recorder, which answers the error box with IDOK at once, so no box
    // blocks the run and the count starts at zero.
    widgettest::BoxRecorder boxes;
    std::unique_ptr<TestHttpServer> server;
    std::string url;
    {
      // The server dies at the end of this block, so its URL leads nowhere. The case without a
      // reply keeps that URL; the others replace it below.
      TestHttpServer gone;
      url = gone.Url(clienttest::kServicePath);
    }
    if (c.reply) {
      server = std::make_unique<TestHttpServer>();
      // One good answer, so the failure meets a dialog that is polling.
      server->Enqueue(ScriptedReply::Ok(Envelope(Answer("2000-1-1T1:1:1"))));
      server->SetDefaultReply(*c.reply);
      url = server->Url(clienttest::kServicePath);
    }

    CountingDlg dlg;
    dlg.m_strHost = url;
    ASSERT_TRUE(dlg.Create());
    ASSERT_TRUE(mfc::test::ShowAndActivate(dlg));
    // Continuous mode is chosen before the request, so that a good first answer is followed by
    // polling.
    mfc::test::Click(*dlg.GetDlgItem(IDC_CONTINUOUS));
    mfc::test::Click(*dlg.GetDlgItem(IDC_REQUEST_TIME));
    ASSERT_TRUE(mfc::test::WaitUntil([&] { return !dlg.m_bTimerRunning; }, 20000));

    // With a server there is one good call and then the failing one, so 2; without one the very
    // first call fails, so 1.
    const int expectedCalls = server ? 2 : 1;
    EXPECT_EQ(dlg.calls, expectedCalls);
    EXPECT_TRUE(mfc::test::ArmedTimers(dlg).empty());
    EXPECT_EQ(dlg.m_nTimerId, CSoapClientDlg::kNoTimer);
    // The failure must leave the last good answer standing: 2000-1-1T1:1:1 is shown as 1:1:1,
    // 1/1/2000 (UTC). Without a server nothing was ever written.
    EXPECT_EQ(dlg.GetDlgItem(IDC_TIME)->GetWindowText().Str(),
              server ? "1:1:1, 1/1/2000 (UTC)" : "");
    ASSERT_EQ(boxes.MessageBoxes().size(), 1u);
    const mfc::ModalCall box = boxes.MessageBoxes()[0];
    EXPECT_EQ(box.title, tarvo::kErrorBoxTitle);
    EXPECT_EQ(box.type, MB_OK | MB_ICONERROR);
    // The transport's wording is not fixed here; it only has to say something, and something other
    // than the general exchange text.
    if (c.boxText.empty()) {
      EXPECT_NE(box.text, "");
      EXPECT_NE(box.text, tarvo::kExchangeErrorText);
    } else {
      EXPECT_EQ(box.text, c.boxText);
    }
    if (server) {
      // Matches the two calls counted in the dialog, so a failed request is not sent a second
      // time.
      EXPECT_EQ(server->RequestCount(), 2u);
    }

    // Nothing more happens once it has stopped.
    mfc::test::ProcessEvents();
    EXPECT_EQ(dlg.calls, expectedCalls);
    EXPECT_EQ(boxes.MessageBoxes().size(), 1u);
  }
}

}  // namespace
