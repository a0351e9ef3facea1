// The XML document object over libxml2.
//
// Parsing never touches the network or the file system: no DTD is loaded,
// no entity is substituted, and a DOCTYPE stops the parse where it starts,
// before any declaration in it is read. SOAP 1.1 (section 3) forbids a DTD
// in a message, so a text with one does not load at all.

#include "platform/com/Guards.h"
#include "platform/com/Object.h"
#include "platform/com/Runtime.h"
#include "platform/win32/Win32.h"
#include "xmlservices/XmlServices.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlsave.h>

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

// Our own identifiers; nothing outside this process ever sees them.
const IID IID_IXMLDOMNode = {
    0x7a3c0101, 0x5e1d, 0x4c2b, {0x9a, 0x10, 0x54, 0x61, 0x72, 0x76, 0x6f, 0x11}};
const IID IID_IXMLDOMDocument = {
    0x7a3c0102, 0x5e1d, 0x4c2b, {0x9a, 0x10, 0x54, 0x61, 0x72, 0x76, 0x6f, 0x12}};
const CLSID CLSID_DOMDocument = {
    0x7a3c0103, 0x5e1d, 0x4c2b, {0x9a, 0x10, 0x54, 0x61, 0x72, 0x76, 0x6f, 0x13}};
// Answered only by this file's document, so LoadAnsiXml can tell it apart.
const IID IID_OwnDomDocument = {
    0x7a3c0104, 0x5e1d, 0x4c2b, {0x9a, 0x10, 0x54, 0x61, 0x72, 0x76, 0x6f, 0x14}};

