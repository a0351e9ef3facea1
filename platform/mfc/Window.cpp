/*
 * Runs MFC-style windows and dialogs on Qt widgets. A CWnd holds a handle that names its widget,
 * and a widget property leads back to the CWnd. Qt events become messages: SendMessage searches
 * the message maps from the derived class to the base and falls back to DefWindowProc. BuildWindow
 * creates a dialog and its controls from a template, WM_INITDIALOG then fills them, and
 * DestroyWindow takes everything down in a fixed order. Escape, the close box and the system
 * menu's Close end up as the Cancel command, so a dialog's own handler decides whether it closes.
 */
#include "platform/mfc/Afx.h"

#include "platform/mfc/detail/Window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QWindow>

namespace mfc::detail {
namespace {

// Name of the dynamic property that holds a widget's CWnd pointer. BuildWindow and MakeControl set
// it, WindowOf reads it.
constexpr const char* kWndProperty = "mfcWnd";

// Text of a control whose "&" marks a mnemonic, as the user sees it: "&&"
// stands for one "&", a single "&" is dropped.
QString WithoutMnemonic(const std::string& text) {
  QString shown;
  const QString source = QString::fromStdString(text);
  for (qsizetype i = 0; i < source.size(); ++i) {
    // Skips the "&" and copies whatever follows, so "&Save" gives "Save" and "R&&D" gives "R&D".
    // An "&" at the very end has nothing after it and is kept.
    if (source[i] == QLatin1Char('&') && i + 1 < source.size()) {
      ++i;
    }
    shown += source[i];
  }
  return shown;
}

// A check box that answers a click anywhere in its rectangle, as the
// platform's do, not only on its box and text.
class CheckBox : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;

 protected:
  bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

// Rounds a * b / c to the nearest integer, as the platform's MulDiv does.
int MulDiv(int a, int b, int c) {
  // The product is widened so that it cannot overflow int. Half of c is added away from zero
  // before the truncating division: 7 * 6 / 4 is 10.5 and gives (42 + 2) / 4 = 11, and -42 gives
  // -11. This needs a positive c.
  const long long product = static_cast<long long>(a) * b;
  return static_cast<int>((product >= 0 ? product + c / 2 : product - c / 2) / c);
}

}  // namespace

// Climbs through the parents, so a widget nested inside a control still resolves to that control.
// Null when neither the widget nor an ancestor carries the property.
CWnd* WindowOf(const QWidget* widget) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    const QVariant value = w->property(kWndProperty);
    if (value.isValid()) return static_cast<CWnd*>(value.value<void*>());
  }
  return nullptr;
}

QPixmap BigPixmap(HICON icon) {
  if (!icon || icon->big.empty()) return {};
  return QPixmap(icon->big.data());
}

QIcon ToQIcon(HICON icon) {
  QIcon result;
  if (!icon) return result;
  if (!icon->big.empty()) result.addPixmap(QPixmap(icon->big.data()));
  if (!icon->small.empty()) result.addPixmap(QPixmap(icon->small.data()));
  return result;
}

void TimerSink::timerEvent(QTimerEvent* event) {
  for (const auto& [id, timer] : timers) {
    if (timer.qtId == event->timerId()) {
      // The handler may set or kill timers and so change the map being walked; the loop must not
      // continue after this call.
      m_owner->SendMessage(WM_TIMER, id, 0);
      return;
    }
  }
}

DialogWidget::DialogWidget(CDialog* owner, QWidget* parent, Qt::WindowFlags flags)
    : QDialog(parent, flags), m_owner(owner) {
  // The system menu from the keyboard, as on the original platform.
  auto* shortcut = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Space), this);
  connect(shortcut, &QShortcut::activated, this,
          [this] { ShowSystemMenu(mapToGlobal(QPoint(0, 0))); });
}

// Escape, and every other way the toolkit cancels a dialog, is the Cancel command.
void DialogWidget::reject() { m_owner->SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED)); }

// The close box is the system menu's Close.
void DialogWidget::closeEvent(QCloseEvent* event) {
  // EndDialog sets ending while it finishes the dialog, and a close during that time is let
  // through. Other closes are refused and sent on as SC_CLOSE, which becomes WM_CLOSE and then
  // Cancel; the dialog stays open unless that handler ends it.
  if (m_owner->m_hWnd && m_owner->m_hWnd->ending) {
    event->accept();
    return;
  }
  event->ignore();
  m_owner->SendMessage(WM_SYSCOMMAND, SC_CLOSE, 0);
}

