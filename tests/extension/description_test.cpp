/*
 * Checks how a service description is chosen, addressed and served, from single functions up to a
 * whole extension call. Tables of inputs go to the query parser, the HTTPS test and the URL
 * builder, then the filling of location marks and the content of both templates are checked. The
 * last test sends GET requests through FakeRequest into a CSoapExtension and compares what was
 * written with Render's output for the expected template and location. It therefore leans on
 * Render, which an earlier test pins with literal text.
 */
#include "extension/ServiceDescription.h"

#include "extension/SoapExtension.h"
#include "tests/extension/FakeRequest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Letter case is ignored, but the query must match as a whole: it is not split at '&', not trimmed
// and not percent-decoded. So "wsdl&x" asks for nothing, and neither does "%77sdl", although %77
// stands for 'w'.
TEST(ServiceDescription, OnlyTheQueriesWsdlAndWsdlRpcAskForOne) {
  using enum DescriptionQuery;
  struct Case {
    const char* query;
    DescriptionQuery asks;
  };
  const Case cases[] = {
      {"wsdl", kDocument},  {"WSDL", kDocument}, {"wSdL", kDocument},  {"wsdl=rpc", kRpc},
      {"WSDL=RPC", kRpc},   {"wsdl=Rpc", kRpc},  {"", kNone},          {"wsd", kNone},
      {"wsdl=", kNone},     {"wsdl=1", kNone},   {"wsdl&x", kNone},    {"x&wsdl", kNone},
      {" wsdl", kNone},     {"wsdl ", kNone},    {"%77sdl", kNone},    {"xsdl", kNone},
      {"wsdl=rpc&", kNone}, {"rpc", kNone},      {"wsdl=rpcx", kNone}, {"wsdl&rpc", kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ParseDescriptionQuery(c.query), c.asks);
  }
  // The explicit length keeps the NUL inside the view. Built from the literal alone, the view
  // would end before the NUL, equal "wsdl" and give kDocument.
  EXPECT_EQ(ParseDescriptionQuery(std::string_view("wsdl\0", 5)), kNone);
}

// Everything but "on", in either case, counts as plain HTTP, including an absent variable. "on "
// with its trailing blank shows that the value is not trimmed.
TEST(ServiceDescription, OnlyHttpsOnMeansASecureRequest) {
  EXPECT_TRUE(IsSecureRequest("on"));
  EXPECT_TRUE(IsSecureRequest("ON"));
  for (std::optional<std::string_view> value :
       {std::optional<std::string_view>(), std::optional<std::string_view>("off"),
        std::optional<std::string_view>(""), std::optional<std::string_view>("1"),
        std::optional<std::string_view>("on ")}) {
    EXPECT_FALSE(IsSecureRequest(value)) << value.value_or("(none)");
  }
}

