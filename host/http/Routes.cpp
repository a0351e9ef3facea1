/*
 * Reduces a request target to one canonical path text, then finds the configured prefix that
 * covers it. NormalizeTargetPath decodes escapes before it removes dot-segments, so "%2e%2e"
 * counts as ".." in the check against climbing. MatchRoute compares bytes, case included, and
 * therefore needs its path in that form. The rest it returns still holds escapes, which DecodePath
 * turns into raw bytes in one pass.
 */
#include "host/http/Routes.h"

#include "platform/win32/Ascii.h"

#include <vector>

namespace host {

std::optional<Route> MatchRoute(std::string_view path, const std::vector<std::string>& urlPaths) {
  std::optional<Route> best;
  std::size_t bestLength = 0;
  for (std::size_t i = 0; i < urlPaths.size(); ++i) {
    const std::string& prefix = urlPaths[i];
    if (path.substr(0, prefix.size()) != prefix) continue;
    // A prefix must end at a segment boundary: "/app" takes "/app/x" with the rest "/x", but not
    // "/apple".
    if (path.size() > prefix.size() && path[prefix.size()] != '/') continue;
    // Of equal prefixes the first configured stays. Testing best first lets an empty prefix, whose
    // length equals the initial bestLength, still match.
    if (best && prefix.size() <= bestLength) continue;
    best = Route{i, std::string(path.substr(prefix.size()))};
    bestLength = prefix.size();
  }
  return best;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// RFC 3986 section 2.3.
bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Decodes escapes of unreserved characters; false for a bad escape or one
// of "/", "\" or NUL.
bool DecodeUnreserved(std::string_view path, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    if (i + 2 >= path.size()) return false;
    const int high = HexValue(path[i + 1]);
    const int low = HexValue(path[i + 2]);
    if (high < 0 || low < 0) return false;
    const auto c = static_cast<unsigned char>(high * 16 + low);
    if (c == '/' || c == '\\' || c == 0) return false;
    if (IsUnreserved(c)) {
      out += static_cast<char>(c);
    } else {
      // Keeping an escaped "%" escaped prevents a second decoding: "%252e" stays "%252e" and does
      // not become a dot.
      out += '%';
      out += kHex[high];
      out += kHex[low];
    }
    i += 2;
  }
  return true;
}

// RFC 3986 section 5.2.4 on a path that begins with "/", except that ".."
// at the root is an error rather than ignored.
std::optional<std::string> RemoveDotSegments(std::string_view path) {
  // Views into path, which must stay alive until out is built.
  std::vector<std::string_view> kept;
  bool endsInSlash = false;  // the last segment was "." or ".."
  std::size_t at = 0;
  while (at < path.size()) {
    // path[at] is "/"; the segment runs to the next "/" or the end.
    std::size_t end = path.find('/', at + 1);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(at + 1, end - at - 1);
    endsInSlash = segment == "." || segment == "..";
    if (segment == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
    } else if (segment != ".") {
      // Empty segments are kept, so "/a//b" and the slash that ends "/a/" survive.
      kept.push_back(segment);
    }
    at = end;
  }
  std::string out;
  out.reserve(path.size());
  for (std::string_view segment : kept) {
    out.push_back('/');
    out.append(segment);
  }
  // "/a/b/.." leaves "/a" and gets its slash back as "/a/".
  if (endsInSlash || out.empty()) out.push_back('/');
  return out;
}

}  // namespace

std::string DecodePath(std::string_view normalized) {
  std::string out;
  out.reserve(normalized.size());
  for (std::size_t i = 0; i < normalized.size(); ++i) {
    // An incomplete or malformed escape is copied as it stands, not refused.
    if (normalized[i] == '%' && i + 2 < normalized.size() && HexValue(normalized[i + 1]) >= 0 &&
        HexValue(normalized[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(normalized[i + 1]) * 16 + HexValue(normalized[i + 2]));
      i += 2;
    } else {
      out += normalized[i];
    }
  }
  return out;
}

bool NormalizeTargetPath(std::string_view target, std::string& out) {
  std::string_view path = target.substr(0, target.find('?'));
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!ascii::StartsWithIgnoringCase(path, scheme)) continue;
    const std::size_t slash = path.find('/', scheme.size());
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
    break;
  }
  // Targets such as "*" or "host:443" end here. Each false return leaves out untouched.
  if (path.empty() || path[0] != '/') return false;
  // The usual path has nothing to decode and no dot-segment.
  if (path.find('%') == std::string_view::npos && path.find("/.") == std::string_view::npos) {
    out.assign(path);
    return true;
  }
  std::string decoded;
  if (!DecodeUnreserved(path, decoded)) return false;
  std::optional<std::string> normalized = RemoveDotSegments(decoded);
  if (!normalized) return false;
  out = std::move(*normalized);
  return true;
}

}  // namespace host
