#include "client/TimeDisplay.h"

namespace tarvo {
namespace {

constexpr std::string_view kNull = "(null)";

// A cut of text as the C library's strtok makes it: delimiters at the start
// are skipped, the part runs to the next delimiter (which is consumed) or the
// end. No part when nothing but delimiters is left.
std::optional<std::string> Cut(std::string_view& rest, std::string_view delimiters) {
  const std::size_t start = rest.find_first_not_of(delimiters);
  if (start == std::string_view::npos) {
    rest = {};
    return std::nullopt;
  }
  rest.remove_prefix(start);
  const std::size_t end = rest.find_first_of(delimiters);
  std::string part(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  return part;
}

// Everything that is left, or no part when nothing is.
std::optional<std::string> Rest(std::string_view rest) {
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::string OrNull(const std::optional<std::string>& part) {
  return part ? *part : std::string(kNull);
}

}  // namespace

std::string TimeFieldText(std::string_view timeText) {
  std::string_view rest = timeText;
  const std::optional<std::string> year = Cut(rest, "-");
  const std::optional<std::string> month = Cut(rest, "-");
  const std::optional<std::string> day = Cut(rest, "T");
  const std::optional<std::string> time = Cut(rest, "-+");
  const std::optional<std::string> zone = Rest(rest);
  return OrNull(time) + ", " + OrNull(month) + "/" + OrNull(day) + "/" + OrNull(year) + " (" +
         (zone ? *zone : std::string("UTC")) + ")";
}

std::string FormatFault(const std::optional<std::string>& faultCode,
                        const std::optional<std::string>& faultString) {
  std::optional<std::string> fault;
  std::optional<std::string> subfault;
  if (faultCode) {
    std::string_view rest = *faultCode;
    fault = Cut(rest, ".");
    subfault = Rest(rest);
  }
  return "Fault: \"" + OrNull(fault) + "\"\nSubfault: \"" + OrNull(subfault) +
         "\"\nFault string: \"" + OrNull(faultString) + "\"";
}

}  // namespace tarvo
