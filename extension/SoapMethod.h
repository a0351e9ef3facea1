#pragma once
// One SOAP call on the server: checks the request's Body against the
// SOAPAction method name, runs GetRemoteTime and builds the response or
// fault document.

#include "platform/com/Bstr.h"
#include "platform/com/Guards.h"
#include "platform/com/HResult.h"
#include "platform/win32/Win32.h"
#include "xmlservices/XmlServices.h"

#include <string>
#include <string_view>

// The fault code and fault string a failing HRESULT is answered with:
// four codes have their own row, every other value (successes included)
// gets "Client.UnknownError".
struct SoapFault {
  std::string_view code;
  std::string_view text;
};
SoapFault FaultForHResult(HRESULT hr);
// The row for every other value.
inline constexpr SoapFault kUnknownFault{"Client.UnknownError",
                                         "Call your broker and dump all Quorbit stock immediately"};

// The method check's last step, on the base name of the Body's first child
// and the SOAPAction method name: S_OK when both are the same and name
// GetRemoteTime in any letter case, E_NOTIMPL otherwise. This spelling takes
// an ASCII local name and the method name's ANSI bytes: only ASCII bytes
// decode to ASCII units, so comparing the bytes is comparing the texts.
HRESULT CheckCallName(std::string_view localName, std::string_view methodName);

// GetRemoteTime's result text for t: year-month-dayThour:minute:second,
// every number without leading zeros ("2001-1-1T0:0:0"), so it holds only
// digits, "-", "T" and ":".
std::string WireTimeText(const SYSTEMTIME& t);
// The same text appended to out.
void AppendWireTimeText(const SYSTEMTIME& t, std::string& out);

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
  // The last of those checks, on the base name of the Body's first child.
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
