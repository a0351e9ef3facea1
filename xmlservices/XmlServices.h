#pragma once
// The XML document and HTTP request objects, as COM interfaces.
// Create them with CoCreateInstance and the class identifiers below.

#include "platform/com/Bstr.h"
#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"

#include <cstddef>
#include <string>
#include <string_view>

// A node of a loaded document: an element, or the document itself.
struct IXMLDOMNode : IUnknown {
  // The first element at a "/"-separated path of qualified names, from the
  // document's root element or this node's children; S_OK with the node,
  // or S_FALSE with null when none matches. E_POINTER for a null out place.
  [[nodiscard]] virtual HRESULT selectSingleNode(BSTR queryString, IXMLDOMNode** resultNode) = 0;
  // The first child node (element or text), or S_FALSE and null.
  [[nodiscard]] virtual HRESULT get_firstChild(IXMLDOMNode** child) = 0;
  // The local name without prefix; "" for text and for the document.
  [[nodiscard]] virtual HRESULT get_baseName(BSTR* name) = 0;
  // The qualified name as written ("SOAP-ENV:Body"), "#text", "#document".
  [[nodiscard]] virtual HRESULT get_nodeName(BSTR* name) = 0;
  // The node's text content as a VT_BSTR value.
  [[nodiscard]] virtual HRESULT get_nodeTypedValue(VARIANT* value) = 0;
  // The node rendered as XML text; for the document, the whole document
  // without XML declaration and without trailing line break, "" when empty.
  [[nodiscard]] virtual HRESULT get_xml(BSTR* xml) = 0;
};
extern const IID IID_IXMLDOMNode;

struct IXMLDOMDocument : IXMLDOMNode {
  // Parses text, replacing the previous content. S_OK with VARIANT_TRUE;
  // S_FALSE with VARIANT_FALSE (and an empty document) when the text is
  // empty, not well-formed, not namespace-well-formed, has a DOCTYPE or a
  // start tag with more than kMaxAttributesPerTag attributes.
  [[nodiscard]] virtual HRESULT loadXML(BSTR xml, VARIANT_BOOL* isSuccessful) = 0;
  // Supports "SelectionNamespaces" (a VT_BSTR of xmlns:p='uri' pairs,
  // separated by blanks); E_INVALIDARG for other names or values.
  [[nodiscard]] virtual HRESULT setProperty(BSTR name, VARIANT value) = 0;
};
extern const IID IID_IXMLDOMDocument;
extern const CLSID CLSID_DOMDocument;

// A synchronous HTTP request over http or https.
struct IXMLHttpRequest : IUnknown {
  // Prepares a request; async must be false (VT_BOOL) or empty; user and
  // password empty. E_INVALIDARG for a URL without http(s) scheme.
  [[nodiscard]] virtual HRESULT open(BSTR method, BSTR url, VARIANT async, VARIANT user,
                                     VARIANT password) = 0;
  // Adds a header; names the transport owns (Host, Content-Length,
  // Connection and the other forbidden ones) are ignored. E_UNEXPECTED
  // before open.
  [[nodiscard]] virtual HRESULT setRequestHeader(BSTR header, BSTR value) = 0;
  // Sends body (empty, VT_BSTR, or a document as VT_UNKNOWN/VT_DISPATCH,
  // whose XML text goes out as UTF-8) and waits for the whole reply. A
  // transport failure returns E_FAIL with its description as error info.
  [[nodiscard]] virtual HRESULT send(VARIANT body) = 0;
  // The reply's HTTP status; E_UNEXPECTED before a reply arrived.
  [[nodiscard]] virtual HRESULT get_status(LONG* status) = 0;
  // The reason phrase of the reply's status line as sent (decoded as UTF-8;
  // empty when the line has none, as over HTTP/2); E_UNEXPECTED before a
  // reply arrived.
  [[nodiscard]] virtual HRESULT get_statusText(BSTR* text) = 0;
  // The reply body decoded as UTF-8; E_UNEXPECTED before a reply arrived.
  [[nodiscard]] virtual HRESULT get_responseText(BSTR* body) = 0;
  // Timeouts in milliseconds for connecting and for the whole exchange
  // (defaults: the process-wide ones below).
  [[nodiscard]] virtual HRESULT setTimeouts(LONG connectMs, LONG totalMs) = 0;
  // Refuses a reply body longer than bytes: send then fails with E_FAIL and
  // a description that names the limit. The default, 16 MiB, is also the
  // most allowed; E_INVALIDARG for bytes under 1 or over it.
  [[nodiscard]] virtual HRESULT setMaxResponseBytes(LONG bytes) = 0;
};
extern const IID IID_IXMLHttpRequest;
extern const CLSID CLSID_XMLHTTPRequest;

namespace xmlservices {
// The most attributes (namespace declarations included) one start tag may
// have; a text with more does not load. SOAP messages carry a handful, and
// the parser's cost grows with the square of the count.
inline constexpr std::size_t kMaxAttributesPerTag = 256;
// True when no start tag of text has more than limit attributes; counted in
// one pass, without parsing.
bool AttributesWithinBound(std::string_view text, std::size_t limit);

// The longest text a document parses with its thread's reused parser.
// Requests are far smaller: the host takes bodies up to 64 KiB by default.
inline constexpr std::size_t kMaxReusedText = 64 * 1024;

// True while CLSID_DOMDocument creates this library's own document, that is
// no later CoRegisterClass replaced it (tests put documents of their own
// in). A caller that stands in for the document's answers checks this first.
bool IsOwnDomDocumentClass();

// Loads ANSI text into a document of this library exactly as loadXML does
// with the text decoded into a BSTR, without that copy when the text is
// UTF-8 already. E_NOINTERFACE (nothing loaded) for another document.
[[nodiscard]] HRESULT LoadAnsiXml(IXMLDOMDocument* document, std::string_view ansi,
                                  VARIANT_BOOL* isSuccessful);

// Process-wide defaults for new requests: 10 s to connect, 30 s in all.
// Tests shorten them.
void SetDefaultHttpTimeouts(LONG connectMs, LONG totalMs);

// While one of these lives on a thread, the requests that thread creates
// take these timeouts instead of the process-wide defaults (values that are
// not positive keep those): threads that call different hosts at once each
// keep their own budget. Scopes nest; the inner one wins.
class HttpTimeoutScope {
 public:
  HttpTimeoutScope(LONG connectMs, LONG totalMs);
  HttpTimeoutScope(const HttpTimeoutScope&) = delete;
  HttpTimeoutScope& operator=(const HttpTimeoutScope&) = delete;
  ~HttpTimeoutScope();

 private:
  LONG connectMs_;
  LONG totalMs_;
};

// The certificate authorities that https requests sent from now on trust,
// besides the system's: the PEM file at path; "" for the system's alone.
void SetDefaultHttpCaFile(std::string path);

// The URL as it may be shown to a user: without a user name or password.
std::string UrlForDisplay(std::string_view url);

// While one of these lives on a thread, the requests that thread sends keep
// their connection open and send the next request to the same host over it
// (HTTP/1.1 persistent connections); a connection the server has closed is
// replaced by a new one. Without one, each request opens and closes its own
// connection. Scopes nest; the last one to end closes the connection.
class KeptConnectionScope {
 public:
  KeptConnectionScope();
  KeptConnectionScope(const KeptConnectionScope&) = delete;
  KeptConnectionScope& operator=(const KeptConnectionScope&) = delete;
  ~KeptConnectionScope();
};
}  // namespace xmlservices
