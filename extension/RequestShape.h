#pragma once
// A quick reading of the request bodies SOAP clients send: plain ASCII
// elements, attributes and namespace declarations, blanks between them.
// For such a body it tells what the request document would show the
// method's checks without building the document; any other body, and any
// body it is not certain loads, is left to the document.

#include <cstddef>
#include <optional>
#include <string_view>

// The longest name the reading takes; its names are ASCII.
inline constexpr std::size_t kMaxRequestName = 256;

struct RequestShape {
  // The base name of the first child of the envelope's Body, as the loaded
  // document gives it: an element's local name, "" for a blank text (a Body
  // with no element in it keeps its blanks); nullopt when the root is no
  // SOAP 1.1 Envelope, it has no Body, or the Body is empty. Views body.
  std::optional<std::string_view> callName;
};

// The shape of body when body is one that the request document loads and
// this reading is certain of, otherwise nullopt.
std::optional<RequestShape> ReadRequestShape(std::string_view body);
