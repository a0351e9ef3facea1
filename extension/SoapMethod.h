#pragma once
// One SOAP call on the server: checks the request's Body against the
// SOAPAction method name, runs GetRemoteTime and builds the response or
// fault document. The method itself is in GetRemoteTime.h, the faults in
// Faults.h.

#include "platform/com/Bstr.h"
#include "platform/com/Guards.h"
#include "platform/com/HResult.h"
#include "xmlservices/XmlServices.h"

#include <string>
#include <string_view>

class CSoapMethod {
 public:
  // Keeps its own copies of both texts; the caller frees its BSTRs. Null
  // reads as an empty text. Throws std::bad_alloc when a copy fails.
  CSoapMethod(BSTR namespaceURI, BSTR methodName);
  CSoapMethod(const CSoapMethod&) = delete;
  CSoapMethod& operator=(const CSoapMethod&) = delete;
  virtual ~CSoapMethod();

  // Creates the response document in *response (the caller owns it) and
  // fills it with the method's response envelope or a fault envelope.
  // *response stays null only when no document can be created. Never
  // throws.
  virtual void Execute(IXMLDOMDocument* request, IXMLDOMDocument** response);

  // The checks Execute makes of request before it builds the response: S_OK
  // when the Body's first element has the method's local name and the
  // method is GetRemoteTime (in any letter case), otherwise the HRESULT
  // whose fault answers the call. Never throws.
  HRESULT CheckCall(IXMLDOMDocument* request);
  // The last of those checks, on the base name of the Body's first child
  // (CheckServedCall).
  HRESULT CheckCallName(std::u16string_view localName) const;

  // Loads the response envelope holding result into response; on any
  // failure loads the E_UNEXPECTED fault instead. Never throws.
  void BuildResponse(IXMLDOMDocument* response, const std::string& result);
  // Loads the fault envelope for hr into response; when even that fails,
  // leaves response empty. Never throws.
  void BuildFault(IXMLDOMDocument* response, HRESULT hr);

 private:
  com::Bstr m_bstrNamespaceURI;
  com::Bstr m_bstrMethodName;
};
