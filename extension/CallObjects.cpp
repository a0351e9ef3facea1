/*
 * Makes the strings, the XML document and the method object for a call, throwing on failure so
 * that callers need not test for null.
 */
#include "extension/CallObjects.h"

#include "extension/ReplyWriter.h"
#include "platform/com/Runtime.h"
#include "platform/win32/Win32.h"

#include <new>

com::Bstr DecodedBstr(std::string_view ansi) {
  com::Bstr s(win32::AnsiToBstr(ansi));
  // A null string is reported as lack of memory.
  if (!s.Get()) throw std::bad_alloc();
  return s;
}

com::ComPtr<IXMLDOMDocument> NewRequestDocument() {
  com::ComPtr<IXMLDOMDocument> document;
  // The caller gets an owning pointer to a new document each time.
  if (FAILED(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                              document.PutVoid()))) {
    throw HandlerError{kInitializationError};
  }
  return document;
}

CSoapMethod MethodFor(const SoapActionParts& parts) {
  // The method object keeps copies of its own.
  return CSoapMethod(DecodedBstr(parts.namespaceURI).Get(), DecodedBstr(parts.methodName).Get());
}
