#pragma once
// The SOAPAction value split into the method's namespace URI and name.
// Header-only.

#include "platform/win32/Ascii.h"

#include <string_view>

struct SoapActionParts {
  std::string_view namespaceURI;  // empty when absent
  std::string_view methodName;    // empty when absent
};

// SOAP 1.1 section 6.1.1 writes SOAPAction as a quoted URI, and SOAP
// clients send it so: the blanks around the value and one pair of quotes
// around it are not part of it. The namespace URI is then the first run
// without "#" (leading "#" skipped); the method name is everything after
// the "#" that ends it, further "#" kept. Views value.
inline SoapActionParts SplitSoapAction(std::string_view value) {
  value = ascii::Trim(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  SoapActionParts parts;
  const std::size_t start = value.find_first_not_of('#');
  if (start == std::string_view::npos) return parts;
  const std::size_t end = value.find('#', start);
  parts.namespaceURI = value.substr(start, end - start);
  if (end != std::string_view::npos) parts.methodName = value.substr(end + 1);
  return parts;
}
