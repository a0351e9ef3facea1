// CSoapElement: a node of the message tree and its four streaming phases.

#include "soap/SoapElement.h"

#include "soap/detail/Streaming.h"

#include <ostream>

using namespace soap::detail;

namespace {

// Writes an element as XML text in three phases, opening tag, text and closing tag, each run
// inside GuardedPhase and callable alone. Stream chains them and stops at the first that fails.
// Whether m_text is empty decides the form of both tags, so the text must not change between
// phases. Prefix lookups and declarations go to m_namespaces, the standard attributes to
// m_attributes.
constexpr PhaseTexts kStreamTexts{"Internal error while streaming element, %#08x.",
                                  "Unexpected application error while streaming element"};
constexpr PhaseTexts kStreamContentsTexts{
    "Internal error while streaming element contents, %#08x.",
    "Unexpected application error while streaming element contents"};
constexpr PhaseTexts kStreamOpeningTagTexts{
    "Internal error while streaming element opening tag, %#08x.",
    "Unexpected application error while streaming element opening tag"};
constexpr PhaseTexts kStreamClosingTagTexts{
    "Internal error while streaming element closing tag, %#08x.",
    "Unexpected application error while streaming element closing tag"};

constexpr std::string_view kCdataStart = "<![CDATA[";
constexpr std::string_view kCdataEnd = "]]>";

}  // namespace

CSoapElement::CSoapElement(CSoapElement* parent)
    : m_parent(parent), m_attributes(nullptr), m_namespaces(nullptr, kNoNamespaceId) {
  // The sets answer to the parent: it holds the scope this element lives in.
  if (parent != nullptr) {
    m_attributes.SetOwner(parent);
    m_namespaces.SetOwner(parent);
  }
}

CSoapElement::~CSoapElement() = default;

void CSoapElement::SetName(const std::string& name) { m_name = name; }

void CSoapElement::SetNamespaceId(LONG identifier) { m_namespaceId = identifier; }

void CSoapElement::SetText(const std::string& text, bool asCdata) {
  if (!asCdata) {
    m_text = text;
    return;
  }
  // The markers count as text: an empty string becomes the 12 characters "<![CDATA[]]>", so the
  // element gets an opening and a closing tag instead of " />".
  std::string wrapped;
  wrapped.reserve(kCdataStart.size() + text.size() + kCdataEnd.size());
  wrapped += kCdataStart;
  wrapped += text;
  wrapped += kCdataEnd;
  m_text = std::move(wrapped);
}

bool CSoapElement::SetAttribute(LONG kind, bool on) { return m_attributes.SetAttribute(kind, on); }

bool CSoapElement::SetStandardNamespace(LONG kind, bool on) {
  return m_namespaces.SetStandardNamespace(kind, on);
}

// With the base -1 given in the constructor, the first added entry yields -1 | 4, which is still
// -1: the declaration is written, but its identifier selects no prefix.
HRESULT CSoapElement::AddNamespace(const std::string& uri, const std::string& prefix,
                                   LONG* identifier) {
  return m_namespaces.AddNamespace(uri, prefix, identifier);
}

HRESULT CSoapElement::GetNamespacePrefix(LONG identifier, std::string& prefix) const {
  return m_namespaces.GetNamespacePrefix(identifier, prefix);
}

HRESULT CSoapElement::Stream(std::ostream* out) {
  return GuardedPhase(out, kStreamTexts, [&] {
    // These calls are virtual, so a container that overrides the phases to write its children
    // still uses this sequence.
    RaiseUnlessOk(StreamOpeningTag(out));
    RaiseUnlessOk(StreamContents(out));
    RaiseUnlessOk(StreamClosingTag(out));
  });
}

HRESULT CSoapElement::StreamContents(std::ostream* out) {
  return GuardedPhase(out, kStreamContentsTexts, [&] { WritePiece(out, m_text); });
}

HRESULT CSoapElement::StreamOpeningTag(std::ostream* out) {
  return GuardedPhase(out, kStreamOpeningTagTexts, [&] { WriteOpeningTag(out, !m_text.empty()); });
}

HRESULT CSoapElement::StreamClosingTag(std::ostream* out) {
  return GuardedPhase(out, kStreamClosingTagTexts, [&] { WriteClosingTag(out, !m_text.empty()); });
}

void CSoapElement::AppendQualifiedName(PieceBuilder& piece) const {
  if (m_namespaceId != kNoNamespaceId) {
    // An identifier that does not resolve leaves the prefix empty; the ":" stays.
    std::string prefix;
    (void)GetNamespacePrefix(m_namespaceId, prefix);
    piece += prefix;
    piece += ':';
  }
  piece += m_name;
}

void CSoapElement::WriteOpeningTag(std::ostream* out, bool hasContents) {
  // An element without a name writes only its contents; WriteClosingTag makes the same test, which
  // keeps the tags paired.
  if (m_name.empty()) return;
  PieceBuilder piece;
  piece += '<';
  AppendQualifiedName(piece);
  // The name must reach the stream before the next two calls, since they write to out directly and
  // not into piece. Name "a" with no prefix, declarations, attributes or text gives "<a />".
  WritePiece(out, piece.View());
  RaiseUnlessOk(m_namespaces.StreamDeclarations(out));
  RaiseUnlessOk(m_attributes.StreamAttributes(out));
  WritePiece(out, hasContents ? ">" : " />");
}

void CSoapElement::WriteClosingTag(std::ostream* out, bool hasContents) {
  // Without contents the opening tag has already closed the element with " />".
  if (m_name.empty() || !hasContents) return;
  PieceBuilder piece;
  piece += "</";
  AppendQualifiedName(piece);
  piece += '>';
  WritePiece(out, piece.View());
}
