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

}  // namespace host
