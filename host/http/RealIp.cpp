/*
 * Turns numeric addresses and ranges into bytes plus a prefix length, and uses them to pick a
 * request's client address. ParseAddress is the one reader of address text, so ranges, the peer
 * and forwarded entries share the same IPv4-mapped rule. ClientAddress asks IsTrusted about the
 * peer first, then about the forwarded hops from the right; IsTrusted asks each range's Contains
 * until one matches.
 */
#include "host/http/RealIp.h"

#include "platform/win32/Ascii.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace host {
namespace {

// Numeric text as bytes; IPv4-mapped IPv6 addresses read as IPv4.
std::optional<AddressRange> ParseAddress(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating null, so text of that length is already too long. The
  // copy supplies the terminator inet_pton needs.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string copy(text);
  AddressRange address;
  in6_addr six{};
  if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
    address.bits = 32;
    return address;
  }
  if (inet_pton(AF_INET6, copy.c_str(), &six) != 1) return std::nullopt;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(six.s6_addr, kMapped, sizeof kMapped) == 0) {
    std::memcpy(address.bytes.data(), six.s6_addr + 12, 4);
    address.bits = 32;
    return address;
  }
  address.ipv6 = true;
  std::memcpy(address.bytes.data(), six.s6_addr, 16);
  address.bits = 128;
  return address;
}

}  // namespace

bool IsTrusted(std::string_view address, const std::vector<AddressRange>& trusted) {
  for (const AddressRange& range : trusted) {
    if (range.Contains(address)) return true;
  }
  return false;
}

bool AddressRange::Contains(std::string_view text) const {
  auto address = ParseAddress(text);
  if (!address || address->ipv6 != ipv6) return false;
  unsigned whole = bits / 8;
  if (std::memcmp(address->bytes.data(), bytes.data(), whole) != 0) return false;
  unsigned rest = bits % 8;
  // On a byte boundary the comparison is complete. Returning here also keeps a /128 from reading
  // bytes[16], past the array.
  if (rest == 0) return true;
  // For /20, whole is 2 and rest is 4, so the mask is 0xf0: the third byte counts only by its
  // upper four bits.
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (address->bytes[whole] & mask) == (bytes[whole] & mask);
}

std::optional<AddressRange> ParseAddressRange(std::string_view text) {
  auto slash = text.find('/');
  auto range = ParseAddress(text.substr(0, slash));
  // "::ffff:10.0.0.0/104" would read as IPv4 with IPv6 bits: refused.
  if (!range || (text.substr(0, slash).find(':') != std::string_view::npos && !range->ipv6)) {
    return std::nullopt;
  }
  if (slash == std::string_view::npos) return range;
  std::string_view bits = text.substr(slash + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), value);
  // from_chars stops at the first non-digit, so the end check is what refuses "8x".
  if (bits.empty() || ec != std::errc{} || end != bits.data() + bits.size() ||
      value > (range->ipv6 ? 128u : 32u)) {
    return std::nullopt;
  }
  range->bits = value;
  return range;
}

std::string ClientAddress(const std::string& peer, const std::vector<std::string>& forwardedFor,
                          const std::vector<AddressRange>& trusted) {
  if (trusted.empty() || forwardedFor.empty() || !IsTrusted(peer, trusted)) return peer;
  std::vector<std::string_view> hops;
  for (const std::string& value : forwardedFor) {
    std::string_view rest = value;
    for (;;) {
      auto comma = rest.find(',');
      hops.push_back(ascii::Trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::string_view client = peer;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    if (!ParseAddress(*hop)) break;
    client = *hop;
    if (!IsTrusted(*hop, trusted)) break;
  }
  return std::string(client);
}

}  // namespace host
