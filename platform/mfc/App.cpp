/*
 * Runs the program on Qt: the application object, the modal boxes and the entry point.
 * Constructing a CWinApp registers it in a global that AfxWinMain, the message boxes and the
 * toolkit wrapper all read, so it has to exist before AfxWinMain is called. AfxWinMain then
 * creates the toolkit, calls InitInstance and, if that succeeds, Run. Message boxes and modal
 * dialogs share one replaceable seam, which can answer them in the user's place.
 */
#include "platform/mfc/Afx.h"

#include "platform/com/Runtime.h"
#include "platform/mfc/detail/Window.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace {
// Borrowed: the last CWinApp constructed wins, and only that object's destructor clears it.
CWinApp* g_app = nullptr;
// Per thread because CoUninitialize has to run on the thread whose initialisation it balances.
thread_local int g_oleInits = 0;

std::mutex g_seamMutex;
std::function<INT_PTR(const mfc::ModalCall&)> g_seam;

// Gives a copy so the seam runs with the mutex released; a seam that opens another box or calls
// SetModalSeam would otherwise deadlock.
std::function<INT_PTR(const mfc::ModalCall&)> CurrentSeam() {
  std::lock_guard lock(g_seamMutex);
  return g_seam;
}
}  // namespace

namespace mfc {

void SetModalSeam(std::function<INT_PTR(const ModalCall&)> seam) {
  std::lock_guard lock(g_seamMutex);
  g_seam = std::move(seam);
}

struct Application::Impl {
  // QApplication keeps the reference to argc, so argc and argv must outlive this object.
  explicit Impl(int& argc, char** argv) : app(argc, argv) {}
  QApplication app;
};

Application::Application(int& argc, char** argv) : m_impl(std::make_unique<Impl>(argc, argv)) {
  // Dialogs come and go inside one program and its tests; closing the last
  // one must not end a later loop.
  QApplication::setQuitOnLastWindowClosed(false);
  if (CWinApp* app = AfxGetApp(); app && !app->m_pszAppName.IsEmpty()) {
    QApplication::setApplicationName(QString::fromStdString(app->m_pszAppName.Str()));
  }
}

Application::~Application() = default;

bool Application::HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as absent.
    if (value && *value) return true;
  }
  return false;
}

}  // namespace mfc

namespace mfc::detail {

int RunMessageBox(CWnd* owner, LPCTSTR text, LPCTSTR caption, UINT type) {
  CWinApp* app = AfxGetApp();
  const std::string title = caption ? caption : (app ? app->m_pszAppName.Str() : std::string());
  const std::string body = text ? text : "";
  // The top-level window is used, so a box owned by a control still belongs to its whole dialog.
  QWidget* parent =
      owner && owner->m_hWnd && owner->m_hWnd->widget ? owner->m_hWnd->widget->window() : nullptr;

  QMessageBox::Icon icon = QMessageBox::NoIcon;
  switch (type & MB_ICONMASK) {
    case MB_ICONERROR: icon = QMessageBox::Critical; break;
    case MB_ICONQUESTION: icon = QMessageBox::Question; break;
    case MB_ICONWARNING: icon = QMessageBox::Warning; break;
    case MB_ICONINFORMATION: icon = QMessageBox::Information; break;
    default: break;
  }
  QMessageBox box(icon, QString::fromStdString(title), QString::fromStdString(body),
                  QMessageBox::NoButton, parent);
  // Without this, Qt would guess the format and render text that looks like HTML as markup.
  box.setTextFormat(Qt::PlainText);
  std::vector<std::pair<QPushButton*, int>> buttons;
  auto add = [&](const char* label, QMessageBox::ButtonRole role, int id) {
    buttons.emplace_back(box.addButton(QString::fromUtf8(label), role), id);
  };
  // Order matters: the first button added becomes the default and the last answers Escape. Type
  // 0x24 gives icon 0x20 (question) and buttons 0x04 (Yes, No), so Escape returns IDNO, 7.
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
      add("OK", QMessageBox::AcceptRole, IDOK);
      add("Cancel", QMessageBox::RejectRole, IDCANCEL);
      break;
    case MB_YESNOCANCEL:
      add("&Yes", QMessageBox::YesRole, IDYES);
      add("&No", QMessageBox::NoRole, IDNO);
      add("Cancel", QMessageBox::RejectRole, IDCANCEL);
      break;
    case MB_YESNO:
      add("&Yes", QMessageBox::YesRole, IDYES);
      add("&No", QMessageBox::NoRole, IDNO);
      break;
    case MB_RETRYCANCEL:
      add("&Retry", QMessageBox::AcceptRole, IDRETRY);
      add("Cancel", QMessageBox::RejectRole, IDCANCEL);
      break;
    default: add("OK", QMessageBox::AcceptRole, IDOK); break;
  }
  box.setDefaultButton(buttons.front().first);
  box.setEscapeButton(buttons.back().first);

