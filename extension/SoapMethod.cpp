#include "extension/SoapMethod.h"

#include "extension/Faults.h"
#include "extension/FixedText.h"
#include "extension/GetRemoteTime.h"
#include "extension/MarkupText.h"
#include "extension/XmlNamespaces.h"
#include "platform/com/Guards.h"
#include "platform/com/Runtime.h"
#include "platform/win32/Win32.h"
#include "soap/SoapElement.h"
#include "soap/SoapHttpPacket.h"

#include <memory>
#include <new>
#include <sstream>

namespace {

// A failed step of a method call, carrying the HRESULT the fault reports.
struct MethodFailure {
  HRESULT hr;
};

// Ends the call with the fault for hr when hr is a failure.
void FaultIfFailed(HRESULT hr) {
  if (FAILED(hr)) throw MethodFailure{hr};
}

// The Body is looked up by the prefix the library writes; binding that
// prefix to the SOAP 1.1 envelope namespace lets envelopes written with any
// other prefix for it reach the method as well (SOAP 1.2 still does not).
constexpr std::string_view kSelectionStart = "xmlns:SOAP-ENV='";
constexpr std::string_view kSelectionEnd = "'";
constexpr std::string_view kSelectionText =
    fixedtext::kJoined<kSelectionStart, kEnvelopeNamespace, kSelectionEnd>;
constexpr std::u16string_view kSelectionNamespaces = fixedtext::kWide<kSelectionText>;
constexpr std::u16string_view kBodyPath = u"SOAP-ENV:Envelope/SOAP-ENV:Body";

// The placeholder header data of every packet the server builds; it never
// reaches a reply because the packets stream without their HTTP header.
SoapPacketInfo ServerPacketInfo() { return SoapPacketInfo{"none", "none", "", "none"}; }

}  // namespace

namespace {

// A new BSTR holding text; std::bad_alloc when memory runs out.
com::Bstr NewBstrOrThrow(std::u16string_view text) {
  com::Bstr s(text);
  if (!s.Get()) throw std::bad_alloc();
  return s;
}

// A copy of text (null stays null); std::bad_alloc when memory runs out.
com::Bstr CopyBstr(BSTR text) {
  if (!text) return com::Bstr();
  com::Bstr copy(SysAllocStringLen(text, SysStringLen(text)));
  if (!copy.Get()) throw std::bad_alloc();
  return copy;
}

// Streams the packet without its HTTP header and loads exactly that text
// into the document. Throws when the text does not parse.
void LoadPacket(CSoapHttpPacket& packet, IXMLDOMDocument* document) {
  // One stream per thread spares building a stream and its locale per call;
  // nothing but text insertions ever reaches it, so no format state carries over.
  thread_local std::ostringstream out;
  out.str(std::string());
  out.clear();
  (void)packet.Stream(&out, true);  // a broken text shows up when it is loaded
  const com::Bstr text(win32::AnsiToBstr(out.view()));
  if (!text.Get()) throw std::bad_alloc();
  VARIANT_BOOL loaded = VARIANT_FALSE;
  if (document->loadXML(text.Get(), &loaded) == S_FALSE) throw MethodFailure{E_UNEXPECTED};
}

}  // namespace

CSoapMethod::CSoapMethod(BSTR namespaceURI, BSTR methodName)
    : m_bstrNamespaceURI(CopyBstr(namespaceURI)), m_bstrMethodName(CopyBstr(methodName)) {}

CSoapMethod::~CSoapMethod() = default;

void CSoapMethod::Execute(IXMLDOMDocument* request, IXMLDOMDocument** response) {
  if (!response) return;
  *response = nullptr;
  if (FAILED(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                              reinterpret_cast<void**>(response)))) {
    *response = nullptr;
    return;
  }

  HRESULT failure = CheckCall(request);
  if (failure == S_OK) {
    try {
      SYSTEMTIME now{};
      GetSystemTime(&now);
      BuildResponse(*response, WireTimeText(now));
    } catch (...) {
      failure = E_UNEXPECTED;
    }
  }
  if (failure != S_OK) BuildFault(*response, failure);
}

