/*
 * Turns the dialog's controls into GetRemoteTime calls. The button makes one call or switches
 * polling on and off, depending on the check box, and each timer tick makes one call through the
 * same RequestRemoteTime. That method builds the request, sends it through SendReceive, reads the
 * reply and updates the time field. Its result decides whether OnTimer arms another tick or
 * returns the dialog to its stopped state.
 */
#include "client/SoapClientDlg.h"

#include "client/AboutDlg.h"
#include "client/RemoteTimeCall.h"
#include "platform/com/Guards.h"

#include <optional>
#include <stdexcept>

CSoapClientDlg::CSoapClientDlg(CWnd* parent)
    : CDialog(IDD_SOAPCLIENT_DIALOG, parent),
      m_strHost(std::string(tarvo::kDefaultServiceUrl)),
      m_hIcon(AfxGetApp() ? AfxGetApp()->LoadIcon(IDR_MAINFRAME) : mfc::FindIcon(IDR_MAINFRAME)) {}

const MessageMap* CSoapClientDlg::GetMessageMap() const {
  static const MessageMap map{CDialog::GetMessageMap(),
                              {
                                  mfc::MapSysCommand(&CSoapClientDlg::OnSysCommand),
                                  mfc::MapPaint(&CSoapClientDlg::OnPaint),
                                  mfc::MapQueryDragIcon(&CSoapClientDlg::OnQueryDragIcon),
                                  mfc::MapCommand(IDC_REQUEST_TIME, &CSoapClientDlg::OnRequestTime),
                                  mfc::MapTimer(&CSoapClientDlg::OnTimer),
                                  mfc::MapCommand(IDC_CONTINUOUS, &CSoapClientDlg::OnContinuous),
                                  mfc::MapDestroy(&CSoapClientDlg::OnDestroy),
                              }};
  return &map;
}

void CSoapClientDlg::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  // The three fields move together: UpdateData(TRUE) reads them all from the controls, and
  // UpdateData(FALSE), used to show a time, also writes the stored URL and check state back.
  DDX_Text(dx, IDC_HOST, m_strHost);
  DDX_Text(dx, IDC_TIME, m_strTime);
  DDX_Check(dx, IDC_CONTINUOUS, m_bContinuous);
}

BOOL CSoapClientDlg::OnInitDialog() {
  CDialog::OnInitDialog();

  CString about;
  (void)about.LoadString(IDS_ABOUTBOX);
  if (CMenu* systemMenu = GetSystemMenu(FALSE); systemMenu && !about.IsEmpty()) {
    systemMenu->AppendMenu(MF_SEPARATOR);
    systemMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, about);
  }

  SetIcon(m_hIcon, TRUE);
  SetIcon(m_hIcon, FALSE);

  if (CWnd* host = GetDlgItem(IDC_HOST)) host->SetFocus();
  return FALSE;  // the focus is set
}

void CSoapClientDlg::OnSysCommand(UINT id, LPARAM lParam) {
  // Windows uses the low four bits of a system command internally, so they are masked off before
  // comparing: 0x0012 still matches 0x0010.
  if ((id & 0xFFF0) == IDM_ABOUTBOX) {
    CAboutDlg about;
    (void)about.DoModal();
  } else {
    CDialog::OnSysCommand(id, lParam);
  }
}

void CSoapClientDlg::OnPaint() {
  if (!IsIconic()) {
    CDialog::OnPaint();
    return;
  }
  // Constructed only on the iconic path, because the base handler does the painting otherwise. The
  // paint DC also validates the window; without it WM_PAINT would keep coming.
  CPaintDC dc(this);
  SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
  const int cxIcon = GetSystemMetrics(SM_CXICON);
  const int cyIcon = GetSystemMetrics(SM_CYICON);
  CRect rect;
  GetClientRect(&rect);
  // The + 1 rounds an odd gap up: a width of 37 with a 32-pixel icon gives (37 - 32 + 1) / 2 = 3.
  const int x = (rect.Width() - cxIcon + 1) / 2;
  const int y = (rect.Height() - cyIcon + 1) / 2;
  dc.DrawIcon(x, y, m_hIcon);
}

HCURSOR CSoapClientDlg::OnQueryDragIcon() { return m_hIcon; }

void CSoapClientDlg::ShowStopped() {
  if (CWnd* button = GetDlgItem(IDC_REQUEST_TIME)) button->SetWindowText("&Start");
  if (CWnd* box = GetDlgItem(IDC_CONTINUOUS)) box->EnableWindow(TRUE);
}

