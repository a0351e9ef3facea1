#include "host/http/Routes.h"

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

TEST(RoutesTest, TargetsNormalizeBeforeTheyAreMatched) {
  struct Case {
    const char* target;
    const char* path;  // nullptr: refused with 400
  } cases[] = {
      {"/TarvoSoap/TarvoSoapExtension.dll", "/TarvoSoap/TarvoSoapExtension.dll"},
      {"/TarvoSoap/TarvoSoapExtension.dll?wsdl", "/TarvoSoap/TarvoSoapExtension.dll"},
      {"/", "/"},
      {"/a?b/../..", "/a"},  // the query is no part of the path
      // Dot-segments (RFC 3986 section 5.2.4).
      {"/echo/../TarvoSoap/", "/TarvoSoap/"},
      {"/a/./b", "/a/b"},
      {"/a/b/..", "/a/"},
      {"/a/b/.", "/a/b/"},
      {"/a/..", "/"},
      {"/.", "/"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/a//b/../c", "/a//c"},
      // Unreserved characters decode, so they take part in the dot-segments.
      {"/%7Euser/%41%2d%5f", "/~user/A-_"},
      {"/echo/%2E%2E/TarvoSoap/", "/TarvoSoap/"},
      {"/a/%2e", "/a/"},
      // Other escapes stay as they are, in upper case.
      {"/a%20b/%c3%a9", "/a%20b/%C3%A9"},
      {"/a%3f", "/a%3F"},
      // Absolute form (RFC 9112 section 3.2.2).
      {"http://localhost:8080/a/../b?x", "/b"},
      {"HTTPS://h", "/"},
      // Climbing above the root.
      {"/..", nullptr},
      {"/../TarvoSoap/", nullptr},
      {"/a/../..", nullptr},
      {"/%2e%2e/a", nullptr},
      // Encoded separators and NUL.
      {"/echo%2F..%2FTarvoSoap/", nullptr},
      {"/echo%2f..", nullptr},
      {"/a%5Cb", nullptr},
      {"/a%00.dll", nullptr},
      // Bad escapes and targets that are no path.
      {"/a%", nullptr},
      {"/a%4", nullptr},
      {"/a%zz", nullptr},
      {"*", nullptr},
      {"", nullptr},
      {"a/b", nullptr},
      {"?x", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::string path = "/left/from/before";
    const bool normalized = NormalizeTargetPath(c.target, path);
    if (c.path == nullptr) {
      EXPECT_FALSE(normalized) << path;
    } else {
      ASSERT_TRUE(normalized);
      EXPECT_EQ(path, c.path);
    }
  }
}

TEST(RoutesTest, PathInfoIsTheNormalisedRestDecoded) {
  struct Case {
    const char* normalized;
    const char* decoded;
  } cases[] = {
      {"", ""},
      {"/more%20here", "/more here"},
      {"/%C3%A9t%C3%A9", "/\xC3\xA9t\xC3\xA9"},
      {"/a%3Fb%23c", "/a?b#c"},
      {"/100%", "/100%"},  // no escape: kept as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.normalized);
    EXPECT_EQ(DecodePath(c.normalized), c.decoded);
  }
}

}  // namespace
}  // namespace host