void DialogWidget::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  if (!m_owner->m_hWnd) return;
  QPainter painter(this);
  PaintDevice device{&painter, this};
  // Lends the painter to a CPaintDC created while WM_PAINT is handled. The device lives on this
  // stack frame, so the pointer is cleared afterwards; a CPaintDC made for the window at another
  // time finds null and its DrawIcon returns FALSE.
  m_owner->m_hWnd->paint = &device;
  m_owner->SendMessage(WM_PAINT);
  if (m_owner->m_hWnd) m_owner->m_hWnd->paint = nullptr;
}

void DialogWidget::contextMenuEvent(QContextMenuEvent* event) {
  ShowSystemMenu(event->globalPos());
  event->accept();
}

void DialogWidget::ShowSystemMenu(const QPoint& globalPos) {
  CMenu* menu = m_owner->GetSystemMenu(FALSE);
  if (!menu) return;
  auto* popup = new QMenu(this);
  // popup() returns at once while the menu stays open, so the menu lives on the heap and deletes
  // itself when it closes.
  popup->setAttribute(Qt::WA_DeleteOnClose);
  for (const CMenu::Item& item : menu->Items()) {
    if (item.flags & MF_SEPARATOR) {
      popup->addSeparator();
      continue;
    }
    QAction* action = popup->addAction(QString::fromStdString(item.text));
    action->setEnabled(!(item.flags & MF_GRAYED));
    // Copied because the lambda runs long after this loop, when the item it came from may no
    // longer exist.
    const UINT_PTR id = item.id;
    // The command runs once the menu is gone, as the platform posts it.
    connect(action, &QAction::triggered, this, [this, id] {
      // With this as the context object, a command still waiting is dropped if the dialog is
      // deleted first.
      QTimer::singleShot(0, this, [this, id] { m_owner->SendMessage(WM_SYSCOMMAND, id, 0); });
    });
  }
  popup->popup(globalPos);
}

}  // namespace mfc::detail

using mfc::detail::DialogWidget;
using mfc::detail::Window;

// Just the two icon metrics are supported; other indexes give 0.
int GetSystemMetrics(int index) { return index == SM_CXICON || index == SM_CYICON ? 32 : 0; }

// ---------------------------------------------------------------------------
// Message maps.

const MessageMap* CCmdTarget::GetMessageMap() const {
  // The root of the chain: its null base ends the walk in DispatchMessage.
  static const MessageMap map{nullptr, {}};
  return &map;
}

