#pragma once
// The GetRemoteTime call: building the request, the HTTP exchange and reading
// the reply. The dialog and soap-time both drive these steps; each shows their
// outcomes its own way (message boxes, or lines on a terminal). The messages
// a failing step names are in CallMessages.h.

#include "client/CallMessages.h"
#include "platform/com/Bstr.h"
#include "platform/com/Guards.h"
#include "platform/com/HResult.h"
#include "soap/SoapHttpPacket.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// The service namespace URI that client and server agree on (a placeholder host).
inline constexpr std::string_view kServiceNamespaceUri = "localhost:8080";
// Where the dialog and soap-time look first.
inline constexpr std::string_view kDefaultServiceUrl =
    "http://localhost:8080/TarvoSoap/TarvoSoapExtension.dll";
inline constexpr std::string_view kRequestName = "TarvoSoapRequest";
inline constexpr std::string_view kMethodName = "GetRemoteTime";

// The longest reply the call reads: a reply is well under a kilobyte, and a
// bigger one only costs memory and parsing time.
inline constexpr LONG kMaxTimeReplyBytes = 1024 * 1024;

// Builds the request for url: an envelope declaring the service namespace as
// "m" and an empty m:GetRemoteTime in its body. 0 with *packet, or the number
// of the message that says why not (40000, 40001, 40002; packet then null).
UINT BuildRemoteTimeRequest(const std::string& url, std::unique_ptr<CSoapHttpPacket>& packet);

// What an exchange saw besides its outcome, for callers that tell more than
// the dialog does.
struct ExchangeDetails {
  // The reply's HTTP status; 0 when no reply arrived.
  LONG status = 0;
  // The reason phrase of a reply whose status is not 200 ("Not Found"), as
  // the server sent it; empty otherwise.
  std::string statusText;
  // The body of a reply whose status is not 200; empty otherwise.
  com::Bstr failedBody;
  // The local time (CLOCK_REALTIME, microseconds since the epoch) just
  // before the request went out and just after the whole reply was in; 0
  // when the request was not sent.
  std::int64_t sentUs = 0;
  std::int64_t receivedUs = 0;
};

// POSTs the packet's envelope to its URL with the headers POST, HOST,
// Content-Type and SOAPAction, in that order, and waits for the reply (at
// most kMaxTimeReplyBytes of it). S_OK with the reply body in *reply (the caller
// frees it) when the status is 200. Otherwise a failure code, and *report
// holds the text the user is shown: the transport's description, or
// kExchangeErrorText, or kExchangeUnknownErrorText. E_POINTER without a
// report for a null packet or reply. details, when given, is filled as far
// as the exchange got.
HRESULT ExchangeRemoteTimeRequest(CSoapHttpPacket* packet, BSTR* reply,
                                  std::optional<std::string>* report,
                                  ExchangeDetails* details = nullptr);

// What a reply holds.
struct RemoteTimeReply {
  enum class Kind { Time, Fault, Neither };
  Kind kind = Kind::Neither;
  std::string timeText;   // Kind::Time: the time field's text
  std::string faultText;  // Kind::Fault: the fault box's text
  // The server's own texts the two above are made from: the time text, and
  // the fault's code and string (nullopt when the fault has none).
  std::string timeValue;
  std::optional<std::string> faultCode;
  std::optional<std::string> faultString;
};

// Reads a reply body: the answer at SOAP-ENV:Envelope/SOAP-ENV:Body/
// m:GetRemoteTimeResponse/return first, else a SOAP-ENV:Fault beside it.
// 0 with *reply; IDS_BAD_RESPONSE when the text does not load or a query or
// read fails; kCallFailed when no document can be had.
UINT ReadRemoteTimeReply(BSTR replyText, RemoteTimeReply& reply);

}  // namespace tarvo
