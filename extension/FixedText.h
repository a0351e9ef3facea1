#pragma once
// Texts joined at compile time from named pieces, so a reply that must not
// allocate, or a UTF-16 spelling of an ASCII text, has no second copy of its
// pieces to keep in step. Header-only.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace fixedtext {

template <const std::string_view&... Parts>
inline constexpr auto kJoinedUnits = [] {
  std::array<char, (Parts.size() + ... + 0)> units{};
  std::size_t at = 0;
  ((std::copy(Parts.begin(), Parts.end(), units.begin() + at), at += Parts.size()), ...);
  return units;
}();

// The pieces one after another, with nothing between them.
template <const std::string_view&... Parts>
inline constexpr std::string_view kJoined{kJoinedUnits<Parts...>.data(),
                                          kJoinedUnits<Parts...>.size()};

template <const std::string_view& Ascii>
inline constexpr auto kWideUnits = [] {
  std::array<char16_t, Ascii.size()> units{};
  std::copy(Ascii.begin(), Ascii.end(), units.begin());
  return units;
}();

// An ASCII text as UTF-16 units.
template <const std::string_view& Ascii>
inline constexpr std::u16string_view kWide{kWideUnits<Ascii>.data(), kWideUnits<Ascii>.size()};

}  // namespace fixedtext