namespace {

void InitParserOnce() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// A parsed tree, shared by the document and every node taken from it, so a
// node stays valid after its document loads other text.
struct XmlDocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Tree = std::shared_ptr<xmlDoc>;

std::string_view ToView(const xmlChar* text) {
  return text == nullptr ? std::string_view{}
                         : std::string_view(reinterpret_cast<const char*>(text));
}

HRESULT ReturnText(std::string_view utf8, BSTR* out) {
  *out = win32::AnsiToBstr(utf8);
  if (*out == nullptr) {
    com::SetErrorDescription(u"Not enough memory for the text");
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// ---- Loading ------------------------------------------------------------

struct ParseState {
  bool sawDoctype = false;
  bool sawNamespaceError = false;   // one that XML Namespaces makes an error
  bool sawUriSyntaxReport = false;  // a namespace name that is no RFC 3986 URI
};

void OnInternalSubset(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
  static_cast<ParseState*>(ctxt->_private)->sawDoctype = true;
  xmlStopParser(ctxt);
}

xmlParserInput* RefuseEntity(void*, const xmlChar*, const xmlChar*) { return nullptr; }

// XML Namespaces makes a namespace name a URI reference but asks no parser
// to check its syntax; libxml2 reports a name it cannot parse as a URI
// (XML_WAR_NS_URI, XML_WAR_NS_URI_RELATIVE) and clears nsWellFormed all the
// same. Every other namespace report (an undeclared prefix, a prefix bound to
// the empty name, misuse of xml or xmlns, a repeated attribute) is an error.
bool IsUriSyntaxReport(const xmlError* error) {
  return error->code == XML_WAR_NS_URI || error->code == XML_WAR_NS_URI_RELATIVE;
}

void NoteError(void* ctx, xmlError* error) {
  auto* ctxt = static_cast<xmlParserCtxt*>(ctx);
  if (ctxt == nullptr || ctxt->_private == nullptr || error == nullptr) return;
  if (error->domain != XML_FROM_NAMESPACE) return;
  auto* state = static_cast<ParseState*>(ctxt->_private);
  (IsUriSyntaxReport(error) ? state->sawUriSyntaxReport : state->sawNamespaceError) = true;
}

bool IsXmlSpace(xmlChar c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsBlank(const xmlChar* text) {
  if (text == nullptr) return true;
  for (; *text != 0; ++text) {
    if (!IsXmlSpace(*text)) return false;
  }
  return true;
}

bool HasElementChild(const xmlNode* node) {
  for (const xmlNode* c = node->children; c != nullptr; c = c->next) {
    if (c->type == XML_ELEMENT_NODE) return true;
  }
  return false;
}

// Drops whitespace-only text that stands between elements (indentation),
// so the first child of an indented element is its first element. A
// text-only element keeps its text, blanks included.
void DropIndentation(xmlNode* node) {
  for (xmlNode* child = node->children; child != nullptr;) {
    xmlNode* next = child->next;
    if (child->type == XML_ELEMENT_NODE) {
      DropIndentation(child);
    } else if (child->type == XML_TEXT_NODE && IsBlank(child->content) && HasElementChild(node)) {
      xmlUnlinkNode(child);
      xmlFreeNode(child);
    }
    child = next;
  }
}

// The handlers every parse runs with: a DOCTYPE stops it, no entity
// resolves, namespace reports are noted and nothing is printed.
void SetHandlers(xmlParserCtxt* ctxt) {
  ctxt->sax->internalSubset = OnInternalSubset;
  ctxt->sax->externalSubset = nullptr;
  ctxt->sax->resolveEntity = RefuseEntity;
  ctxt->sax->serror = NoteError;
}

struct ParserCtxtFree {
  void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};
using ParserContext = std::unique_ptr<xmlParserCtxt, ParserCtxtFree>;

// Each thread keeps one parser context for texts up to kMaxReusedText: a
// fresh one costs a dictionary, made and freed under a lock every thread
// shares, and tables that regrow on every parse. The documents take no
// strings from its dictionary (XML_PARSE_NODICT), so they outlive the
// context and may be freed on any thread. Every parse reads through a
// memory input of the library's own, which copies the text into a buffer it
// may shrink: a static buffer read in place let libxml2 2.9 move its read
// position before the buffer's start (fuzz/regressions/*/static-buffer-*).
class ThreadParser {
 public:
  ThreadParser() = default;
  ThreadParser(const ThreadParser&) = delete;
  ThreadParser& operator=(const ThreadParser&) = delete;
  ~ThreadParser() { Drop(); }

  // The context for the next parse, or null when memory runs out.
  xmlParserCtxt* Context() {
    if (ctxt_ == nullptr) {
      ctxt_ = xmlNewParserCtxt();
      if (ctxt_ == nullptr) return nullptr;
      SetHandlers(ctxt_);
      parses_ = 0;
    }
    return ctxt_;
  }

  // The context keeps what its parses grew: every name in its dictionary,
  // its attribute, namespace and element stacks at their largest, and an
  // input counter that only counts up. Past any bound it starts over, so
  // memory stays bounded and no counter nears its limit.
  void AfterParse() {
    if (ctxt_ == nullptr) return;
    ++parses_;
    const bool big =
        (ctxt_->dict != nullptr && xmlDictGetUsage(ctxt_->dict) > kMaxDictionaryBytes) ||
        ctxt_->maxatts > kMaxAttributeSlots || ctxt_->nsMax > kMaxNamespaceSlots ||
        ctxt_->nodeMax > kMaxDepthSlots || ctxt_->nameMax > kMaxDepthSlots ||
        ctxt_->spaceMax > kMaxDepthSlots;
    if (big || parses_ >= kMaxParses) Drop();
  }

 private:
  // Far below the dictionary's own limit (10 MB without XML_PARSE_HUGE),
  // which a reused text of kMaxReusedText can never bring it to, so a text
  // loads on a reused context exactly when it loads on a fresh one.
  static constexpr std::size_t kMaxDictionaryBytes = 1 << 20;
  static constexpr int kMaxAttributeSlots = 1024;  // five slots an attribute
  static constexpr int kMaxNamespaceSlots = 256;   // two slots a binding
  static constexpr int kMaxDepthSlots = 256;
  static constexpr int kMaxParses = 100000;

  void Drop() {
    if (ctxt_ != nullptr) xmlFreeParserCtxt(ctxt_);
    ctxt_ = nullptr;
  }

  xmlParserCtxt* ctxt_ = nullptr;
  int parses_ = 0;
};

thread_local ThreadParser t_parser;

// A larger text gets a context of its own, which its parse cannot leave
// large.
using xmlservices::kMaxReusedText;
constexpr int kInputBufferStart = 1024;

// What xmlCtxtReadMemory does (reset the context, a memory input over a
// copy of the text, parse), with two additions for a reused context. The
// reset before libxml2 2.10 keeps the namespace bindings an unfinished text
// left on the stack (CVE-2022-2309), so they are dropped here. And the input
// gets no read callback, as from libxml2 2.11: the whole text is in the
// buffer already, and the no-op callback made the buffer grow by a chunk at
// every look-ahead near its end. The tree, or null when the text is not
// well-formed.
xmlDoc* ReadMemory(xmlParserCtxt* ctxt, std::string_view text, int options) {
  xmlCtxtReset(ctxt);
  ctxt->nsNr = 0;
  // The buffer starts at twice the thread's default buffer size (8 KiB)
  // and doubles until the text fits; starting at 1 KiB keeps a request's
  // buffer among the small blocks the allocator recycles fastest.
  const int defaultSize = xmlDefaultBufferSize;
  xmlDefaultBufferSize = kInputBufferStart / 2;
  xmlParserInputBuffer* buffer = xmlParserInputBufferCreateMem(
      text.data(), static_cast<int>(text.size()), XML_CHAR_ENCODING_NONE);
  xmlDefaultBufferSize = defaultSize;
  if (buffer == nullptr) return nullptr;
  buffer->readcallback = nullptr;
  xmlParserInput* input = xmlNewIOInputStream(ctxt, buffer, XML_CHAR_ENCODING_NONE);
  if (input == nullptr) {
    xmlFreeParserInputBuffer(buffer);
    return nullptr;
  }
  if (inputPush(ctxt, input) < 0) {
    xmlFreeInputStream(input);
    return nullptr;
  }
  xmlCtxtUseOptions(ctxt, options);
  xmlParseDocument(ctxt);
  xmlDoc* doc = ctxt->myDoc;
  ctxt->myDoc = nullptr;
  if (doc != nullptr && !ctxt->wellFormed) {
    xmlFreeDoc(doc);
    doc = nullptr;
  }
  return doc;
}

bool StartsWith(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.substr(at, prefix.size()) == prefix;
}

// Where the construct that opens at `at` ends (one past close), or npos.
std::size_t SkipPast(std::string_view text, std::size_t at, std::string_view close) {
  const std::size_t end = text.find(close, at);
  return end == std::string_view::npos ? end : end + close.size();
}

}  // namespace

// libxml2 checks a start tag's attributes pairwise, so one tag with thousands
// of them costs seconds of CPU. The text is scanned once before the parser
// sees it: in a well-formed start tag every "=" outside quotes belongs to one
// attribute (namespace declarations included). A text that is not
// well-formed may be counted wrongly, but the parser refuses it anyway.
bool xmlservices::AttributesWithinBound(std::string_view text, std::size_t limit) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('<', at);
    if (open == std::string_view::npos) return true;
    at = open + 1;
    if (StartsWith(text, at, "!--")) {
      at = SkipPast(text, at + 3, "-->");
    } else if (StartsWith(text, at, "![CDATA[")) {
      at = SkipPast(text, at + 8, "]]>");
    } else if (StartsWith(text, at, "?")) {
      at = SkipPast(text, at + 1, "?>");
    } else if (StartsWith(text, at, "!") || StartsWith(text, at, "/")) {
      at = SkipPast(text, at + 1, ">");
    } else {
      std::size_t count = 0;
      char quote = 0;
      for (; at < text.size(); ++at) {
        const char c = text[at];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=') {
          if (++count > limit) return false;
        } else if (c == '>') {
          break;
        }
      }
    }
    if (at == std::string_view::npos) return true;
  }
  return true;
}

