// The containers of a message tree: scoping elements (body, envelope) own
// independent elements, which own embedded elements.

#include "soap/SoapElement.h"

#include "soap/detail/Streaming.h"

#include <new>
#include <ostream>

using namespace soap::detail;

namespace {

// Builds and streams a message as a tree in which each parent owns its children through a list of
// unique pointers. AddChild on either container goes through AppendChild, which hands the caller a
// borrowed pointer for adding further children or text. Streaming walks the same tree depth first:
// a container's contents are its children's complete output in the order they were added, or its
// own text when it has none. Each phase runs inside GuardedPhase with its own pair of error texts.
constexpr PhaseTexts kScopingContentsTexts{
    "Internal error while streaming scoping element contents, %#08x.",
    "Unexpected application error while streaming scoping element contents"};
constexpr PhaseTexts kScopingOpeningTagTexts{
    "Internal error while streaming scoping element opening tag, %#08x.",
    "Unexpected application error while streaming scoping element opening tag"};
constexpr PhaseTexts kScopingClosingTagTexts{
    "Internal error while streaming scoping element closing tag, %#08x.",
    "Unexpected application error while streaming scoping element closing tag"};

constexpr PhaseTexts kIndependentContentsTexts{
    "Internal error while streaming independent element contents, %#08x.",
    "Unexpected application error while independent scoping element contents"};
constexpr PhaseTexts kIndependentOpeningTagTexts{
    "Internal error while streaming independent element opening tag, %#08x.",
    "Unexpected application error while streaming independent element opening tag"};
constexpr PhaseTexts kIndependentClosingTagTexts{
    "Internal error while streaming independent element closing tag, %#08x.",
    "Unexpected application error while streaming independent element closing tag"};

// Creates a child under parent and appends it; the list takes it only once it
// is complete, so a failure leaves both the list and *child as they were.
template <class Child>
HRESULT AppendChild(CSoapElement* parent, std::vector<std::unique_ptr<Child>>& children,
                    const std::string& name, LONG namespaceId, Child** child) {
  // Refused before anything is created, so a call without a place for the result adds no child.
  if (child == nullptr) return E_POINTER;
  try {
    auto created = std::make_unique<Child>(parent);
    created->SetName(name);
    created->SetNamespaceId(namespaceId);
    // Taken before the move, which leaves created null. The pointer stays valid when the list
    // grows, because growth moves the unique pointers and not the elements; it dies with the
    // parent.
    Child* borrowed = created.get();
    children.push_back(std::move(created));
    *child = borrowed;
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// Each child finishes completely, its own children included, before the next.
template <class Child>
void DestroyInOrder(std::vector<std::unique_ptr<Child>>& children) {
  // The explicit loop fixes the order as first added, first destroyed, which the vector's own
  // destructor does not promise. The emptied slots remain until the vector itself goes.
  for (auto& child : children) child.reset();
}

}  // namespace

// --- CSoapScopingElement ---

CSoapScopingElement::CSoapScopingElement(LONG idBase, CSoapElement* parent) : CSoapElement(parent) {
  m_namespaces.SetIdBase(idBase);
}

CSoapScopingElement::~CSoapScopingElement() { DestroyInOrder(m_children); }

HRESULT CSoapScopingElement::AddChild(const std::string& name, LONG namespaceId,
                                      CSoapIndependentElement** child) {
  return AppendChild(this, m_children, name, namespaceId, child);
}

HRESULT CSoapScopingElement::StreamContents(std::ostream* out) {
  return GuardedPhase(out, kScopingContentsTexts, [&] {
    // With children the text is not written at all.
    if (m_children.empty()) {
      // The qualified name is needed: a plain StreamContents call would enter this override again
      // and never end.
      RaiseUnlessOk(CSoapElement::StreamContents(out));
    } else {
      for (const auto& child : m_children) RaiseUnlessOk(child->Stream(out));
    }
  });
}

HRESULT CSoapScopingElement::StreamOpeningTag(std::ostream* out) {
  // Children count as content as well as text. A body that holds one method element and no text
  // must pass true here, or its tag would be written as that of an empty element. StreamClosingTag
  // repeats the test, so text and children must not change between the two calls.
  return GuardedPhase(out, kScopingOpeningTagTexts,
                      [&] { WriteOpeningTag(out, !m_text.empty() || !m_children.empty()); });
}

HRESULT CSoapScopingElement::StreamClosingTag(std::ostream* out) {
  return GuardedPhase(out, kScopingClosingTagTexts,
                      [&] { WriteClosingTag(out, !m_text.empty() || !m_children.empty()); });
}

// --- CSoapBody ---

CSoapBody::CSoapBody(CSoapEnvelope* envelope) : CSoapScopingElement(kBodyIdBase, envelope) {
  // Name and namespace are set here because the body is not made by AppendChild, which does this
  // for the other elements.
  SetName("Body");
  SetNamespaceId(kSoapEnvNamespaceId);
}

CSoapBody::~CSoapBody() = default;

// --- CSoapIndependentElement ---

CSoapIndependentElement::CSoapIndependentElement(CSoapElement* parent) : CSoapElement(parent) {}

CSoapIndependentElement::~CSoapIndependentElement() { DestroyInOrder(m_children); }

HRESULT CSoapIndependentElement::AddChild(const std::string& name, LONG namespaceId,
                                          CSoapEmbeddedElement** child) {
  return AppendChild(this, m_children, name, namespaceId, child);
}

HRESULT CSoapIndependentElement::StreamContents(std::ostream* out) {
  return GuardedPhase(out, kIndependentContentsTexts, [&] {
    if (m_children.empty()) {
      RaiseUnlessOk(CSoapElement::StreamContents(out));
    } else {
      // For a GetRemoteTime response this writes the "return" element between the tags of
      // "GetRemoteTimeResponse". Any text set on the outer element as well would be left out.
      for (const auto& child : m_children) RaiseUnlessOk(child->Stream(out));
    }
  });
}

HRESULT CSoapIndependentElement::StreamOpeningTag(std::ostream* out) {
  return GuardedPhase(out, kIndependentOpeningTagTexts,
                      [&] { WriteOpeningTag(out, !m_text.empty() || !m_children.empty()); });
}

HRESULT CSoapIndependentElement::StreamClosingTag(std::ostream* out) {
  // Must stay the same condition as in StreamOpeningTag, since the two tags have to agree on
  // whether the element has content.
  return GuardedPhase(out, kIndependentClosingTagTexts,
                      [&] { WriteClosingTag(out, !m_text.empty() || !m_children.empty()); });
}

// --- CSoapEmbeddedElement ---

CSoapEmbeddedElement::CSoapEmbeddedElement(CSoapElement* parent) : CSoapElement(parent) {}

CSoapEmbeddedElement::~CSoapEmbeddedElement() = default;
