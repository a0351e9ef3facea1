/*
 * Drives dialogs the way a user would, by turning test calls into Qt events on the widget behind a
 * CWnd, and reads back menus, pixels, timers and controls. Window functions do nothing, or return
 * an empty value, when the window has no widget. Menu functions work on the popup that is open at
 * that moment, so RightClick has to come before them.
 */
#include "platform/mfc/TestInput.h"

#include "platform/mfc/detail/Window.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QKeySequence>
#include <QMenu>
#include <QTest>

namespace mfc::test {
namespace {
QWidget* WidgetOf(CWnd& window) { return window.m_hWnd ? window.m_hWnd->widget.data() : nullptr; }

QMenu* OpenPopup() { return qobject_cast<QMenu*>(QApplication::activePopupWidget()); }
}  // namespace

bool ShowAndActivate(CWnd& window, int timeoutMs) {
  QWidget* widget = WidgetOf(window);
  if (!widget) return false;
  widget->show();
  widget->raise();
  widget->activateWindow();
  return QTest::qWaitForWindowActive(widget, timeoutMs);
}

void Click(CWnd& control) {
  if (QWidget* widget = WidgetOf(control)) QTest::mouseClick(widget, Qt::LeftButton);
}

void PressKeys(CWnd& window, std::string_view keys) {
  QWidget* widget = WidgetOf(window);
  if (!widget) return;
  const QKeySequence sequence =
      QKeySequence::fromString(QString::fromUtf8(keys.data(), static_cast<qsizetype>(keys.size())));
  for (int i = 0; i < sequence.count(); ++i) {
    // Looked up again for each key, because a key may move the focus: in "Tab, Space" the Space
    // must go to the control that Tab reached.
    QWidget* target = widget->window()->focusWidget();
    if (!target) target = widget;
    const QKeyCombination combination = sequence[i];
    QTest::keyClick(target, combination.key(), combination.keyboardModifiers());
  }
}

void TypeText(CWnd& control, std::string_view text) {
  if (QWidget* widget = WidgetOf(control)) {
    QTest::keyClicks(widget, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  }
}

void RightClick(CWnd& window) {
  QWidget* widget = WidgetOf(window);
  if (!widget) return;
  const QPoint local = widget->rect().center();
  QContextMenuEvent event(QContextMenuEvent::Mouse, local, widget->mapToGlobal(local));
  QApplication::sendEvent(widget, &event);
}

std::vector<std::string> PopupMenuTexts() {
  std::vector<std::string> texts;
  if (QMenu* menu = OpenPopup()) {
    for (QAction* action : menu->actions())
      texts.push_back(action->isSeparator() ? "" : action->text().toStdString());
  }
  return texts;
}

bool ChoosePopupMenuItem(std::string_view text) {
  QMenu* menu = OpenPopup();
  if (!menu) return false;
  for (QAction* action : menu->actions()) {
    if (!action->isSeparator() && action->text().toStdString() == text) {
      // Closing a delete-on-close menu defers the deletion to the event loop, so action is still
      // valid for trigger(). A system menu command is itself deferred by a zero timer, so its
      // effect shows after events have run.
      menu->close();
      action->trigger();
      return true;
    }
  }
  return false;
}

bool WaitUntil(const std::function<bool()>& condition, int timeoutMs) {
  return QTest::qWaitFor(condition, timeoutMs);
}

void ProcessEvents() { QApplication::processEvents(); }

unsigned PixelAfterPaint(CWnd& window, int x, int y) {
  QWidget* widget = WidgetOf(window);
  if (!widget) return 0;
  const QImage image = widget->grab().toImage();
  // The mask drops the alpha byte: 0xFF102030 becomes 0x102030. A window without a widget also
  // gives 0, the same as black.
  return image.pixel(x, y) & 0xFFFFFFu;
}

std::map<UINT_PTR, UINT> ArmedTimers(const CWnd& window) {
  std::map<UINT_PTR, UINT> armed;
  if (window.m_hWnd && window.m_hWnd->timers) {
    for (const auto& [id, timer] : window.m_hWnd->timers->timers) armed[id] = timer.elapse;
  }
  return armed;
}

std::vector<CWnd*> Controls(const CWnd& window) { return detail::Window::ControlsOf(window); }

}  // namespace mfc::test
