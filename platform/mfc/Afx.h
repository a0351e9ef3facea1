#pragma once
// The dialog framework the client is written against: application object,
// dialogs built from templates, data exchange, message maps, CString, message
// boxes, timers, the system menu and icons. Widgets live behind opaque
// handles, so no user of this header sees the toolkit underneath.

#include "platform/mfc/CString.h"
#include "platform/mfc/Resources.h"
#include "platform/win32/Types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------
// Types and constants, with the values the platform gives them.

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using INT_PTR = std::intptr_t;

namespace mfc::detail {
struct Window;       // the live widget behind a CWnd
struct PaintDevice;  // the painter of one paint message
}  // namespace mfc::detail
using HWND = mfc::detail::Window*;
using HDC = mfc::detail::PaintDevice*;
using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_ICONERASEBKGND = 0x0027;
inline constexpr UINT WM_QUERYDRAGICON = 0x0037;
inline constexpr UINT WM_INITDIALOG = 0x0110;
inline constexpr UINT WM_COMMAND = 0x0111;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_TIMER = 0x0113;

inline constexpr UINT BN_CLICKED = 0;

inline constexpr UINT SC_MOVE = 0xF010;
inline constexpr UINT SC_CLOSE = 0xF060;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

inline constexpr UINT ID_HELP = 0xE146;

// Message box types: buttons in the low nibble, icon in the next.
inline constexpr UINT MB_OK = 0x00;
inline constexpr UINT MB_OKCANCEL = 0x01;
inline constexpr UINT MB_YESNOCANCEL = 0x03;
inline constexpr UINT MB_YESNO = 0x04;
inline constexpr UINT MB_RETRYCANCEL = 0x05;
inline constexpr UINT MB_TYPEMASK = 0x0F;
inline constexpr UINT MB_ICONERROR = 0x10;
inline constexpr UINT MB_ICONQUESTION = 0x20;
inline constexpr UINT MB_ICONWARNING = 0x30;
inline constexpr UINT MB_ICONINFORMATION = 0x40;
inline constexpr UINT MB_ICONMASK = 0xF0;

inline constexpr UINT MF_STRING = 0x0000;
inline constexpr UINT MF_GRAYED = 0x0001;
inline constexpr UINT MF_SEPARATOR = 0x0800;

inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_RESTORE = 9;

inline constexpr int SM_CXICON = 11;
inline constexpr int SM_CYICON = 12;

constexpr WPARAM MAKEWPARAM(UINT low, UINT high) {
  return static_cast<WPARAM>((low & 0xFFFF) | ((high & 0xFFFF) << 16));
}
constexpr UINT LOWORD(WPARAM value) { return static_cast<UINT>(value & 0xFFFF); }
constexpr UINT HIWORD(WPARAM value) { return static_cast<UINT>((value >> 16) & 0xFFFF); }

// Size of the system's icons in pixels (32 for SM_CXICON and SM_CYICON), 0 for
// any other index.
int GetSystemMetrics(int index);

struct CRect {
  LONG left = 0;
  LONG top = 0;
  LONG right = 0;
  LONG bottom = 0;
  LONG Width() const { return right - left; }
  LONG Height() const { return bottom - top; }
  friend bool operator==(const CRect&, const CRect&) = default;
};

class CCmdTarget;
class CWnd;
class CDialog;
class CWinApp;

// ---------------------------------------------------------------------------
// Message maps: a table per class from messages (and, for WM_COMMAND, control
// or command ids with their notification code) to handlers. A class's table
// names its base's table; lookup walks from the most derived table down.

struct MessageMapEntry {
  UINT message = 0;
  UINT code = 0;  // WM_COMMAND only: the notification (BN_CLICKED) or 0 for menus
  UINT id = 0;    // WM_COMMAND only: the control or command id
  std::function<LRESULT(CCmdTarget& target, WPARAM wParam, LPARAM lParam)> handler;
};

struct MessageMap {
  const MessageMap* base = nullptr;
  std::vector<MessageMapEntry> entries;
};

