#pragma once
// How the logs write text a client chose, so that it can neither end a
// line nor forge one.

#include <string>
#include <string_view>

namespace host {

enum class LogEscape {
  kControls,  // control bytes (C0 and DEL) as \xHH; the rest, UTF-8 included, as is
  // A field between quotes: also bytes past ASCII as \xHH, and \" \\ for
  // a quote and a backslash.
  kQuoted,
};

// Appends text to out, escaped.
void AppendLogText(std::string& out, std::string_view text, LogEscape escape);

}  // namespace host
