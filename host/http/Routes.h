#pragma once
// Which configured extension a request path belongs to. Paths are compared
// as text: no request path ever names a file.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct Route {
  std::size_t index;     // into the configured URL paths
  std::string pathInfo;  // the rest of the path after the match, or ""
};

// The configured path that path equals, or continues with "/" (the rest is
// the PATH_INFO); the longest such path wins. Nullopt when none matches.
std::optional<Route> MatchRoute(std::string_view path, const std::vector<std::string>& urlPaths);

// The path of a request target (query removed) in the form routes match:
// percent-encoded unreserved characters decoded, other escapes kept with
// upper-case hex digits (RFC 3986 section 6.2.2), dot-segments removed
// (section 5.2.4). An absolute-form target (RFC 9112 section 3.2.2) gives
// its path. False, for a 400, when the target is not a path, has a bad
// escape, encodes "/", "\" or NUL (a backend could read those as
// separators or an end), or climbs above the root with "..". The path is
// written into path, whose room a caller may keep from request to request.
bool NormalizeTargetPath(std::string_view target, std::string& path);

// A normalised path with every escape decoded, as PATH_INFO carries it (RFC
// 3875 section 4.1.5). Normalising has refused escaped "/", "\" and NUL, so
// decoding adds no separator.
std::string DecodePath(std::string_view normalized);

}  // namespace host