  std::optional<int> answered;
  if (auto seam = CurrentSeam()) {
    // The zero timer fires once exec runs its loop, when the box is already up. The seam is
    // captured by copy because the variable's scope ends before exec starts.
    QTimer::singleShot(0, &box, [&, seam] {
      answered =
          static_cast<int>(seam({ModalCall::Kind::MessageBox, title, body, type, owner, nullptr}));
      box.done(0);
    });
  }
  box.exec();
  // The seam's answer is returned as given, even if no button of this box has that id.
  if (answered) return *answered;
  for (const auto& [button, id] : buttons) {
    if (box.clickedButton() == button) return id;
  }
  return buttons.back().second;
}

bool OfferDialogToSeam(CDialog& dialog, CWnd* owner) {
  auto seam = CurrentSeam();
  if (!seam || !dialog.m_hWnd) return false;
  const INT_PTR answer =
      seam({ModalCall::Kind::Dialog, dialog.GetWindowText().Str(), {}, MB_OK, owner, &dialog});
  // The seam may have closed or destroyed the dialog itself, so the window is checked again and a
  // result already set is not overwritten.
  if (dialog.m_hWnd && dialog.m_hWnd->widget->isVisible())
    dialog.EndDialog(static_cast<int>(answer));
  return true;
}

}  // namespace mfc::detail

// ---------------------------------------------------------------------------

CWinApp::CWinApp(LPCTSTR appName) : m_pszAppName(appName) { g_app = this; }

CWinApp::~CWinApp() {
  if (g_app == this) g_app = nullptr;
}

const MessageMap* CWinApp::GetMessageMap() const {
  // Built once, on the first call. The qualified call is needed: an unqualified one would be
  // virtual and recurse.
  static const MessageMap map{CCmdTarget::GetMessageMap(), {}};
  return &map;
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::Run() {
  // Undoes the setting made by mfc::Application, so that exec returns when the last window closes.
  QApplication::setQuitOnLastWindowClosed(true);
  QApplication::exec();
  return ExitInstance();
}

int CWinApp::ExitInstance() { return 0; }

HICON CWinApp::LoadIcon(UINT id) const { return mfc::FindIcon(id); }

void CWinApp::OnHelp() {}

CWinApp* AfxGetApp() { return g_app; }

CWnd* AfxGetMainWnd() { return g_app ? g_app->m_pMainWnd : nullptr; }

BOOL AfxOleInit() {
  // S_FALSE, for a thread already initialised the same way, also passes and is counted, since it
  // needs its own CoUninitialize.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return FALSE;
  ++g_oleInits;
  return TRUE;
}

void AfxOleTerm() {
  for (; g_oleInits > 0; --g_oleInits) CoUninitialize();
}

void AfxEnableControlContainer() {}

int AfxMessageBox(LPCTSTR text, UINT type) {
  return mfc::detail::RunMessageBox(AfxGetMainWnd(), text, nullptr, type);
}

int AfxWinMain(int argc, char** argv) {
  CWinApp* app = AfxGetApp();
  const char* name =
      app && !app->m_pszAppName.IsEmpty() ? app->m_pszAppName.GetString() : "program";
  if (!app) {
    std::fprintf(stderr, "%s: no application object\n", name);
    return 1;
  }
  // Without a display the toolkit would abort; say so instead.
  if (!mfc::Application::HasDisplay()) {
    std::fprintf(stderr,
                 "%s: no display: set DISPLAY (or QT_QPA_PLATFORM=offscreen to run without one)\n",
                 name);
    return 1;
  }
  mfc::Application toolkit(argc, argv);
  // When InitInstance gives FALSE the loop is skipped, but ExitInstance still supplies the exit
  // code.
  const int code = app->InitInstance() ? app->Run() : app->ExitInstance();
  AfxOleTerm();
  return code;
}
