#pragma once
// The web server's extension interface: what a host hands an extension for
// each request, and the three entry points an extension exports.

#include "platform/win32/Types.h"

#include <cstdint>

using HCONN = void*;
using LPSTR = char*;
using LPVOID = void*;
using LPDWORD = DWORD*;
using LPBYTE = std::uint8_t*;

inline constexpr DWORD HSE_VERSION_MAJOR = 4;
inline constexpr DWORD HSE_VERSION_MINOR = 0;
inline constexpr DWORD HSE_LOG_BUFFER_LEN = 80;
inline constexpr DWORD HSE_MAX_EXT_DLL_NAME_LEN = 256;

// Results of HttpExtensionProc.
inline constexpr DWORD HSE_STATUS_SUCCESS = 1;
inline constexpr DWORD HSE_STATUS_SUCCESS_AND_KEEP_CONN = 2;
inline constexpr DWORD HSE_STATUS_PENDING = 3;
inline constexpr DWORD HSE_STATUS_ERROR = 4;

// WriteClient's flags: this host writes synchronously only.
inline constexpr DWORD HSE_IO_SYNC = 0x1;

// Flags of TerminateExtension.
inline constexpr DWORD HSE_TERM_ADVISORY_UNLOAD = 1;
inline constexpr DWORD HSE_TERM_MUST_UNLOAD = 2;

struct HSE_VERSION_INFO {
  DWORD dwExtensionVersion;                          // major in the high word
  char lpszExtensionDesc[HSE_MAX_EXT_DLL_NAME_LEN];  // NUL-terminated
};

struct EXTENSION_CONTROL_BLOCK {
  DWORD cbSize;            // size of this structure
  DWORD dwVersion;         // the host's interface version
  HCONN ConnID;            // the host's handle of this request
  DWORD dwHttpStatusCode;  // status the host records for the log
  char lpszLogData[HSE_LOG_BUFFER_LEN];
  LPSTR lpszMethod;       // the request's verb, NUL-terminated
  LPSTR lpszQueryString;  // after "?", or ""
  LPSTR lpszPathInfo;     // the path beyond the extension's own, or ""
  LPSTR lpszPathTranslated;
  DWORD cbTotalBytes;  // the body's full length
  DWORD cbAvailable;   // how much of it lpbData holds
  LPBYTE lpbData;      // the body bytes read so far
  LPSTR lpszContentType;

  // Copies the server variable name, with its NUL, into buffer of *size
  // bytes. FALSE for an unknown name or a buffer too small (*size then
  // gives the bytes needed, NUL included).
  BOOL (*GetServerVariable)(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size);
  // Sends *bytes bytes of buffer as part of the reply body.
  BOOL (*WriteClient)(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD flags);
  // Reads more of the body into buffer (at most *size bytes).
  BOOL (*ReadClient)(HCONN conn, LPVOID buffer, LPDWORD size);
  // Further host services; this host supports none and answers FALSE.
  // clang-format 14 breaks a wrapped function-pointer member after its name.
  // clang-format off
  BOOL (*ServerSupportFunction)(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size,
                                LPDWORD dataType);
  // clang-format on
};

// The exports, with C linkage and these names.
extern "C" {
using PFN_GETEXTENSIONVERSION = BOOL (*)(HSE_VERSION_INFO* version);
using PFN_HTTPEXTENSIONPROC = DWORD (*)(EXTENSION_CONTROL_BLOCK* ecb);
using PFN_TERMINATEEXTENSION = BOOL (*)(DWORD flags);
}
