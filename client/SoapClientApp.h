#pragma once
// The application object of TarvoSoapClient: initialises COM and runs the
// main dialog modally.

#include "platform/mfc/Afx.h"

class CSoapClientApp : public CWinApp {
 public:
  CSoapClientApp();

  const MessageMap* GetMessageMap() const override;
  // Initialises COM (a box and FALSE when that fails), runs the dialog, and
  // gives FALSE so that the program ends when the dialog closes.
  BOOL InitInstance() override;
};

// The one application object.
extern CSoapClientApp theApp;
