#include "client/RemoteTimeCall.h"

#include "client/TimeDisplay.h"
#include "platform/com/Guards.h"
#include "platform/com/Runtime.h"
#include "platform/win32/Win32.h"
#include "xmlservices/XmlServices.h"

#include <chrono>
#include <sstream>

namespace tarvo {
namespace {

constexpr DWORD kObjectContext = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER;
constexpr std::u16string_view kAnswerPath =
    u"SOAP-ENV:Envelope/SOAP-ENV:Body/m:GetRemoteTimeResponse/return";
constexpr std::u16string_view kFaultPath = u"SOAP-ENV:Envelope/SOAP-ENV:Body/SOAP-ENV:Fault";
constexpr LONG kStatusOk = 200;

std::int64_t NowUs() {
  using namespace std::chrono;
  // Wall-clock time, which may be set back between two readings. A sample can therefore end before
  // it starts; EstimateOffset drops those.
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// The objects of one exchange and what it saw. They stay alive until the
// report is taken: the thread's error information belongs to their last call.
struct Exchange {
  com::ComPtr<IXMLHttpRequest> request;
  com::ComPtr<IXMLDOMDocument> document;
  ExchangeDetails seen;
};

HRESULT OpenPost(IXMLHttpRequest* request, const CSoapHttpPacket& packet) {
  com::Bstr method(std::u16string_view(u"POST"));
  com::Bstr url(win32::AnsiToWide(packet.m_hostValue));
  com::Variant async;
  async.Get().vt = VT_BOOL;
  async.Get().boolVal = VARIANT_FALSE;
  com::Variant user;
  com::Variant password;
  return request->open(method.Get(), url.Get(), async.Get(), user.Get(), password.Get());
}

HRESULT SetHeaders(IXMLHttpRequest* request, const CSoapHttpPacket& packet) {
  const std::pair<std::u16string_view, const std::string*> headers[] = {
      {u"POST", &packet.m_postValue},
      {u"HOST", &packet.m_hostValue},
      {u"Content-Type", &packet.m_contentTypeValue},
      {u"SOAPAction", &packet.m_soapActionValue},
  };
  for (const auto& [name, value] : headers) {
    com::Bstr headerName(name);
    com::Bstr headerValue(win32::AnsiToWide(*value));
    const HRESULT hr = request->setRequestHeader(headerName.Get(), headerValue.Get());
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// A new request object, opened for the packet's URL with its four headers.
HRESULT PrepareRequest(const CSoapHttpPacket& packet, com::ComPtr<IXMLHttpRequest>& request) {
  HRESULT hr = CoCreateInstance(CLSID_XMLHTTPRequest, nullptr, kObjectContext, IID_IXMLHttpRequest,
                                request.PutVoid());
  if (SUCCEEDED(hr)) hr = request->setMaxResponseBytes(kMaxTimeReplyBytes);
  if (SUCCEEDED(hr)) hr = OpenPost(request.Get(), packet);
  if (SUCCEEDED(hr)) hr = SetHeaders(request.Get(), packet);
  return hr;
}

// A new document holding the packet's envelope; E_UNEXPECTED when the
// envelope's text does not load.
HRESULT LoadEnvelope(CSoapHttpPacket& packet, com::ComPtr<IXMLDOMDocument>& document) {
  const HRESULT created = CoCreateInstance(CLSID_DOMDocument, nullptr, kObjectContext,
                                           IID_IXMLDOMDocument, document.PutVoid());
  if (FAILED(created)) return created;
  std::ostringstream envelope;
  (void)packet.Stream(&envelope, true);
  com::Bstr requestText(win32::AnsiToWide(envelope.str()));
  VARIANT_BOOL loaded = VARIANT_FALSE;
  const HRESULT load = document->loadXML(requestText.Get(), &loaded);
  if (FAILED(load)) return load;
  return load == S_FALSE || loaded != VARIANT_TRUE ? E_UNEXPECTED : S_OK;
}

// Sends document as the body; seen notes when it went and when the reply was in.
HRESULT Send(IXMLHttpRequest* request, IXMLDOMDocument* document, ExchangeDetails& seen) {
  com::Variant body;
  document->AddRef();
  body.Get().vt = VT_UNKNOWN;
  body.Get().punkVal = document;
  seen.sentUs = NowUs();
  const HRESULT sent = request->send(body.Get());
  seen.receivedUs = NowUs();
  if (FAILED(sent)) seen.sentUs = seen.receivedUs = 0;
  return sent;
}

// S_OK for status 200, E_FAIL for any other. The reason and body of another
// status go into seen for callers that look inside; the failure stays the
// status's.
HRESULT CheckStatus(IXMLHttpRequest* request, ExchangeDetails& seen, bool lookInside) {
  LONG status = 0;
  const HRESULT hr = request->get_status(&status);
  if (FAILED(hr)) return hr;
  seen.status = status;
  if (status == kStatusOk) return S_OK;
  if (lookInside) {
    (void)request->get_responseText(seen.failedBody.Put());
    com::Bstr reason;
    if (SUCCEEDED(request->get_statusText(reason.Put()))) {
      seen.statusText = win32::WideToAnsi(reason.View());
    }
  }
  return E_FAIL;
}

HRESULT TakeReplyText(IXMLHttpRequest* request, BSTR* reply) {
  com::Bstr replyText;
  const HRESULT hr = request->get_responseText(replyText.Put());
  if (SUCCEEDED(hr)) *reply = replyText.Detach();
  return hr;
}

// The steps in order; the first failure ends the exchange.
HRESULT Run(Exchange& exchange, CSoapHttpPacket& packet, BSTR* reply, bool lookInside) {
  HRESULT hr = PrepareRequest(packet, exchange.request);
  if (SUCCEEDED(hr)) hr = LoadEnvelope(packet, exchange.document);
  if (SUCCEEDED(hr)) hr = Send(exchange.request.Get(), exchange.document.Get(), exchange.seen);
  if (SUCCEEDED(hr)) hr = CheckStatus(exchange.request.Get(), exchange.seen, lookInside);
  if (SUCCEEDED(hr)) hr = TakeReplyText(exchange.request.Get(), reply);
  return FAILED(hr) ? hr : S_OK;
}

// What the user is told of a failed step: the thread's error description,
// or kExchangeErrorText when there is none. Reading it clears it.
std::string FailureReport() {
  com::ComPtr<IErrorInfo> info;
  if (GetErrorInfo(0, info.Put()) != S_OK || !info) return std::string(kExchangeErrorText);
  com::Bstr description;
  (void)info->GetDescription(description.Put());
  return win32::WideToAnsi(description.View());
}

// The text of a node's typed value in the ANSI code page; a value without
// text reads as "". Raises IDS_BAD_RESPONSE when the read fails.
std::string TypedText(IXMLDOMNode* node) {
  com::Variant value;
  if (FAILED(node->get_nodeTypedValue(value.Put()))) throw IDS_BAD_RESPONSE;
  if (value.Get().vt != VT_BSTR) return {};
  return win32::WideToAnsi(BstrView(value.Get().bstrVal));
}

// The node at path below from, or null; raises IDS_BAD_RESPONSE when the
// query fails.
com::ComPtr<IXMLDOMNode> Select(IXMLDOMNode* from, std::u16string_view path) {
  com::Bstr query(path);
  com::ComPtr<IXMLDOMNode> node;
  // No match is not a failure: the call succeeds and the node stays null, which the callers test.
  if (FAILED(from->selectSingleNode(query.Get(), node.Put()))) throw IDS_BAD_RESPONSE;
  return node;
}

// A missing child gives nullopt and a child without text gives "", so FormatFault can tell them
// apart.
std::optional<std::string> ChildText(IXMLDOMNode* fault, std::u16string_view name) {
  com::ComPtr<IXMLDOMNode> child = Select(fault, name);
  if (!child) return std::nullopt;
  return TypedText(child.Get());
}

}  // namespace

// Returns 0 with the finished packet, or a message number for CallMessageText with packet null.
UINT BuildRemoteTimeRequest(const std::string& url, std::unique_ptr<CSoapHttpPacket>& packet) {
  const SoapPacketInfo info{url, std::string(kRequestName),
                            std::string(kServiceNamespaceUri) + "#" + std::string(kMethodName),
                            std::string(kMethodName)};
  auto built = std::make_unique<CSoapHttpPacket>(info);
  // Dropped before the checks, so a failure below cannot leave the caller holding an earlier
  // packet.
  packet.reset();
  if (!built->m_envelope) return IDS_NO_ENVELOPE;
  CSoapEnvelope& envelope = *built->m_envelope;
  // The envelope has encodingStyle from construction; switching it on again changes nothing.
  (void)envelope.SetAttribute(kEncodingStyleAttribute, true);
  // AddNamespace fills this in, and the method element needs it to get the prefix m.
  LONG namespaceId = -1;
  if (FAILED(envelope.AddNamespace(std::string(kServiceNamespaceUri), "m", &namespaceId))) {
    return IDS_NO_NAMESPACE;
  }
  CSoapIndependentElement* method = nullptr;
  if (FAILED(envelope.m_body->AddChild(std::string(kMethodName), namespaceId, &method))) {
    return IDS_NO_METHOD;
  }
  // Handed over only once the tree is complete.
  packet = std::move(built);
  return 0;
}

HRESULT ExchangeRemoteTimeRequest(CSoapHttpPacket* packet, BSTR* reply,
                                  std::optional<std::string>* report, ExchangeDetails* details) {
  if (!packet || !reply) return E_POINTER;
  *reply = nullptr;
  Exchange exchange;
  HRESULT hr = S_OK;
  std::string failure;
  try {
    hr = Run(exchange, *packet, reply, details != nullptr);
    if (FAILED(hr)) failure = FailureReport();
  } catch (...) {
    hr = E_UNEXPECTED;
    failure = std::string(kExchangeUnknownErrorText);
  }
  if (details) *details = std::move(exchange.seen);
  if (FAILED(hr) && report) *report = std::move(failure);
  return hr;
}

// A return of 0 means the text was readable, not that it holds a time: the caller has to look at
// kind. Any other return leaves reply in its default state.
UINT ReadRemoteTimeReply(BSTR replyText, RemoteTimeReply& reply) {
  reply = {};
  try {
    com::ComPtr<IXMLDOMDocument> document;
    if (FAILED(CoCreateInstance(CLSID_DOMDocument, nullptr, kObjectContext, IID_IXMLDOMDocument,
                                document.PutVoid()))) {
      return kCallFailed;
    }
    VARIANT_BOOL loaded = VARIANT_FALSE;
    const HRESULT load = document->loadXML(replyText, &loaded);
    if (FAILED(load) || load == S_FALSE || loaded != VARIANT_TRUE) throw IDS_BAD_RESPONSE;

    // The answer is looked for first, so a reply with both an answer and a fault counts as a time.
    if (com::ComPtr<IXMLDOMNode> answer = Select(document.Get(), kAnswerPath)) {
      reply.kind = RemoteTimeReply::Kind::Time;
      reply.timeValue = TypedText(answer.Get());
      reply.timeText = TimeFieldText(reply.timeValue);
      return 0;
    }
    com::ComPtr<IXMLDOMNode> fault = Select(document.Get(), kFaultPath);
    if (!fault) {
      // Well-formed XML with neither element is a result of its own, not an error.
      reply.kind = RemoteTimeReply::Kind::Neither;
      return 0;
    }
    const std::optional<std::string> code = ChildText(fault.Get(), u"faultcode");
    const std::optional<std::string> string = ChildText(fault.Get(), u"faultstring");
    reply.kind = RemoteTimeReply::Kind::Fault;
    reply.faultText = FormatFault(code, string);
    reply.faultCode = code;
    reply.faultString = string;
    return 0;
  } catch (UINT number) {
    // Needed because kind may already say Time when reading the node's text fails.
    reply = {};
    return number;
  } catch (...) {
    reply = {};
    return kCallFailed;
  }
}

}  // namespace tarvo
