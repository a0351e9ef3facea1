#include "server/SoapExtension.h"

#include "platform/com/Guards.h"
#include "platform/com/Runtime.h"
#include "platform/win32/Ascii.h"
#include "platform/win32/Win32.h"
#include "server/SoapMethod.h"
#include "xmlservices/XmlServices.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kBanner = "You found it...Zember's SOAP demo ISAPI DLL!";

// The buffer GetServerVariable fills, NUL included: a SOAPAction value may
// be at most 1023 bytes long.
constexpr DWORD kSoapActionBufferSize = 1024;

// The handler's own failures: a fault code, "#", and a fault string.
constexpr std::string_view kInitializationError =
    "Client.InitializationError#Unable to initialize the XML parser";
constexpr std::string_view kRequestError =
    "Client.RequestError#Unable to load SOAP data into the XML parser";
constexpr std::string_view kInvalidSoapPacket =
    "Client.InvalidSOAPPacket#Missing a valid SOAPAction header";
constexpr std::string_view kResponseError =
    "Client.ResponseError#Unable to retrieve XML/SOAP response from the XML parser";

// The handler's fault envelope, written directly with single-quoted values.
constexpr std::string_view kFaultHead =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV='http://schemas.xmlsoap.org/soap/envelope/' "
    "SOAP-ENV:encodingStyle='http://schemas.xmlsoap.org/soap/encoding/'>"
    "<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>";
constexpr std::string_view kFaultMiddle = "</faultcode><faultstring>";
constexpr std::string_view kFaultTail =
    "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
// Spelled out whole: this reply is written when memory has run out.
constexpr std::string_view kUnknownErrorReply =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV='http://schemas.xmlsoap.org/soap/envelope/' "
    "SOAP-ENV:encodingStyle='http://schemas.xmlsoap.org/soap/encoding/'>"
    "<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>Client.UnknownError</faultcode>"
    "<faultstring>Call your broker and dump all Quorbit stock immediately</faultstring>"
    "</SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";

// A failed check of the handler itself; text is one of the texts above.
struct HandlerError {
  std::string_view text;
};

// Balances a successful CoInitializeEx when the request ends.
class ComApartment {
 public:
  ComApartment() = default;
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() { CoUninitialize(); }
};

void WriteReply(EXTENSION_CONTROL_BLOCK* ecb, std::string_view bytes) {
  DWORD count = static_cast<DWORD>(bytes.size());
  (void)ecb->WriteClient(ecb->ConnID, const_cast<char*>(bytes.data()), &count, HSE_IO_SYNC);
}

void WriteHandlerFault(EXTENSION_CONTROL_BLOCK* ecb, std::string_view error) {
  const std::size_t hash = error.find('#');
  const std::string_view code = error.substr(0, hash);
  const std::string_view text = hash == std::string_view::npos ? "" : error.substr(hash + 1);
  std::string reply;
  try {
    reply.reserve(kFaultHead.size() + code.size() + kFaultMiddle.size() + text.size() +
                  kFaultTail.size());
    reply.append(kFaultHead).append(code).append(kFaultMiddle).append(text).append(kFaultTail);
  } catch (const std::bad_alloc&) {
    WriteReply(ecb, kUnknownErrorReply);
    return;
  }
  WriteReply(ecb, reply);
}

