/*
 * Maps an HRESULT to the fault code and text the client is sent; the views point at string
 * literals, so even the E_OUTOFMEMORY row needs no allocation.
 */
#include "extension/Faults.h"

SoapFault FaultForHResult(HRESULT hr) {
  switch (hr) {
    case E_INVALIDARG: return {"Client.InvalidArgument", "You provided an invalid method argument"};
    case E_OUTOFMEMORY:
      return {"Client.OutOfMemory",
              "There is not enough server memory available to execute your request"};
    case E_NOTIMPL: return {"Client.NotImplemented", "The requested method is not implemented"};
    case E_UNEXPECTED:
      return {"Client.UnexpectedError",
              "Something unexpected and not entirely delightful resulted from your request"};
    default: return kUnknownFault;
  }
}
