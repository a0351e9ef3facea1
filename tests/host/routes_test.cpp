#include "host/Routes.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(RoutesTest, PathsMapByEqualityOrASlashAfterThePrefix) {
  const std::vector<std::string> paths = {"/TarvoSoap/TarvoSoapExtension.dll", "/a", "/a/b"};
  struct Case {
    const char* path;
    int index;  // -1: no route
    const char* pathInfo;
  } cases[] = {
      {"/TarvoSoap/TarvoSoapExtension.dll", 0, ""},
      {"/TarvoSoap/TarvoSoapExtension.dll/", 0, "/"},
      {"/TarvoSoap/TarvoSoapExtension.dll/x/y", 0, "/x/y"},
      {"/TarvoSoap/TarvoSoapExtension.dllx", -1, ""},
      {"/TarvoSoap/TarvoSoapExtension.dl", -1, ""},
      {"/TarvoSoap", -1, ""},
      {"/tarvosoap/tarvosoapextension.dll", -1, ""},
      {"/a", 1, ""},
      {"/ab", -1, ""},
      {"/a/c", 1, "/c"},
      {"/a/b", 2, ""},  // the longest path wins
      {"/a/b/c", 2, "/c"},
      {"/", -1, ""},
      {"", -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto route = MatchRoute(c.path, paths);
    if (c.index < 0) {
      EXPECT_FALSE(route.has_value());
      continue;
    }
    ASSERT_TRUE(route.has_value());
    EXPECT_EQ(route->index, static_cast<std::size_t>(c.index));
    EXPECT_EQ(route->pathInfo, c.pathInfo);
  }
  EXPECT_FALSE(MatchRoute("/a", {}).has_value());
}

}  // namespace
}  // namespace host