namespace {

// The parsed tree of utf8, or null when it does not load.
Tree Parse(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  // XML has no NUL character, so such a text is not well-formed; refusing it
  // here also keeps the parser from taking "<\0?\0" for UTF-16 or UCS-4,
  // the only patterns its encoding detection could find in our UTF-8.
  if (utf8.find('\0') != std::string_view::npos) return nullptr;
  if (!xmlservices::AttributesWithinBound(utf8, xmlservices::kMaxAttributesPerTag)) return nullptr;
  const bool reused = utf8.size() <= kMaxReusedText;
  ParserContext own;
  xmlParserCtxt* ctxt = nullptr;
  if (reused) {
    ctxt = t_parser.Context();
  } else {
    own.reset(xmlNewParserCtxt());
    ctxt = own.get();
    if (ctxt != nullptr) SetHandlers(ctxt);
  }
  if (ctxt == nullptr) return nullptr;
  ParseState state;
  ctxt->_private = &state;

  // Never XML_PARSE_NOENT, DTDLOAD, XINCLUDE or HUGE. The text is UTF-8
  // whatever its declaration claims: it came to us as UTF-16 units. The
  // parser reads UTF-8 without a converter when no encoding is named, and
  // XML_PARSE_IGNORE_ENC keeps a declaration from naming another.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                      XML_PARSE_IGNORE_ENC | XML_PARSE_NODICT;
  xmlDoc* raw = reused ? ReadMemory(ctxt, utf8, options)
                       : xmlCtxtReadMemory(ctxt, utf8.data(), static_cast<int>(utf8.size()),
                                           nullptr, nullptr, options);
  // nsWellFormed is cleared by namespace names that are no URIs as well; the
  // reports tell those from real namespace errors. A cleared flag with no
  // report at all still refuses the text.
  const bool namespacesOk =
      !state.sawNamespaceError && (ctxt->nsWellFormed || state.sawUriSyntaxReport);
  const bool ok = raw != nullptr && ctxt->wellFormed && namespacesOk && !state.sawDoctype &&
                  xmlGetIntSubset(raw) == nullptr && xmlDocGetRootElement(raw) != nullptr;
  ctxt->_private = nullptr;
  if (reused) t_parser.AfterParse();
  Tree tree(raw, XmlDocFree{});
  if (!ok) return nullptr;
  if (raw->encoding == nullptr)
    raw->encoding = xmlStrdup(reinterpret_cast<const xmlChar*>("UTF-8"));
  DropIndentation(reinterpret_cast<xmlNode*>(raw));
  return tree;
}

// ---- Selection ----------------------------------------------------------

// Prefix to namespace URI, from the "SelectionNamespaces" property.
using Bindings = std::map<std::string, std::string, std::less<>>;

// Parses "xmlns:p='uri' xmlns:q=\"uri\"" (blank-separated); false when the
// text is not of that form.
bool ParseBindings(std::string_view text, Bindings& out) {
  constexpr std::string_view kXmlns = "xmlns:";
  std::size_t i = 0;
  auto skipBlanks = [&] {
    while (i < text.size() && IsXmlSpace(static_cast<xmlChar>(text[i]))) ++i;
  };
  skipBlanks();
  while (i < text.size()) {
    if (text.substr(i, kXmlns.size()) != kXmlns) return false;
    i += kXmlns.size();
    const std::size_t prefixStart = i;
    while (i < text.size() && text[i] != '=' && text[i] != ':' && text[i] != '\'' &&
           text[i] != '"' && !IsXmlSpace(static_cast<xmlChar>(text[i]))) {
      ++i;
    }
    if (i == prefixStart || i >= text.size() || text[i] != '=') return false;
    std::string prefix(text.substr(prefixStart, i - prefixStart));
    ++i;
    if (i >= text.size() || (text[i] != '\'' && text[i] != '"')) return false;
    const char quote = text[i++];
    const std::size_t end = text.find(quote, i);
    if (end == std::string_view::npos || end == i) return false;  // unterminated, or an empty URI
    out[std::move(prefix)] = std::string(text.substr(i, end - i));
    i = end + 1;
    if (i < text.size() && !IsXmlSpace(static_cast<xmlChar>(text[i]))) return false;
    skipBlanks();
  }
  return true;
}

// One step of a path, viewing the path's text.
struct Step {
  std::string_view written;  // "SOAP-ENV:Body"
  std::string_view prefix;   // "SOAP-ENV", or "" without one
  std::string_view local;    // "Body"
};

// Splits a path at "/"; false for an empty path or an empty step.
bool ParsePath(std::string_view path, std::vector<Step>& steps) {
  if (path.empty()) return false;
  steps.reserve(static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1);
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view name =
        path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (name.empty()) return false;
    Step step{name, {}, name};
    if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
      step.prefix = name.substr(0, colon);
      step.local = name.substr(colon + 1);
    }
    steps.push_back(step);
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string QualifiedName(const xmlNode* node) {
  std::string name;
  if (node->ns != nullptr && node->ns->prefix != nullptr) {
    name = ToView(node->ns->prefix);
    name += ':';
  }
  name += ToView(node->name);
  return name;
}

// Whether node's qualified name as written (prefix, ":", local name) is
// written; the same as QualifiedName(node) == written, without the copy.
bool QualifiedNameIs(const xmlNode* node, std::string_view written) {
  const std::string_view local = ToView(node->name);
  if (node->ns == nullptr || node->ns->prefix == nullptr) return local == written;
  const std::string_view prefix = ToView(node->ns->prefix);
  return written.size() == prefix.size() + 1 + local.size() && written.starts_with(prefix) &&
         written[prefix.size()] == ':' && written.ends_with(local);
}

bool Matches(const xmlNode* node, const Step& step, const Bindings& bindings) {
  if (node->type != XML_ELEMENT_NODE) return false;
  if (!step.prefix.empty()) {
    if (const auto bound = bindings.find(step.prefix); bound != bindings.end()) {
      return node->ns != nullptr && ToView(node->ns->href) == bound->second &&
             ToView(node->name) == step.local;
    }
  }
  return QualifiedNameIs(node, step.written);
}

// The first node in document order at steps[index...] below parent's
// children; a depth-first search, so a later branch is tried when an
// earlier one dead-ends.
xmlNode* Find(xmlNode* parent, const std::vector<Step>& steps, std::size_t index,
              const Bindings& bindings) {
  for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (!Matches(child, steps[index], bindings)) continue;
    if (index + 1 == steps.size()) return child;
    if (xmlNode* found = Find(child, steps, index + 1, bindings)) return found;
  }
  return nullptr;
}

