/*
 * Runs the dialog layer against templates built in memory and checks layout, data exchange, input
 * routing, timers, the system menu and modal boxes. The fixture installs the resource module
 * first; a test then opens the dialog, drives it with simulated input and compares the event
 * strings its handlers recorded. Input may take effect only after the event loop has run, so tests
 * wait for an event or a menu before they compare. A recorder answers the modal calls, so no test
 * needs a person to close a box.
 */
#include "platform/mfc/Afx.h"

#include "platform/com/Runtime.h"
#include "platform/com/TestSeam.h"
#include "platform/mfc/TestInput.h"
#include "tests/client/WidgetTestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr UINT kPlainDialog = 1;
constexpr UINT kLargeFontDialog = 2;
constexpr UINT kNoSystemMenuDialog = 3;
constexpr int kGoButton = 10;
constexpr int kOtherButton = 11;
constexpr int kEdit = 12;
constexpr int kCheck = 13;
constexpr int kLabel = 14;
// Shows up in decimal in the recorded events: 0x0020 becomes "syscommand 32".
constexpr UINT kExtraCommand = 0x0020;

// The templates differ only in font size and style, so a difference between two dialogs comes from
// one of these.
mfc::DialogTemplate TestTemplate(int pointSize, DWORD style) {
  mfc::DialogTemplate t;
  t.caption = "Framework Test";
  t.cx = 160;
  t.cy = 80;
  t.fontName = "MS Sans Serif";
  t.fontPointSize = pointSize;
  t.style = style;
  // The four numbers after the text are x, y, width and height in dialog units: the edit field at
  // 10, 10 with size 100 by 14 ends at 110, 24.
  t.controls = {
      {mfc::ControlKind::Edit, kEdit, "", 10, 10, 100, 14, WS_BORDER | WS_TABSTOP, 0},
      {mfc::ControlKind::AutoCheckBox, kCheck, "&Check me", 10, 30, 100, 10, WS_TABSTOP, 0},
      {mfc::ControlKind::Static, kLabel, "A && B", 10, 42, 100, 8, SS_LEFT, 0},
      {mfc::ControlKind::DefPushButton, kGoButton, "&Go", 10, 60, 50, 14, WS_TABSTOP, 0},
      {mfc::ControlKind::PushButton, kOtherButton, "&Other", 70, 60, 50, 14, WS_TABSTOP, 0},
      {mfc::ControlKind::PushButton, IDCANCEL, "Cancel", 120, 60, 35, 14, WS_TABSTOP, 0},
  };
  return t;
}

const mfc::ResourceModule& TestResources() {
  // Built on the first call and kept until the program ends, so the pointer handed to
  // SetResourceModule stays valid across tests.
  static const mfc::ResourceModule module = [] {
    mfc::ResourceModule m;
    const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    m.dialogs[kPlainDialog] = TestTemplate(8, style);
    m.dialogs[kLargeFontDialog] = TestTemplate(16, style);
    // Leaves out WS_SYSMENU, the one style difference from the plain dialog.
    m.dialogs[kNoSystemMenuDialog] = TestTemplate(8, WS_POPUP | WS_CAPTION | DS_MODALFRAME);
    // The only string in the table; the string test relies on 8 having no entry.
    m.strings[7] = "seven";
    return m;
  }();
  return module;
}

// A dialog that records what reaches its handlers.
class RecordingDialog : public CDialog {
 public:
  explicit RecordingDialog(UINT id = kPlainDialog) : CDialog(id) {}

  std::vector<std::string> events;
  CString text;
  BOOL checked = FALSE;

  const MessageMap* GetMessageMap() const override {
    // The map is static because its address is returned. It names the CDialog map as its base, so
    // messages not listed here can still find the standard handlers.
    static const MessageMap map{CDialog::GetMessageMap(),
                                {
                                    mfc::MapCommand(kGoButton, &RecordingDialog::OnGo),
                                    mfc::MapCommand(kOtherButton, &RecordingDialog::OnOther),
                                    mfc::MapTimer(&RecordingDialog::OnTimer),
                                    mfc::MapSysCommand(&RecordingDialog::OnSysCommand),
                                }};
    return &map;
  }
  // One function serves both directions: UpdateData(FALSE) carries the members to the controls,
  // UpdateData(TRUE) carries the controls back.
  void DoDataExchange(CDataExchange* dx) override {
    DDX_Text(dx, kEdit, text);
    DDX_Check(dx, kCheck, checked);
  }
  void OnCancel() override {
    // Recorded before the base handler closes the dialog.
    events.push_back("cancel");
    CDialog::OnCancel();
  }