namespace mfc {
// A click of button or check box id, or command id from a menu or key.
template <class T>
MessageMapEntry MapCommand(UINT id, void (T::*handler)()) {
  return {WM_COMMAND, BN_CLICKED, id, [handler](CCmdTarget& t, WPARAM, LPARAM) -> LRESULT {
            (static_cast<T&>(t).*handler)();
            return 0;
          }};
}
template <class T>
MessageMapEntry MapSysCommand(void (T::*handler)(UINT id, LPARAM lParam)) {
  return {WM_SYSCOMMAND, 0, 0, [handler](CCmdTarget& t, WPARAM w, LPARAM l) -> LRESULT {
            (static_cast<T&>(t).*handler)(static_cast<UINT>(w), l);
            return 0;
          }};
}
template <class T>
MessageMapEntry MapTimer(void (T::*handler)(UINT_PTR id)) {
  return {WM_TIMER, 0, 0, [handler](CCmdTarget& t, WPARAM w, LPARAM) -> LRESULT {
            (static_cast<T&>(t).*handler)(w);
            return 0;
          }};
}
template <class T>
MessageMapEntry MapPaint(void (T::*handler)()) {
  return {WM_PAINT, 0, 0, [handler](CCmdTarget& t, WPARAM, LPARAM) -> LRESULT {
            (static_cast<T&>(t).*handler)();
            return 0;
          }};
}
template <class T>
MessageMapEntry MapDestroy(void (T::*handler)()) {
  return {WM_DESTROY, 0, 0, [handler](CCmdTarget& t, WPARAM, LPARAM) -> LRESULT {
            (static_cast<T&>(t).*handler)();
            return 0;
          }};
}
template <class T>
MessageMapEntry MapQueryDragIcon(HCURSOR (T::*handler)()) {
  return {WM_QUERYDRAGICON, 0, 0, [handler](CCmdTarget& t, WPARAM, LPARAM) -> LRESULT {
            return reinterpret_cast<LRESULT>((static_cast<T&>(t).*handler)());
          }};
}
template <class T>
MessageMapEntry MapInitDialog(BOOL (T::*handler)()) {
  return {WM_INITDIALOG, 0, 0, [handler](CCmdTarget& t, WPARAM, LPARAM) -> LRESULT {
            return (static_cast<T&>(t).*handler)();
          }};
}
}  // namespace mfc

// Anything that answers messages through a message map.
class CCmdTarget {
 public:
  CCmdTarget() = default;
  CCmdTarget(const CCmdTarget&) = delete;
  CCmdTarget& operator=(const CCmdTarget&) = delete;
  virtual ~CCmdTarget() = default;

  // This class's table; derived classes return theirs, naming this as base.
  virtual const MessageMap* GetMessageMap() const;
  // Runs the first handler that the tables name for the message; false when
  // none does (result untouched).
  bool DispatchMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
};

// ---------------------------------------------------------------------------
// Menus: the system menu of a window is one of these.

class CMenu {
 public:
  struct Item {
    UINT flags = MF_STRING;
    UINT_PTR id = 0;
    std::string text;  // "&" marks the mnemonic; "\t" starts the key hint
  };

  // Appends an entry (MF_STRING with id and text) or a separator; TRUE.
  BOOL AppendMenu(UINT flags, UINT_PTR id = 0, LPCTSTR text = nullptr);
  // Number of entries, separators included.
  int GetMenuItemCount() const { return static_cast<int>(m_items.size()); }
  // Command id of entry index; 0 for a separator, -1 (as UINT) past the end.
  UINT GetMenuItemID(int index) const;
  // The entry's text, "" for a separator or past the end.
  CString GetMenuString(int index) const;
  const std::vector<Item>& Items() const { return m_items; }

 private:
  std::vector<Item> m_items;
};

// ---------------------------------------------------------------------------
// Painting.

// The device of one paint message: valid inside an OnPaint handler only.
class CPaintDC {
 public:
  explicit CPaintDC(CWnd* window);
  CPaintDC(const CPaintDC&) = delete;
  CPaintDC& operator=(const CPaintDC&) = delete;
  ~CPaintDC();

  HDC GetSafeHdc() const { return m_hdc; }
  // Draws the icon's big picture with its top left corner at x, y; FALSE
  // without an icon or outside a paint message.
  BOOL DrawIcon(int x, int y, HICON icon);

 private:
  HDC m_hdc = nullptr;
};

// ---------------------------------------------------------------------------
// Windows: dialogs and their controls.

class CDataExchange {
 public:
  CDataExchange(CWnd* dialog, BOOL saveAndValidate)
      : m_pDlgWnd(dialog), m_bSaveAndValidate(saveAndValidate) {}
  CWnd* m_pDlgWnd;
  BOOL m_bSaveAndValidate;  // TRUE: controls into members; FALSE: members into controls
};

