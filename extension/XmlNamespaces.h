#pragma once
// The namespace names the fast path compares with, and the namespaces no
// prefix may be bound to. Header-only.

#include "soap/SoapElement.h"

#include <string_view>

inline constexpr std::string_view kEnvelopeNamespace = kSoapEnvelopeNamespaceUri;
inline constexpr std::string_view kEncodingNamespace = kSoapEncodingNamespaceUri;
// Binding a prefix to either of these is a namespace error.
inline constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
inline constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

// Whether a prefix may be bound to uri: not to an empty one, nor to the xml
// or xmlns namespace.
constexpr bool IsBindableNamespace(std::string_view uri) {
  return !uri.empty() && uri != kXmlNamespace && uri != kXmlnsNamespace;
}
