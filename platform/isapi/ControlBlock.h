#pragma once
// One request as an extension sees it: the extension control block, the
// server variables behind GetServerVariable, and the reply body that
// WriteClient collects. Knows nothing of the HTTP library.

#include "platform/isapi/Isapi.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

// What the host read of one request before it calls the extension.
struct RequestInfo {
  std::string method;       // "POST"
  std::string protocol;     // "HTTP/1.1"
  std::string pathInfo;     // the path beyond the extension's own, or ""
  std::string queryString;  // after "?", as sent, or ""
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string remoteAddr;   // the client's numeric address
  std::string serverName;   // the host the client addressed
  unsigned serverPort = 0;  // the port the host listens on
  std::string body;         // the whole body
};

// The server variable name of a request header: "SOAPAction" gives
// "HTTP_SOAPACTION", "X-Request-Id" gives "HTTP_X_REQUEST_ID".
std::string HeaderVariableName(std::string_view header);

// The HTTP status for what HttpExtensionProc returned: 200 for
// HSE_STATUS_SUCCESS, 500 for anything else.
unsigned ReplyStatus(DWORD extensionStatus);

// The reply's Content-Type: XML when the body begins with "<", plain text
// otherwise (also when empty).
std::string_view ReplyContentType(std::string_view body);

// Owns everything one call of HttpExtensionProc may look at. The control
// block points into this object, so it neither copies nor moves.
class ControlBlock {
 public:
  explicit ControlBlock(RequestInfo request);
  ControlBlock(const ControlBlock&) = delete;
  ControlBlock& operator=(const ControlBlock&) = delete;

  // The block to hand to HttpExtensionProc; valid while this object lives.
  EXTENSION_CONTROL_BLOCK* Ecb() { return &ecb_; }
  // The value GetServerVariable gives for name, or nullopt for an unknown name.
  std::optional<std::string> ServerVariable(std::string_view name) const;
  // The bytes written with WriteClient so far, in order.
  const std::string& Reply() const { return reply_; }
  std::string TakeReply() { return std::move(reply_); }

 private:
  static BOOL GetServerVariable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size);
  static BOOL WriteClient(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD flags);
  static BOOL ReadClient(HCONN conn, LPVOID buffer, LPDWORD size);
  static BOOL ServerSupportFunction(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size,
                                    LPDWORD dataType);

  RequestInfo request_;
  std::string contentType_;
  std::string hostHeader_;
  std::string pathTranslated_;
  std::string reply_;
  EXTENSION_CONTROL_BLOCK ecb_{};
};

}  // namespace host
