#include "server/SoapExtension.h"

#include "platform/com/Guards.h"
#include "platform/com/Runtime.h"
#include "platform/win32/Ascii.h"
#include "platform/win32/Win32.h"
#include "server/ReplyCache.h"
#include "server/RequestShape.h"
#include "server/SoapMethod.h"
#include "xmlservices/XmlServices.h"

#include <algorithm>
#include <array>
#include <atomic>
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

// The assembled fault for one of the handler's error texts. Throws
// std::bad_alloc.
std::string HandlerFaultText(std::string_view error) {
  const std::size_t hash = error.find('#');
  const std::string_view code = error.substr(0, hash);
  const std::string_view text = hash == std::string_view::npos ? "" : error.substr(hash + 1);
  std::string reply;
  reply.reserve(kFaultHead.size() + code.size() + kFaultMiddle.size() + text.size() +
                kFaultTail.size());
  reply.append(kFaultHead).append(code).append(kFaultMiddle).append(text).append(kFaultTail);
  return reply;
}

void WriteHandlerFault(EXTENSION_CONTROL_BLOCK* ecb, std::string_view error) {
  std::string reply;
  try {
    reply = HandlerFaultText(error);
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

// The body bytes the server has delivered; nothing more is read.
std::string_view DeliveredBody(const EXTENSION_CONTROL_BLOCK* ecb) {
  return ecb->lpbData
             ? std::string_view(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable)
             : std::string_view{};
}

// The SOAPAction value, read into buffer; nullopt when the request has
// none that fits with its NUL.
std::optional<std::string_view> ReadSoapAction(EXTENSION_CONTROL_BLOCK* ecb,
                                               std::array<char, kSoapActionBufferSize>& buffer) {
  DWORD size = kSoapActionBufferSize;
  char variable[] = "HTTP_SOAPACTION";
  if (!ecb->GetServerVariable(ecb->ConnID, variable, buffer.data(), &size)) return std::nullopt;
  const void* nul = std::memchr(buffer.data(), '\0', buffer.size());
  if (!nul) return std::nullopt;
  return std::string_view(buffer.data(), static_cast<const char*>(nul) - buffer.data());
}

com::ComPtr<IXMLDOMDocument> NewDocument() {
  com::ComPtr<IXMLDOMDocument> document;
  if (FAILED(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                              document.PutVoid()))) {
    document.Reset();
  }
  return document;
}

// The request document with the body loaded; throws the handler's errors.
// The full path decodes the body into a BSTR for loadXML; the cached one
// hands this library's document the bytes, which it loads the same way.
com::ComPtr<IXMLDOMDocument> LoadRequest(std::string_view body, bool fullPath) {
  com::ComPtr<IXMLDOMDocument> request = NewDocument();
  if (!request) throw HandlerError{kInitializationError};
  VARIANT_BOOL loaded = VARIANT_FALSE;
  if (fullPath) {
    const com::Bstr bodyText = DecodedBstr(body);
    (void)request->loadXML(bodyText.Get(), &loaded);  // the flag alone tells
  } else {
    (void)LoadAnsiXml(request.Get(), body, &loaded);
  }
  if (loaded != VARIANT_TRUE) throw HandlerError{kRequestError};
  return request;
}

// The method object for a SOAPAction value.
struct MethodCall {
  explicit MethodCall(std::string_view soapAction)
      : parts(SplitSoapAction(UnquoteSoapAction(soapAction))),
        namespaceURI(DecodedBstr(parts.namespaceURI)),
        methodName(DecodedBstr(parts.methodName)),
        method(namespaceURI.Get(), methodName.Get()) {}

  SoapActionParts parts;
  com::Bstr namespaceURI;
  com::Bstr methodName;
  CSoapMethod method;
};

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

// One SOAP call, from the request body to the written reply. Every object
// lives in this frame, so a raised failure releases them all, newest
// first, before the caller writes a fault.
void AnswerSoapCall(EXTENSION_CONTROL_BLOCK* ecb) {
  const com::ComPtr<IXMLDOMDocument> request = LoadRequest(DeliveredBody(ecb), true);

  std::array<char, kSoapActionBufferSize> soapAction{};
  const std::optional<std::string_view> value = ReadSoapAction(ecb, soapAction);
  if (!value) throw HandlerError{kInvalidSoapPacket};

  MethodCall call(*value);
  com::ComPtr<IXMLDOMDocument> response;
  call.method.Execute(request.Get(), response.Put());
  const std::string reply = ReplyText(response.Get());
  WriteReply(ecb, reply);
}

// ---- The reply caches ---------------------------------------------------

std::atomic<bool> g_caching{true};

// Bodies above this size are answered but not remembered.
constexpr std::size_t kMaxRememberedBody = 4096;
constexpr std::size_t kRememberedRequests = 8;
constexpr std::size_t kRememberedOutcomes = 16;
constexpr std::size_t kRememberedFaults = 8;

// Two result texts a response is built with to find where the time goes;
// of different lengths and with no character in common at any place.
constexpr std::string_view kProbeTimeA = "1111-11-11T11:11:11";
constexpr std::string_view kProbeTimeB = "2-2-2T2:2:2";

struct RequestKey {
  std::string body;
  bool hasAction = false;
  std::string action;

  void Assign(std::string_view b, const std::optional<std::string_view>& a) {
    body.assign(b);
    hasAction = a.has_value();
    action.assign(a.value_or(std::string_view{}));
  }
  bool Matches(std::string_view b, const std::optional<std::string_view>& a) const {
    return body.size() == b.size() && hasAction == a.has_value() && (!hasAction || action == *a) &&
           std::string_view(body) == b;
  }
  std::size_t Bytes() const { return body.size() + action.size(); }
};

struct OutcomeKey {
  std::string namespaceURI;
  std::string methodName;

  void Assign(std::string_view ns, std::string_view name) {
    namespaceURI.assign(ns);
    methodName.assign(name);
  }
  std::size_t Bytes() const { return namespaceURI.size() + methodName.size(); }
};

struct FaultKey {
  HRESULT hr = S_OK;

  void Assign(HRESULT h) { hr = h; }
  std::size_t Bytes() const { return 0; }
};

struct ThreadCaches {
  RecentReplies<RequestKey, kRememberedRequests> requests;
  RecentReplies<OutcomeKey, kRememberedOutcomes> outcomes;
  RecentReplies<FaultKey, kRememberedFaults> faults;
  CachedReply worked;  // the reply of the call at hand when no cache holds it
  std::string reply;   // the text of a timed reply, spliced per call
};

ThreadCaches& Caches() {
  thread_local ThreadCaches caches;
  return caches;
}

// The response to a call that passed the method's checks, built through
// the full path (packet, stream, response document, rendering) with two
// result texts: where they differ is where the time goes. True when out
// holds for every call; a build that does not split so is answered with
// the time now, and false.
bool BuildTimedReply(CSoapMethod& method, CachedReply& out) {
  const com::ComPtr<IXMLDOMDocument> response = NewDocument();
  method.BuildResponse(response.Get(), std::string(kProbeTimeA));
  const std::string a = ReplyText(response.Get());
  method.BuildResponse(response.Get(), std::string(kProbeTimeB));
  const std::string b = ReplyText(response.Get());

  out.status = HSE_STATUS_SUCCESS;
  out.timed = false;
  out.tail.clear();
  if (a == b) {  // a fault: the namespace or the name broke the text
    out.head = a;
    return true;
  }
  const std::size_t at = a.rfind(kProbeTimeA);
  if (at != std::string::npos) {
    const std::string_view head(a.data(), at);
    const std::string_view tail = std::string_view(a).substr(at + kProbeTimeA.size());
    const std::string_view other(b);
    if (other.size() == head.size() + kProbeTimeB.size() + tail.size() &&
        other.substr(0, head.size()) == head &&
        other.substr(head.size(), kProbeTimeB.size()) == kProbeTimeB &&
        other.substr(head.size() + kProbeTimeB.size()) == tail) {
      out.timed = true;
      out.head = head;
      out.tail = tail;
      return true;
    }
  }
  SYSTEMTIME now{};
  GetSystemTime(&now);
  method.BuildResponse(response.Get(), WireTimeText(now));
  out.head = ReplyText(response.Get());
  return false;
}

void BuildFaultReply(CSoapMethod& method, HRESULT hr, CachedReply& out) {
  const com::ComPtr<IXMLDOMDocument> response = NewDocument();
  method.BuildFault(response.Get(), hr);
  out.status = HSE_STATUS_SUCCESS;
  out.timed = false;
  out.head = ReplyText(response.Get());
  out.tail.clear();
}

const CachedReply& HandlerFaultReply(std::string_view error, CachedReply& out) {
  out.status = HSE_STATUS_ERROR;
  out.timed = false;
  out.head = HandlerFaultText(error);
  out.tail.clear();
  return out;
}

// What the full path answers the request with, and whether that holds for
// every call with the same body and SOAPAction. The request is read or
// parsed and checked; the method's reply comes from the outcome caches.
// Throws what the full path throws where no reply can be kept.
struct Resolved {
  const CachedReply* reply;
  bool cacheable;
};

// The method's check of a body read without a document: the base name of
// the Body's first child, or no child at all.
HRESULT CheckShape(const MethodCall& call, const RequestShape& shape) {
  if (!shape.callName) return E_UNEXPECTED;
  std::array<char16_t, kMaxRequestName> name;
  const std::size_t length = shape.callName->size();
  std::copy(shape.callName->begin(), shape.callName->end(), name.begin());  // ASCII
  return call.method.CheckCallName(std::u16string_view(name.data(), length));
}

Resolved Resolve(ThreadCaches& caches, std::string_view body,
                 const std::optional<std::string_view>& soapAction) {
  // Most requests are read without building their document.
  const std::optional<RequestShape> shape = ReadRequestShape(body);
  com::ComPtr<IXMLDOMDocument> request;
  if (!shape) {
    try {
      request = LoadRequest(body, false);
    } catch (const HandlerError& error) {
      if (error.text != kRequestError) throw;
      return {&HandlerFaultReply(error.text, caches.worked), true};
    }
  }
  if (!soapAction) return {&HandlerFaultReply(kInvalidSoapPacket, caches.worked), true};

  MethodCall call(*soapAction);
  const HRESULT checked = shape ? CheckShape(call, *shape) : call.method.CheckCall(request.Get());
  request.Reset();
  if (checked == S_OK) {
    const std::string_view ns = call.parts.namespaceURI;
    const std::string_view name = call.parts.methodName;
    if (const CachedReply* hit = caches.outcomes.Find([&](const OutcomeKey& key) {
          return key.namespaceURI == ns && key.methodName == name;
        })) {
      return {hit, true};
    }
    const bool cacheable = BuildTimedReply(call.method, caches.worked);
    if (cacheable) caches.outcomes.Put(caches.worked, ns, name);
    return {&caches.worked, cacheable};
  }
  if (const CachedReply* hit =
          caches.faults.Find([&](const FaultKey& key) { return key.hr == checked; })) {
    return {hit, true};
  }
  BuildFaultReply(call.method, checked, caches.worked);
  caches.faults.Put(caches.worked, checked);
  return {&caches.worked, true};
}

DWORD WriteCached(EXTENSION_CONTROL_BLOCK* ecb, ThreadCaches& caches, const CachedReply& reply) {
  if (!reply.timed) {
    WriteReply(ecb, reply.head);
    return reply.status;
  }
  SYSTEMTIME now{};
  GetSystemTime(&now);
  std::string& text = caches.reply;
  text.assign(reply.head);
  AppendWireTimeText(now, text);
  text.append(reply.tail);
  WriteReply(ecb, text);
  return reply.status;
}

// The same call through the caches: a request seen lately on this thread
// is answered without a parse, any other is parsed and checked and gets
// the reply kept for its method's outcome.
DWORD AnswerSoapCallCached(EXTENSION_CONTROL_BLOCK* ecb) {
  ThreadCaches& caches = Caches();
  const std::string_view body = DeliveredBody(ecb);
  std::array<char, kSoapActionBufferSize> buffer;
  const std::optional<std::string_view> soapAction = ReadSoapAction(ecb, buffer);

  const bool remember = body.size() <= kMaxRememberedBody;
  if (remember) {
    if (const CachedReply* hit = caches.requests.Find(
            [&](const RequestKey& key) { return key.Matches(body, soapAction); })) {
      return WriteCached(ecb, caches, *hit);
    }
  }
  const Resolved resolved = Resolve(caches, body, soapAction);
  if (remember && resolved.cacheable) caches.requests.Put(*resolved.reply, body, soapAction);
  return WriteCached(ecb, caches, *resolved.reply);
}

}  // namespace

