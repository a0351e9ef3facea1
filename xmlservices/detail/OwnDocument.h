#pragma once
// What the server's fast path knows of this library's own document, beside
// the COM interfaces: whether CLSID_DOMDocument still makes it, and a load
// of ANSI text without the BSTR copy. Not for other callers.

#include "platform/com/Variant.h"
#include "xmlservices/XmlServices.h"

#include <cstddef>
#include <string_view>

namespace xmlservices::detail {

// The longest text a document parses with its thread's reused parser.
// Requests are far smaller: the host takes bodies up to 64 KiB by default.
inline constexpr std::size_t kMaxReusedText = 64 * 1024;

// True while CLSID_DOMDocument creates this library's own document, that is
// no later CoRegisterClass replaced it (tests put documents of their own in).
bool IsOwnDomDocumentClass();

// Loads ANSI text into a document of this library exactly as loadXML does
// with the text decoded into a BSTR, without that copy when the text is
// UTF-8 already. E_NOINTERFACE (nothing loaded) for another document.
[[nodiscard]] HRESULT LoadAnsiXml(IXMLDOMDocument* document, std::string_view ansi,
                                  VARIANT_BOOL* isSuccessful);

}  // namespace xmlservices::detail
