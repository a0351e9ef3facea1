/*
 * Turns a request's query, host and path into the answer to a WSDL request: which description is
 * meant, the address to print in it, and the finished text. Two escapes apply in sequence:
 * ServiceLocation percent-encodes the path for the URL, then Render escapes the whole URL for XML.
 * The constructor does the splitting once, so Render only joins pieces and changes no member.
 */
#include "extension/ServiceDescription.h"

#include "platform/win32/Ascii.h"

#include <algorithm>

namespace {

constexpr std::string_view kLocationMark = "@LOCATION@";

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsDigits(std::string_view text) {
  // all_of is true for an empty range, so without the first test an empty port would leave a bare
  // ":" after the host.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// RFC 3986, 3.3: a path segment's characters are unreserved, sub-delims,
// ":" and "@"; "/" separates segments. Everything else, "%" included (the
// path arrives decoded), is percent-encoded.
bool StaysInPath(char c) {
  constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/";
  return IsAsciiAlnum(c) || kAllowed.find(c) != std::string_view::npos;
}

void AppendEncodedPath(std::string& out, std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : path) {
    if (StaysInPath(c)) {
      out += c;
    } else {
      // char may be signed; shifting a negative value would index before kHex. Byte 0xE9 becomes
      // "%E9".
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
}

void AppendAttributeText(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      // StaysInPath lets "&" through, so an address can still hold one here. The apostrophe stays
      // as it is, so the result suits a value in double quotes.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

}  // namespace

DescriptionQuery ParseDescriptionQuery(std::string_view query) {
  if (ascii::EqualsIgnoringCase(query, "wsdl")) return DescriptionQuery::kDocument;
  if (ascii::EqualsIgnoringCase(query, "wsdl=rpc")) return DescriptionQuery::kRpc;
  return DescriptionQuery::kNone;
}

bool IsSecureRequest(std::optional<std::string_view> httpsVariable) {
  return httpsVariable && ascii::EqualsIgnoringCase(*httpsVariable, "on");
}

bool IsPlainHost(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return IsAsciiAlnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
  });
}

std::string ServiceLocation(bool secure, std::optional<std::string_view> hostHeader,
                            std::string_view serverName, std::string_view serverPort,
                            std::string_view path) {
  std::string location = secure ? "https://" : "http://";
  if (hostHeader && IsPlainHost(*hostHeader)) {
    location += *hostHeader;
  } else {
    // The design's placeholder host stands in when the server's own name
    // is no plain host either (it may come from the same Host header).
    if (!IsPlainHost(serverName)) serverName = "localhost";
    // serverName is not empty by now, so reading its first character is valid. "::1" becomes
    // "[::1]", while "[::1]" is kept.
    const bool bareIpv6 = serverName.find(':') != std::string_view::npos && serverName[0] != '[';
    if (bareIpv6) location += '[';
    location += serverName;
    if (bareIpv6) location += ']';
    if (IsDigits(serverPort)) {
      location += ':';
      location += serverPort;
    }
  }
  if (path.empty() || path[0] != '/') location += '/';
  AppendEncodedPath(location, path);
  return location;
}

CServiceDescription::CServiceDescription(std::string_view wsdlTemplate) {
  // n marks give n + 1 pieces, empty ones included: "a@LOCATION@b" gives "a" and "b". After the
  // last mark, substr with npos takes the whole rest.
  for (;;) {
    const std::size_t mark = wsdlTemplate.find(kLocationMark);
    m_vecPieces.emplace_back(wsdlTemplate.substr(0, mark));
    if (mark == std::string_view::npos) break;
    wsdlTemplate.remove_prefix(mark + kLocationMark.size());
  }
}

std::string CServiceDescription::Render(std::string_view location) const {
  std::string escaped;
  AppendAttributeText(escaped, location);
  std::string out;
  std::size_t size = 0;
  // Counts one address per piece, one more than is inserted, so the reserved size is enough.
  for (const std::string& piece : m_vecPieces) size += piece.size() + escaped.size();
  out.reserve(size);
  for (std::size_t i = 0; i < m_vecPieces.size(); ++i) {
    if (i > 0) out += escaped;
    out += m_vecPieces[i];
  }
  return out;
}
