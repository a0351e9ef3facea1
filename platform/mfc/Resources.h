#pragma once
// Resources of a program: dialog templates, the string table and icons, as
// plain data the program defines and registers as its resource module.

#include "platform/win32/Types.h"

#include <map>
#include <string>
#include <vector>

// Window styles (dialogs and controls).
inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr DWORD WS_VISIBLE = 0x10000000;
inline constexpr DWORD WS_DISABLED = 0x08000000;
inline constexpr DWORD WS_CAPTION = 0x00C00000;
inline constexpr DWORD WS_BORDER = 0x00800000;
inline constexpr DWORD WS_SYSMENU = 0x00080000;
inline constexpr DWORD WS_GROUP = 0x00020000;
inline constexpr DWORD WS_TABSTOP = 0x00010000;
inline constexpr DWORD WS_EX_APPWINDOW = 0x00040000;
inline constexpr DWORD DS_MODALFRAME = 0x0080;
inline constexpr DWORD DS_SETFONT = 0x0040;
// Edit styles.
inline constexpr DWORD ES_AUTOHSCROLL = 0x0080;
// Static text styles.
inline constexpr DWORD SS_LEFT = 0x0000;
inline constexpr DWORD SS_CENTER = 0x0001;
inline constexpr DWORD SS_NOPREFIX = 0x0080;
inline constexpr DWORD SS_CENTERIMAGE = 0x0200;
inline constexpr DWORD SS_SUNKEN = 0x1000;

// Id of controls that have none.
inline constexpr int IDC_STATIC = -1;

namespace mfc {

enum class ControlKind {
  PushButton,
  DefPushButton,  // pressed by Enter
  AutoCheckBox,   // toggles itself when clicked
  Edit,
  Static,  // text; "&" marks a mnemonic unless SS_NOPREFIX
  Icon,    // the icon resource iconId
};

// One control of a dialog template; positions and sizes in dialog units.
struct ControlTemplate {
  ControlKind kind = ControlKind::Static;
  int id = IDC_STATIC;
  std::string text;
  int x = 0, y = 0, cx = 0, cy = 0;
  DWORD style = 0;  // WS_TABSTOP, WS_GROUP, WS_BORDER, ES_, SS_ bits
  UINT iconId = 0;  // ControlKind::Icon only
};

// A dialog: caption, size in dialog units, font, style and controls in tab order.
struct DialogTemplate {
  std::string caption;
  int cx = 0, cy = 0;
  std::string fontName;
  int fontPointSize = 8;
  DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
  DWORD exStyle = 0;
  std::vector<ControlTemplate> controls;
};

// An icon: its big (32x32) and small (16x16) pictures as XPM text.
struct IconResource {
  std::vector<const char*> big;
  std::vector<const char*> small;
};

// Everything a program looks up by resource id.
struct ResourceModule {
  std::map<UINT, DialogTemplate> dialogs;
  std::map<UINT, std::string> strings;
  std::map<UINT, IconResource> icons;
};

// Looks resources up by id in module from now on (borrowed; null: none).
void SetResourceModule(const ResourceModule* module);
// The module in use, or null.
const ResourceModule* GetResourceModule();
// Lookups in the module in use; null when it has no such resource.
const DialogTemplate* FindDialogTemplate(UINT id);
const std::string* FindString(UINT id);
const IconResource* FindIcon(UINT id);

}  // namespace mfc

using HICON = const mfc::IconResource*;
using HCURSOR = HICON;