// A Host header that passes as a plain host is used as it stands, with its own port or none:
// "localhost:8080" beats server port "9". Otherwise server name and port take its place, and when
// that name does not pass either, "localhost" with the server port does.
TEST(ServiceDescription, LocationIsTheUrlAskedWithAHostThatIsSafeToEcho) {
  const std::string path = "/TarvoSoap/TarvoSoapExtension.dll";
  struct Case {
    const char* name;
    bool secure;
    std::optional<std::string_view> host;
    // Matters only when the Host header is absent, empty or refused. An IPv6 name gets brackets so
    // that its colons stay apart from the port's: "::1" with "8080" becomes "[::1]:8080".
    std::string_view serverName;
    std::string_view serverPort;
    // Given raw and percent-encoded byte by byte: "\xC3\xA9" becomes "%C3%A9", and '%' itself
    // becomes "%25". An empty path becomes "/".
    std::string path;
    std::string location;
  };
  const Case cases[] = {
      {"host with port, over TLS", true, "localhost:8443", "127.0.0.1", "9", path,
       "https://localhost:8443" + path},
      {"no Host header, over TLS", true, std::nullopt, "127.0.0.1", "443", path,
       "https://127.0.0.1:443" + path},
      {"Host with markup, over TLS", true, "a\"><b", "127.0.0.1", "443", path,
       "https://127.0.0.1:443" + path},
      {"host with port", false, "localhost:8080", "127.0.0.1", "9", path,
       "http://localhost:8080" + path},
      {"host without port", false, "time.example.org", "127.0.0.1", "9", path,
       "http://time.example.org" + path},
      {"IPv6 host", false, "[::1]:8080", "::1", "8080", path, "http://[::1]:8080" + path},
      {"no Host header", false, std::nullopt, "127.0.0.1", "8080", path,
       "http://127.0.0.1:8080" + path},
      {"empty Host header", false, "", "127.0.0.1", "8080", path, "http://127.0.0.1:8080" + path},
      {"no Host header, IPv6 server name", false, std::nullopt, "::1", "8080", path,
       "http://[::1]:8080" + path},
      {"Host with a quote", false, "a\"b", "127.0.0.1", "8080", path,
       "http://127.0.0.1:8080" + path},
      {"Host with a blank", false, "a b", "127.0.0.1", "8080", path,
       "http://127.0.0.1:8080" + path},
      {"Host with a slash", false, "a/b", "127.0.0.1", "8080", path,
       "http://127.0.0.1:8080" + path},
      {"Host with user info", false, "u@a", "127.0.0.1", "8080", path,
       "http://127.0.0.1:8080" + path},
      {"Host with non-ASCII", false, "h\xC3\xA9", "127.0.0.1", "8080", path,
       "http://127.0.0.1:8080" + path},
      {"server name no plain host either", false, "a<b", "a<b", "8080", path,
       "http://localhost:8080" + path},
      {"server port not a number", false, std::nullopt, "127.0.0.1", "80x", path,
       "http://127.0.0.1" + path},
      {"empty path", false, "h", "", "", "", "http://h/"},
      {"path bytes a URI does not allow", false, "h", "", "", "/a b/%/\"<>/\xC3\xA9/?#",
       "http://h/a%20b/%25/%22%3C%3E/%C3%A9/%3F%23"},
      {"path characters a URI allows", false, "h", "", "", "/-._~!$&'()*+,;=:@/",
       "http://h/-._~!$&'()*+,;=:@/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServiceLocation(c.secure, c.host, c.serverName, c.serverPort, c.path), c.location);
  }
}

// The location lands inside a quoted attribute, so '&', '"', '<' and '>' have to become entities
// or the document would break. Text around the marks is copied unchanged, and a template without
// marks comes back as it was.
TEST(ServiceDescription, RenderPutsTheEscapedLocationAtEveryMark) {
  const CServiceDescription description("<a x=\"@LOCATION@\"/><b y=\"@LOCATION@\"/>");
  EXPECT_EQ(description.Render("http://h/p"), "<a x=\"http://h/p\"/><b y=\"http://h/p\"/>");
  EXPECT_EQ(description.Render("http://h/?a=1&b=\"<>"),
            "<a x=\"http://h/?a=1&amp;b=&quot;&lt;&gt;\"/>"
            "<b y=\"http://h/?a=1&amp;b=&quot;&lt;&gt;\"/>");
  EXPECT_EQ(CServiceDescription("no marks").Render("x"), "no marks");
  EXPECT_EQ(CServiceDescription("").Render("x"), "");
  EXPECT_EQ(CServiceDescription("@LOCATION@").Render("x"), "x");
}

// The search resumes one byte after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t Count(std::string_view text, std::string_view piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string_view::npos;
       at = text.find(piece, at + 1)) {
    ++n;
  }
  return n;
}

