#pragma once
// The widgets behind CWnd handles. Private to the framework layer.

#include "platform/mfc/Afx.h"

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <vector>

class QPainter;

namespace mfc::detail {

// Delivers a window's timers as WM_TIMER.
class TimerSink : public QObject {
 public:
  TimerSink(CWnd* owner, QObject* parent) : QObject(parent), m_owner(owner) {}
  void timerEvent(QTimerEvent* event) override;

  struct Timer {
    int qtId;
    UINT elapse;
  };
  std::map<UINT_PTR, Timer> timers;

 private:
  CWnd* m_owner;
};

struct Window {
  QPointer<QWidget> widget;  // a dialog's is owned here; a control's by its dialog
  CWnd* owner = nullptr;
  bool isDialog = false;
  mfc::ControlKind kind = mfc::ControlKind::Static;
  TimerSink* timers = nullptr;   // child of widget, made on first SetTimer
  PaintDevice* paint = nullptr;  // set while WM_PAINT runs
  bool ending = false;           // EndDialog is closing the window

  // The window's controls in template (tab) order.
  static std::vector<CWnd*> ControlsOf(const CWnd& window);
};

struct PaintDevice {
  QPainter* painter;
  QWidget* widget;
};

// The dialog window: turns the toolkit's events into the dialog's messages.
class DialogWidget : public QDialog {
 public:
  DialogWidget(CDialog* owner, QWidget* parent, Qt::WindowFlags flags);

  void reject() override;
  void ShowSystemMenu(const QPoint& globalPos);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  CDialog* m_owner;
};

// The CWnd a widget stands for, or null.
CWnd* WindowOf(const QWidget* widget);
// The icon's pictures as one icon.
QIcon ToQIcon(HICON icon);
// The icon's big picture.
QPixmap BigPixmap(HICON icon);
// Shows a message box (or hands it to the seam); the button id pressed.
int RunMessageBox(CWnd* owner, LPCTSTR text, LPCTSTR caption, UINT type);
// Hands a shown modal dialog to the seam, when one is set; true when it did.
bool OfferDialogToSeam(CDialog& dialog, CWnd* owner);

}  // namespace mfc::detail
