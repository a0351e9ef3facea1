#pragma once
// Resource and control identifiers of TarvoSoapClient.

#include "platform/win32/Types.h"

namespace mfc {
struct ResourceModule;
}

inline constexpr UINT IDD_ABOUTBOX = 100;
inline constexpr UINT IDS_ABOUTBOX = 101;
inline constexpr UINT IDR_MAINFRAME = 128;
inline constexpr UINT IDD_SOAPCLIENT_DIALOG = 129;
// The About entry of the system menu.
inline constexpr UINT IDM_ABOUTBOX = 0x0010;

inline constexpr int IDC_REQUEST_TIME = 1000;
inline constexpr int IDC_HOST = 1001;
inline constexpr int IDC_TIME = 1002;
inline constexpr int IDC_CONTINUOUS = 1003;

// The program's dialogs, string table and icon.
const mfc::ResourceModule& ClientResources();
