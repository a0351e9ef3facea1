// CSoapNamespaces: declarations written as xmlns attributes, and identifiers
// resolved back to prefixes.

#include "soap/SoapElement.h"

#include "soap/detail/Flags.h"
#include "soap/detail/Streaming.h"

#include <ostream>
#include <string_view>

using namespace soap::detail;

namespace {

// Entries 0 to 3 of every set. They are static so that a plain element's set
// allocates nothing until something is added to it.
constexpr std::array<std::string_view, kStandardNamespaceCount> kStandardPrefixes{
    "SOAP-ENV", "SOAP-ENC", "xsi", "COM"};
constexpr std::array<std::string_view, kStandardNamespaceCount> kStandardUris{
    kSoapEnvelopeNamespaceUri, kSoapEncodingNamespaceUri, kXmlSchemaInstance1999NamespaceUri,
    kComNamespaceUri};

// The highest index an identifier can carry in its low 16 bits.
constexpr LONG kMaxNamespaceIndex = kNamespaceIndexMask;

constexpr PhaseTexts kStreamDeclarationsTexts{
    "Internal error while streaming element namespaces, %#08x.",
    "Unexpected application error while streaming element namespaces"};

void WriteDeclaration(std::ostream* out, std::string_view prefix, std::string_view uri) {
  PieceBuilder piece;
  piece += " xmlns:";
  piece += prefix;
  piece += "=\"";
  piece += uri;
  piece += '"';
  WritePiece(out, piece.View());
}

}  // namespace

CSoapNamespaces::CSoapNamespaces(CSoapElement* owner, LONG idBase)
    : m_owner(owner), m_idBase(idBase) {}

bool CSoapNamespaces::SetStandardNamespace(LONG kind, bool on) {
  return SwitchFlag(m_standard, kind, kAllStandardNamespaces, on);
}

HRESULT CSoapNamespaces::AddNamespace(const std::string& uri, const std::string& prefix,
                                      LONG* identifier) {
  if (identifier == nullptr) return E_POINTER;
  // Past this the index would spill into the base bits and name another set's entry.
  if (m_count > kMaxNamespaceIndex) return E_OUTOFMEMORY;
  try {
    m_uris.push_back(uri);
    try {
      m_prefixes.push_back(prefix);
    } catch (...) {
      m_uris.pop_back();
      throw;
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  *identifier = m_idBase | m_count;
  ++m_count;
  return S_OK;
}

HRESULT CSoapNamespaces::GetNamespacePrefix(LONG identifier, std::string& prefix) const {
  if (identifier == kNoNamespaceId) return S_OK;
  if (identifier >= 0 && identifier < kStandardNamespaceCount) {
    prefix.assign(kStandardPrefixes[identifier]);
    return S_OK;
  }
  if ((m_idBase & identifier) == m_idBase) {
    const LONG index = identifier & kNamespaceIndexMask;
    if (index < kStandardNamespaceCount) {
      prefix.assign(kStandardPrefixes[index]);
    } else if (index < m_count) {
      prefix = m_prefixes[index - kStandardNamespaceCount];
    } else {
      prefix.clear();
    }
    return S_OK;
  }
  // The owner is the holding element's parent; the question goes one level
  // further up, to the owner's parent.
  if (m_owner != nullptr && m_owner->GetParent() != nullptr) {
    return m_owner->GetParent()->GetNamespacePrefix(identifier, prefix);
  }
  return E_INVALIDARG;
}

HRESULT CSoapNamespaces::StreamDeclarations(std::ostream* out) {
  return GuardedPhase(out, kStreamDeclarationsTexts, [&] {
    for (LONG kind = 0; kind < kStandardNamespaceCount; ++kind) {
      if (m_standard[kind]) WriteDeclaration(out, kStandardPrefixes[kind], kStandardUris[kind]);
    }
    for (std::size_t i = 0; i < m_uris.size(); ++i) WriteDeclaration(out, m_prefixes[i], m_uris[i]);
  });
}