// SOAP 1.1 section 6.1.1 writes SOAPAction as a quoted URI, and SOAP
// clients send it so: the blanks around the value and one pair of quotes
// around it are not part of it.
std::string_view UnquoteSoapAction(std::string_view value) {
  value = ascii::Trim(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

struct SoapActionParts {
  std::string_view namespaceURI;  // empty when absent
  std::string_view methodName;    // empty when absent
};

// The namespace URI is the first run without "#" (leading "#" skipped); the
// method name is everything after the "#" that ends it, further "#" kept.
SoapActionParts SplitSoapAction(std::string_view value) {
  SoapActionParts parts;
  const std::size_t start = value.find_first_not_of('#');
  if (start == std::string_view::npos) return parts;
  const std::size_t end = value.find('#', start);
  parts.namespaceURI = value.substr(start, end - start);
  if (end != std::string_view::npos) parts.methodName = value.substr(end + 1);
  return parts;
}

// A server variable's value, or nullopt when the server has none by that
// name; a value longer than the limit counts as none.
constexpr DWORD kServerVariableLimit = 8192;
std::optional<std::string> ServerVariable(EXTENSION_CONTROL_BLOCK* ecb, std::string_view name) {
  std::string variable(name);
  std::string value(256, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD size = static_cast<DWORD>(value.size());
    if (ecb->GetServerVariable(ecb->ConnID, variable.data(), value.data(), &size)) {
      value.resize(std::min<std::size_t>(std::strlen(value.c_str()), size));
      return value;
    }
    // FALSE with a larger size asks for a larger buffer.
    if (size <= value.size() || size > kServerVariableLimit) break;
    value.assign(size, '\0');
  }
  return std::nullopt;
}

// The ANSI text decoded into a new BSTR; std::bad_alloc when memory runs out.
com::Bstr DecodedBstr(std::string_view ansi) {
  com::Bstr s(win32::AnsiToBstr(ansi));
  if (!s.Get()) throw std::bad_alloc();
  return s;
}

// One SOAP call, from the request body to the written reply. Every object
// lives in this frame, so a raised failure releases them all, newest
// first, before the caller writes a fault.
void AnswerSoapCall(EXTENSION_CONTROL_BLOCK* ecb) {
  com::ComPtr<IXMLDOMDocument> request;
  if (FAILED(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                              request.PutVoid())) ||
      !request) {
    throw HandlerError{kInitializationError};
  }

  // Only what the server has delivered is parsed; nothing more is read.
  const std::string_view delivered =
      ecb->lpbData ? std::string_view(reinterpret_cast<const char*>(ecb->lpbData),
                                      ecb->cbAvailable)
                   : std::string_view{};
  const com::Bstr bodyText = DecodedBstr(delivered);
  VARIANT_BOOL loaded = VARIANT_FALSE;
  (void)request->loadXML(bodyText.Get(), &loaded);  // the flag alone tells
  if (loaded != VARIANT_TRUE) throw HandlerError{kRequestError};

  std::array<char, kSoapActionBufferSize> soapAction{};
  DWORD size = kSoapActionBufferSize;
  char variable[] = "HTTP_SOAPACTION";
  if (!ecb->GetServerVariable(ecb->ConnID, variable, soapAction.data(), &size)) {
    throw HandlerError{kInvalidSoapPacket};
  }
  const void* nul = std::memchr(soapAction.data(), '\0', soapAction.size());
  if (!nul) throw HandlerError{kInvalidSoapPacket};
  const std::string_view value(soapAction.data(),
                               static_cast<const char*>(nul) - soapAction.data());

  const SoapActionParts parts = SplitSoapAction(UnquoteSoapAction(value));
  const com::Bstr namespaceURI = DecodedBstr(parts.namespaceURI);
  const com::Bstr methodName = DecodedBstr(parts.methodName);
  CSoapMethod method(namespaceURI.Get(), methodName.Get());

  com::ComPtr<IXMLDOMDocument> response;
  method.Execute(request.Get(), response.Put());
  if (!response) throw HandlerError{kResponseError};

  com::Bstr xml;
  if (FAILED(response->get_xml(xml.Put())) || !xml.Get() || xml.Length() == 0) {
    throw HandlerError{kResponseError};
  }
  // Sized from the converted length: UTF-8 may need three bytes a unit.
  const std::string reply = win32::WideToAnsi(xml.View());
  WriteReply(ecb, reply);
}

}  // namespace

CSoapExtension::CSoapExtension() : m_description(kServiceDescriptionTemplate) {}

DWORD CSoapExtension::WriteDescription(EXTENSION_CONTROL_BLOCK* ecb) const {
  try {
    const std::optional<std::string> host = ServerVariable(ecb, "HTTP_HOST");
    const std::string location = ServiceLocation(
        host ? std::optional<std::string_view>(*host) : std::nullopt,
        ServerVariable(ecb, "SERVER_NAME").value_or(""),
        ServerVariable(ecb, "SERVER_PORT").value_or(""), ServerVariable(ecb, "URL").value_or(""));
    WriteReply(ecb, m_description.Render(location));
    return HSE_STATUS_SUCCESS;
  } catch (const std::bad_alloc&) {
    return HSE_STATUS_ERROR;  // nothing written
  }
}

DWORD CSoapExtension::HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  if (!ecb) return HSE_STATUS_ERROR;
  const std::string_view verb = ecb->lpszMethod ? ecb->lpszMethod : "";
  if (verb != "POST") {
    // HEAD answers as GET does; the web server leaves the body out.
    if ((verb == "GET" || verb == "HEAD") &&
        IsDescriptionQuery(ecb->lpszQueryString ? ecb->lpszQueryString : "")) {
      return WriteDescription(ecb);
    }
    WriteReply(ecb, kBanner);
    return HSE_STATUS_SUCCESS;
  }

  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return HSE_STATUS_ERROR;
  const ComApartment apartment;  // uninitialised after every reply and release

  DWORD result = HSE_STATUS_SUCCESS;
  try {
    AnswerSoapCall(ecb);
  } catch (const HandlerError& error) {
    result = HSE_STATUS_ERROR;
    WriteHandlerFault(ecb, error.text);
  } catch (...) {
    result = HSE_STATUS_ERROR;
    WriteReply(ecb, kUnknownErrorReply);
  }
  return result;
}

BOOL CSoapExtension::GetExtensionVersion(HSE_VERSION_INFO* version) {
  if (!version) return FALSE;
  static constexpr char kDescription[] = "SOAPExtension";
  static_assert(sizeof kDescription <= sizeof version->lpszExtensionDesc);
  version->dwExtensionVersion = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
  std::memcpy(version->lpszExtensionDesc, kDescription, sizeof kDescription);
  return TRUE;
}