HRESULT CSoapMethod::CheckCall(IXMLDOMDocument* request) {
  try {
    if (!request) throw MethodFailure{E_UNEXPECTED};

    {
      com::Variant selection;
      selection.Get().vt = VT_BSTR;
      selection.Get().bstrVal = NewBstrOrThrow(kSelectionNamespaces).Detach();
      const com::Bstr property = NewBstrOrThrow(u"SelectionNamespaces");
      FaultIfFailed(request->setProperty(property.Get(), selection.Get()));
    }

    const com::Bstr bodyPath = NewBstrOrThrow(kBodyPath);
    com::ComPtr<IXMLDOMNode> body;
    FaultIfFailed(request->selectSingleNode(bodyPath.Get(), body.Put()));
    if (!body) throw MethodFailure{E_UNEXPECTED};

    com::ComPtr<IXMLDOMNode> call;
    FaultIfFailed(body->get_firstChild(call.Put()));
    if (!call) throw MethodFailure{E_UNEXPECTED};

    com::Bstr localName;
    FaultIfFailed(call->get_baseName(localName.Put()));
    FaultIfFailed(CheckCallName(localName.View()));
  } catch (const MethodFailure& f) {
    return f.hr;
  } catch (...) {
    return E_UNEXPECTED;
  }
  // The node references and texts are released by now.
  return S_OK;
}

HRESULT CSoapMethod::CheckCallName(std::u16string_view localName) const {
  return CheckServedCall(localName, m_bstrMethodName.View());
}

void CSoapMethod::BuildResponse(IXMLDOMDocument* response, const std::string& result) {
  std::unique_ptr<CSoapHttpPacket> packet;
  try {
    // Both texts go into the reply unescaped; one that would change its
    // markup (add a declaration or an attribute) gets no reply built.
    if (!IsPlainMarkupText(m_bstrNamespaceURI.View()) ||
        !IsPlainMarkupText(m_bstrMethodName.View())) {
      throw MethodFailure{E_UNEXPECTED};
    }
    packet = std::make_unique<CSoapHttpPacket>(ServerPacketInfo());
    CSoapEnvelope* envelope = packet->m_envelope.get();
    if (!envelope) throw MethodFailure{E_UNEXPECTED};

    LONG methodNamespace = -1;
    FaultIfFailed(envelope->AddNamespace(win32::WideToAnsi(m_bstrNamespaceURI.View()), "m",
                                         &methodNamespace));
    CSoapIndependentElement* method = nullptr;
    FaultIfFailed(envelope->m_body->AddChild(
        win32::WideToAnsi(m_bstrMethodName.View()) + "Response", methodNamespace, &method));
    CSoapEmbeddedElement* value = nullptr;
    FaultIfFailed(method->AddChild("return", -1, &value));
    value->SetText(result, false);

    LoadPacket(*packet, response);
  } catch (...) {
    BuildFault(response, E_UNEXPECTED);
  }
}

void CSoapMethod::BuildFault(IXMLDOMDocument* response, HRESULT hr) {
  if (!response) return;
  std::unique_ptr<CSoapHttpPacket> packet;
  try {
    const SoapFault fault = FaultForHResult(hr);
    packet = std::make_unique<CSoapHttpPacket>(ServerPacketInfo());
    CSoapEnvelope* envelope = packet->m_envelope.get();
    if (!envelope) throw MethodFailure{E_UNEXPECTED};

    CSoapIndependentElement* faultElement = nullptr;
    FaultIfFailed(envelope->m_body->AddChild("Fault", 0, &faultElement));
    CSoapEmbeddedElement* code = nullptr;
    FaultIfFailed(faultElement->AddChild("faultcode", -1, &code));
    code->SetText(std::string(fault.code), false);
    CSoapEmbeddedElement* text = nullptr;
    FaultIfFailed(faultElement->AddChild("faultstring", -1, &text));
    text->SetText(std::string(fault.text), false);

    LoadPacket(*packet, response);
  } catch (...) {
    // An empty document makes the handler answer with its own fault.
    com::Bstr empty(std::u16string_view{});
    VARIANT_BOOL loaded = VARIANT_FALSE;
    (void)response->loadXML(empty.Get(), &loaded);
  }
}
