/*
 * Drives the client's dialog and its application object through clicks, keys and timer ticks, and
 * checks captions, fields, timers and message boxes. ProbeDlg notes the timer state as each call
 * starts, then either returns a scripted result or lets the real call go out to a test server. The
 * fixture sets resources and COM up before it constructs the dialog, and Open must run before a
 * test touches a control. BoxRecorder collects the modal boxes, so tests can count them and read
 * their text, title and owner.
 */
#include "client/SoapClientDlg.h"

#include "client/RemoteTimeCall.h"
#include "client/SoapClientApp.h"
#include "platform/com/Runtime.h"
#include "platform/com/TestSeam.h"
#include "platform/mfc/TestInput.h"
#include "tests/client/ClientTestSupport.h"
#include "tests/client/WidgetTestSupport.h"
#include "tests/support/HostProcess.h"
#include "tests/support/TestHttpServer.h"
#include "xmlservices/XmlServices.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using clienttest::Answer;
using clienttest::Envelope;
using clienttest::Fault;
using testsupport::ScriptedReply;
using testsupport::TestHttpServer;

// The ampersand marks the Alt key of the button and is part of the text GetWindowText returns, so
// the captions are compared with it.
constexpr char kSingleCaption[] = "&Request Time";
constexpr char kStartCaption[] = "&Start";
constexpr char kStopCaption[] = "&Stop";

// The real dialog, with a look at each call and at its own destruction.
class ProbeDlg : public CSoapClientDlg {
 public:
  struct CallSeen {
    bool timerArmed;  // any timer armed when the call began
    UINT timerId;     // m_nTimerId when the call began
  };
  std::vector<CallSeen> calls;
  // Gives the call's result without a request; unset: the real call.
  std::function<BOOL()> script;
  bool destroyed = false;
  std::map<UINT_PTR, UINT> timersAfterDestroy;
  UINT timerIdAfterDestroy = 0;

  // The qualified name skips the override below, so a call made this way is neither recorded in
  // calls nor replaced by script.
  BOOL Call() { return CSoapClientDlg::RequestRemoteTime(); }

  // Adds one WM_DESTROY entry on top of the base dialog's map, which still serves the other
  // messages. The map is static because its address is handed out and must stay valid after the
  // return.
  const MessageMap* GetMessageMap() const override {
    static const MessageMap map{CSoapClientDlg::GetMessageMap(),
                                {mfc::MapDestroy(&ProbeDlg::OnDestroyProbe)}};
    return &map;
  }

 protected:
  BOOL RequestRemoteTime() override {
    // Recorded before the call runs, so the entry shows what the caller had already done to the
    // timer, not what happens to it afterwards.
    calls.push_back({!mfc::test::ArmedTimers(*this).empty(), m_nTimerId});
    return script ? script() : CSoapClientDlg::RequestRemoteTime();
  }

 private:
  void OnDestroyProbe() {
    // This entry handles the message in place of the base class's, so the base handler is called
    // by hand. It has to come first: the snapshot below is meant to show what it left behind.
    CSoapClientDlg::OnDestroy();
    destroyed = true;
    timersAfterDestroy = mfc::test::ArmedTimers(*this);
    timerIdAfterDestroy = m_nTimerId;
  }
};

class SoapClientDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mfc::SetResourceModule(&ClientResources());
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    xmlservices::SetDefaultHttpTimeouts(5000, 10000);
    dlg = std::make_unique<ProbeDlg>();
  }
  void TearDown() override {
    // The dialog goes before the apartment does, so that anything it still holds is released while
    // COM is initialised.
    dlg.reset();
    CoUninitialize();
  }

  void Open(const std::string& url = std::string(tarvo::kDefaultServiceUrl)) {
    // Set before Create, because the host field is filled from this member while the dialog opens.
    dlg->m_strHost = url;
    ASSERT_TRUE(dlg->Create());
    ASSERT_TRUE(mfc::test::ShowAndActivate(*dlg));
  }

  CWnd& Item(int id) { return *dlg->GetDlgItem(id); }
  std::string Caption() { return Item(IDC_REQUEST_TIME).GetWindowText().Str(); }
  std::string TimeField() { return Item(IDC_TIME).GetWindowText().Str(); }

  enum class State { Single, Stopped, Polling };
  // Compares the controls with the members for one of three states: box unchecked, box checked but
  // idle, and box checked with the timer running. Armed timers are checked here only for the two
  // idle states; tests of polling compare the exact timer themselves.
  void ExpectState(State state) {
    const bool continuous = state != State::Single;
    EXPECT_EQ(Caption(), state == State::Single    ? kSingleCaption
                         : state == State::Stopped ? kStartCaption
                                                   : kStopCaption);
    // The box is disabled just while polling, so the mode cannot be switched under a running
    // timer.
    EXPECT_EQ(Item(IDC_CONTINUOUS).IsWindowEnabled(), state == State::Polling ? FALSE : TRUE);
    EXPECT_EQ(Item(IDC_CONTINUOUS).GetCheck(), continuous ? 1 : 0);
    EXPECT_EQ(dlg->m_bContinuous, continuous ? TRUE : FALSE);
    EXPECT_EQ(dlg->m_bTimerRunning, state == State::Polling ? TRUE : FALSE);
    if (state != State::Polling) {
      EXPECT_TRUE(mfc::test::ArmedTimers(*dlg).empty());
      EXPECT_EQ(dlg->m_nTimerId, CSoapClientDlg::kNoTimer);
    }
  }

  // Expects the dialog in Single: the first click checks the box and turns the button into
  // "&Start", the second presses that button.
  void StartPolling() {
    mfc::test::Click(Item(IDC_CONTINUOUS));
    mfc::test::Click(Item(IDC_REQUEST_TIME));
  }

  // Declared before dlg, so it is constructed first and destroyed last, and the recorder is in
  // place for the dialog's whole life.
  widgettest::BoxRecorder boxes;
  std::unique_ptr<ProbeDlg> dlg;
};

TEST_F(SoapClientDlgTest, OpensInSingleWithTheDefaultUrlFocusedAndAnEmptyTimeField) {
  Open();
  EXPECT_EQ(dlg->GetWindowText(), "Tarvo SOAP Demo Client");
  ExpectState(State::Single);
  EXPECT_EQ(Item(IDC_HOST).GetWindowText(),
            "http://localhost:8080/TarvoSoap/TarvoSoapExtension.dll");
  EXPECT_EQ(TimeField(), "");  // the template's "(null)" is replaced as the dialog opens
  EXPECT_EQ(CWnd::GetFocus(), &Item(IDC_HOST));
  EXPECT_EQ(Item(IDC_CONTINUOUS).GetWindowText(), "Continuously check time (250 ms invervals)");

  HICON icon = mfc::FindIcon(IDR_MAINFRAME);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->big.size() > 0 && icon->small.size() > 0, true);
  EXPECT_EQ(dlg->GetIcon(TRUE), icon);
  EXPECT_EQ(dlg->GetIcon(FALSE), icon);

  // FALSE asks for the window's own copy of the system menu, the one a program may add to. The
  // entries are counted from the end because the About item and its separator are appended after
  // the standard ones.
  CMenu* menu = dlg->GetSystemMenu(FALSE);
  ASSERT_NE(menu, nullptr);
  const int n = menu->GetMenuItemCount();
  ASSERT_GE(n, 2);
  EXPECT_EQ(menu->GetMenuItemID(n - 2), 0u);  // separator
  EXPECT_EQ(menu->GetMenuItemID(n - 1), IDM_ABOUTBOX);
  EXPECT_EQ(menu->GetMenuString(n - 1), "&About TarvoSoapClient...");
}

