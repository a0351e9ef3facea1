// The service's WSDL as the real host serves it: its address follows the URL
// asked, it parses, and stock SOAP toolkits that start from a WSDL get the
// time from the "?wsdl" URL alone.

#include "tests/e2e/EndToEnd.h"
#include "tests/support/HostProcess.h"
#include "tests/support/RawClient.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <stdlib.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using testsupport::HttpReply;
using testsupport::ParseHttpReply;

using e2e::kServicePath;
using e2e::ParseRemoteTime;
constexpr std::string_view kBanner = "You found it...Zember's SOAP demo ISAPI DLL!";

// What a served WSDL says, or nullopt when it does not parse.
struct Description {
  std::vector<std::string> locations;  // of every soap:address, in order
  std::vector<std::string> bodyUses;   // of every soap:body, in order
  std::string soapAction;              // of the first soap:operation
};

std::vector<std::string> Strings(xmlXPathContext* xpath, const char* expression) {
  std::vector<std::string> out;
  xmlXPathObject* found = xmlXPathEvalExpression(BAD_CAST expression, xpath);
  if (found && found->nodesetval) {
    for (int i = 0; i < found->nodesetval->nodeNr; ++i) {
      xmlChar* text = xmlNodeGetContent(found->nodesetval->nodeTab[i]);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      xmlFree(text);
    }
  }
  xmlXPathFreeObject(found);
  return out;
}

std::optional<Description> ReadDescription(const std::string& text) {
  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
      xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  if (!doc) return std::nullopt;
  std::unique_ptr<xmlXPathContext, void (*)(xmlXPathContext*)> xpath(xmlXPathNewContext(doc.get()),
                                                                     xmlXPathFreeContext);
  xmlXPathRegisterNs(xpath.get(), BAD_CAST "w", BAD_CAST "http://schemas.xmlsoap.org/wsdl/");
  xmlXPathRegisterNs(xpath.get(), BAD_CAST "s", BAD_CAST "http://schemas.xmlsoap.org/wsdl/soap/");
  Description d;
  d.locations = Strings(xpath.get(), "/w:definitions/w:service/w:port/s:address/@location");
  d.bodyUses = Strings(xpath.get(), "//w:binding/w:operation/*/s:body/@use");
  const auto actions = Strings(xpath.get(), "//w:binding/w:operation/s:operation/@soapAction");
  if (!actions.empty()) d.soapAction = actions.front();
  return d;
}

// True when every line of out is a current UTC time, and there are lines of them.
::testing::AssertionResult AreCurrentTimes(const std::string& out, std::size_t lines,
                                           std::time_t before, std::time_t after) {
  std::vector<std::string> found;
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t end = out.find('\n', start);
    found.push_back(out.substr(start, end - start));
    start = end == std::string::npos ? out.size() : end + 1;
  }
  if (found.size() != lines) {
    return ::testing::AssertionFailure() << lines << " lines expected: \"" << out << "\"";
  }
  for (const std::string& line : found) {
    const auto t = ParseRemoteTime(line);
    if (!t || *t < before - 1 || *t > after + 1) {
      return ::testing::AssertionFailure() << "\"" << line << "\" is not the current UTC time";
    }
  }
  return ::testing::AssertionSuccess();
}

class WsdlEndToEnd : public e2e::SuiteHost {
 protected:
  static void SetUpTestSuite() { StartHost(); }
  static void TearDownTestSuite() { StopHost(); }

  static std::string WsdlUrl() { return host_->Url() + std::string(kServicePath) + "?wsdl"; }
  static std::string HostAndPort() { return "127.0.0.1:" + std::to_string(Port()); }

  // One request; host is the Host header's value, nullopt for none (HTTP/1.0).
  static HttpReply Get(std::string_view method, std::string_view target,
                       std::optional<std::string_view> host) {
    std::string request = std::string(method) + " " + std::string(target);
    request += host ? " HTTP/1.1\r\nHost: " + std::string(*host) + "\r\n" : " HTTP/1.0\r\n";
    request += "Connection: close\r\n\r\n";
    const testsupport::RawReply raw = testsupport::RawExchange(Port(), request);
    EXPECT_TRUE(raw.connected);
    return ParseHttpReply(raw.bytes);
  }
};

