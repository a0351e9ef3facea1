// CSoapAttributes: the four standard SOAP 1.1 attributes (section 4.2).

#include "soap/SoapElement.h"

#include "soap/detail/Flags.h"
#include "soap/detail/Streaming.h"

#include <ostream>
#include <string_view>

using namespace soap::detail;

namespace {

struct AttributeDefinition {
  std::string_view name;
  std::string_view value;
};

// The index is the attribute kind, shared with m_flags, so reordering rows changes what a flag
// writes: kind 1 gives mustUnderstand="1" after a blank and the prefix.
constexpr std::array<AttributeDefinition, kAttributeCount> kAttributes{{
    {"encodingStyle", kSoapEncodingNamespaceUri},
    {"mustUnderstand", "1"},
    {"actor", kSoapActorNextUri},
    {"root", "1"},
}};

constexpr PhaseTexts kStreamAttributesTexts{
    "Internal error while streaming element attribute, %#08x.",
    "Unexpected application error while streaming element attribute"};

}  // namespace

CSoapAttributes::CSoapAttributes(CSoapElement* owner) : m_owner(owner) {}

bool CSoapAttributes::SetAttribute(LONG kind, bool on) {
  return SwitchFlag(m_flags, kind, kAllAttributes, on);
}

// StreamAttributes adds nothing to this text, so it must bring its own leading blank, quotes and
// escaping.
void CSoapAttributes::AddExtraAttribute(std::string text) {
  m_extraAttributes.push_back(std::move(text));
}

// Standard attributes go out in table order, then the extra ones in the order they were added.
HRESULT CSoapAttributes::StreamAttributes(std::ostream* out) {
  return GuardedPhase(out, kStreamAttributesTexts, [&] {
    for (LONG kind = 0; kind < kAttributeCount; ++kind) {
      if (m_flags[kind]) RaiseUnlessOk(StreamAttribute(out, kind));
    }
    for (const std::string& text : m_extraAttributes) WritePiece(out, text);
  });
}

HRESULT CSoapAttributes::StreamAttribute(std::ostream* out, LONG kind) {
  // Every set answers identifier 0 itself, so the owner gives "SOAP-ENV".
  std::string prefix;
  // Without an owner the prefix stays empty and the name is written unqualified, as in root="1".
  if (m_owner != nullptr) {
    const HRESULT lookup = m_owner->GetNamespacePrefix(kSoapEnvNamespaceId, prefix);
    if (lookup != S_OK) return lookup;
  }
  // Guards the table index below; a failed prefix lookup is reported ahead of a bad kind.
  if (kind < 0 || kind >= kAttributeCount) return E_INVALIDARG;

  const AttributeDefinition& attribute = kAttributes[kind];
  PieceBuilder piece;
  piece += ' ';
  if (!prefix.empty()) {
    piece += prefix;
    piece += ':';
  }
  piece += attribute.name;
  piece += "=\"";
  // Copied unescaped, so table values must hold no quote, ampersand or less-than sign.
  piece += attribute.value;
  piece += '"';
  WritePiece(out, piece.View());
  return S_OK;
}