TEST_F(SoapClientDlgTest, EachClickInSingleMakesOneCallAndAFailureChangesNothing) {
  Open();
  dlg->script = [] { return FALSE; };
  // Repeated clicks show that a failed call leaves nothing behind that would change the next one.
  for (int click = 1; click <= 3; ++click) {
    mfc::test::Click(Item(IDC_REQUEST_TIME));
    EXPECT_EQ(dlg->calls.size(), static_cast<std::size_t>(click));
    ExpectState(State::Single);
  }
}

TEST_F(SoapClientDlgTest, KeyboardPressesTheRequestButtonAndEscapeCloses) {
  Open();
  dlg->script = [] { return TRUE; };
  mfc::test::PressKeys(*dlg, "Alt+R");
  EXPECT_TRUE(mfc::test::WaitUntil([&] { return dlg->calls.size() == 1; }));
  // Focus moves to the edit field so that Return has to reach the button as the dialog's default,
  // not as the focused control.
  Item(IDC_HOST).SetFocus();
  mfc::test::PressKeys(*dlg, "Return");  // the default button
  EXPECT_EQ(dlg->calls.size(), 2u);
  mfc::test::PressKeys(*dlg, "Escape");
  EXPECT_FALSE(dlg->IsWindowVisible());
}

TEST_F(SoapClientDlgTest, ExitButtonAndSystemCloseEndTheDialog) {
  Open();
  mfc::test::Click(Item(IDCANCEL));
  EXPECT_FALSE(dlg->IsWindowVisible());
  // Closing only hid the window. It has to be destroyed before Open can create a new one on the
  // same object.
  dlg->DestroyWindow();

  Open();
  dlg->SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_FALSE(dlg->IsWindowVisible());
  EXPECT_TRUE(dlg->calls.empty());
}

TEST_F(SoapClientDlgTest, CheckBoxChangesOnlyTheCaptionAndArmsNoTimer) {
  Open();
  mfc::test::Click(Item(IDC_CONTINUOUS));
  ExpectState(State::Stopped);
  mfc::test::Click(Item(IDC_CONTINUOUS));
  ExpectState(State::Single);
  EXPECT_TRUE(dlg->calls.empty());
}

TEST_F(SoapClientDlgTest, StartArmsTheTimerAndEachCallRunsWithTheTimerKilled) {
  Open();
  dlg->script = [] { return TRUE; };
  StartPolling();
  ExpectState(State::Polling);
  // One timer with id 1 and a period of 250 ms.
  EXPECT_EQ(mfc::test::ArmedTimers(*dlg), (std::map<UINT_PTR, UINT>{{1, 250}}));
  EXPECT_EQ(dlg->m_nTimerId, 1u);
  EXPECT_TRUE(dlg->calls.empty());  // the first request waits for the first tick

  // Two calls are needed: since each one runs with the timer killed, the second can only happen if
  // the timer was armed again after the first succeeded.
  ASSERT_TRUE(mfc::test::WaitUntil([&] { return dlg->calls.size() >= 2; }));
  for (const auto& call : dlg->calls) {
    EXPECT_FALSE(call.timerArmed);
    EXPECT_EQ(call.timerId, CSoapClientDlg::kNoTimer);
  }
  // Armed again after each success.
  EXPECT_EQ(mfc::test::ArmedTimers(*dlg), (std::map<UINT_PTR, UINT>{{1, 250}}));
  ExpectState(State::Polling);

  mfc::test::Click(Item(IDC_REQUEST_TIME));  // "&Stop" kills the timer at once
  ExpectState(State::Stopped);
  const std::size_t callsAtStop = dlg->calls.size();
  // Lets messages already waiting be handled, so that a tick left over from before the stop would
  // show up as an extra call.
  mfc::test::ProcessEvents();
  EXPECT_EQ(dlg->calls.size(), callsAtStop);
}

