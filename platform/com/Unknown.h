#pragma once
// IUnknown, identifiers, and the reference-counting base of every object.

#include "platform/com/HResult.h"

#include <atomic>
#include <cstdint>

struct GUID {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
  friend bool operator==(const GUID&, const GUID&) = default;
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

struct IUnknown {
  // S_OK and one new reference in *object when the interface is supported;
  // E_NOINTERFACE and null otherwise; E_POINTER when object is null.
  [[nodiscard]] virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  // The new count (informational).
  virtual ULONG AddRef() = 0;
  // The new count; the object deletes itself at 0.
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;  // objects die through Release only
};

extern const IID IID_IUnknown;

namespace com::detail {
// Counts live objects (com::test::LiveObjectCount); used by the reference-counting base.
void CountObject(int delta);
}  // namespace com::detail
