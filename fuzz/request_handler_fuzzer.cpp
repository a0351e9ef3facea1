// Drives the server's request handler through a control block of our own.
// The input is a SOAPAction value and a body, split at the first line feed;
// an input without one is a body alone, sent without a SOAPAction header.
// Whatever arrives, the handler writes one reply with one WriteClient call,
// the reply is a well-formed SOAP envelope, and COM is balanced afterwards.

#include "fuzz/FuzzCheck.h"
#include "platform/com/Bstr.h"
#include "platform/com/Guards.h"
#include "platform/com/Runtime.h"
#include "platform/isapi/Isapi.h"
#include "platform/win32/Win32.h"
#include "server/SoapExtension.h"
#include "xmlservices/XmlServices.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

struct Request {
  std::optional<std::string> soapAction;
  std::string body;
  std::string written;
  int writeCalls = 0;
  int otherCalls = 0;
};

Request* Self(HCONN conn) { return static_cast<Request*>(conn); }

BOOL GetServerVariable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size) {
  Request* self = Self(conn);
  if (std::string_view(name) != "HTTP_SOAPACTION" || !self->soapAction) return FALSE;
  const DWORD needed = static_cast<DWORD>(self->soapAction->size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return FALSE;
  }
  std::memcpy(buffer, self->soapAction->c_str(), needed);
  *size = needed;
  return TRUE;
}

BOOL WriteClient(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD flags) {
  Request* self = Self(conn);
  ++self->writeCalls;
  FUZZ_CHECK(flags == HSE_IO_SYNC);
  self->written.append(static_cast<const char*>(buffer), *bytes);
  return TRUE;
}

BOOL ReadClient(HCONN conn, LPVOID, LPDWORD) {
  ++Self(conn)->otherCalls;
  return FALSE;
}

BOOL ServerSupportFunction(HCONN conn, DWORD, LPVOID, LPDWORD, LPDWORD) {
  ++Self(conn)->otherCalls;
  return FALSE;
}

// True when text loads as an XML document whose root is a SOAP 1.1 envelope.
bool IsSoapEnvelope(const std::string& text) {
  FUZZ_CHECK(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  bool loaded = false;
  {
    com::ComPtr<IXMLDOMDocument> document;
    FUZZ_CHECK(SUCCEEDED(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_ALL,
                                          IID_IXMLDOMDocument, document.PutVoid())));
    com::Bstr xml(win32::AnsiToWide(text));
    VARIANT_BOOL ok = VARIANT_FALSE;
    (void)document->loadXML(xml.Get(), &ok);
    loaded = ok == VARIANT_TRUE;
  }
  CoUninitialize();
  return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CSoapExtension extension;
  fuzzsupport::QuietCerr quiet;

  Request request;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) {
    request.body = std::string(input);
  } else {
    request.soapAction = std::string(input.substr(0, newline));
    request.body = std::string(input.substr(newline + 1));
  }

  char method[] = "POST";
  char empty[] = "";
  char contentType[] = "text/xml";
  EXTENSION_CONTROL_BLOCK ecb{};
  ecb.cbSize = sizeof ecb;
  ecb.dwVersion = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
  ecb.ConnID = &request;
  ecb.dwHttpStatusCode = 200;
  ecb.lpszMethod = method;
  ecb.lpszQueryString = empty;
  ecb.lpszPathInfo = empty;
  ecb.lpszPathTranslated = empty;
  ecb.lpszContentType = contentType;
  ecb.cbTotalBytes = static_cast<DWORD>(request.body.size());
  ecb.cbAvailable = ecb.cbTotalBytes;
  ecb.lpbData = reinterpret_cast<LPBYTE>(request.body.data());
  ecb.GetServerVariable = &GetServerVariable;
  ecb.WriteClient = &WriteClient;
  ecb.ReadClient = &ReadClient;
  ecb.ServerSupportFunction = &ServerSupportFunction;

  const DWORD status = extension.HttpExtensionProc(&ecb);

  FUZZ_CHECK(status == HSE_STATUS_SUCCESS || status == HSE_STATUS_ERROR);
  FUZZ_CHECK(CoInitializeCount() == 0);
  FUZZ_CHECK(request.writeCalls == 1);
  FUZZ_CHECK(request.otherCalls == 0);
  FUZZ_CHECK(ecb.dwHttpStatusCode == 200);
  FUZZ_CHECK(request.written.rfind("<SOAP-ENV:Envelope", 0) == 0);
  FUZZ_CHECK(IsSoapEnvelope(request.written));
  return 0;
}