// ---- Rendering ----------------------------------------------------------

std::string Render(xmlDoc* doc, xmlNode* node) {
  std::string out;
  auto dumpOne = [&](xmlNode* n) {
    xmlOutputBuffer* buffer = xmlAllocOutputBuffer(nullptr);
    if (buffer == nullptr) throw std::bad_alloc();
    // With an encoding named, non-ASCII text stays as it is instead of
    // turning into character references.
    xmlNodeDumpOutput(buffer, doc, n, 0, 0, "UTF-8");
    xmlOutputBufferFlush(buffer);
    const xmlChar* content = xmlOutputBufferGetContent(buffer);
    out.append(reinterpret_cast<const char*>(content), xmlOutputBufferGetSize(buffer));
    xmlOutputBufferClose(buffer);
  };
  if (node->type == XML_DOCUMENT_NODE) {
    for (xmlNode* child = node->children; child != nullptr; child = child->next) {
      if (!out.empty()) out += '\n';
      dumpOne(child);
    }
  } else {
    dumpOne(node);
  }
  return out;
}

// ---- The objects --------------------------------------------------------

class DomDocument;

// What every node answers, for the document and for the nodes in it.
class NodeCore {
 public:
  // owner is the document whose "SelectionNamespaces" apply; tree holds
  // node alive.
  NodeCore(DomDocument* owner, Tree tree, xmlNode* node)
      : owner_(owner), tree_(std::move(tree)), node_(node) {}

