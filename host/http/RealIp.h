#pragma once
// The client's address behind trusted proxies: a proxy named with
// --real-ip-from passes the address it got the request from in
// X-Forwarded-For, and the access log shows that one instead of the proxy's.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// An address range, "ADDR" or "ADDR/BITS", IPv4 or IPv6.
struct AddressRange {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> bytes{};  // the first 4 for IPv4
  unsigned bits = 0;                     // prefix length

  // Whether address (numeric text) lies in the range; false for text that is
  // no address. An IPv4-mapped IPv6 address counts as its IPv4 address.
  bool Contains(std::string_view address) const;
};

// Parses "ADDR[/BITS]"; BITS is 0-32 for IPv4, 0-128 for IPv6, the whole
// address when left out. Nullopt for anything else (names, bits past the
// width, blanks, host bits set are allowed and ignored).
std::optional<AddressRange> ParseAddressRange(std::string_view text);

// Whether address (numeric text) lies in one of the trusted ranges.
bool IsTrusted(std::string_view address, const std::vector<AddressRange>& trusted);

// The address the access log shows for a request from peer that carried
// these X-Forwarded-For values (in the order received). When peer is in a
// trusted range, the list is walked from its right end past trusted
// addresses; the first untrusted one is the client. A list of trusted
// addresses only gives its leftmost; an entry that is no address ends the
// walk at the address before it. Untrusted peers and an empty list give peer.
std::string ClientAddress(const std::string& peer, const std::vector<std::string>& forwardedFor,
                          const std::vector<AddressRange>& trusted);

}  // namespace host
