// The containers of a message tree: scoping elements (body, envelope) own
// independent elements, which own embedded elements.

#include "soap/SoapElement.h"

#include "soap/detail/Streaming.h"

#include <new>
#include <ostream>

using namespace soap::detail;

namespace {

// The report lines of one container class's three phases.
struct ContainerTexts {
  PhaseTexts contents;
  PhaseTexts openingTag;
  PhaseTexts closingTag;
};

constexpr ContainerTexts kScopingTexts{
    {"Internal error while streaming scoping element contents, %#08x.",
     "Unexpected application error while streaming scoping element contents"},
    {"Internal error while streaming scoping element opening tag, %#08x.",
     "Unexpected application error while streaming scoping element opening tag"},
    {"Internal error while streaming scoping element closing tag, %#08x.",
     "Unexpected application error while streaming scoping element closing tag"}};

constexpr ContainerTexts kIndependentTexts{
    // The contents line's "while independent scoping element contents"
    // (without "streaming") is this library's own wording; it stays as it is.
    {"Internal error while streaming independent element contents, %#08x.",
     "Unexpected application error while independent scoping element contents"},
    {"Internal error while streaming independent element opening tag, %#08x.",
     "Unexpected application error while streaming independent element opening tag"},
    {"Internal error while streaming independent element closing tag, %#08x.",
     "Unexpected application error while streaming independent element closing tag"}};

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

// What the scoping and the independent element do alike: they differ only in
// the children they own and in the words of their report lines.
struct soap::detail::ContainerPhases {
  template <class Container>
  static bool HasContents(const Container& container) {
    return !container.m_text.empty() || !container.m_children.empty();
  }

  template <class Container>
  static HRESULT Contents(Container& container, std::ostream* out, const ContainerTexts& texts) {
    return GuardedPhase(out, texts.contents, [&] {
      // With children the text is not written at all.
      if (container.m_children.empty()) {
        RaiseUnlessOk(container.CSoapElement::StreamContents(out));
      } else {
        for (const auto& child : container.m_children) RaiseUnlessOk(child->Stream(out));
      }
    });
  }

  template <class Container>
  static HRESULT OpeningTag(Container& container, std::ostream* out, const ContainerTexts& texts) {
    return GuardedPhase(out, texts.openingTag,
                        [&] { container.WriteOpeningTag(out, HasContents(container)); });
  }

  template <class Container>
  static HRESULT ClosingTag(Container& container, std::ostream* out, const ContainerTexts& texts) {
    return GuardedPhase(out, texts.closingTag,
                        [&] { container.WriteClosingTag(out, HasContents(container)); });
  }
};

using soap::detail::ContainerPhases;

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
  return ContainerPhases::Contents(*this, out, kScopingTexts);
}

HRESULT CSoapScopingElement::StreamOpeningTag(std::ostream* out) {
  return ContainerPhases::OpeningTag(*this, out, kScopingTexts);
}

HRESULT CSoapScopingElement::StreamClosingTag(std::ostream* out) {
  return ContainerPhases::ClosingTag(*this, out, kScopingTexts);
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
  return ContainerPhases::Contents(*this, out, kIndependentTexts);
}

HRESULT CSoapIndependentElement::StreamOpeningTag(std::ostream* out) {
  return ContainerPhases::OpeningTag(*this, out, kIndependentTexts);
}

HRESULT CSoapIndependentElement::StreamClosingTag(std::ostream* out) {
  return ContainerPhases::ClosingTag(*this, out, kIndependentTexts);
}

// --- CSoapEmbeddedElement ---

CSoapEmbeddedElement::CSoapEmbeddedElement(CSoapElement* parent) : CSoapElement(parent) {}

CSoapEmbeddedElement::~CSoapEmbeddedElement() = default;
