#pragma once
// The service's own WSDL 1.1 descriptions, answered to GET <service URL>?wsdl
// (document/literal wrapped, which every toolkit reads) and ?wsdl=rpc (the
// same wire as rpc/encoded and rpc/literal): GetRemoteTime as it is on the
// wire, with the URL the client asked as the address of each port.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The WSDL templates of the source tree (TarvoSoap.wsdl.in and
// TarvoSoapRpc.wsdl.in), embedded at build time; "@LOCATION@" marks each
// port's address.
extern const std::string_view kServiceDescriptionTemplate;
extern const std::string_view kRpcServiceDescriptionTemplate;

// Which description a query string asks for: "wsdl" the document/literal
// one, "wsdl=rpc" the rpc one, each in any letter case; none for "" and
// anything else ("wsdl=1", "wsdl&x").
enum class DescriptionQuery { kNone, kDocument, kRpc };
DescriptionQuery ParseDescriptionQuery(std::string_view query);

// Whether text is a plain host[:port]: not empty, letters, digits and
// ".-:[]" only, so it can be echoed into a URL and into XML as it is.
bool IsPlainHost(std::string_view text);

// The URL the client asked: "https://" when secure, else "http://", the
// Host header when it is a plain host (IsPlainHost), otherwise serverName
// and serverPort (an IPv6 address in brackets; "localhost" when serverName
// is no plain host either, no port when serverPort is not a number), then
// path with every byte that a URI path does not allow percent-encoded ("/"
// when path is empty).
std::string ServiceLocation(bool secure, std::optional<std::string_view> hostHeader,
                            std::string_view serverName, std::string_view serverPort,
                            std::string_view path);

// Whether the value of the server variable HTTPS says the request came over
// TLS (or through a trusted proxy that did): "on", in any letter case.
bool IsSecureRequest(std::optional<std::string_view> httpsVariable);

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
