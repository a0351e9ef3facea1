#pragma once
// The namespace names the fast path compares with. Header-only.

#include "soap/SoapElement.h"

#include <string_view>

inline constexpr std::string_view kEnvelopeNamespace = kSoapEnvelopeNamespaceUri;
inline constexpr std::string_view kEncodingNamespace = kSoapEncodingNamespaceUri;
// Binding a prefix to either of these is a namespace error.
inline constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
inline constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";