  void OnGo() { events.push_back("go"); }
  void OnOther() { events.push_back("other"); }
  void OnTimer(UINT_PTR id) { events.push_back("timer " + std::to_string(id)); }
  void OnSysCommand(UINT id, LPARAM lParam) {
    events.push_back("syscommand " + std::to_string(id));
    // The base handler must still run, since it turns Close into the Cancel command; that is why
    // "syscommand" is recorded ahead of "cancel".
    CDialog::OnSysCommand(id, lParam);
  }
};

class DialogFrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override { mfc::SetResourceModule(&TestResources()); }
  void TearDown() override {
    // Some tests never create this window or have already destroyed it, so the handle is checked
    // first.
    if (dialog.m_hWnd) dialog.DestroyWindow();
  }

  void Open() {
    ASSERT_TRUE(dialog.Create());
    ASSERT_TRUE(mfc::test::ShowAndActivate(dialog));
  }

  // Declared before the dialog and so destroyed after it: the recorder is still in place while the
  // dialog goes away.
  widgettest::BoxRecorder boxes;
  RecordingDialog dialog;
};

TEST_F(DialogFrameworkTest, ControlsSitWhereTheirDialogUnitsPutThem) {
  Open();
  for (const mfc::ControlTemplate& ct : TestResources().dialogs.at(kPlainDialog).controls) {
    if (ct.id == kLabel) continue;
    SCOPED_TRACE(ct.text);
    // A right and bottom edge are needed here, not a size, and MapDialogRect then turns the dialog
    // units into pixels in place.
    CRect expected{ct.x, ct.y, ct.x + ct.cx, ct.y + ct.cy};
    dialog.MapDialogRect(&expected);
    CRect actual;
    dialog.GetDlgItem(ct.id)->GetWindowRect(&actual);
    EXPECT_EQ(actual, expected);
  }
  CRect client;
  dialog.GetClientRect(&client);
  // The template size describes the client area, so 160 by 80 units must match it without caption
  // or frame.
  CRect size{0, 0, 160, 80};
  dialog.MapDialogRect(&size);
  EXPECT_EQ(client, size);
}

TEST_F(DialogFrameworkTest, DialogUnitsGrowWithTheDialogFont) {
  Open();
  RecordingDialog large(kLargeFontDialog);
  ASSERT_TRUE(large.Create());
  CRect small;
  CRect big;
  dialog.GetClientRect(&small);
  large.GetClientRect(&big);
  // Twice the point size: clearly more than one and a half times the pixels.
  EXPECT_GT(big.Width() * 2, small.Width() * 3);
  EXPECT_GT(big.Height() * 2, small.Height() * 3);
  large.DestroyWindow();
}

TEST_F(DialogFrameworkTest, DataExchangeMovesEveryValueBothWays) {
  Open();
  dialog.text = "typed by code";
  dialog.checked = TRUE;
  ASSERT_TRUE(dialog.UpdateData(FALSE));
  EXPECT_EQ(dialog.GetDlgItem(kEdit)->GetWindowText(), "typed by code");
  EXPECT_EQ(dialog.GetDlgItem(kCheck)->GetCheck(), 1);

  // The field is emptied so that the typed text stands alone, and the click turns the box from
  // checked, as set above, to unchecked.
  dialog.GetDlgItem(kEdit)->SetWindowText("");
  mfc::test::TypeText(*dialog.GetDlgItem(kEdit), "by the user");
  mfc::test::Click(*dialog.GetDlgItem(kCheck));
  ASSERT_TRUE(dialog.UpdateData(TRUE));
  EXPECT_EQ(dialog.text, "by the user");
  EXPECT_EQ(dialog.checked, FALSE);
}