// Moves text between control id and value, in the direction of dx.
void DDX_Text(CDataExchange* dx, int id, CString& value);
// Moves a check box's state (0 clear, 1 checked) between control id and value.
void DDX_Check(CDataExchange* dx, int id, int& value);

class CWnd : public CCmdTarget {
 public:
  CWnd() = default;
  ~CWnd() override;

  const MessageMap* GetMessageMap() const override;

  // Runs the message through the message maps, or its default processing
  // when no handler is named.
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
  // What the platform does with a message nobody handles.
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);

  HWND GetSafeHwnd() const { return m_hWnd; }
  // The text of a window: a dialog's caption, a control's text.
  void SetWindowText(LPCTSTR text);
  void GetWindowText(CString& text) const;
  CString GetWindowText() const;
  // Enables or disables; gives TRUE when the window was disabled before.
  BOOL EnableWindow(BOOL enable = TRUE);
  BOOL IsWindowEnabled() const;
  BOOL IsWindowVisible() const;
  // Shows, hides, minimises or restores; gives TRUE when it was visible before.
  BOOL ShowWindow(int command);
  // Minimised to an icon.
  BOOL IsIconic() const;
  // Puts the keyboard focus here; gives the window that had it, or null.
  CWnd* SetFocus();
  // The window of this program that has the keyboard focus, or null.
  static CWnd* GetFocus();
  // The control with this id, or null. The dialog owns it.
  CWnd* GetDlgItem(int id) const;
  // Control id of a control, -1 for a dialog or a control without one.
  int GetDlgCtrlID() const { return m_nID; }
  // Size of the client area in pixels, at 0,0.
  void GetClientRect(CRect* rect) const;
  // Position and size in pixels, relative to the parent's client area for a
  // control and to the screen for a dialog.
  void GetWindowRect(CRect* rect) const;

  // Arms timer id to send WM_TIMER every elapse ms, replacing one of the same
  // id; gives id, or 0 when id is 0, proc is not null or there is no window.
  UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc);
  // Stops timer id; FALSE when no such timer runs.
  BOOL KillTimer(UINT_PTR id);

  // The system menu (Move, Close, and what the program appends), shown as the
  // window's context menu (right click or Alt+Space); null without
  // WS_SYSMENU. revert TRUE restores the standard entries and gives null.
  CMenu* GetSystemMenu(BOOL revert);

  // Sets the big (32x32) or small (16x16) window icon; gives the previous one.
  HICON SetIcon(HICON icon, BOOL bigIcon);
  HICON GetIcon(BOOL bigIcon) const;

  // A modal message box owned by this window, titled caption (the
  // application's name when null); gives the button pressed (IDOK ...).
  int MessageBox(LPCTSTR text, LPCTSTR caption = nullptr, UINT type = MB_OK);

  // Check state of a check box: 1 checked, 0 clear; 0 for other windows.
  int GetCheck() const;
  void SetCheck(int state);

  // Runs handlers of the framework's defaults: derived classes call these
  // from their own handlers for "default processing".
  void OnSysCommand(UINT id, LPARAM lParam);
  void OnTimer(UINT_PTR id);
  void OnPaint();
  void OnDestroy();

  HWND m_hWnd = nullptr;

 protected:
  friend struct mfc::detail::Window;
  friend class CDialog;

  int m_nID = -1;
  DWORD m_dwStyle = 0;
  CWnd* m_pParentWnd = nullptr;  // borrowed
  std::vector<std::unique_ptr<CWnd>> m_controls;
  std::unique_ptr<CMenu> m_systemMenu;
  HICON m_bigIcon = nullptr;
  HICON m_smallIcon = nullptr;
};

class CButton : public CWnd {};

class CDialog : public CWnd {
 public:
  // A dialog from template id (looked up when it opens); parent owns it (the
  // main window when null).
  explicit CDialog(UINT templateId, CWnd* parent = nullptr);
  ~CDialog() override;

  const MessageMap* GetMessageMap() const override;
  LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

  // Builds the window, runs OnInitDialog and the dialog's own loop until
  // EndDialog; gives EndDialog's result, or -1 when the template is missing.
  INT_PTR DoModal();
  // Builds and shows the window without a loop of its own (modeless); FALSE
  // when the template is missing or the window exists.
  BOOL Create();
  // Sends WM_DESTROY and removes the window.
  BOOL DestroyWindow();
  // Ends DoModal with result (a modeless dialog is hidden).
  void EndDialog(int result);