  HRESULT SelectSingleNode(BSTR queryString, IXMLDOMNode** resultNode) const;
  HRESULT FirstChild(IXMLDOMNode** child) const;
  HRESULT BaseName(BSTR* name) const;
  HRESULT NodeName(BSTR* name) const;
  HRESULT TypedValue(VARIANT* value) const;
  HRESULT Xml(BSTR* xml) const;

 protected:
  DomDocument* owner_;  // the document object, kept alive by the node's holder
  Tree tree_;           // null for an empty document
  xmlNode* node_;       // null for an empty document
};

class DomNode final : public com::Object<IXMLDOMNode, IID_IXMLDOMNode> {
 public:
  DomNode(DomDocument* owner, Tree tree, xmlNode* node);
  ~DomNode() override;

  HRESULT selectSingleNode(BSTR q, IXMLDOMNode** r) override {
    return core_.SelectSingleNode(q, r);
  }
  HRESULT get_firstChild(IXMLDOMNode** c) override { return core_.FirstChild(c); }
  HRESULT get_baseName(BSTR* n) override { return core_.BaseName(n); }
  HRESULT get_nodeName(BSTR* n) override { return core_.NodeName(n); }
  HRESULT get_nodeTypedValue(VARIANT* v) override { return core_.TypedValue(v); }
  HRESULT get_xml(BSTR* x) override { return core_.Xml(x); }

