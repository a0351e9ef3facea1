#pragma once
// How a reply is shown: the time field's text for the server's time, and the
// fault box's text for a fault.

#include <optional>
#include <string>
#include <string_view>

namespace tarvo {

// The time field's text for the server's time text ("2000-9-5T13:4:7" gives
// "13:4:7, 9/5/2000 (UTC)"); missing parts read "(null)".
std::string TimeFieldText(std::string_view timeText);
// The fault box's text for a fault code (split at its first ".") and string;
// missing parts (and a missing code or string) read "(null)".
std::string FormatFault(const std::optional<std::string>& faultCode,
                        const std::optional<std::string>& faultString);

}  // namespace tarvo