// Compares chosen pieces rather than whole templates, so other text may change freely. Within a
// piece, however, attribute order, quotes and blanks have to match exactly.
TEST(ServiceDescription, TemplatesDescribeTheWire) {
  struct Case {
    const char* name;
    std::string_view text;
    // The number of places where the location goes: one in the document/literal template, two in
    // the rpc one, which offers an encoded and a literal binding.
    std::size_t addresses;
    std::vector<const char*> pieces;
    // Looked for in the raw text, so even an XML comment in the template that mentions one of
    // these fails the test.
    std::vector<const char*> absent;
  };
  const Case cases[] = {
      {"document/literal",
       kServiceDescriptionTemplate,
       1,
       {"targetNamespace=\"localhost:8080\"", "soapAction=\"localhost:8080#GetRemoteTime\"",
        "<xsd:schema targetNamespace=\"localhost:8080\" elementFormDefault=\"unqualified\">",
        "<xsd:element name=\"GetRemoteTime\">", "<xsd:element name=\"GetRemoteTimeResponse\">",
        "<xsd:element name=\"return\" type=\"xsd:string\"/>",
        "<wsdl:part name=\"parameters\" element=\"tns:GetRemoteTime\"/>",
        "<wsdl:part name=\"parameters\" element=\"tns:GetRemoteTimeResponse\"/>",
        "style=\"document\"", "use=\"literal\""},
       // A toolkit that reads no SOAP encoding refuses the whole document for one mention.
       {"encoded", "encodingStyle", "style=\"rpc\""}},
      {"rpc",
       kRpcServiceDescriptionTemplate,
       2,
       {"targetNamespace=\"localhost:8080\"", "soapAction=\"localhost:8080#GetRemoteTime\"",
        "<message name=\"GetRemoteTimeRequest\"/>", "<part name=\"return\" type=\"xsd:string\"/>",
        "style=\"rpc\"", "use=\"encoded\"", "use=\"literal\""},
       {"style=\"document\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An XML declaration is only allowed at the very start; a single blank before it would make
    // the document ill-formed.
    EXPECT_EQ(c.text.substr(0, 5), "<?xml");
    EXPECT_EQ(Count(c.text, "@LOCATION@"), c.addresses);
    for (const char* piece : c.pieces) EXPECT_GT(Count(c.text, piece), 0u) << piece;
    for (const char* piece : c.absent) EXPECT_EQ(Count(c.text, piece), 0u) << piece;
  }
  // In the rpc description the encoded binding comes first: it is the default port.
  EXPECT_LT(kRpcServiceDescriptionTemplate.find("use=\"encoded\""),
            kRpcServiceDescriptionTemplate.find("use=\"literal\""));
}

// Through the extension: which description, and the scheme from HTTPS.
TEST(ServiceDescription, ExtensionServesEachDescriptionWithTheSchemeAsked) {
  // Run takes a plain function pointer, and only a lambda without captures converts to one. The
  // static pointer lets it reach the local extension object, and is set before the first call.
  static CSoapExtension* extension = nullptr;
  CSoapExtension owned;
  extension = &owned;
  const auto proc = [](EXTENSION_CONTROL_BLOCK* ecb) { return extension->HttpExtensionProc(ecb); };
  const std::string path = "/TarvoSoap/TarvoSoapExtension.dll";
  struct Case {
    const char* name;
    std::string query;
    std::optional<std::string> https;
    std::optional<std::string> host;
    std::string_view wsdl;
    std::string location;
  };
  const Case cases[] = {
      {"plain, no HTTPS variable", "wsdl", std::nullopt, "time.example.org:8080",
       kServiceDescriptionTemplate, "http://time.example.org:8080" + path},
      {"HTTPS off", "wsdl", "off", "time.example.org", kServiceDescriptionTemplate,
       "http://time.example.org" + path},
      {"HTTPS on", "wsdl", "on", "time.example.org:8443", kServiceDescriptionTemplate,
       "https://time.example.org:8443" + path},
      {"HTTPS on, rpc", "WSDL=rpc", "on", "time.example.org", kRpcServiceDescriptionTemplate,
       "https://time.example.org" + path},
      {"rpc", "wsdl=rpc", std::nullopt, "127.0.0.1:8080", kRpcServiceDescriptionTemplate,
       "http://127.0.0.1:8080" + path},
      {"HTTPS on, Host with markup", "wsdl", "on", "a\"/><x y=\"", kServiceDescriptionTemplate,
       "https://localhost:8443" + path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    servertest::FakeRequest r;
    r.method = "GET";
    r.queryString = c.query;
    r.https = c.https;
    r.host = c.host;
    r.scriptName = path;
    r.serverName = "127.0.0.1";
    // Only the last case takes its port from here, because its Host is refused. The host expected
    // there is "localhost", not the serverName set above.
    r.serverPort = 8443;
    EXPECT_EQ(r.Run(proc), HSE_STATUS_SUCCESS);
    // The whole written text has to match, so a wrong template, scheme or host shows up in the
    // same comparison.
    EXPECT_EQ(r.written, CServiceDescription(c.wsdl).Render(c.location));
  }
}

}  // namespace