TEST_F(WsdlEndToEnd, DescriptionParsesAndItsAddressIsTheUrlAsked) {
  const std::string service(kServicePath);
  const std::string port = std::to_string(Port());
  struct Case {
    const char* name;
    std::string target;
    std::optional<std::string> host;
    std::string location;
  };
  const Case cases[] = {
      {"the host's own address", service + "?wsdl", HostAndPort(),
       "http://" + HostAndPort() + service},
      {"a name with another port", service + "?wsdl", "time.example.org:8080",
       "http://time.example.org:8080" + service},
      {"a name without port", service + "?wsdl", "time.example.org",
       "http://time.example.org" + service},
      {"an IPv6 address", service + "?wsdl", "[::1]:" + port, "http://[::1]:" + port + service},
      {"query in capitals", service + "?WSDL", HostAndPort(), "http://" + HostAndPort() + service},
      {"query in mixed case", service + "?WsDl", HostAndPort(),
       "http://" + HostAndPort() + service},
      {"a path below the service's", service + "/more%20here?wsdl", HostAndPort(),
       "http://" + HostAndPort() + service + "/more%20here"},
      // Not echoed: the server's own name and port stand in.
      {"no Host header", service + "?wsdl", std::nullopt, "http://127.0.0.1:" + port + service},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpReply reply = Get("GET", c.target, c.host);
    EXPECT_EQ(reply.status, 200) << reply.head;
    EXPECT_EQ(reply.Header("Content-Type"), "text/xml; charset=utf-8");
    const std::optional<Description> d = ReadDescription(reply.body);
    ASSERT_TRUE(d) << reply.body;
    EXPECT_EQ(d->locations, (std::vector<std::string>{c.location, c.location}));
    EXPECT_EQ(d->bodyUses, (std::vector<std::string>{"encoded", "encoded", "literal", "literal"}));
    EXPECT_EQ(d->soapAction, "localhost:8080#GetRemoteTime");
  }
}

// A Host that is no host[:port] never reaches the description: the host
// refuses the request (RFC 9112 section 3.2).
TEST_F(WsdlEndToEnd, AnInvalidHostIsRefused) {
  const std::string service(kServicePath);
  for (const char* host : {"a\"b><c", "evil.example/x", "user@evil.example"}) {
    SCOPED_TRACE(host);
    const HttpReply reply = Get("GET", service + "?wsdl", std::string(host));
    EXPECT_EQ(reply.status, 400) << reply.head;
    EXPECT_EQ(reply.body.find("definitions"), std::string::npos);
  }
}

TEST_F(WsdlEndToEnd, HeadAnswersAsGetAndOtherQueriesKeepTheBanner) {
  const std::string service(kServicePath);
  const HttpReply get = Get("GET", service + "?wsdl", HostAndPort());
  const HttpReply head = Get("HEAD", service + "?wsdl", HostAndPort());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.body, "");

  const char* banners[] = {"", "?", "?wsdl=1", "?wsdl&x", "?x=wsdl", "?wsd", "?wsdlx", "?%77sdl"};
  for (const char* query : banners) {
    SCOPED_TRACE(query);
    const HttpReply reply = Get("GET", service + query, HostAndPort());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kBanner);
  }
}

// Each client is given the "?wsdl" URL and nothing else.
TEST_F(WsdlEndToEnd, StockWsdlClientsGetTheTime) {
  const std::string dir = TARVO_E2E_DIR;
  char workTemplate[] = "/tmp/tarvo-gsoap-XXXXXX";
  ASSERT_NE(mkdtemp(workTemplate), nullptr);
  const std::string work = workTemplate;
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::size_t lines;
  };
  const Case cases[] = {
      {"zeep, default port", "/usr/bin/python3", {dir + "/zeep_wsdl_client.py", WsdlUrl()}, 1},
      {"zeep, literal port",
       "/usr/bin/python3",
       {dir + "/zeep_wsdl_client.py", WsdlUrl(), "TarvoSoapLiteralPort"},
       1},
      {"suds, default port", "/usr/bin/python3", {dir + "/suds_wsdl_client.py", WsdlUrl()}, 1},
      {"suds, literal port",
       "/usr/bin/python3",
       {dir + "/suds_wsdl_client.py", WsdlUrl(), "TarvoSoapLiteralPort"},
       1},
      {"PHP SoapClient in WSDL mode", "/usr/bin/php", {dir + "/php_wsdl_client.php", WsdlUrl()}, 1},
      {"SOAP::Lite service()", "/usr/bin/perl", {dir + "/soap_lite_wsdl_client.pl", WsdlUrl()}, 1},
      {"gSOAP client generated from the WSDL, both bindings",
       "/bin/sh",
       {dir + "/gsoap_wsdl_client.sh", WsdlUrl(), work},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::time_t before = std::time(nullptr);
    const testsupport::ProcessResult run =
        testsupport::HostProcess::Run(c.program, c.args, std::chrono::seconds(60));
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_TRUE(AreCurrentTimes(run.out, c.lines, before, after)) << run.err;
  }
  std::filesystem::remove_all(work);
}

}  // namespace
