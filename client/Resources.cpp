/*
 * Builds the client's dialogs, strings and icon in code and files them under the numbers of
 * Resource.h. The dialog functions return plain descriptions by value, MakeModule gathers them
 * into one table, and ClientResources hands out that table, built on the first call.
 */
#include "client/Resource.h"

#include "client/CallMessages.h"
#include "platform/mfc/Afx.h"

#include "client/res/TarvoSoapClient16.xpm"
#include "client/res/TarvoSoapClient32.xpm"

#include <iterator>

namespace {

using mfc::ControlKind;
using mfc::ControlTemplate;
using mfc::DialogTemplate;

constexpr char kFont[] = "MS Sans Serif";

DialogTemplate MainDialog() {
  DialogTemplate t;
  t.caption = "Tarvo SOAP Demo Client";
  t.cx = 179;
  t.cy = 97;
  t.fontName = kFont;
  t.fontPointSize = 8;
  t.style = DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU;
  // WS_EX_APPWINDOW gives this popup window a taskbar button of its own.
  t.exStyle = WS_EX_APPWINDOW;
  // Labels share IDC_STATIC because no code addresses them; IDC_TIME has its own id since the
  // dialog writes its text. The "250 ms" in the check box is fixed text, so it has to change
  // together with kPollIntervalMs.
  t.controls = {
      {ControlKind::PushButton, IDCANCEL, "&Exit", 92, 80, 55, 14, WS_TABSTOP, 0},
      {ControlKind::DefPushButton, IDC_REQUEST_TIME, "&Request Time", 32, 80, 55, 14, WS_TABSTOP,
       0},
      {ControlKind::Static, IDC_STATIC, "Remote host time:", 5, 35, 170, 8, SS_LEFT | WS_GROUP, 0},
      {ControlKind::Static, IDC_STATIC, "Host:", 5, 5, 170, 8, SS_LEFT | WS_GROUP, 0},
      {ControlKind::Edit, IDC_HOST, "", 10, 15, 165, 14, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL,
       0},
      {ControlKind::Static, IDC_TIME, "(null)", 10, 45, 165, 15,
       SS_LEFT | WS_GROUP | SS_SUNKEN | SS_CENTERIMAGE, 0},
      {ControlKind::AutoCheckBox, IDC_CONTINUOUS, "Continuously check time (250 ms invervals)", 10,
       65, 165, 10, WS_TABSTOP, 0},
  };
  return t;
}

DialogTemplate AboutDialog() {
  DialogTemplate t;
  t.caption = "About TarvoSoapClient";
  t.cx = 235;
  t.cy = 52;
  t.fontName = kFont;
  t.fontPointSize = 8;
  t.style = DS_MODALFRAME | DS_SETFONT | WS_POPUP | WS_CAPTION | WS_SYSMENU;
  // The icon control finds its picture through IDR_MAINFRAME, the key MakeModule stores the icon
  // under.
  t.controls = {
      {ControlKind::Icon, IDC_STATIC, "", 11, 17, 20, 20, 0, IDR_MAINFRAME},
      {ControlKind::Static, IDC_STATIC,
       "Zember's Tarvo SOAP Demo Client\n\nYou can too write SOAP code quickly!", 40, 5, 119, 40,
       SS_CENTER | SS_NOPREFIX | SS_SUNKEN, 0},
      {ControlKind::DefPushButton, IDOK, "OK", 178, 7, 50, 14, WS_GROUP | WS_TABSTOP, 0},
  };
  return t;
}

mfc::ResourceModule MakeModule() {
  mfc::ResourceModule module;
  module.dialogs[IDD_SOAPCLIENT_DIALOG] = MainDialog();
  module.dialogs[IDD_ABOUTBOX] = AboutDialog();
  module.strings[IDS_ABOUTBOX] = "&About TarvoSoapClient...";
  // The texts come from CallMessageText, so the message boxes and soap-time word a failure alike.
  // A new message number has to join this list to be found in the string table.
  for (UINT number : {tarvo::IDS_NO_ENVELOPE, tarvo::IDS_NO_NAMESPACE, tarvo::IDS_NO_METHOD,
                      tarvo::IDS_BAD_RESPONSE, tarvo::IDS_BAD_FORMAT}) {
    module.strings[number] = std::string(tarvo::CallMessageText(number));
  }
  module.icons[IDR_MAINFRAME] = {{std::begin(kIcon32_xpm), std::end(kIcon32_xpm)},
                                 {std::begin(kIcon16_xpm), std::end(kIcon16_xpm)}};
  return module;
}

}  // namespace

const mfc::ResourceModule& ClientResources() {
  // Being local, the table is ready even for a caller that runs during static initialisation, and
  // the reference stays valid until the program exits.
  static const mfc::ResourceModule module = MakeModule();
  return module;
}