  // Pushes members into the controls (WM_INITDIALOG's default); TRUE puts the
  // focus on the first tab stop, FALSE leaves it where the handler put it.
  virtual BOOL OnInitDialog();
  virtual void OnOK();
  virtual void OnCancel();
  virtual void DoDataExchange(CDataExchange* dx);
  // Runs DoDataExchange: saveAndValidate TRUE reads the controls into the
  // members, FALSE pushes the members into the controls.
  BOOL UpdateData(BOOL saveAndValidate = TRUE);

  // Converts dialog units into pixels after this dialog's font: x by a
  // quarter, y by an eighth of the font's average character size.
  void MapDialogRect(CRect* rect) const;
  UINT GetTemplateId() const { return m_nIDTemplate; }

 private:
  // Makes the dialog's window from its template, then each control's.
  bool BuildWindow();
  // Makes the window of one control of the template as wnd's, inside the dialog.
  void MakeControl(const mfc::ControlTemplate& ct, CWnd& wnd);
  // Sizes and places the control's window and gives it its focus policy; a
  // tab stop follows previousTabStop (null for the first). Gives the tab stop
  // the next control follows.
  HWND PlaceControl(const mfc::ControlTemplate& ct, CWnd& wnd, HWND previousTabStop);

  UINT m_nIDTemplate;
  CWnd* m_pOwner;
  int m_baseUnitX = 0;
  int m_baseUnitY = 0;
};

// ---------------------------------------------------------------------------
// The application.

class CWinApp : public CCmdTarget {
 public:
  // The one application object; appName titles its message boxes.
  explicit CWinApp(LPCTSTR appName = nullptr);
  ~CWinApp() override;

  const MessageMap* GetMessageMap() const override;

  // Starts the program; FALSE ends it without running the message loop.
  virtual BOOL InitInstance();
  // Runs the message loop until the last window closes, then ExitInstance.
  virtual int Run();
  // The exit code of the program.
  virtual int ExitInstance();

  // The icon resource id, or null when there is none.
  HICON LoadIcon(UINT id) const;
  // Dialog-based programs do without a help file: nothing happens.
  void OnHelp();
  BOOL Enable3dControls() { return TRUE; }

  CString m_pszAppName;
  CWnd* m_pMainWnd = nullptr;  // borrowed
};

// The application object, or null before it is constructed.
CWinApp* AfxGetApp();
// The application's main window, or null.
CWnd* AfxGetMainWnd();
// Initialises COM for this thread as a single-threaded apartment, balanced
// when the program ends; FALSE when the thread already runs COM otherwise.
BOOL AfxOleInit();
// Balances every successful AfxOleInit of this thread; AfxWinMain calls it
// when the program ends.
void AfxOleTerm();
// Hosting of controls: there is nothing to set up here.
void AfxEnableControlContainer();
// A message box titled with the application's name, owned by the main window.
int AfxMessageBox(LPCTSTR text, UINT type = MB_OK);
// Entry of the program: runs the application object. main() calls it.
int AfxWinMain(int argc, char** argv);

namespace mfc {

// Owns the toolkit's application for the life of a program or a test.
// Needs a display (DISPLAY, WAYLAND_DISPLAY) or QT_QPA_PLATFORM.
class Application {
 public:
  Application(int& argc, char** argv);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  ~Application();

  // True when widgets can be shown here (a display or a platform is named).
  static bool HasDisplay();

 private:
  struct Impl;
  std::unique_ptr<Impl> m_impl;
};

// A message box or a modal dialog that has just been shown.
struct ModalCall {
  enum class Kind { MessageBox, Dialog };
  Kind kind = Kind::MessageBox;
  std::string title;          // caption of the box or the dialog
  std::string text;           // the box's text; "" for a dialog
  UINT type = MB_OK;          // the box's MB_ flags (buttons and icon)
  CWnd* owner = nullptr;      // the window that owns it, or null
  CDialog* dialog = nullptr;  // the dialog itself (Kind::Dialog)
};

// While set, every message box and modal dialog, once shown, is handed to the
// seam and closed with the button id or dialog result it gives. Tests answer
// boxes this way; an empty function lets the user answer again.
void SetModalSeam(std::function<INT_PTR(const ModalCall&)> seam);

}  // namespace mfc
