// CSoapEnvelope: the root of every message.

#include "soap/SoapElement.h"

#include "soap/detail/Streaming.h"

#include <ostream>

using namespace soap::detail;

namespace {

// Streams a whole message from its root: opening tag, optional header element, body, closing tag.
// The constructor sets the name, prefix, encodingStyle attribute and SOAP-ENV declaration that the
// tags rely on, then creates the body. Unlike a plain element, the envelope writes both tags
// whatever its text, because a body follows.
constexpr PhaseTexts kStreamTexts{"Internal error while streaming envelope data, %#08x.",
                                  "Unexpected application error while streaming envelope data"};
constexpr PhaseTexts kOpeningTagTexts{
    "Internal error while streaming envelope opening tag, %#08x.",
    "Unexpected application error while streaming envelope opening tag"};
constexpr PhaseTexts kClosingTagTexts{
    "Internal error while streaming envelope closing tag, %#08x.",
    "Unexpected application error while streaming envelope closing tag"};

}  // namespace

CSoapEnvelope::CSoapEnvelope(CSoapHttpPacket* packet)
    : CSoapScopingElement(kEnvelopeIdBase, nullptr), m_packet(packet) {
  // The encodingStyle attribute takes the envelope's own SOAP-ENV prefix.
  m_attributes.SetOwner(this);
  SetName("Envelope");
  SetNamespaceId(kSoapEnvNamespaceId);
  SetAttribute(kEncodingStyleAttribute, true);
  SetStandardNamespace(kSoapEnvNamespaceId, true);
  // Comes last, so the body is given an envelope that is already set up; an allocation failure
  // here leaves the constructor as an exception.
  m_body = std::make_unique<CSoapBody>(this);
}

CSoapEnvelope::~CSoapEnvelope() {
  m_body.reset();
  m_header.reset();
}

HRESULT CSoapEnvelope::Stream(std::ostream* out) {
  return GuardedPhase(out, kStreamTexts, [&] {
    RaiseUnlessOk(StreamOpeningTag(out));
    if (m_header) RaiseUnlessOk(m_header->Stream(out));
    // m_body is public and can be reset from outside, so it is tested before use.
    if (!m_body) Raise(E_POINTER);
    RaiseUnlessOk(m_body->Stream(out));
    RaiseUnlessOk(StreamClosingTag(out));
    // The closing tag is the last write and nobody after it looks at the
    // stream: a message cut there is a failure like any other.
    if (!StreamUsable(out)) Raise(E_POINTER);
  });
}

HRESULT CSoapEnvelope::StreamOpeningTag(std::ostream* out) {
  return GuardedPhase(out, kOpeningTagTexts, [&] {
    // Identifier 0 resolves to "SOAP-ENV" from the static table, so the lookup needs no parent.
    // The ":" below is unconditional and relies on an identifier that has a prefix.
    std::string prefix;
    (void)GetNamespacePrefix(m_namespaceId, prefix);
    PieceBuilder piece;
    piece += '<';
    piece += prefix;
    piece += ':';
    piece += m_name;
    WritePiece(out, piece.View());
    RaiseUnlessOk(m_namespaces.StreamDeclarations(out));
    RaiseUnlessOk(m_attributes.StreamAttributes(out));
    WritePiece(out, ">");
  });
}

HRESULT CSoapEnvelope::StreamClosingTag(std::ostream* out) {
  return GuardedPhase(out, kClosingTagTexts, [&] {
    // Resolved the same way as in the opening tag, so both names match as long as name and
    // identifier stay unchanged in between.
    std::string prefix;
    (void)GetNamespacePrefix(m_namespaceId, prefix);
    PieceBuilder piece;
    piece += "</";
    piece += prefix;
    piece += ':';
    piece += m_name;
    piece += '>';
    WritePiece(out, piece.View());
  });
}

HRESULT CSoapEnvelope::AddHeaderEntry(const std::string& /*name*/, LONG /*namespaceId*/,
                                      CSoapElement** child) {
  if (child == nullptr) return E_POINTER;
  *child = nullptr;
  // S_FALSE passes a SUCCEEDED test, so callers must look at *child before using it.
  return S_FALSE;
}
