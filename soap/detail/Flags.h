#pragma once
// The switch of one flag in a fixed set of them, or of all at once: the
// standard attributes and the standard declarations both work this way.

#include "platform/com/HResult.h"

#include <array>
#include <cstddef>

namespace soap::detail {

// Sets flag kind to on and gives its previous value; for the kind all sets
// every flag and gives false, as it does for a kind out of range (which
// changes nothing).
template <std::size_t Count>
bool SwitchFlag(std::array<bool, Count>& flags, LONG kind, LONG all, bool on) {
  if (kind == all) {
    flags.fill(on);
    return false;
  }
  if (kind < 0 || kind >= static_cast<LONG>(Count)) return false;
  const bool previous = flags[kind];
  flags[kind] = on;
  return previous;
}

}  // namespace soap::detail