TEST_F(DialogFrameworkTest, ClicksAndKeysReachTheMessageMap) {
  struct Case {
    const char* name;
    const char* keys;  // null: a click on kOtherButton
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"mnemonic of a button", "Alt+O", {"other"}},
      {"Enter presses the default button", "Return", {"go"}},
      {"click", nullptr, {"other"}},
      {"Escape is the Cancel command", "Escape", {"cancel"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same dialog object is used for each case, so events of the previous one must go before
    // its window is created again.
    dialog.events.clear();
    Open();
    // With the focus in the edit field no button has it, so Enter has to find the default button
    // by itself.
    dialog.GetDlgItem(kEdit)->SetFocus();
    if (c.keys) {
      mfc::test::PressKeys(dialog, c.keys);
    } else {
      mfc::test::Click(*dialog.GetDlgItem(kOtherButton));
    }
    // A mnemonic presses its button visibly: the click comes a moment later.
    EXPECT_TRUE(mfc::test::WaitUntil([&] { return !dialog.events.empty(); }));
    EXPECT_EQ(dialog.events, c.events);
    dialog.DestroyWindow();
  }
}

TEST_F(DialogFrameworkTest, DoModalEndsWithTheResultOfEndDialog) {
  // Called while DoModal is running. Escape goes through OnCancel, which ends the dialog with
  // IDCANCEL, and DoModal must return that value.
  boxes.onDialog = [](const mfc::ModalCall& call) -> INT_PTR {
    mfc::test::PressKeys(*call.dialog, "Escape");
    return 99;  // used only when Escape did not end the dialog
  };
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  ASSERT_EQ(boxes.calls.size(), 1u);
  EXPECT_EQ(boxes.calls[0].title, "Framework Test");
  // The window is gone once DoModal returns, which also leaves TearDown nothing to destroy.
  EXPECT_EQ(dialog.m_hWnd, nullptr);
  EXPECT_EQ(dialog.events, std::vector<std::string>{"cancel"});
}

TEST_F(DialogFrameworkTest, DoModalWithoutATemplateFails) {
  // No template has this id, so DoModal gives -1 before any modal call reaches the recorder.
  RecordingDialog missing(4242);
  EXPECT_EQ(missing.DoModal(), -1);
  EXPECT_TRUE(boxes.calls.empty());
}

TEST_F(DialogFrameworkTest, TimersDeliverTheirIdUntilKilled) {
  Open();
  EXPECT_EQ(dialog.SetTimer(5, 10, nullptr), 5u);
  EXPECT_EQ(dialog.SetTimer(5, 20, nullptr), 5u);  // replaces, does not add
  EXPECT_EQ(mfc::test::ArmedTimers(dialog), (std::map<UINT_PTR, UINT>{{5, 20}}));
  // Two events from one SetTimer show that the timer repeats until it is killed.
  ASSERT_TRUE(mfc::test::WaitUntil([&] { return dialog.events.size() >= 2; }));
  EXPECT_EQ(dialog.events[0], "timer 5");
  EXPECT_TRUE(dialog.KillTimer(5));
  // The first call removed the timer, so a second finds none and reports FALSE.
  EXPECT_FALSE(dialog.KillTimer(5));
  EXPECT_TRUE(mfc::test::ArmedTimers(dialog).empty());
  // Id 0 is refused, and the result 0 is the sign of failure.
  EXPECT_EQ(dialog.SetTimer(0, 10, nullptr), 0u);
}

TEST_F(DialogFrameworkTest, SystemMenuIsTheContextMenuWithWhatTheProgramAppends) {
  Open();
  CMenu* menu = dialog.GetSystemMenu(FALSE);
  ASSERT_NE(menu, nullptr);
  menu->AppendMenu(MF_SEPARATOR);
  menu->AppendMenu(MF_STRING, kExtraCommand, "&Extra");

  mfc::test::RightClick(dialog);
  ASSERT_TRUE(mfc::test::WaitUntil([] { return !mfc::test::PopupMenuTexts().empty(); }));
  // Empty strings are separators: three standard entries come first, then the two appended above.
  EXPECT_EQ(mfc::test::PopupMenuTexts(),
            (std::vector<std::string>{"&Move", "", "&Close\tAlt+F4", "", "&Extra"}));
  ASSERT_TRUE(mfc::test::ChoosePopupMenuItem("&Extra"));
  ASSERT_TRUE(mfc::test::WaitUntil([&] { return !dialog.events.empty(); }));
  EXPECT_EQ(dialog.events, std::vector<std::string>{"syscommand 32"});

  // Alt+Space opens it too; Close goes through the Cancel command.
  dialog.events.clear();
  ASSERT_TRUE(mfc::test::ShowAndActivate(dialog));  // the closed menu leaves no window active
  mfc::test::PressKeys(dialog, "Alt+Space");
  ASSERT_TRUE(mfc::test::WaitUntil([] { return !mfc::test::PopupMenuTexts().empty(); }));
  ASSERT_TRUE(mfc::test::ChoosePopupMenuItem("&Close\tAlt+F4"));
  ASSERT_TRUE(mfc::test::WaitUntil([&] { return dialog.events.size() >= 2; }));
  // 61536 is 0xF060, the value of SC_CLOSE.
  EXPECT_EQ(dialog.events, (std::vector<std::string>{"syscommand 61536", "cancel"}));
  EXPECT_FALSE(dialog.IsWindowVisible());
}

TEST_F(DialogFrameworkTest, RevertRestoresTheStandardSystemMenu) {
  Open();
  dialog.GetSystemMenu(FALSE)->AppendMenu(MF_STRING, kExtraCommand, "&Extra");
  // TRUE drops the changes and returns no menu, so the restored one has to be fetched with a
  // second call.
  EXPECT_EQ(dialog.GetSystemMenu(TRUE), nullptr);
  CMenu* menu = dialog.GetSystemMenu(FALSE);
  // Move, a separator and Close: the extra entry is gone, and index 1, the separator, has no
  // command to check.
  ASSERT_EQ(menu->GetMenuItemCount(), 3);
  EXPECT_EQ(menu->GetMenuItemID(0), SC_MOVE);
  EXPECT_EQ(menu->GetMenuItemID(2), SC_CLOSE);
}

TEST_F(DialogFrameworkTest, WithoutSysMenuStyleThereIsNoSystemMenu) {
  RecordingDialog plain(kNoSystemMenuDialog);
  ASSERT_TRUE(plain.Create());
  EXPECT_EQ(plain.GetSystemMenu(FALSE), nullptr);
  mfc::test::RightClick(plain);
  mfc::test::ProcessEvents();
  EXPECT_TRUE(mfc::test::PopupMenuTexts().empty());
  plain.DestroyWindow();
}

TEST_F(DialogFrameworkTest, MessageBoxesAreRealModalBoxesWithOwnerTitleAndIcon) {
  Open();
  // One answer serves both boxes; IDNO differs from the recorder's default IDOK, so the results
  // prove that it was passed through.
  boxes.answer = IDNO;
  EXPECT_EQ(dialog.MessageBox("Proceed?", "Question", MB_YESNO | MB_ICONQUESTION), IDNO);
  EXPECT_EQ(AfxMessageBox("From the application", MB_ICONERROR), IDNO);
  ASSERT_EQ(boxes.calls.size(), 2u);
  EXPECT_EQ(boxes.calls[0].kind, mfc::ModalCall::Kind::MessageBox);
  EXPECT_EQ(boxes.calls[0].title, "Question");
  EXPECT_EQ(boxes.calls[0].text, "Proceed?");
  // The type also carries the button bits, so it is masked before the icon is compared.
  EXPECT_EQ(boxes.calls[0].type & MB_ICONMASK, MB_ICONQUESTION);
  EXPECT_EQ(boxes.calls[0].owner, &dialog);
  EXPECT_EQ(boxes.calls[1].type & MB_ICONMASK, MB_ICONERROR);
}

TEST_F(DialogFrameworkTest, EnableWindowReportsThePreviousState) {
  Open();
  CWnd* button = dialog.GetDlgItem(kGoButton);
  // The result tells whether the window was disabled before: FALSE for the button that was
  // enabled, then TRUE when it is enabled again.
  EXPECT_FALSE(button->EnableWindow(FALSE));
  EXPECT_FALSE(button->IsWindowEnabled());
  EXPECT_TRUE(button->EnableWindow(TRUE));
  EXPECT_TRUE(button->IsWindowEnabled());
  EXPECT_EQ(dialog.GetDlgItem(999), nullptr);
}

TEST(CStringTest, FormatAndStringTable) {
  // This test has no fixture, so it installs the string table itself.
  mfc::SetResourceModule(&TestResources());
  CString s;
  s.Format("%s, %d/%02d", "x", 7, 5);
  EXPECT_EQ(s, "x, 7/05");
  EXPECT_TRUE(s.LoadString(7));
  EXPECT_EQ(s, "seven");
  EXPECT_FALSE(s.LoadString(8));
  // A failed load empties the string; it does not keep the "seven" from the load before.
  EXPECT_TRUE(s.IsEmpty());
}

TEST(AfxOleInitTest, InitialisesASingleThreadedApartmentOrFails) {
  ASSERT_TRUE(AfxOleInit());
  // The thread is already in a single-threaded apartment, so this request is refused. A refused
  // call is not counted, and the one AfxOleTerm brings the count back to 0.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  AfxOleTerm();
  EXPECT_EQ(com::test::CoInitializeCount(), 0);

  // The other way round: the thread joins the multithreaded apartment first, so AfxOleInit must
  // fail, and only this call needs its CoUninitialize.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_FALSE(AfxOleInit());
  CoUninitialize();
}

}  // namespace
