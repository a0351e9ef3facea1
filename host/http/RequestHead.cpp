#include "host/http/RequestHead.h"

#include "platform/win32/Ascii.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace host {
namespace {

bool SameName(std::string_view a, std::string_view b) { return ascii::EqualsIgnoringCase(a, b); }

// A table of the ASCII letters, digits and others: every header name and
// Host value of every request goes through one.
constexpr std::array<bool, 256> CharTable(std::string_view others) {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               others.find(static_cast<char>(c)) != std::string_view::npos;
  }
  return table;
}

// RFC 9110 section 5.6.2.
constexpr auto kTokenChars = CharTable("!#$%&'*+-.^_`|~");

bool IsTokenChar(unsigned char c) { return kTokenChars[c]; }

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

// What a header name is to the framing checks.
enum class NameKind { kOther, kHost, kTransferEncoding, kContentLength, kNoToken };

constexpr std::pair<std::string_view, NameKind> kFramingNames[] = {
    {"Host", NameKind::kHost},
    {"Transfer-Encoding", NameKind::kTransferEncoding},
    {"Content-Length", NameKind::kContentLength},
};

// A framing header's name in any letter case; kNoToken for a name that is
// no token, as a line folded onto its header's name by a lenient reader
// ("X-A: one\r\n two" read as "X-A two: one") mostly is. The request
// reader refuses folds before this check; the check holds for heads from
// any reader. A longer name ("Content-Length-Extra") is another field.
NameKind KindOf(std::string_view name) {
  if (!IsToken(name)) return NameKind::kNoToken;
  for (const auto& [framing, kind] : kFramingNames) {
    if (ascii::EqualsIgnoringCase(name, framing)) return kind;
  }
  return NameKind::kOther;
}

// The transfer codings of every Transfer-Encoding line, in order (RFC 9110
// section 5.6.1: empty list elements do not count).
std::vector<std::string_view> TransferCodings(const HeaderList& headers) {
  std::vector<std::string_view> codings;
  for (const auto& [name, value] : headers) {
    if (!SameName(name, "Transfer-Encoding")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      std::string_view element = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      element = ascii::Trim(element.substr(0, element.find(';')));
      if (!element.empty()) codings.push_back(element);
    }
  }
  return codings;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// RFC 3986 section 2.3 and 2.2's sub-delims.
constexpr auto kRegNameChars = CharTable("-._~!$&'()*+,;=");

bool IsRegNameChar(char c) { return kRegNameChars[static_cast<unsigned char>(c)]; }

// A reg-name or IPv4 address: unreserved, sub-delims and percent escapes.
bool IsRegName(std::string_view host) {
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      if (i + 2 >= host.size() || !IsHexDigit(host[i + 1]) || !IsHexDigit(host[i + 2])) {
        return false;
      }
      i += 2;
    } else if (!IsRegNameChar(host[i])) {
      return false;
    }
  }
  return true;
}

// An IP-literal's inside: an IPv6 address's characters, or IPvFuture.
bool IsIpLiteral(std::string_view inside) {
  if (inside.empty()) return false;
  if (inside[0] == 'v' || inside[0] == 'V') {
    const std::size_t dot = inside.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == inside.size()) return false;
    for (char c : inside.substr(1, dot - 1)) {
      if (!IsHexDigit(c)) return false;
    }
    for (char c : inside.substr(dot + 1)) {
      if (c != ':' && (c == '%' || !IsRegNameChar(c))) return false;
    }
    return true;
  }
  return std::all_of(inside.begin(), inside.end(),
                     [](char c) { return IsHexDigit(c) || c == ':' || c == '.'; });
}

}  // namespace

bool IsValidHostValue(std::string_view value) {
  std::string_view port;
  if (!value.empty() && value.front() == '[') {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos || !IsIpLiteral(value.substr(1, close - 1))) return false;
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
  } else {
    const std::size_t colon = value.find(':');
    if (!IsRegName(value.substr(0, colon))) return false;
    if (colon != std::string_view::npos) port = value.substr(colon + 1);
  }
  if (port.size() > 5) return false;
  unsigned number = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  return number <= 65535;
}

std::optional<std::uint64_t> ParseContentLength(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  const char* end = value.data() + value.size();
  auto [stop, ec] = std::from_chars(value.data(), end, length);
  if (ec != std::errc{} || stop != end || value.front() < '0' || value.front() > '9') {
    return std::nullopt;
  }
  return length;
}

HeadVerdict CheckTarget(std::string_view target) {
  if (target.size() > kMaxTargetBytes) return {414};
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return {};
  const std::string_view query = target.substr(question + 1);
  // Split at "&", each piece counted, empty ones too.
  const auto arguments = static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) + 1;
  if (arguments > kMaxQueryArguments) return {400};
  return {};
}

HeadVerdict CheckHead(std::string_view version, const HeaderList& headers, std::uint64_t maxBody) {
  int hosts = 0;
  bool transferEncoding = false;
  std::optional<std::string_view> length;
  for (const auto& [name, value] : headers) {
    switch (KindOf(name)) {
      case NameKind::kOther: break;
      case NameKind::kNoToken: return {400};
      case NameKind::kHost:
        ++hosts;
        if (!IsValidHostValue(value)) return {400};
        break;
      case NameKind::kTransferEncoding: transferEncoding = true; break;
      case NameKind::kContentLength:
        if (!ParseContentLength(value)) return {400};
        if (length && *length != value) return {400};
        length = value;
        break;
    }
  }
  if (version == "HTTP/1.1" && hosts != 1) return {400};
  if (transferEncoding) {
    if (length) return {400};
    const std::vector<std::string_view> codings = TransferCodings(headers);
    // RFC 9112 section 6.3: without chunked last the body's end is unknown.
    if (codings.empty() || !SameName(codings.back(), "chunked")) return {400};
    for (std::size_t i = 0; i + 1 < codings.size(); ++i) {
      if (SameName(codings[i], "chunked")) return {400};
    }
    if (codings.size() > 1) return {501};
  }
  if (length && *ParseContentLength(*length) > maxBody) return {413};
  return {};
}

}  // namespace host
