#pragma once
// The service's own WSDL 1.1 description, answered to GET <service URL>?wsdl:
// GetRemoteTime as it is on the wire, with the URL the client asked as the
// address of each port.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The WSDL template of the source tree (TarvoSoap.wsdl.in), embedded at build
// time; "@LOCATION@" marks each port's address.
extern const std::string_view kServiceDescriptionTemplate;

// Whether a query string asks for the description: exactly "wsdl", in any
// letter case. False for "" and for anything more ("wsdl=1", "wsdl&x").
bool IsDescriptionQuery(std::string_view query);

// Whether text is a plain host[:port]: not empty, letters, digits and
// ".-:[]" only, so it can be echoed into a URL and into XML as it is.
bool IsPlainHost(std::string_view text);

// The URL the client asked: "http://", the Host header when it is a plain
// host (IsPlainHost), otherwise serverName and serverPort (an IPv6 address
// in brackets; "localhost" when serverName is no plain host either, no port
// when serverPort is not a number), then path with every byte that a URI
// path does not allow percent-encoded ("/" when path is empty).
std::string ServiceLocation(std::optional<std::string_view> hostHeader, std::string_view serverName,
                            std::string_view serverPort, std::string_view path);

// The description as the extension serves it: built once, when the
// extension loads, from a template; rendered with an address per request.
class CServiceDescription {
 public:
  // Splits wsdlTemplate at its "@LOCATION@" marks. Throws std::bad_alloc.
  explicit CServiceDescription(std::string_view wsdlTemplate);

  // The description with every address set to location, escaped for an XML
  // attribute value. Throws std::bad_alloc.
  std::string Render(std::string_view location) const;

 private:
  std::vector<std::string> m_vecPieces;  // the text between the marks
};
