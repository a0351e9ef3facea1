#pragma once
// One request as an extension sees it: the extension control block, the
// server variables behind GetServerVariable, and the reply body that
// WriteClient collects. The host builds one per request; tests and benches
// build theirs the same way. Knows nothing of any HTTP library.

#include "platform/isapi/Isapi.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace isapi {

// What the host read of one request before it calls the extension.
struct RequestInfo {
  std::string method;           // "POST"
  std::string protocol;         // "HTTP/1.1"
  std::string_view scriptName;  // the extension's own URL path, as configured (outlives the block)
  std::string pathInfo;         // the path beyond the extension's own, or ""
  std::string queryString;      // after "?", as sent, or ""
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string remoteAddr;                                    // the client's numeric address
  std::string serverName;                                    // the host the client addressed
  unsigned serverPort = 0;                                   // the port the host listens on
  bool https = false;  // the client spoke HTTPS (to the host, or to a trusted proxy)
  std::string body;    // the whole body
};

// The server variable name of a request header: "SOAPAction" gives
// "HTTP_SOAPACTION", "X-Request-Id" gives "HTTP_X_REQUEST_ID".
std::string HeaderVariableName(std::string_view header);

// How often the extension called back into the block during its calls.
struct CallbackCounts {
  int writes = 0;          // WriteClient
  int unsyncedWrites = 0;  // of those, the ones without HSE_IO_SYNC
  int others = 0;          // ReadClient and ServerSupportFunction
};

// Owns everything one call of HttpExtensionProc may look at. The control
// block points into this object, so it neither copies nor moves.
class ControlBlock {
 public:
  // replyRoom: a string whose room WriteClient fills (its text is dropped),
  // so that a caller answering many requests need not allocate for each.
  explicit ControlBlock(RequestInfo&& request, std::string replyRoom = {});
  ControlBlock(const ControlBlock&) = delete;
  ControlBlock& operator=(const ControlBlock&) = delete;

  // The block to hand to HttpExtensionProc; valid while this object lives.
  EXTENSION_CONTROL_BLOCK* Ecb() { return &ecb_; }
  // The value GetServerVariable gives for name, or nullopt for an unknown name.
  std::optional<std::string> ServerVariable(std::string_view name) const;
  // The bytes written with WriteClient so far, in order.
  const std::string& Reply() const { return reply_; }
  // Hands the bytes written so far over without a copy; the reply is empty after.
  std::string TakeReply() { return std::exchange(reply_, std::string()); }
  // Hands the request's headers back once the extension is done with them
  // (the host reuses their room for the next request).
  std::vector<std::pair<std::string, std::string>> TakeHeaders();
  // Hands the request's body back the same way.
  std::string TakeBody();
  // What the extension has called back so far.
  const CallbackCounts& Callbacks() const { return callbacks_; }

 private:
  // A variable's value as the block holds it already: a header sent once
  // and the request's own strings. Nullopt when the value has to be made
  // (a repeated header, a number) or the name is unknown.
  std::optional<std::string_view> HeldVariable(std::string_view name) const;
  // The value of a variable HeldVariable does not hold, made now.
  std::optional<std::string> MadeVariable(std::string_view name) const;

  static BOOL GetServerVariable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size);
  static BOOL WriteClient(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD flags);
  static BOOL ReadClient(HCONN conn, LPVOID buffer, LPDWORD size);
  static BOOL ServerSupportFunction(HCONN conn, DWORD request, LPVOID buffer, LPDWORD size,
                                    LPDWORD dataType);

  RequestInfo request_;
  // Header values in request_.headers, or null without one.
  std::string* contentType_ = nullptr;
  const std::string* hostHeader_ = nullptr;
  std::string pathTranslated_;
  std::string reply_;
  CallbackCounts callbacks_;
  EXTENSION_CONTROL_BLOCK ecb_{};
};

}  // namespace isapi