// The first match wins, and derived maps come first, so a derived entry replaces a base entry for
// the same message. WM_COMMAND must also match in both halves of wParam: MAKEWPARAM(IDOK,
// BN_CLICKED) has the id in the low word and the notification code in the high word. When nothing
// matches, result is left as it was.
bool CCmdTarget::DispatchMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  for (const MessageMap* map = GetMessageMap(); map; map = map->base) {
    for (const MessageMapEntry& entry : map->entries) {
      if (entry.message != message) continue;
      if (message == WM_COMMAND && (entry.id != LOWORD(wParam) || entry.code != HIWORD(wParam))) {
        continue;
      }
      result = entry.handler(*this, wParam, lParam);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Menus.

BOOL CMenu::AppendMenu(UINT flags, UINT_PTR id, LPCTSTR text) {
  if (flags & MF_SEPARATOR) {
    // A separator's id and text are dropped, so GetMenuItemID gives 0 for it, while an index out
    // of range gives -1 as an unsigned value.
    m_items.push_back({flags, 0, {}});
  } else {
    m_items.push_back({flags, id, text ? text : ""});
  }
  return TRUE;
}

UINT CMenu::GetMenuItemID(int index) const {
  if (index < 0 || index >= GetMenuItemCount()) return static_cast<UINT>(-1);
  return static_cast<UINT>(m_items[static_cast<std::size_t>(index)].id);
}

CString CMenu::GetMenuString(int index) const {
  if (index < 0 || index >= GetMenuItemCount()) return {};
  return CString(m_items[static_cast<std::size_t>(index)].text);
}

// ---------------------------------------------------------------------------
// Painting.

CPaintDC::CPaintDC(CWnd* window) {
  if (window && window->m_hWnd) m_hdc = window->m_hWnd->paint;
}

CPaintDC::~CPaintDC() = default;

BOOL CPaintDC::DrawIcon(int x, int y, HICON icon) {
  if (!m_hdc || !icon) return FALSE;
  m_hdc->painter->drawPixmap(x, y, mfc::detail::BigPixmap(icon));
  return TRUE;
}

// ---------------------------------------------------------------------------
// Data exchange.

void DDX_Text(CDataExchange* dx, int id, CString& value) {
  CWnd* control = dx->m_pDlgWnd->GetDlgItem(id);
  if (!control) return;
  if (dx->m_bSaveAndValidate) {
    control->GetWindowText(value);
  } else {
    control->SetWindowText(value);
  }
}

void DDX_Check(CDataExchange* dx, int id, int& value) {
  CWnd* control = dx->m_pDlgWnd->GetDlgItem(id);
  if (!control) return;
  if (dx->m_bSaveAndValidate) {
    // GetCheck gives 0 for a control that is not a check box, so saving from such an id stores 0
    // in value.
    value = control->GetCheck();
  } else {
    control->SetCheck(value);
  }
}

// ---------------------------------------------------------------------------
// CWnd.

CWnd::~CWnd() { delete m_hWnd; }

const MessageMap* CWnd::GetMessageMap() const {
  // The base map is fetched with a qualified call. A plain virtual call would reach the derived
  // class's version, which asks for this map again while it is still being initialised.
  static const MessageMap map{CCmdTarget::GetMessageMap(), {}};
  return &map;
}

// Synchronous: the handler has finished when this returns. A handler's result is returned even
// when it is 0; the default runs just when no map entry matched.
LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (DispatchMessage(message, wParam, lParam, result)) return result;
  return DefWindowProc(message, wParam, lParam);
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  (void)lParam;
  switch (message) {
    case WM_SYSCOMMAND:
      // The low four bits of a system command are reserved for the system's own use, so they are
      // masked off before comparing: 0xF061 still counts as 0xF060.
      switch (static_cast<UINT>(wParam) & 0xFFF0) {
        case SC_CLOSE: return SendMessage(WM_CLOSE);
        case SC_MOVE:
          if (m_hWnd && m_hWnd->widget && m_hWnd->widget->windowHandle()) {
            (void)m_hWnd->widget->windowHandle()->startSystemMove();
          }
          return 0;
        default: return 0;
      }
    case WM_ICONERASEBKGND:
      // The background can be erased just while paintEvent has lent its device; 0 tells the sender
      // that nothing was erased.
      if (m_hWnd && m_hWnd->paint) {
        HDC dc = m_hWnd->paint;
        dc->painter->fillRect(dc->widget->rect(), dc->widget->palette().window());
        return 1;
      }
      return 0;
    case WM_QUERYDRAGICON: return reinterpret_cast<LRESULT>(m_bigIcon);
    default: return 0;
  }
}

// These default handlers go straight to DefWindowProc. An override can call them for the default
// behaviour, whereas SendMessage would find the override again and recurse without end.
void CWnd::OnSysCommand(UINT id, LPARAM lParam) { (void)DefWindowProc(WM_SYSCOMMAND, id, lParam); }
void CWnd::OnTimer(UINT_PTR id) { (void)DefWindowProc(WM_TIMER, id, 0); }
void CWnd::OnPaint() { (void)DefWindowProc(WM_PAINT, 0, 0); }
void CWnd::OnDestroy() { (void)DefWindowProc(WM_DESTROY, 0, 0); }

void CWnd::SetWindowText(LPCTSTR text) {
  if (!m_hWnd || !m_hWnd->widget) return;
  const std::string value = text ? text : "";
  QWidget* w = m_hWnd->widget;
  // Must come before the switch: BuildWindow stores ControlKind::Static as the kind of a dialog,
  // and the Static case would cast its widget to a QLabel.
  if (m_hWnd->isDialog) {
    w->setWindowTitle(QString::fromStdString(value));
    return;
  }
  switch (m_hWnd->kind) {
    case mfc::ControlKind::PushButton:
    case mfc::ControlKind::DefPushButton:
    case mfc::ControlKind::AutoCheckBox:
      static_cast<QAbstractButton*>(w)->setText(QString::fromStdString(value));
      break;
    case mfc::ControlKind::Edit:
      static_cast<QLineEdit*>(w)->setText(QString::fromStdString(value));
      break;
    case mfc::ControlKind::Static:
      // The label shows the text without its mnemonic mark, so the full text is kept in a property
      // for GetWindowText: "&Name" is displayed as "Name" but read back as "&Name".
      w->setProperty("mfcText", QString::fromStdString(value));
      static_cast<QLabel*>(w)->setText(m_dwStyle & SS_NOPREFIX
                                           ? QString::fromStdString(value)
                                           : mfc::detail::WithoutMnemonic(value));
      break;
    case mfc::ControlKind::Icon: break;
  }
}

void CWnd::GetWindowText(CString& text) const { text = GetWindowText(); }

CString CWnd::GetWindowText() const {
  if (!m_hWnd || !m_hWnd->widget) return {};
  QWidget* w = m_hWnd->widget;
  if (m_hWnd->isDialog) return CString(w->windowTitle().toStdString());
  switch (m_hWnd->kind) {
    case mfc::ControlKind::PushButton:
    case mfc::ControlKind::DefPushButton:
    case mfc::ControlKind::AutoCheckBox:
      return CString(static_cast<QAbstractButton*>(w)->text().toStdString());
    case mfc::ControlKind::Edit: return CString(static_cast<QLineEdit*>(w)->text().toStdString());
    case mfc::ControlKind::Static: return CString(w->property("mfcText").toString().toStdString());
    case mfc::ControlKind::Icon: return {};
  }
  return {};
}

BOOL CWnd::EnableWindow(BOOL enable) {
  if (!m_hWnd || !m_hWnd->widget) return FALSE;
  // Returns the state before the change, TRUE if the window was disabled. Qt also reports a widget
  // as disabled while its parent is, so a control in a disabled dialog counts as disabled here.
  const BOOL wasDisabled = m_hWnd->widget->isEnabled() ? FALSE : TRUE;
  m_hWnd->widget->setEnabled(enable != FALSE);
  return wasDisabled;
}

BOOL CWnd::IsWindowEnabled() const {
  return m_hWnd && m_hWnd->widget && m_hWnd->widget->isEnabled() ? TRUE : FALSE;
}

BOOL CWnd::IsWindowVisible() const {
  return m_hWnd && m_hWnd->widget && m_hWnd->widget->isVisible() ? TRUE : FALSE;
}

BOOL CWnd::ShowWindow(int command) {
  if (!m_hWnd || !m_hWnd->widget) return FALSE;
  QWidget* w = m_hWnd->widget;
  // The return value tells whether the window was visible before, not whether the command worked.
  const BOOL wasVisible = w->isVisible() ? TRUE : FALSE;
  switch (command) {
    case SW_HIDE: w->hide(); break;
    case SW_MINIMIZE: w->showMinimized(); break;
    case SW_RESTORE:
    case SW_SHOWNORMAL: w->showNormal(); break;
    default: w->show(); break;
  }
  return wasVisible;
}

BOOL CWnd::IsIconic() const {
  return m_hWnd && m_hWnd->widget && m_hWnd->widget->isMinimized() ? TRUE : FALSE;
}

CWnd* CWnd::SetFocus() {
  // Read before the focus moves. Null when no widget of this application has the focus, or when
  // the focused one belongs to no CWnd.
  CWnd* previous = GetFocus();
  if (m_hWnd && m_hWnd->widget) m_hWnd->widget->setFocus(Qt::OtherFocusReason);
  return previous;
}

CWnd* CWnd::GetFocus() {
  QWidget* focus = QApplication::focusWidget();
  return focus ? mfc::detail::WindowOf(focus) : nullptr;
}

CWnd* CWnd::GetDlgItem(int id) const {
  for (const auto& control : m_controls) {
    // IDC_STATIC is shared by controls without an id of their own, so it never identifies one.
    // With duplicate ids the first control in template order is returned.
    if (control->m_nID == id && id != IDC_STATIC) return control.get();
  }
  return nullptr;
}

// The pointers are borrowed from m_controls and become invalid when DestroyWindow clears it.
std::vector<CWnd*> mfc::detail::Window::ControlsOf(const CWnd& window) {
  std::vector<CWnd*> controls;
  controls.reserve(window.m_controls.size());
  for (const auto& control : window.m_controls) controls.push_back(control.get());
  return controls;
}

void CWnd::GetClientRect(CRect* rect) const {
  if (!rect) return;
  *rect = {};
  if (!m_hWnd || !m_hWnd->widget) return;
  const QRect r = m_hWnd->widget->rect();
  *rect = {0, 0, r.width(), r.height()};
}

void CWnd::GetWindowRect(CRect* rect) const {
  if (!rect) return;
  *rect = {};
  if (!m_hWnd || !m_hWnd->widget) return;
  // CRect's right and bottom lie one past the last pixel, but QRect::right() is the last pixel
  // itself. With left 10 and width 100 it would give 109 where 110 is needed, hence the sums.
  const QRect r = m_hWnd->widget->geometry();
  *rect = {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc) {
  // Timers work through WM_TIMER alone: a callback is refused, as is id 0, because 0 is the
  // failure result.
  if (id == 0 || proc || !m_hWnd || !m_hWnd->widget) return 0;
  if (!m_hWnd->timers) m_hWnd->timers = new mfc::detail::TimerSink(this, m_hWnd->widget);
  auto& timers = m_hWnd->timers->timers;
  // Setting an id again replaces its timer. The old Qt timer must be killed first, or it would
  // keep firing with a qtId that timerEvent can no longer find.
  if (auto it = timers.find(id); it != timers.end()) {
    m_hWnd->timers->killTimer(it->second.qtId);
    timers.erase(it);
  }
  const int qtId = m_hWnd->timers->startTimer(static_cast<int>(elapse), Qt::PreciseTimer);
  if (qtId == 0) return 0;
  timers[id] = {qtId, elapse};
  return id;
}

BOOL CWnd::KillTimer(UINT_PTR id) {
  if (!m_hWnd || !m_hWnd->timers) return FALSE;
  auto& timers = m_hWnd->timers->timers;
  auto it = timers.find(id);
  if (it == timers.end()) return FALSE;
  m_hWnd->timers->killTimer(it->second.qtId);
  timers.erase(it);
  return TRUE;
}

namespace {
std::unique_ptr<CMenu> StandardSystemMenu() {
  auto menu = std::make_unique<CMenu>();
  menu->AppendMenu(MF_STRING, SC_MOVE, "&Move");
  menu->AppendMenu(MF_SEPARATOR);
  menu->AppendMenu(MF_STRING, SC_CLOSE, "&Close\tAlt+F4");
  return menu;
}
}  // namespace

// The menu is created on first use and then kept, so entries a caller appends appear the next time
// ShowSystemMenu reads it. Reverting builds a fresh menu and returns null; pointers from earlier
// calls are then invalid. Without WS_SYSMENU there is no menu.
CMenu* CWnd::GetSystemMenu(BOOL revert) {
  if (!m_hWnd || !(m_dwStyle & WS_SYSMENU)) return nullptr;
  if (revert) {
    m_systemMenu = StandardSystemMenu();
    return nullptr;
  }
  if (!m_systemMenu) m_systemMenu = StandardSystemMenu();
  return m_systemMenu.get();
}

HICON CWnd::SetIcon(HICON icon, BOOL bigIcon) {
  HICON& slot = bigIcon ? m_bigIcon : m_smallIcon;
  HICON previous = slot;
  slot = icon;
  if (m_hWnd && m_hWnd->widget) {
    // setWindowIcon replaces the whole icon, so the combined one is rebuilt from both slots
    // whichever of them changed.
    QIcon combined;
    for (HICON each : {m_bigIcon, m_smallIcon}) {
      if (!each) continue;
      // The big slot gives the 32x32 picture, the small slot the 16x16 one.
      const auto& xpm = each == m_smallIcon && !each->small.empty() ? each->small : each->big;
      if (!xpm.empty()) combined.addPixmap(QPixmap(xpm.data()));
    }
    m_hWnd->widget->setWindowIcon(combined);
  }
  return previous;
}

HICON CWnd::GetIcon(BOOL bigIcon) const { return bigIcon ? m_bigIcon : m_smallIcon; }

int CWnd::MessageBox(LPCTSTR text, LPCTSTR caption, UINT type) {
  return mfc::detail::RunMessageBox(this, text, caption, type);
}

int CWnd::GetCheck() const {
  // The kind is tested before the cast because other widgets are not QCheckBox objects. Dialogs
  // and other controls read as unchecked.
  if (!m_hWnd || !m_hWnd->widget || m_hWnd->kind != mfc::ControlKind::AutoCheckBox) return 0;
  return static_cast<QCheckBox*>(m_hWnd->widget.data())->isChecked() ? 1 : 0;
}

void CWnd::SetCheck(int state) {
  if (!m_hWnd || !m_hWnd->widget || m_hWnd->kind != mfc::ControlKind::AutoCheckBox) return;
  static_cast<QCheckBox*>(m_hWnd->widget.data())->setChecked(state != 0);
}

// ---------------------------------------------------------------------------
// CDialog.

CDialog::CDialog(UINT templateId, CWnd* parent) : m_nIDTemplate(templateId), m_pOwner(parent) {}

CDialog::~CDialog() {
  // The derived class is already destroyed here, so WM_DESTROY reaches no handler in its map. A
  // dialog that handles WM_DESTROY has to be destroyed before its destructor runs.
  if (m_hWnd) DestroyWindow();
}

const MessageMap* CDialog::GetMessageMap() const {
  static const MessageMap map{CWnd::GetMessageMap(),
                              {
                                  mfc::MapInitDialog(&CDialog::OnInitDialog),
                                  mfc::MapCommand(IDOK, &CDialog::OnOK),
                                  mfc::MapCommand(IDCANCEL, &CDialog::OnCancel),
                              }};
  return &map;
}

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // A dialog closes through its Cancel command.
  if (message == WM_CLOSE) return SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED));
  return CWnd::DefWindowProc(message, wParam, lParam);
}

BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  // TRUE lets DoModal and Create focus the first tab stop. An override that has set the focus
  // itself returns FALSE to keep it.
  return TRUE;
}

void CDialog::OnOK() {
  // The controls are copied into the members first, while they still exist; DoModal destroys them
  // before it returns.
  if (UpdateData(TRUE)) EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

void CDialog::DoDataExchange(CDataExchange* dx) { (void)dx; }

BOOL CDialog::UpdateData(BOOL saveAndValidate) {
  if (!m_hWnd) return FALSE;
  CDataExchange dx(this, saveAndValidate);
  DoDataExchange(&dx);
  return TRUE;
}

// Four horizontal units make one average character width and eight vertical units one character
// height. With base units of 6 and 13, a width of 50 becomes 50 * 6 / 4 = 75 pixels and a height
// of 14 becomes 22.75, rounded to 23. The base units must be set before this is called.
void CDialog::MapDialogRect(CRect* rect) const {
  if (!rect) return;
  using mfc::detail::MulDiv;
  rect->left = MulDiv(rect->left, m_baseUnitX, 4);
  rect->right = MulDiv(rect->right, m_baseUnitX, 4);
  rect->top = MulDiv(rect->top, m_baseUnitY, 8);
  rect->bottom = MulDiv(rect->bottom, m_baseUnitY, 8);
}

bool CDialog::BuildWindow() {
  using mfc::ControlKind;
  const mfc::DialogTemplate* tmpl = mfc::FindDialogTemplate(m_nIDTemplate);
  // An existing window also fails the call, so a second DoModal or Create leaves the open dialog
  // as it is.
  if (!tmpl || m_hWnd) return false;

  // Without a parent the owner is the main window, else the active window.
  CWnd* owner = m_pOwner ? m_pOwner : AfxGetMainWnd();
  // A window cannot own itself, which would happen while the main window is being built, and an
  // owner without a handle has no widget to serve as parent.
  if (owner == this || (owner && !owner->m_hWnd)) owner = nullptr;
  // The active window is tried just when the caller named no parent; a named parent without a
  // window leaves the dialog unowned.
  if (!owner && !m_pOwner) {
    owner = mfc::detail::WindowOf(QApplication::activeWindow());
    if (owner == this || (owner && !owner->m_hWnd)) owner = nullptr;
  }
  m_pParentWnd = owner;
  QWidget* parentWidget = owner ? owner->m_hWnd->widget.data() : nullptr;

  Qt::WindowFlags flags = (tmpl->exStyle & WS_EX_APPWINDOW) ? Qt::Window : Qt::Dialog;
  // Switches off Qt's default window decorations, so title bar, system menu and close button
  // appear just where the template's style asks for them.
  flags |= Qt::CustomizeWindowHint;
  if (tmpl->style & WS_CAPTION) flags |= Qt::WindowTitleHint;
  if (tmpl->style & WS_SYSMENU) flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;

  auto* widget = new DialogWidget(this, parentWidget, flags);
  widget->setProperty(mfc::detail::kWndProperty, QVariant::fromValue<void*>(this));
  m_hWnd = new Window{widget, this, true, ControlKind::Static, nullptr, nullptr, false};
  m_dwStyle = tmpl->style;
  m_nID = -1;

  // The template names a font; where it is missing the system's substitute
  // for a sans-serif face of that size takes its place.
  QFont font(QString::fromStdString(tmpl->fontName));
  font.setStyleHint(QFont::SansSerif);
  font.setPointSize(tmpl->fontPointSize > 0 ? tmpl->fontPointSize : 8);
  widget->setFont(font);
  // Measured after the font is set, since the base units that scale the whole layout come from it.
  const QFontMetrics metrics(widget->font());
  const int alphabet = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // The average width of the 52 letters, rounded to the nearest pixel: 338 / 26 = 13 is twice the
  // average of 6.5, and (13 + 1) / 2 gives 7.
  m_baseUnitX = (alphabet / 26 + 1) / 2;
  m_baseUnitY = metrics.height();

  widget->setWindowTitle(QString::fromStdString(tmpl->caption));
  CRect client{0, 0, tmpl->cx, tmpl->cy};
  MapDialogRect(&client);
  // The template's size is that of the client area. A dialog with a modal frame cannot be resized
  // by the user; others merely start at this size.
  if (tmpl->style & DS_MODALFRAME) {
    widget->setFixedSize(client.Width(), client.Height());
  } else {
    widget->resize(client.Width(), client.Height());
  }

  HWND previousTabStop = nullptr;
  for (const mfc::ControlTemplate& ct : tmpl->controls) {
    const bool isButton = ct.kind == ControlKind::PushButton ||
                          ct.kind == ControlKind::DefPushButton ||
                          ct.kind == ControlKind::AutoCheckBox;
    std::unique_ptr<CWnd> wnd = isButton ? std::make_unique<CButton>() : std::make_unique<CWnd>();
    MakeControl(ct, *wnd);
    previousTabStop = PlaceControl(ct, *wnd, previousTabStop);
    // Taken before the move leaves wnd empty.
    CWnd* raw = wnd.get();
    m_controls.push_back(std::move(wnd));
    // Edit and static controls get their text here and not in MakeControl. The call needs the
    // handle and the style bits that MakeControl has stored, as SS_NOPREFIX decides what a label
    // shows.
    raw->SetWindowText(ct.text.c_str());
  }
  return true;
}

void CDialog::MakeControl(const mfc::ControlTemplate& ct, CWnd& wnd) {
  using mfc::ControlKind;
  QWidget* dialog = m_hWnd->widget;
  CWnd* raw = &wnd;
  // A click on a button or check box is the parent's BN_CLICKED command.
  const auto clicked = [raw, id = ct.id] {
    if (raw->m_pParentWnd) raw->m_pParentWnd->SendMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED));
  };
  QWidget* control = nullptr;
  switch (ct.kind) {
    case ControlKind::PushButton:
    case ControlKind::DefPushButton: {
      auto* button = new QPushButton(QString::fromStdString(ct.text), dialog);
      // An auto-default button takes over Enter while it has the focus; otherwise Enter goes to
      // the button made default on the next line.
      button->setAutoDefault(true);
      button->setDefault(ct.kind == ControlKind::DefPushButton);
      QObject::connect(button, &QPushButton::clicked, dialog, clicked);
      control = button;
      break;
    }
    case ControlKind::AutoCheckBox: {
      auto* box = new mfc::detail::CheckBox(QString::fromStdString(ct.text), dialog);
      QObject::connect(box, &QCheckBox::clicked, dialog, clicked);
      control = box;
      break;
    }
    case ControlKind::Edit: {
      auto* edit = new QLineEdit(dialog);
      edit->setFrame((ct.style & WS_BORDER) != 0);
      control = edit;
      break;
    }
    case ControlKind::Static: {
      auto* label = new QLabel(dialog);
      label->setTextFormat(Qt::PlainText);
      label->setWordWrap(true);
      Qt::Alignment align = (ct.style & SS_CENTER) ? Qt::AlignHCenter : Qt::AlignLeft;
      align |= (ct.style & SS_CENTERIMAGE) ? Qt::AlignVCenter : Qt::AlignTop;
      label->setAlignment(align);
      if (ct.style & SS_SUNKEN) label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
      control = label;
      break;
    }
    case ControlKind::Icon: {
      auto* label = new QLabel(dialog);
      // An unknown icon id gives an empty pixmap, so the control stays blank and the dialog still
      // opens.
      label->setPixmap(mfc::detail::BigPixmap(mfc::FindIcon(ct.iconId)));
      control = label;
      break;
    }
  }
  control->setProperty(mfc::detail::kWndProperty, QVariant::fromValue<void*>(raw));
  raw->m_hWnd = new Window{control, raw, false, ct.kind, nullptr, nullptr, false};
  raw->m_nID = ct.id;
  raw->m_dwStyle = ct.style;
  raw->m_pParentWnd = this;
}