TEST_F(SoapClientDlgTest, AFailedCallWhilePollingShowsOneBoxAndStops) {
  TestHttpServer server;
  // No script is set, so this goes through the real request. The body holds a well-formed fault,
  // yet the status alone decides: the box shows the general message and not the fault.
  server.SetDefaultReply(ScriptedReply::Status(500, Envelope(Fault("Client.X", "x")), "text/xml"));
  Open(server.Url(clienttest::kServicePath));
  StartPolling();
  ASSERT_TRUE(mfc::test::WaitUntil([&] { return !dlg->m_bTimerRunning; }));
  ExpectState(State::Stopped);
  // A second call or a second request would mean the timer had been armed again after the failure.
  EXPECT_EQ(dlg->calls.size(), 1u);
  ASSERT_EQ(boxes.MessageBoxes().size(), 1u);
  EXPECT_EQ(boxes.MessageBoxes()[0].text, "Error processing the SOAP request/response");
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(SoapClientDlgTest, PollingUsesTheUrlReadAtStartAndPutsItBack) {
  TestHttpServer server;
  server.SetDefaultReply(ScriptedReply::Ok(Envelope(Answer("2000-9-5T13:4:7"))));
  const std::string url = server.Url("/read-at-start");
  Open(url);
  StartPolling();
  // The date is turned round and its parts are not padded: "2000-9-5T13:4:7" becomes time, then
  // month/day/year, then the zone, with UTC when the reply names none.
  ASSERT_TRUE(mfc::test::WaitUntil([&] { return TimeField() == "13:4:7, 9/5/2000 (UTC)"; }));
  Item(IDC_HOST).SetWindowText("http://127.0.0.1:1/typed-meanwhile");
  // Counted after the new text is typed, so the wait below needs at least one more request as well
  // as the old URL back in the field.
  const std::size_t seen = server.RequestCount();
  ASSERT_TRUE(mfc::test::WaitUntil([&] {
    return server.RequestCount() > seen && Item(IDC_HOST).GetWindowText() == url.c_str();
  }));
  for (const auto& request : server.Requests()) EXPECT_EQ(request.target, "/read-at-start");
  // A request to the typed address would have failed and raised a box, so an empty list also shows
  // that it was not tried.
  EXPECT_TRUE(boxes.calls.empty());
}

TEST_F(SoapClientDlgTest, DestroyingTheDialogWhilePollingKillsTheTimer) {
  Open();
  dlg->script = [] { return TRUE; };
  StartPolling();
  ASSERT_FALSE(mfc::test::ArmedTimers(*dlg).empty());
  dlg->DestroyWindow();
  // Checked first because timersAfterDestroy starts out empty: if the handler had not run, the
  // next check would pass without proving anything.
  ASSERT_TRUE(dlg->destroyed);
  EXPECT_TRUE(dlg->timersAfterDestroy.empty());
  EXPECT_EQ(dlg->timerIdAfterDestroy, CSoapClientDlg::kNoTimer);
}

TEST_F(SoapClientDlgTest, AboutEntryOfTheSystemMenuOpensTheAboutBox) {
  Open();
  std::vector<std::string> aboutTexts;
  // Runs while the About box is open, which is when its controls can be read through call.dialog.
  // The returned IDOK is the answer that closes the box.
  boxes.onDialog = [&](const mfc::ModalCall& call) -> INT_PTR {
    for (CWnd* control : mfc::test::Controls(*call.dialog)) {
      aboutTexts.push_back(control->GetWindowText().Str());
    }
    return IDOK;
  };
  mfc::test::RightClick(*dlg);
  ASSERT_TRUE(mfc::test::WaitUntil([] { return !mfc::test::PopupMenuTexts().empty(); }));
  ASSERT_TRUE(mfc::test::ChoosePopupMenuItem("&About TarvoSoapClient..."));
  ASSERT_TRUE(mfc::test::WaitUntil([&] { return !boxes.calls.empty(); }));

  ASSERT_EQ(boxes.calls.size(), 1u);
  EXPECT_EQ(boxes.calls[0].kind, mfc::ModalCall::Kind::Dialog);
  EXPECT_EQ(boxes.calls[0].title, "About TarvoSoapClient");
  EXPECT_EQ(boxes.calls[0].owner, dlg.get());
  EXPECT_EQ(
      aboutTexts,
      (std::vector<std::string>{
          "", "Zember's Tarvo SOAP Demo Client\n\nYou can too write SOAP code quickly!", "OK"}));
  EXPECT_TRUE(dlg->IsWindowVisible());  // the main dialog stays
}

TEST_F(SoapClientDlgTest, AMinimisedDialogPaintsItsIconInTheMiddle) {
  Open();
  CRect client;
  dlg->GetClientRect(&client);
  // Top left corner of a centred 32 by 32 icon. With a client width of 300 this gives (300 - 32 +
  // 1) / 2 = 134, and adding 16 samples the icon's middle at 150. The area is measured before
  // minimising and the same point is used both times.
  const int x = (client.Width() - 32 + 1) / 2;
  const int y = (client.Height() - 32 + 1) / 2;
  constexpr unsigned kRed = 0xFF0000;  // the second hand, at the icon's centre
  // The same point must not be red while the dialog is open, otherwise the check after minimising
  // would not prove that the icon was drawn.
  EXPECT_NE(mfc::test::PixelAfterPaint(*dlg, x + 16, y + 16), kRed);
  dlg->ShowWindow(SW_MINIMIZE);
  ASSERT_TRUE(dlg->IsIconic());
  EXPECT_EQ(mfc::test::PixelAfterPaint(*dlg, x + 16, y + 16), kRed);
  EXPECT_EQ(reinterpret_cast<HICON>(dlg->SendMessage(WM_QUERYDRAGICON)), dlg->m_hIcon);
}

// The reply texts a server may send, and what the dialog shows for each.
TEST_F(SoapClientDlgTest, ShowsTimesAndFaultsAsTheReplyHoldsThem) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    // The value the call returns: TRUE only for the cases that show a time, FALSE for a fault and
    // for any other failure.
    BOOL result;
    std::string timeField;  // after the call; "before" is the text it had
    std::optional<std::string> boxTitle;
    std::string boxText;
  };
  // The two titles separate two outcomes. A fault read from the reply also writes "(SOAP Fault)"
  // into the time field, while an application error leaves the field as it was.
  const std::string kFaultTitle = "SOAP Fault Error";
  const std::string kErrorTitle = "SOAP Application Error";
  const std::string k40003 = "Unable to load the XML SOAP (server) response";
  std::string manyAttributes;
  // The names a0, a1 and so on are all different, so the tag is well-formed XML and is not turned
  // down for a repeated attribute.
  for (int i = 0; i < 20'000; ++i) manyAttributes += " a" + std::to_string(i) + "=''";
  // Parts the reply lacks appear as "(null)": "2000" has a year only and gives "(null),
  // (null)/(null)/2000 (UTC)". A fault code is split at its first dot, so "Server.A.B" gives
  // "Server" and "A.B", and a code without a dot has no subfault.
  const Case cases[] = {
      {"server time", ScriptedReply::Ok(Envelope(Answer("2000-9-5T13:4:7"))), TRUE,
       "13:4:7, 9/5/2000 (UTC)", std::nullopt, ""},
      {"end of year", ScriptedReply::Ok(Envelope(Answer("2000-12-31T23:59:59"))), TRUE,
       "23:59:59, 12/31/2000 (UTC)", std::nullopt, ""},
      {"zone with plus", ScriptedReply::Ok(Envelope(Answer("2000-9-5T13:4:7+02:00"))), TRUE,
       "13:4:7, 9/5/2000 (02:00)", std::nullopt, ""},
      {"zone with minus", ScriptedReply::Ok(Envelope(Answer("2000-9-5T13:4:7-02:00"))), TRUE,
       "13:4:7, 9/5/2000 (02:00)", std::nullopt, ""},
      {"empty time", ScriptedReply::Ok(Envelope(Answer(""))), TRUE,
       "(null), (null)/(null)/(null) (UTC)", std::nullopt, ""},
      {"year only", ScriptedReply::Ok(Envelope(Answer("2000"))), TRUE,
       "(null), (null)/(null)/2000 (UTC)", std::nullopt, ""},
      {"answer and fault: the answer counts",
       ScriptedReply::Ok(Envelope(Answer("2001-1-1T0:0:0") + Fault("Client.X", "x"))), TRUE,
       "0:0:0, 1/1/2001 (UTC)", std::nullopt, ""},
      {"fault",
       ScriptedReply::Ok(
           Envelope(Fault("Client.InvalidArgument", "You provided an invalid method argument"))),
       FALSE, "(SOAP Fault)", kFaultTitle,
       "Fault: \"Client\"\nSubfault: \"InvalidArgument\"\nFault string: \"You provided an invalid method argument\""},
      {"fault code without a dot", ScriptedReply::Ok(Envelope(Fault("Server", "s"))), FALSE,
       "(SOAP Fault)", kFaultTitle, "Fault: \"Server\"\nSubfault: \"(null)\"\nFault string: \"s\""},
      {"fault code with two dots", ScriptedReply::Ok(Envelope(Fault("Server.A.B", "s"))), FALSE,
       "(SOAP Fault)", kFaultTitle, "Fault: \"Server\"\nSubfault: \"A.B\"\nFault string: \"s\""},
      {"fault without its children",
       ScriptedReply::Ok(Envelope("<SOAP-ENV:Fault></SOAP-ENV:Fault>")), FALSE, "(SOAP Fault)",
       kFaultTitle, "Fault: \"(null)\"\nSubfault: \"(null)\"\nFault string: \"(null)\""},
      {"neither answer nor fault", ScriptedReply::Ok(Envelope("<m:Other/>")), FALSE, "before",
       std::nullopt, ""},
      {"other prefixes are not the contract",
       ScriptedReply::Ok(
           "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
           "<m:GetRemoteTimeResponse xmlns:m=\"localhost:8080\"><return>2000-1-1T1:1:1</return>"
           "</m:GetRemoteTimeResponse></soap:Body></soap:Envelope>"),
       FALSE, "before", std::nullopt, ""},
      {"empty reply", ScriptedReply::Ok(""), FALSE, "before", kErrorTitle, k40003},
      {"reply that is not XML", ScriptedReply::Ok("<html><body>busy"), FALSE, "before", kErrorTitle,
       k40003},
      // The parser's cost grows with the square of a tag's attribute count.
      {"answer with 20,000 attributes in one tag",
       ScriptedReply::Ok(Envelope("<m:GetRemoteTimeResponse" + manyAttributes +
                                  "><return>2000-1-1T1:1:1</return></m:GetRemoteTimeResponse>")),
       FALSE, "before", kErrorTitle, k40003},
      {"status 500 with a fault inside",
       ScriptedReply::Status(500, Envelope(Fault("Client.X", "x")), "text/xml"), FALSE, "before",
       kErrorTitle, "Error processing the SOAP request/response"},
      {"status 404", ScriptedReply::Status(404, "not here"), FALSE, "before", kErrorTitle,
       "Error processing the SOAP request/response"},
  };
  TestHttpServer server;
  Open(server.Url(clienttest::kServicePath));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Dialog, server and recorder are shared by all cases, so the boxes of the previous one are
    // dropped first.
    boxes.calls.clear();
    server.SetDefaultReply(c.reply);
    // A known text is pushed into the field, so that a call which leaves the field alone can be
    // told from one that writes to it.
    dlg->m_strTime = "before";
    dlg->UpdateData(FALSE);
    EXPECT_EQ(dlg->Call(), c.result);
    EXPECT_EQ(TimeField(), c.timeField);
    if (!c.boxTitle) {
      EXPECT_TRUE(boxes.calls.empty());
      continue;
    }
    ASSERT_EQ(boxes.calls.size(), 1u);
    EXPECT_EQ(boxes.calls[0].title, *c.boxTitle);
    EXPECT_EQ(boxes.calls[0].text, c.boxText);
    EXPECT_EQ(boxes.calls[0].type, MB_OK | MB_ICONERROR);
    EXPECT_EQ(boxes.calls[0].owner, dlg.get());
  }
}