CSoapExtension::CSoapExtension()
    : m_description(kServiceDescriptionTemplate),
      m_rpcDescription(kRpcServiceDescriptionTemplate) {}

DWORD CSoapExtension::WriteDescription(EXTENSION_CONTROL_BLOCK* ecb, DescriptionQuery which) const {
  try {
    const std::optional<std::string> host = ServerVariable(ecb, "HTTP_HOST");
    const std::string location = ServiceLocation(
        IsSecureRequest(ServerVariable(ecb, "HTTPS")),
        host ? std::optional<std::string_view>(*host) : std::nullopt,
        ServerVariable(ecb, "SERVER_NAME").value_or(""),
        ServerVariable(ecb, "SERVER_PORT").value_or(""), ServerVariable(ecb, "URL").value_or(""));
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
    // The caches hold what this library's own documents answer.
    if (g_caching.load(std::memory_order_relaxed) && IsOwnDomDocumentClass()) {
      result = AnswerSoapCallCached(ecb);
    } else {
      AnswerSoapCall(ecb);
    }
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

ReplyCacheSizes ThreadReplyCacheSizes() {
  const ThreadCaches& caches = Caches();
  ReplyCacheSizes sizes;
  sizes.requests = caches.requests.Size();
  sizes.outcomes = caches.outcomes.Size();
  sizes.faults = caches.faults.Size();
  sizes.bytes = caches.requests.Bytes() + caches.outcomes.Bytes() + caches.faults.Bytes();
  return sizes;
}

void SetReplyCaching(bool on) { g_caching.store(on, std::memory_order_relaxed); }