HWND CDialog::PlaceControl(const mfc::ControlTemplate& ct, CWnd& wnd, HWND previousTabStop) {
  using mfc::ControlKind;
  QWidget* control = wnd.m_hWnd->widget;
  // Both edges are converted, not position and size, so neighbours meet without a gap. With a base
  // unit of 7, x 7 and cx 7 give left 12 and right 25, a width of 13, and a control starting at 14
  // also begins at 25; converting cx alone would give 12.
  CRect r{ct.x, ct.y, ct.x + ct.cx, ct.y + ct.cy};
  MapDialogRect(&r);
  if (ct.kind == ControlKind::Icon) {
    // An icon control takes the size of its icon.
    r.right = r.left + GetSystemMetrics(SM_CXICON);
    r.bottom = r.top + GetSystemMetrics(SM_CYICON);
  }
  control->setGeometry(r.left, r.top, r.Width(), r.Height());
  HWND tabStop = previousTabStop;
  if (ct.kind == ControlKind::Static || ct.kind == ControlKind::Icon) {
    control->setFocusPolicy(Qt::NoFocus);
  } else if (ct.style & WS_TABSTOP) {
    // StrongFocus is also how FocusFirstTabStop recognises a tab stop. Linking each one to the
    // previous makes Tab follow the template's order; the returned handle carries the chain on to
    // the next control.
    control->setFocusPolicy(Qt::StrongFocus);
    if (previousTabStop) QWidget::setTabOrder(previousTabStop->widget, control);
    tabStop = wnd.m_hWnd;
  } else {
    control->setFocusPolicy(Qt::ClickFocus);
  }
  if (ct.style & WS_DISABLED) control->setEnabled(false);
  return tabStop;
}

