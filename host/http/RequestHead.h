#pragma once
// Checks of a request head that decide, before any body is read, whether
// the host serves the request at all. Pure functions over what the HTTP
// layer parsed, so each rule is tested on its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

// The longest request target served; a longer one gets 414.
inline constexpr std::size_t kMaxTargetBytes = 4096;
// The most query arguments served; more get 400. An extension reading
// QUERY_STRING splits it again, so the count stays bounded here.
inline constexpr std::size_t kMaxQueryArguments = 256;

// Header lines as the parser read them, in order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What the host does with a request head.
struct HeadVerdict {
  unsigned status = 0;  // 0: serve it; else the status to refuse it with
  explicit operator bool() const { return status != 0; }
};

// The target's bounds, checked as soon as the request line is read: 414
// past kMaxTargetBytes (RFC 9112 section 3), 400 past kMaxQueryArguments.
HeadVerdict CheckTarget(std::string_view target);

// The head's framing and syntax (RFC 9112): an HTTP/1.1 request names its
// host exactly once, with a valid value (section 3.2); a header name is a
// token (RFC 9110 section 5.1), which also catches most lines folded onto
// their header's name (obs-fold, section 5.2), and a name that only begins
// with a framing header's ("Hostname") is another field; Content-Length is
// digits, the same in every line (section 6.3) and not beside
// Transfer-Encoding; chunked is the last transfer coding and applied once
// (400), and no other coding is applied (501, section 6.1). A declared length over maxBody gives
// 413.
HeadVerdict CheckHead(std::string_view version, const HeaderList& headers, std::uint64_t maxBody);

// A Host value as RFC 3986 sections 3.2.2 and 3.2.3 allow: a reg-name
// (percent escapes included), an IPv4 address or a bracketed IP literal,
// then optionally ":" and a port of at most 65535. Empty is allowed (RFC
// 9112 section 3.2).
bool IsValidHostValue(std::string_view value);

// A Content-Length value: one or more digits without sign, blank or list,
// that fit 64 bits. Nullopt otherwise.
std::optional<std::uint64_t> ParseContentLength(std::string_view value);

}  // namespace host
