#include "platform/com/Bstr.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

// Layout: the length in UTF-16 units sits in the eight bytes before the
// first unit (eight keeps the units as aligned as malloc's block), and a
// NUL follows the last unit so the text also reads as a C string.

namespace {

constexpr std::size_t kHeader = 8;
// The platform keeps the length in bytes in 32 bits; stay within that.
constexpr UINT kMaxUnits = (std::numeric_limits<UINT>::max() - kHeader) / sizeof(OLECHAR) - 1;

UINT* HeaderOf(BSTR text) {
  return reinterpret_cast<UINT*>(reinterpret_cast<unsigned char*>(text) - kHeader);
}

std::size_t CStringLength(LPCOLESTR text) {
  std::size_t n = 0;
  while (text[n] != u'\0') ++n;
  return n;
}

}  // namespace

BSTR SysAllocStringLen(LPCOLESTR text, UINT length) {
  if (length > kMaxUnits) return nullptr;
  const std::size_t bytes = kHeader + (static_cast<std::size_t>(length) + 1) * sizeof(OLECHAR);
  auto* block = static_cast<unsigned char*>(std::malloc(bytes));
  if (block == nullptr) return nullptr;
  auto* units = reinterpret_cast<BSTR>(block + kHeader);
  *reinterpret_cast<UINT*>(block) = length;
  if (text != nullptr) {
    std::memcpy(units, text, static_cast<std::size_t>(length) * sizeof(OLECHAR));
  } else {
    std::memset(units, 0, static_cast<std::size_t>(length) * sizeof(OLECHAR));
  }
  units[length] = u'\0';
  return units;
}

BSTR SysAllocString(LPCOLESTR text) {
  if (text == nullptr) return nullptr;
  const std::size_t n = CStringLength(text);
  if (n > kMaxUnits) return nullptr;
  return SysAllocStringLen(text, static_cast<UINT>(n));
}

void SysFreeString(BSTR text) {
  if (text != nullptr) std::free(HeaderOf(text));
}

UINT SysStringLen(BSTR text) { return text == nullptr ? 0 : *HeaderOf(text); }

BSTR SysAllocStringView(std::u16string_view text) {
  if (text.size() > kMaxUnits) return nullptr;
  return SysAllocStringLen(text.data() != nullptr ? text.data() : u"",
                           static_cast<UINT>(text.size()));
}

std::u16string_view BstrView(BSTR text) {
  if (text == nullptr) return {};
  return {text, SysStringLen(text)};
}
