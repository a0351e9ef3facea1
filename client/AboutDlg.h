#pragma once
// The About box, reached from the system menu.

#include "client/Resource.h"
#include "platform/mfc/Afx.h"

class CAboutDlg : public CDialog {
 public:
  CAboutDlg() : CDialog(IDD_ABOUTBOX) {}
};