namespace {
// Focus on the first control reached by Tab, as a dialog opens.
void FocusFirstTabStop(CWnd& dialog) {
  for (CWnd* control : Window::ControlsOf(dialog)) {
    // IsWindowEnabled is FALSE without a handle or widget, so testing it first guards the access
    // that follows.
    if (control->IsWindowEnabled() && control->m_hWnd->widget->focusPolicy() == Qt::StrongFocus) {
      control->SetFocus();
      return;
    }
  }
}
}  // namespace

// Returns the value given to EndDialog, or -1 when the window could not be built. The controls are
// gone on return, so results must be read from members filled by the data exchange.
INT_PTR CDialog::DoModal() {
  if (!BuildWindow()) return -1;
  if (SendMessage(WM_INITDIALOG)) FocusFirstTabStop(*this);
  auto* widget = static_cast<DialogWidget*>(m_hWnd->widget.data());
  CWnd* owner = m_pParentWnd;
  // The zero timer fires once exec() runs its event loop, and it is dropped if the widget is
  // deleted before that.
  QTimer::singleShot(0, widget, [this, owner] { mfc::detail::OfferDialogToSeam(*this, owner); });
  const int result = widget->exec();
  DestroyWindow();
  return result;
}

// Returns while the dialog is still open. EndDialog hides such a dialog but keeps its handle;
// DestroyWindow or the destructor has to remove it.
BOOL CDialog::Create() {
  if (!BuildWindow()) return FALSE;
  if (SendMessage(WM_INITDIALOG)) FocusFirstTabStop(*this);
  m_hWnd->widget->show();
  return TRUE;
}