void CSoapClientDlg::OnRequestTime() {
  UpdateData(TRUE);
  if (!m_bContinuous) {
    (void)RequestRemoteTime();
    return;
  }
  // Tests the flag and not the timer id, because the id is kNoTimer during a call although polling
  // is still on.
  if (!m_bTimerRunning) {
    // The first request goes out at the first tick.
    m_nTimerId = static_cast<UINT>(SetTimer(kPollTimerId, kPollIntervalMs, nullptr));
    m_bTimerRunning = TRUE;
    if (CWnd* button = GetDlgItem(IDC_REQUEST_TIME)) button->SetWindowText("&Stop");
    if (CWnd* box = GetDlgItem(IDC_CONTINUOUS)) box->EnableWindow(FALSE);
  } else {
    m_bTimerRunning = FALSE;
    KillTimer(m_nTimerId);
    m_nTimerId = kNoTimer;
    ShowStopped();
  }
}

void CSoapClientDlg::OnTimer(UINT_PTR id) {
  CDialog::OnTimer(id);
  // No tick may come during the call, nor after a failed one.
  KillTimer(m_nTimerId);
  m_nTimerId = kNoTimer;
  if (RequestRemoteTime()) {
    // The period restarts after the call, so with a 100 ms call the requests start about 350 ms
    // apart.
    m_nTimerId = static_cast<UINT>(SetTimer(kPollTimerId, kPollIntervalMs, nullptr));
  } else {
    m_bTimerRunning = FALSE;
    ShowStopped();
  }
}

// The box is disabled while polling, so a click finds no armed timer and only the state and
// caption need resetting.
void CSoapClientDlg::OnContinuous() {
  UpdateData(TRUE);
  m_bTimerRunning = FALSE;
  m_nTimerId = kNoTimer;
  if (CWnd* button = GetDlgItem(IDC_REQUEST_TIME)) {
    button->SetWindowText(m_bContinuous ? "&Start" : "&Request Time");
  }
}

void CSoapClientDlg::OnDestroy() {
  CDialog::OnDestroy();
  // Covers a dialog closed while polling, when a tick is still pending.
  if (m_nTimerId != kNoTimer) {
    KillTimer(m_nTimerId);
    m_nTimerId = kNoTimer;
  }
}

void CSoapClientDlg::ShowError(const std::string& text, std::string_view title) {
  // A string_view need not end in a null character, so the title is copied before c_str().
  MessageBox(text.c_str(), std::string(title).c_str(), MB_OK | MB_ICONERROR);
}

// Failures with a numbered message are thrown as UINT and looked up in the string table; anything
// else thrown gets the catch-all text. Both end in one box and FALSE.
BOOL CSoapClientDlg::RequestRemoteTime() {
  BOOL result = FALSE;
  std::unique_ptr<CSoapHttpPacket> packet;
  com::Bstr reply;
  try {
    if (const UINT number = tarvo::BuildRemoteTimeRequest(m_strHost.Str(), packet)) throw number;
    // A failed exchange has already been reported by SendReceive, so it skips the rest without
    // throwing, which would open a second box.
    if (SUCCEEDED(SendReceive(packet.get(), reply.Put()))) {
      tarvo::RemoteTimeReply answer;
      const UINT status = tarvo::ReadRemoteTimeReply(reply.Get(), answer);
      // Tested before the general case because kCallFailed is 1, which is no message number, and
      // LoadString would have no call text for it.
      if (status == tarvo::kCallFailed) throw std::runtime_error("no reply document");
      if (status != 0) throw status;
      switch (answer.kind) {
        case tarvo::RemoteTimeReply::Kind::Time:
          m_strTime = answer.timeText;
          UpdateData(FALSE);
          result = TRUE;
          break;
        case tarvo::RemoteTimeReply::Kind::Fault:
          // The time field says so before the box opens.
          m_strTime = tarvo::kFaultTimeText;
          UpdateData(FALSE);
          ShowError(answer.faultText, tarvo::kFaultBoxTitle);
          break;
        // No box opens and the time field keeps its old text, but the result stays FALSE, so
        // polling stops.
        case tarvo::RemoteTimeReply::Kind::Neither: break;
      }
    }
  } catch (UINT number) {
    CString text;
    (void)text.LoadString(number);
    ShowError(text.Str(), tarvo::kErrorBoxTitle);
  } catch (...) {
    ShowError(std::string(tarvo::kCallErrorText), tarvo::kErrorBoxTitle);
  }
  packet.reset();
  return result;
}

HRESULT CSoapClientDlg::SendReceive(CSoapHttpPacket* packet, BSTR* reply) {
  std::optional<std::string> report;
  const HRESULT hr = tarvo::ExchangeRemoteTimeRequest(packet, reply, &report);
  // A null packet or reply fails without a report, and then no box is shown.
  if (FAILED(hr) && report) ShowError(*report, tarvo::kErrorBoxTitle);
  return hr;
}
