#pragma once
// Every reply the SOAP call can end with, written from fixed text: the
// GetRemoteTime response, the method's faults as the response document
// renders them, and the handler's own faults. The response gives the bytes
// the full path (message tree, response document, its rendering) gives, so
// a caller that knows the call's outcome needs no document to answer it.

#include "extension/Faults.h"
#include "platform/com/HResult.h"

#include <string>
#include <string_view>

// The handler's fault for one of the handler's texts of Faults.h, its values
// in single quotes, appended to out. Throws std::bad_alloc.
void AppendHandlerFault(std::string_view error, std::string& out);
// The handler's fault for anything else that fails, memory running out
// included: Client.UnknownError, in the same layout. Needs no allocation.
extern const std::string_view kUnknownErrorReply;

// The method's fault for hr, as the response document renders it.
void AppendMethodFault(HRESULT hr, std::string& out);

// The GetRemoteTime response up to its result text, for a method name that
// passed the method's checks. False, with out as it was, where the full
// path cannot build the response from this namespace URI (it then answers
// with the E_UNEXPECTED fault): the URI would change the markup, holds a
// character XML does not allow, or is one no prefix may be bound to.
// namespaceURI is ANSI text as the SOAPAction value holds it.
bool AppendResponseHead(std::string_view namespaceURI, std::string_view methodName,
                        std::string& out);
// The rest of the response after its result text.
void AppendResponseTail(std::string_view methodName, std::string& out);
