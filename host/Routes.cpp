/*
 * Tries every configured path in one pass, keeping the longest match so far.
 */
#include "host/Routes.h"

namespace host {

std::optional<Route> MatchRoute(std::string_view path, const std::vector<std::string>& urlPaths) {
  std::optional<Route> best;
  std::size_t bestLength = 0;
  for (std::size_t i = 0; i < urlPaths.size(); ++i) {
    const std::string& prefix = urlPaths[i];
    if (path.substr(0, prefix.size()) != prefix) continue;
    // With prefix "/app", "/app/x" goes on and leaves "/x", but "/apple" is passed over.
    if (path.size() > prefix.size() && path[prefix.size()] != '/') continue;
    // Of equal prefixes, the first keeps its index.
    if (best && prefix.size() <= bestLength) continue;
    best = Route{i, std::string(path.substr(prefix.size()))};
    bestLength = prefix.size();
  }
  return best;
}

}  // namespace host