 private:
  DomDocument* owner_;  // one reference held
  NodeCore core_;
};

class DomDocument final : public com::Object<IXMLDOMDocument, IID_IXMLDOMDocument, IID_IXMLDOMNode,
                                             IID_OwnDomDocument> {
 public:
  DomDocument() { InitParserOnce(); }

  HRESULT selectSingleNode(BSTR q, IXMLDOMNode** r) override {
    return Core().SelectSingleNode(q, r);
  }
  HRESULT get_firstChild(IXMLDOMNode** c) override { return Core().FirstChild(c); }
  HRESULT get_baseName(BSTR* n) override { return Core().BaseName(n); }
  HRESULT get_nodeName(BSTR* n) override { return Core().NodeName(n); }
  HRESULT get_nodeTypedValue(VARIANT* v) override { return Core().TypedValue(v); }
  HRESULT get_xml(BSTR* x) override { return Core().Xml(x); }

  HRESULT loadXML(BSTR xml, VARIANT_BOOL* isSuccessful) override {
    return Load(isSuccessful, [&] { return Parse(win32::WideToAnsi(BstrView(xml))); });
  }

  // loadXML of AnsiToBstr(ansi): well-formed UTF-8 comes back from that
  // unchanged, so it is parsed as it is; any other text takes the trip.
  HRESULT LoadAnsi(std::string_view ansi, VARIANT_BOOL* isSuccessful) {
    return Load(isSuccessful, [&] {
      if (win32::IsValidUtf8(ansi)) return Parse(ansi);
      return Parse(win32::WideToAnsi(win32::AnsiToWide(ansi)));
    });
  }

  HRESULT setProperty(BSTR name, VARIANT value) override {
    com::ClearErrorInfo();
    if (BstrView(name) != u"SelectionNamespaces") {
      com::SetErrorDescription(u"Unknown document property");
      return E_INVALIDARG;
    }
    Bindings parsed;
    if (value.vt != VT_BSTR || !ParseBindings(win32::WideToAnsi(BstrView(value.bstrVal)), parsed)) {
      com::SetErrorDescription(
          u"SelectionNamespaces needs declarations of the form xmlns:prefix='uri'");
      return E_INVALIDARG;
    }
    bindings_ = std::move(parsed);
    return S_OK;
  }

  const Bindings& SelectionBindings() const { return bindings_; }

 private:
  template <class ParseText>
  HRESULT Load(VARIANT_BOOL* isSuccessful, ParseText parse) {
    com::ClearErrorInfo();
    if (isSuccessful == nullptr) return E_POINTER;
    *isSuccessful = VARIANT_FALSE;
    tree_.reset();  // the previous content is gone whatever happens
    try {
      tree_ = parse();
    } catch (const std::bad_alloc&) {
      com::SetErrorDescription(u"Not enough memory to load the document");
      return E_OUTOFMEMORY;
    }
    if (!tree_) return S_FALSE;
    *isSuccessful = VARIANT_TRUE;
    return S_OK;
  }

  NodeCore Core() {
    xmlNode* root = tree_ ? reinterpret_cast<xmlNode*>(tree_.get()) : nullptr;
    return NodeCore(this, tree_, root);
  }

  Tree tree_;
  Bindings bindings_;
};

DomNode::DomNode(DomDocument* owner, Tree tree, xmlNode* node)
    : owner_(owner), core_(owner, std::move(tree), node) {
  owner_->AddRef();
}

DomNode::~DomNode() { owner_->Release(); }

