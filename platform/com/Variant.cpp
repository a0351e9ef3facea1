#include "platform/com/Variant.h"

#include "platform/com/Unknown.h"

void VariantInit(VARIANT* value) {
  if (value == nullptr) return;
  value->vt = VT_EMPTY;
  value->lVal = 0;
}

HRESULT VariantClear(VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  switch (value->vt) {
    case VT_EMPTY:
    case VT_I4:
    case VT_BOOL: break;
    case VT_BSTR: SysFreeString(value->bstrVal); break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (value->punkVal != nullptr) value->punkVal->Release();
      break;
    default:
      // A type this runtime does not know: what it owns is unknown, so
      // leave it as it is rather than guess.
      return E_INVALIDARG;
  }
  VariantInit(value);
  return S_OK;
}
