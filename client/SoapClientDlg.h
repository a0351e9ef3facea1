#pragma once
// The main dialog: the service URL, the remote host's time, and the request
// button with its "continuous" check box and polling timer.
//
// States: Single (box clear, button "&Request Time"), Continuous stopped (box
// checked, "&Start"), Polling (box checked and disabled, "&Stop"). While
// polling, the timer is killed before every call and armed again only after
// a call that showed a time, so calls never overlap.

#include "client/Resource.h"
#include "platform/com/Bstr.h"
#include "platform/mfc/Afx.h"

#include <string_view>

class CSoapHttpPacket;

namespace tarvo {

// Titles of the dialog's message boxes: every error, and a fault the server sent.
inline constexpr std::string_view kErrorBoxTitle = "SOAP Application Error";
inline constexpr std::string_view kFaultBoxTitle = "SOAP Fault Error";
// The time field's text after a fault.
inline constexpr std::string_view kFaultTimeText = "(SOAP Fault)";

}  // namespace tarvo

class CSoapClientDlg : public CDialog {
 public:
  explicit CSoapClientDlg(CWnd* parent = nullptr);

  // The polling timer's id and period.
  static constexpr UINT_PTR kPollTimerId = 1;
  static constexpr UINT kPollIntervalMs = 250;
  // m_nTimerId while no timer is armed.
  static constexpr UINT kNoTimer = static_cast<UINT>(-1);

  CString m_strHost;           // service URL, exchanged with IDC_HOST
  CString m_strTime;           // the time field, exchanged with IDC_TIME
  BOOL m_bContinuous = FALSE;  // the check box IDC_CONTINUOUS
  HICON m_hIcon = nullptr;     // big and small window icon
  UINT m_nTimerId = kNoTimer;  // the armed timer, or kNoTimer
  BOOL m_bTimerRunning = FALSE;

 protected:
  const MessageMap* GetMessageMap() const override;
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnInitDialog() override;

  void OnSysCommand(UINT id, LPARAM lParam);
  void OnPaint();
  HCURSOR OnQueryDragIcon();
  void OnRequestTime();
  void OnTimer(UINT_PTR id);
  void OnContinuous();
  void OnDestroy();

  // One GetRemoteTime call to m_strHost: TRUE when a time went into the time
  // field. Every failure has been shown (or, for a reply with neither answer
  // nor fault, passed over) when it gives FALSE.
  virtual BOOL RequestRemoteTime();
  // The HTTP exchange of packet: success with the reply body in *reply (the
  // caller frees it), or a failure after its one error box.
  HRESULT SendReceive(CSoapHttpPacket* packet, BSTR* reply);

 private:
  // Shows text in an error box owned by the dialog.
  void ShowError(const std::string& text, std::string_view title);
  // Back to Continuous, stopped: caption "&Start", check box enabled.
  void ShowStopped();
};