HRESULT NewNode(DomDocument* owner, const Tree& tree, xmlNode* node, IXMLDOMNode** out) {
  *out = com::NewObject<DomNode>(owner, tree, node);
  if (*out == nullptr) {
    com::SetErrorDescription(u"Not enough memory for a node");
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT NodeCore::SelectSingleNode(BSTR queryString, IXMLDOMNode** resultNode) const {
  com::ClearErrorInfo();
  if (resultNode == nullptr) return E_POINTER;
  *resultNode = nullptr;
  try {
    const std::string path = win32::WideToAnsi(BstrView(queryString));
    std::vector<Step> steps;  // views of path
    if (!ParsePath(path, steps)) {
      com::SetErrorDescription(u"The path is empty or has an empty step");
      return E_INVALIDARG;
    }
    if (node_ == nullptr) return S_FALSE;
    xmlNode* found = Find(node_, steps, 0, owner_->SelectionBindings());
    if (found == nullptr) return S_FALSE;
    return NewNode(owner_, tree_, found, resultNode);
  } catch (const std::bad_alloc&) {
    com::SetErrorDescription(u"Not enough memory for the selection");
    return E_OUTOFMEMORY;
  }
}

HRESULT NodeCore::FirstChild(IXMLDOMNode** child) const {
  com::ClearErrorInfo();
  if (child == nullptr) return E_POINTER;
  *child = nullptr;
  if (node_ == nullptr || node_->children == nullptr) return S_FALSE;
  // Attribute-like children never appear here: libxml2 keeps them apart.
  return NewNode(owner_, tree_, node_->children, child);
}

HRESULT NodeCore::BaseName(BSTR* name) const {
  com::ClearErrorInfo();
  if (name == nullptr) return E_POINTER;
  std::string_view local;
  if (node_ != nullptr && (node_->type == XML_ELEMENT_NODE || node_->type == XML_PI_NODE)) {
    local = ToView(node_->name);
  }
  return ReturnText(local, name);
}

HRESULT NodeCore::NodeName(BSTR* name) const {
  com::ClearErrorInfo();
  if (name == nullptr) return E_POINTER;
  if (node_ == nullptr) return ReturnText("#document", name);
  try {
    switch (node_->type) {
      case XML_ELEMENT_NODE: return ReturnText(QualifiedName(node_), name);
      case XML_PI_NODE: return ReturnText(ToView(node_->name), name);
      case XML_TEXT_NODE: return ReturnText("#text", name);
      case XML_CDATA_SECTION_NODE: return ReturnText("#cdata-section", name);
      case XML_COMMENT_NODE: return ReturnText("#comment", name);
      case XML_DOCUMENT_NODE: return ReturnText("#document", name);
      default: return ReturnText("", name);
    }
  } catch (const std::bad_alloc&) {
    com::SetErrorDescription(u"Not enough memory for the name");
    return E_OUTOFMEMORY;
  }
}

HRESULT NodeCore::TypedValue(VARIANT* value) const {
  com::ClearErrorInfo();
  if (value == nullptr) return E_POINTER;
  VariantInit(value);
  std::string text;
  if (node_ != nullptr) {
    xmlChar* content = xmlNodeGetContent(node_);
    text = ToView(content);
    xmlFree(content);
  }
  BSTR out = nullptr;
  if (const HRESULT hr = ReturnText(text, &out); FAILED(hr)) return hr;
  value->vt = VT_BSTR;
  value->bstrVal = out;
  return S_OK;
}

HRESULT NodeCore::Xml(BSTR* xml) const {
  com::ClearErrorInfo();
  if (xml == nullptr) return E_POINTER;
  try {
    return ReturnText(node_ == nullptr ? std::string() : Render(tree_.get(), node_), xml);
  } catch (const std::bad_alloc&) {
    com::SetErrorDescription(u"Not enough memory to render the document");
    return E_OUTOFMEMORY;
  }
}

// Runs during static initialisation of this file, which any use of
// CLSID_DOMDocument links in.
// The serial number of the registration, so the class can tell when a
// later one replaced it.
const std::uint64_t g_registration = CoRegisterClass(CLSID_DOMDocument, []() -> IUnknown* {
  return static_cast<IXMLDOMDocument*>(com::NewObject<DomDocument>());
});

}  // namespace

HRESULT xmlservices::LoadAnsiXml(IXMLDOMDocument* document, std::string_view ansi,
                                 VARIANT_BOOL* isSuccessful) {
  if (document == nullptr) return E_POINTER;
  void* own = nullptr;
  if (FAILED(document->QueryInterface(IID_OwnDomDocument, &own))) return E_NOINTERFACE;
  // The interface pointer the document answers with is its IXMLDOMDocument.
  auto* impl = static_cast<DomDocument*>(static_cast<IXMLDOMDocument*>(own));
  const HRESULT hr = impl->LoadAnsi(ansi, isSuccessful);
  impl->Release();
  return hr;
}

bool xmlservices::IsOwnDomDocumentClass() {
  return CoClassSerial(CLSID_DOMDocument) == g_registration;
}
