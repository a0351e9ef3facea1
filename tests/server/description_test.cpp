#include "server/ServiceDescription.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(ServiceDescription, OnlyTheQueryWsdlAsksForIt) {
  struct Case {
    const char* query;
    bool asks;
  };
  const Case cases[] = {
      {"wsdl", true},   {"WSDL", true},    {"wSdL", true},    {"", false},       {"wsd", false},
      {"wsdl=", false}, {"wsdl=1", false}, {"wsdl&x", false}, {"x&wsdl", false}, {" wsdl", false},
      {"wsdl ", false}, {"%77sdl", false}, {"xsdl", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(IsDescriptionQuery(c.query), c.asks);
  }
  EXPECT_FALSE(IsDescriptionQuery(std::string_view("wsdl\0", 5)));
}

TEST(ServiceDescription, LocationIsTheUrlAskedWithAHostThatIsSafeToEcho) {
  const std::string path = "/TarvoSoap/TarvoSoapExtension.dll";
  struct Case {
    const char* name;
    std::optional<std::string_view> host;
    std::string_view serverName;
    std::string_view serverPort;
    std::string path;
    std::string location;
  };
  const Case cases[] = {
      {"host with port", "localhost:8080", "127.0.0.1", "9", path, "http://localhost:8080" + path},
      {"host without port", "time.example.org", "127.0.0.1", "9", path,
       "http://time.example.org" + path},
      {"IPv6 host", "[::1]:8080", "::1", "8080", path, "http://[::1]:8080" + path},
      {"no Host header", std::nullopt, "127.0.0.1", "8080", path, "http://127.0.0.1:8080" + path},
      {"empty Host header", "", "127.0.0.1", "8080", path, "http://127.0.0.1:8080" + path},
      {"no Host header, IPv6 server name", std::nullopt, "::1", "8080", path,
       "http://[::1]:8080" + path},
      {"Host with a quote", "a\"b", "127.0.0.1", "8080", path, "http://127.0.0.1:8080" + path},
      {"Host with a blank", "a b", "127.0.0.1", "8080", path, "http://127.0.0.1:8080" + path},
      {"Host with a slash", "a/b", "127.0.0.1", "8080", path, "http://127.0.0.1:8080" + path},
      {"Host with user info", "u@a", "127.0.0.1", "8080", path, "http://127.0.0.1:8080" + path},
      {"Host with non-ASCII", "h\xC3\xA9", "127.0.0.1", "8080", path,
       "http://127.0.0.1:8080" + path},
      {"server name no plain host either", "a<b", "a<b", "8080", path,
       "http://localhost:8080" + path},
      {"server port not a number", std::nullopt, "127.0.0.1", "80x", path,
       "http://127.0.0.1" + path},
      {"empty path", "h", "", "", "", "http://h/"},
      {"path bytes a URI does not allow", "h", "", "", "/a b/%/\"<>/\xC3\xA9/?#",
       "http://h/a%20b/%25/%22%3C%3E/%C3%A9/%3F%23"},
      {"path characters a URI allows", "h", "", "", "/-._~!$&'()*+,;=:@/",
       "http://h/-._~!$&'()*+,;=:@/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServiceLocation(c.host, c.serverName, c.serverPort, c.path), c.location);
  }
}

TEST(ServiceDescription, RenderPutsTheEscapedLocationAtEveryMark) {
  const CServiceDescription description("<a x=\"@LOCATION@\"/><b y=\"@LOCATION@\"/>");
  EXPECT_EQ(description.Render("http://h/p"), "<a x=\"http://h/p\"/><b y=\"http://h/p\"/>");
  // The location lands in an attribute value, so the ampersand, angle brackets and double quote
  // must become entities, or the quote would end the attribute early.
  EXPECT_EQ(description.Render("http://h/?a=1&b=\"<>"),
            "<a x=\"http://h/?a=1&amp;b=&quot;&lt;&gt;\"/>"
            "<b y=\"http://h/?a=1&amp;b=&quot;&lt;&gt;\"/>");
  EXPECT_EQ(CServiceDescription("no marks").Render("x"), "no marks");
  EXPECT_EQ(CServiceDescription("").Render("x"), "");
  EXPECT_EQ(CServiceDescription("@LOCATION@").Render("x"), "x");
}

TEST(ServiceDescription, TemplateDescribesTheWireAndHasTwoAddresses) {
  const std::string_view t = kServiceDescriptionTemplate;
  EXPECT_EQ(t.substr(0, 5), "<?xml");
  std::size_t marks = 0;
  for (std::size_t at = t.find("@LOCATION@"); at != std::string_view::npos;
       at = t.find("@LOCATION@", at + 1)) {
    ++marks;
  }
  EXPECT_EQ(marks, 2u);
  for (const char* piece :
       {"targetNamespace=\"localhost:8080\"", "soapAction=\"localhost:8080#GetRemoteTime\"",
        "<message name=\"GetRemoteTimeRequest\"/>", "<part name=\"return\" type=\"xsd:string\"/>",
        "style=\"rpc\"", "use=\"encoded\"", "use=\"literal\""}) {
    SCOPED_TRACE(piece);
    EXPECT_NE(t.find(piece), std::string_view::npos);
  }
  // The encoded binding comes first: it is the default port.
  EXPECT_LT(t.find("use=\"encoded\""), t.find("use=\"literal\""));
}

}  // namespace
