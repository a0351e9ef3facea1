#pragma once
// Scope guards: release a COM reference, free a BSTR, clear a VARIANT on
// every path. Declared in order of acquisition, they release newest first.

#include "platform/com/Bstr.h"
#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"

#include <utility>

namespace com {

// Owns one reference to T (an interface) and releases it.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      Reset();
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  ~ComPtr() { Reset(); }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The place for an out parameter; releases what was held first.
  T** Put() {
    Reset();
    return &p_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }
  void Reset() {
    if (p_) {
      std::exchange(p_, nullptr)->Release();
    }
  }
  // Hands the reference to the caller.
  T* Detach() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

// Owns a BSTR and frees it.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(BSTR owned) : s_(owned) {}
  explicit Bstr(std::u16string_view text) : s_(SysAllocStringView(text)) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  Bstr(Bstr&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
  Bstr& operator=(Bstr&& other) noexcept {
    if (this != &other) {
      Reset();
      s_ = std::exchange(other.s_, nullptr);
    }
    return *this;
  }
  ~Bstr() { Reset(); }

  BSTR Get() const { return s_; }
  BSTR* Put() {
    Reset();
    return &s_;
  }
  std::u16string_view View() const { return BstrView(s_); }
  UINT Length() const { return SysStringLen(s_); }
  void Reset() { SysFreeString(std::exchange(s_, nullptr)); }
  BSTR Detach() { return std::exchange(s_, nullptr); }

 private:
  BSTR s_ = nullptr;
};

// Owns a VARIANT and clears it.
class Variant {
 public:
  Variant() { VariantInit(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  ~Variant() { (void)VariantClear(&v_); }

  VARIANT* Put() {
    (void)VariantClear(&v_);
    return &v_;
  }
  VARIANT& Get() { return v_; }
  const VARIANT& Get() const { return v_; }

 private:
  VARIANT v_;
};

}  // namespace com
