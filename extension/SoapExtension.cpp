#include "extension/SoapExtension.h"

#include "extension/CallObjects.h"
#include "extension/FastPath.h"
#include "extension/ReplyWriter.h"
#include "extension/SoapAction.h"
#include "platform/com/Guards.h"
#include "platform/com/Runtime.h"
#include "platform/win32/Win32.h"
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

// The buffer the SOAPAction value is read into, NUL included: the value
// may be at most 1023 bytes long.
constexpr std::size_t kSoapActionBufferSize = 1024;
// The same for the variables the service description is made from.
constexpr std::size_t kDescriptionVariableBufferSize = 8192;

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
  std::string reply;
  try {
    AppendHandlerFault(error, reply);
  } catch (const std::bad_alloc&) {
    WriteReply(ecb, kUnknownErrorReply);
    return;
  }
  WriteReply(ecb, reply);
}

// A server variable's value, read with one call into buffer; nullopt when
// the server has none by that name or it does not fit with its NUL.
template <std::size_t NameSize, std::size_t Size>
std::optional<std::string_view> ReadServerVariable(EXTENSION_CONTROL_BLOCK* ecb,
                                                   const char (&name)[NameSize],
                                                   std::array<char, Size>& buffer) {
  DWORD size = static_cast<DWORD>(Size);
  char variable[NameSize];  // the callback takes a mutable name
  std::memcpy(variable, name, NameSize);
  if (!ecb->GetServerVariable(ecb->ConnID, variable, buffer.data(), &size)) {
    return std::nullopt;
  }
  const void* nul = std::memchr(buffer.data(), '\0', std::min<std::size_t>(size, Size));
  if (!nul) return std::nullopt;
  return std::string_view(buffer.data(), static_cast<const char*>(nul) - buffer.data());
}

// The body bytes the server has delivered; nothing more is read.
std::string_view DeliveredBody(const EXTENSION_CONTROL_BLOCK* ecb) {
  return ecb->lpbData
             ? std::string_view(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable)
             : std::string_view{};
}

// The request document with the body loaded through a BSTR; throws the
// handler's errors.
com::ComPtr<IXMLDOMDocument> LoadRequest(std::string_view body) {
  com::ComPtr<IXMLDOMDocument> request = NewRequestDocument();
  const com::Bstr bodyText = DecodedBstr(body);
  VARIANT_BOOL loaded = VARIANT_FALSE;
  (void)request->loadXML(bodyText.Get(), &loaded);  // the flag alone tells
  if (loaded != VARIANT_TRUE) throw HandlerError{kRequestError};
  return request;
}

// The reply text of a response document; throws the ResponseError text
// when the document gives none.
std::string ReplyText(IXMLDOMDocument* response) {
  if (!response) throw HandlerError{kResponseError};
  com::Bstr xml;
  if (FAILED(response->get_xml(xml.Put())) || !xml.Get() || xml.Length() == 0) {
    throw HandlerError{kResponseError};
  }
  // Sized from the converted length: UTF-8 may need three bytes a unit.
  return win32::WideToAnsi(xml.View());
}

// One SOAP call, from the request body to the written reply, through the
// documents. Every object lives in this frame, so a raised failure
// releases them all, newest first, before the caller writes a fault.
void AnswerSoapCall(EXTENSION_CONTROL_BLOCK* ecb) {
  const com::ComPtr<IXMLDOMDocument> request = LoadRequest(DeliveredBody(ecb));

  std::array<char, kSoapActionBufferSize> soapAction;
  const std::optional<std::string_view> value =
      ReadServerVariable(ecb, "HTTP_SOAPACTION", soapAction);
  if (!value) throw HandlerError{kInvalidSoapPacket};

  CSoapMethod method = MethodFor(SplitSoapAction(*value));
  com::ComPtr<IXMLDOMDocument> response;
  method.Execute(request.Get(), response.Put());
  const std::string reply = ReplyText(response.Get());
  WriteReply(ecb, reply);
}

// The same call through the fast path, which gives the same bytes; false
// when it does not answer.
bool AnswerSoapCallFast(EXTENSION_CONTROL_BLOCK* ecb, DWORD& status) {
  std::array<char, kSoapActionBufferSize> buffer;
  const std::optional<FastReply> reply =
      AnswerFast(DeliveredBody(ecb), ReadServerVariable(ecb, "HTTP_SOAPACTION", buffer));
  if (!reply) return false;
  WriteReply(ecb, reply->text);
  status = reply->status;
  return true;
}

}  // namespace

CSoapExtension::CSoapExtension()
    : m_description(kServiceDescriptionTemplate),
      m_rpcDescription(kRpcServiceDescriptionTemplate) {}

DWORD CSoapExtension::WriteDescription(EXTENSION_CONTROL_BLOCK* ecb, DescriptionQuery which) const {
  try {
    std::array<char, kDescriptionVariableBufferSize> https, host, name, port, url;
    const std::string location =
        ServiceLocation(IsSecureRequest(ReadServerVariable(ecb, "HTTPS", https)),
                        ReadServerVariable(ecb, "HTTP_HOST", host),
                        ReadServerVariable(ecb, "SERVER_NAME", name).value_or(""),
                        ReadServerVariable(ecb, "SERVER_PORT", port).value_or(""),
                        ReadServerVariable(ecb, "URL", url).value_or(""));
    const CServiceDescription& description =
        which == DescriptionQuery::kRpc ? m_rpcDescription : m_description;
    WriteReply(ecb, description.Render(location));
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
    const DescriptionQuery which =
        ParseDescriptionQuery(ecb->lpszQueryString ? ecb->lpszQueryString : "");
    if ((verb == "GET" || verb == "HEAD") && which != DescriptionQuery::kNone) {
      return WriteDescription(ecb, which);
    }
    WriteReply(ecb, kBanner);
    return HSE_STATUS_SUCCESS;
  }

  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return HSE_STATUS_ERROR;
  const ComApartment apartment;  // uninitialised after every reply and release

  DWORD result = HSE_STATUS_SUCCESS;
  try {
    if (!AnswerSoapCallFast(ecb, result)) AnswerSoapCall(ecb);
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
