#pragma once
// Input for tests of dialogs: real clicks, keys and context menus delivered to
// the widgets, and waiting for what they cause without fixed sleeps.

#include "platform/mfc/Afx.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mfc::test {

// Shows the window and waits until it is the active window (keyboard input
// and mnemonics reach active windows only); false on timeout.
bool ShowAndActivate(CWnd& window, int timeoutMs = 5000);
// A left click in the middle of the control.
void Click(CWnd& control);
// Key presses, as text ("Alt+R", "Return", "Escape", "Alt+Space", "Tab"),
// sent to the widget of window that has the focus (or window itself).
void PressKeys(CWnd& window, std::string_view keys);
// Types text into the control.
void TypeText(CWnd& control, std::string_view text);
// A right click in the middle of the window: its context menu opens.
void RightClick(CWnd& window);
// Entries of the open popup menu ("" for separators); empty when none is open.
std::vector<std::string> PopupMenuTexts();
// Chooses the entry of the open popup menu with this text; false when there
// is no menu or no such entry.
bool ChoosePopupMenuItem(std::string_view text);
// Runs the event loop until condition holds; false on timeout.
bool WaitUntil(const std::function<bool()>& condition, int timeoutMs = 5000);
// Runs the events that are due now.
void ProcessEvents();
// Paints the window into memory and gives the colour (0xRRGGBB) at x, y.
unsigned PixelAfterPaint(CWnd& window, int x, int y);

// The window's armed timers with their periods in ms, by id.
std::map<UINT_PTR, UINT> ArmedTimers(const CWnd& window);
// The window's controls in template (tab) order.
std::vector<CWnd*> Controls(const CWnd& window);

}  // namespace mfc::test
