/*
 * Copies text into the log string byte by byte, expanding those the mode escapes: a newline
 * becomes \x0A in both modes.
 */
#include "host/telemetry/LogText.h"

namespace host {

void AppendLogText(std::string& out, std::string_view text, LogEscape escape) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool quoted = escape == LogEscape::kQuoted;
  for (const char c : text) {
    // Compared unsigned: a byte past 0x7f may be a negative char and would pass for one below
    // 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (quoted && (c == '"' || c == '\\')) {
      out.append(1, '\\').append(1, c);
    } else if (byte < 0x20 || byte == 0x7f || (quoted && byte > 0x7f)) {
      out.append("\\x").append(1, kHex[byte >> 4]).append(1, kHex[byte & 0xf]);
    } else {
      out.append(1, c);
    }
  }
}

}  // namespace host