BOOL CDialog::DestroyWindow() {
  if (!m_hWnd) return FALSE;
  // Sent first, while controls, timers and the handle still exist, so a handler can read them one
  // last time.
  SendMessage(WM_DESTROY);
  if (m_hWnd->timers) {
    for (const auto& [id, timer] : m_hWnd->timers->timers) m_hWnd->timers->killTimer(timer.qtId);
    m_hWnd->timers->timers.clear();
  }
  // The widget is remembered because the handle goes first. The control objects are freed before
  // the child widgets they refer to, and m_hWnd is null by the time the widget is deleted, so an
  // event raised by the deletion finds no window. A second call returns FALSE.
  QWidget* widget = m_hWnd->widget;
  m_controls.clear();
  m_systemMenu.reset();
  delete m_hWnd;
  m_hWnd = nullptr;
  delete widget;
  return TRUE;
}

void CDialog::EndDialog(int result) {
  if (!m_hWnd || !m_hWnd->widget) return;
  // Tells closeEvent to accept a close caused by done(); without it that close would be refused
  // and sent round as Cancel again.
  m_hWnd->ending = true;
  static_cast<QDialog*>(m_hWnd->widget.data())->done(result);
  // done() emits signals, and code reacting to them may have destroyed the window, so the handle
  // is tested again.
  if (m_hWnd) m_hWnd->ending = false;
}
