#pragma once
// What the handler makes for one SOAP call, made in one place for the full
// path and for the fast path's document checks alike: the request document
// and the method object the SOAPAction names.

#include "extension/SoapAction.h"
#include "extension/SoapMethod.h"
#include "platform/com/Bstr.h"
#include "platform/com/Guards.h"
#include "xmlservices/XmlServices.h"

#include <string_view>

// The ANSI text decoded into a new BSTR, as the handler gives the document
// and the method object their texts; std::bad_alloc when memory runs out.
com::Bstr DecodedBstr(std::string_view ansi);

// A new, empty request document; throws HandlerError with
// kInitializationError when none can be created.
com::ComPtr<IXMLDOMDocument> NewRequestDocument();

// The method object for the parts of a SOAPAction value; throws
// std::bad_alloc.
CSoapMethod MethodFor(const SoapActionParts& parts);
