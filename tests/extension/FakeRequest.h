#pragma once
// A request as a web server hands it to the extension, through the host's
// own control block: a POST with a text/xml body and, when set, a SOAPAction
// header. Records everything the extension did with it.

#include "platform/com/Runtime.h"
#include "platform/com/TestSeam.h"
#include "platform/isapi/ControlBlock.h"
#include "platform/win32/Win32.h"
#include "tests/support/TestData.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace servertest {

class FakeRequest {
 public:
  std::string method = "POST";
  std::optional<std::string> soapAction;  // nullopt: no SOAPAction header
  std::string body;
  std::optional<DWORD> available;  // cbAvailable; nullopt: the whole body
  // Where the request went: the Host header (nullopt: none), the query,
  // the extension's path and the server's own name and port.
  std::optional<std::string> host = "localhost:8080";
  std::string queryString;
  std::string scriptName;
  std::string serverName;
  unsigned serverPort = 0;
  // The server variable HTTPS ("on" for TLS); nullopt: the block's own answer.
  std::optional<std::string> https;

  // What the extension did with the request.
  std::string written;
  int writeCalls = 0;
  bool allWritesSync = true;
  int otherCalls = 0;  // ReadClient and ServerSupportFunction, never wanted
  DWORD statusCodeAfter = 0;
  int comCountAfter = -1;  // com::test::CoInitializeCount() on the calling thread after the call

  static constexpr DWORD kServerStatusCode = 299;  // the extension must not touch it

  DWORD Run(PFN_HTTPEXTENSIONPROC proc) {
    isapi::RequestInfo info;
    info.method = method;
    info.protocol = "HTTP/1.1";
    if (host) info.headers.emplace_back("Host", *host);
    info.headers.emplace_back("Content-Type", "text/xml");
    if (soapAction) info.headers.emplace_back("SOAPAction", *soapAction);
    info.body = body;
    info.queryString = queryString;
    info.scriptName = scriptName;
    info.serverName = serverName;
    info.serverPort = serverPort;
    isapi::ControlBlock block(std::move(info));
    EXTENSION_CONTROL_BLOCK* ecb = block.Ecb();
    ecb->dwHttpStatusCode = kServerStatusCode;
    if (available) ecb->cbAvailable = *available;
    if (https) {
      seam_ = Seam{this, ecb->GetServerVariable};
      ecb->GetServerVariable = &FakeRequest::GetServerVariable;
    }

    const DWORD status = proc(ecb);
    seam_ = Seam{};
    statusCodeAfter = ecb->dwHttpStatusCode;
    comCountAfter = com::test::CoInitializeCount();
    written = block.TakeReply();
    writeCalls = block.Callbacks().writes;
    allWritesSync = block.Callbacks().unsyncedWrites == 0;
    otherCalls = block.Callbacks().others;
    return status;
  }

 private:
  // Answers HTTPS itself, every other variable through the block's own function.
  struct Seam {
    const FakeRequest* request;
    BOOL (*next)(HCONN, LPSTR, LPVOID, LPDWORD);
  };
  static inline thread_local Seam seam_;
  static BOOL GetServerVariable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size) {
    if (name == nullptr || size == nullptr || std::string_view(name) != "HTTPS") {
      return seam_.next(conn, name, buffer, size);
    }
    const std::string& value = *seam_.request->https;
    const DWORD needed = static_cast<DWORD>(value.size() + 1);
    const bool fits = buffer != nullptr && *size >= needed;
    if (fits) std::memcpy(buffer, value.c_str(), needed);
    *size = needed;
    return fits ? TRUE : FALSE;
  }
};

// Reply texts as the extension writes them.
inline constexpr std::string_view kSoap11Envelope = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kSoap12Envelope = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kBanner = "You found it...Zember's SOAP demo ISAPI DLL!";

// A response envelope as the response document renders it.
inline std::string ResponseReply(std::string_view namespaceURI, std::string_view method,
                                 std::string_view time) {
  return std::string(
             "<SOAP-ENV:Envelope"
             " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
             " xmlns:m=\"") +
         std::string(namespaceURI) +
         "\" SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
         "<SOAP-ENV:Body><m:" +
         std::string(method) + "Response><return>" + std::string(time) +
         "</return></m:" + std::string(method) + "Response></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// A method fault as the response document renders it (double quotes).
inline std::string MethodFault(std::string_view code, std::string_view text) {
  return std::string(
             "<SOAP-ENV:Envelope"
             " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
             " SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
             "<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>") +
         std::string(code) + "</faultcode><faultstring>" + std::string(text) +
         "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// A fault of the handler's own, written from fixed pieces (single quotes).
inline std::string HandlerFault(std::string_view code, std::string_view text) {
  return std::string(
             "<SOAP-ENV:Envelope"
             " xmlns:SOAP-ENV='http://schemas.xmlsoap.org/soap/envelope/'"
             " SOAP-ENV:encodingStyle='http://schemas.xmlsoap.org/soap/encoding/'>"
             "<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>") +
         std::string(code) + "</faultcode><faultstring>" + std::string(text) +
         "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// A request envelope with this Body content, written with prefix for
// envelopeNamespace.
inline std::string RequestEnvelope(std::string_view bodyContent,
                                   std::string_view prefix = "SOAP-ENV",
                                   std::string_view envelopeNamespace = kSoap11Envelope) {
  const std::string p(prefix);
  return "<" + p + ":Envelope xmlns:" + p + "=\"" + std::string(envelopeNamespace) +
         "\" xmlns:m=\"localhost:8080\"><" + p + ":Body>" + std::string(bodyContent) + "</" + p +
         ":Body></" + p + ":Envelope>";
}

// The client's own request and the replies it gets, byte for byte.
using testsupport::ClientRequest;
using testsupport::NotImplementedFault;
using testsupport::RequestErrorFault;
using testsupport::SuccessReply;

// The time in SuccessReply(), which kFixedClock gives.
inline constexpr std::string_view kFixedTime = testsupport::kReplyTime;
// 6 September 2000, a Wednesday, 13:05:09.250 UTC.
inline constexpr SYSTEMTIME kFixedClock{2000, 9, 3, 6, 13, 5, 9, 250};

}  // namespace servertest
