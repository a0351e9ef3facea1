/*
 * Installs the program's resources while the global application object is constructed, then starts
 * COM and hands the whole run to one modal dialog.
 */
#include "client/SoapClientApp.h"

#include "client/Resource.h"
#include "client/SoapClientDlg.h"

CSoapClientApp theApp;

CSoapClientApp::CSoapClientApp() : CWinApp("TarvoSoapClient") {
  // Done this early because the dialog's constructor already looks up its icon.
  mfc::SetResourceModule(&ClientResources());
}

const MessageMap* CSoapClientApp::GetMessageMap() const {
  static const MessageMap map{CWinApp::GetMessageMap(),
                              {mfc::MapCommand(ID_HELP, &CWinApp::OnHelp)}};
  return &map;
}

BOOL CSoapClientApp::InitInstance() {
  if (!AfxOleInit()) {
    AfxMessageBox("Unable to initialize the application", MB_OK | MB_ICONERROR);
    return FALSE;
  }
  AfxEnableControlContainer();
  Enable3dControls();

  CSoapClientDlg dialog;
  m_pMainWnd = &dialog;
  (void)dialog.DoModal();
  m_pMainWnd = nullptr;  // the dialog is gone with this scope
  return FALSE;
}
