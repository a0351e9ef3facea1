#pragma once
// The reference-counting base of every stand-in object: an atomic count,
// QueryInterface over the interface IDs the object answers to, and the
// live-object count that tests read through com::test::LiveObjectCount().

#include "platform/com/Unknown.h"

#include <atomic>
#include <new>
#include <utility>

namespace com {

// Implements IUnknown for Interface, a single chain of interfaces (such as
// IXMLDOMDocument, which extends IXMLDOMNode). QueryInterface answers
// IID_IUnknown and each of Iids with the same pointer, since every
// interface of the chain shares it. A new object holds one reference.
//
//   class Document final : public com::Object<IXMLDOMDocument,
//       IID_IXMLDOMDocument, IID_IXMLDOMNode> { ... };
template <class Interface, const IID&... Iids>
class Object : public Interface {
 public:
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  [[nodiscard]] HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || ((iid == Iids) || ...)) {
      AddRef();
      *object = static_cast<Interface*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }

  ULONG AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }

  ULONG Release() override {
    const ULONG left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  Object() { detail::CountObject(1); }
  virtual ~Object() { detail::CountObject(-1); }

 private:
  std::atomic<ULONG> refs_{1};
};

// A new object with one reference, or null when memory runs out (the
// constructor's own std::bad_alloc included).
template <class T, class... Args>
T* NewObject(Args&&... args) noexcept {
  try {
    return new T(std::forward<Args>(args)...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace com