TEST_F(SoapClientDlgTest, ARefusedConnectionShowsTheTransportsDescription) {
  std::string url;
  {
    // The server exists only long enough to be given a port. Once the block ends nothing listens
    // there, and connecting to the saved URL is refused.
    TestHttpServer gone;
    url = gone.Url(clienttest::kServicePath);
  }
  Open(url);
  dlg->m_strTime = "before";
  dlg->UpdateData(FALSE);
  EXPECT_FALSE(dlg->Call());
  ASSERT_EQ(boxes.calls.size(), 1u);
  EXPECT_EQ(boxes.calls[0].title, "SOAP Application Error");
  // Only the one word is looked for, because the rest of the sentence belongs to the transport.
  EXPECT_NE(boxes.calls[0].text.find("refused"), std::string::npos) << boxes.calls[0].text;
  EXPECT_EQ(TimeField(), "before");
}

TEST_F(SoapClientDlgTest, ShowsTheTimeOfTheRealHost) {
  // Port 0 lets the system choose a free port, and host.Url() supplies the address once the host
  // is listening.
  testsupport::HostProcess host(clienttest::BinDir() + "/isapihost", {"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(host.WaitUntilListening()) << host.Output();
  Open(host.Url() + std::string(clienttest::kServicePath));
  mfc::test::Click(Item(IDC_REQUEST_TIME));
  EXPECT_TRUE(boxes.calls.empty());
  EXPECT_TRUE(std::regex_match(
      TimeField(), std::regex(R"(\d{1,2}:\d{1,2}:\d{1,2}, \d{1,2}/\d{1,2}/\d{4} \(UTC\))")))
      << TimeField();
  ExpectState(State::Single);
}

// The application object, with COM in the state it finds.
TEST(SoapClientAppTest, RunsTheMainDialogModallyAndEnds) {
  mfc::SetResourceModule(&ClientResources());
  widgettest::BoxRecorder boxes;
  // In MFC, FALSE from InitInstance ends the program without entering the main message loop. That
  // is the normal end here, since the modal dialog has already run and closed.
  EXPECT_FALSE(theApp.InitInstance());
  ASSERT_EQ(boxes.calls.size(), 1u);
  EXPECT_EQ(boxes.calls[0].kind, mfc::ModalCall::Kind::Dialog);
  EXPECT_EQ(boxes.calls[0].title, "Tarvo SOAP Demo Client");
  EXPECT_EQ(boxes.calls[0].owner, nullptr);
  EXPECT_EQ(com::test::CoInitializeCount(), 1);  // an apartment for the program's life
  // Gives back the apartment that InitInstance entered, which takes the count from 1 to 0.
  AfxOleTerm();
  EXPECT_EQ(com::test::CoInitializeCount(), 0);
  EXPECT_EQ(theApp.m_pMainWnd, nullptr);
}

TEST(SoapClientAppTest, FailingComInitialisationShowsABoxAndEndsWithoutTheDialog) {
  mfc::SetResourceModule(&ClientResources());
  // The thread is put into the multithreaded apartment first. COM does not let a thread change its
  // model, so the application's own request for a single-threaded apartment fails.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  widgettest::BoxRecorder boxes;
  EXPECT_FALSE(theApp.InitInstance());
  ASSERT_EQ(boxes.calls.size(), 1u);
  EXPECT_EQ(boxes.calls[0].kind, mfc::ModalCall::Kind::MessageBox);
  EXPECT_EQ(boxes.calls[0].text, "Unable to initialize the application");
  // The type also carries the button bits, so the mask leaves just the icon to compare.
  EXPECT_EQ(boxes.calls[0].type & MB_ICONMASK, MB_ICONERROR);
  // Pairs with the test's own initialisation; the failed one inside InitInstance added nothing to
  // undo.
  CoUninitialize();
}

}  // namespace
