// The service's WSDLs as the real host serves them: the address follows the
// URL asked, they parse, conform to WS-I Basic Profile 1.1 where literal, and
// stock SOAP toolkits that start from a WSDL get the time from the "?wsdl"
// URL alone (and the rpc ones from "?wsdl=rpc").

#include "tests/e2e/EndToEnd.h"
#include "tests/support/HostProcess.h"
#include "tests/support/RawClient.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <stdlib.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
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

// Gives the text of each node the expression selects, attributes included. An expression that
// fails or selects nothing gives an empty vector, so callers see a missing element as a wrong
// count.
std::vector<std::string> Strings(xmlXPathContext* xpath, const char* expression) {
  std::vector<std::string> out;
  xmlXPathObject* found = xmlXPathEvalExpression(BAD_CAST expression, xpath);
  if (found && found->nodesetval) {
    for (int i = 0; i < found->nodesetval->nodeNr; ++i) {
      // libxml2 allocates this copy for the caller; the string is built from it before xmlFree
      // releases it.
      xmlChar* text = xmlNodeGetContent(found->nodesetval->nodeTab[i]);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      xmlFree(text);
    }
  }
  xmlXPathFreeObject(found);
  return out;
}

std::optional<Description> ReadDescription(const std::string& text) {
  // The context created below points into this document. Being declared first, the document is
  // destroyed last. The parser options forbid network access and silence messages, so a malformed
  // text shows only as a null document.
  std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
      xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  if (!doc) return std::nullopt;
  std::unique_ptr<xmlXPathContext, void (*)(xmlXPathContext*)> xpath(xmlXPathNewContext(doc.get()),
                                                                     xmlXPathFreeContext);
  // XPath 1.0 has no default namespace, so an unprefixed name would miss every WSDL element. These
  // prefixes belong to the expressions below and need not match those used in the served document.
  xmlXPathRegisterNs(xpath.get(), BAD_CAST "w", BAD_CAST "http://schemas.xmlsoap.org/wsdl/");
  xmlXPathRegisterNs(xpath.get(), BAD_CAST "s", BAD_CAST "http://schemas.xmlsoap.org/wsdl/soap/");
  Description d;
  d.locations = Strings(xpath.get(), "/w:definitions/w:service/w:port/s:address/@location");
  // The star stands for both input and output, so a binding with one operation that has both
  // yields two entries.
  d.bodyUses = Strings(xpath.get(), "//w:binding/w:operation/*/s:body/@use");
  const auto actions = Strings(xpath.get(), "//w:binding/w:operation/s:operation/@soapAction");
  if (!actions.empty()) d.soapAction = actions.front();
  return d;
}

// True when every line of out is a current UTC time, and there are lines of them.
::testing::AssertionResult AreCurrentTimes(const std::string& out, std::size_t lines,
                                           std::time_t before, std::time_t after) {
  // A final newline adds no empty line: "a\nb\n" and "a\nb" both give two lines. Blank lines
  // elsewhere do count, so stray output from a toolkit changes the number and fails the next
  // check.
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
    // A second of slack on each side allows for times given in whole seconds. With before 100 and
    // after 103, anything from 99 to 104 passes.
    if (!t || *t < before - 1 || *t > after + 1) {
      return ::testing::AssertionFailure() << "\"" << line << "\" is not the current UTC time";
    }
  }
  return ::testing::AssertionSuccess();
}

// Sends raw requests to a host that all tests of a suite share, so no test may stop it or depend
// on what another one did. The toolkit suite derived from this class inherits the static set-up
// too and runs it for itself.
class WsdlEndToEnd : public e2e::SuiteHost {
 protected:
  static void SetUpTestSuite() { StartHost(); }
  static void TearDownTestSuite() { StopHost(); }

  static std::string HostAndPort() { return "127.0.0.1:" + std::to_string(Port()); }

  // One request; host is the Host header's value, nullopt for none (HTTP/1.0).
  static HttpReply Get(std::string_view method, std::string_view target,
                       std::optional<std::string_view> host) {
    // The request is put together by hand, and the Host value goes in unchanged. A case can
    // therefore send a malformed host, or add a further header line by embedding a line break in
    // the value.
    std::string request = std::string(method) + " " + std::string(target);
    request += host ? " HTTP/1.1\r\nHost: " + std::string(*host) + "\r\n" : " HTTP/1.0\r\n";
    request += "Connection: close\r\n\r\n";
    const testsupport::RawReply raw = testsupport::RawExchange(Port(), request);
    // ASSERT_TRUE would not compile here, since it returns void from a function that has a result.
    // After a failed connection the caller's checks on the reply run as well.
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
  // Each location is the exact soap:address expected: scheme, the Host value as sent, and the path
  // without its query. The escape in "/more%20here" must come back still escaped.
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
      // A direct client is no trusted proxy: its X-Forwarded-Proto changes nothing.
      {"X-Forwarded-Proto from an untrusted client", service + "?wsdl",
       HostAndPort() + "\r\nX-Forwarded-Proto: https", "http://" + HostAndPort() + service},
  };
  for (const bool rpc : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (rpc ? ", rpc" : ""));
      // The suffix goes after the query as the case spells it, so "?WSDL" becomes "?WSDL=rpc" and
      // the case-insensitive match is tested for both descriptions.
      const HttpReply reply = Get("GET", rpc ? c.target + "=rpc" : c.target, c.host);
      EXPECT_EQ(reply.status, 200) << reply.head;
      EXPECT_EQ(reply.Header("Content-Type"), "text/xml; charset=utf-8");
      const std::optional<Description> d = ReadDescription(reply.body);
      // This must be an ASSERT, because the checks below dereference the result.
      ASSERT_TRUE(d) << reply.body;
      if (rpc) {
        // The rpc description has two ports at the same address. Their bindings come encoded
        // first, then literal, each with an input and an output body, which makes the four uses
        // compared next.
        EXPECT_EQ(d->locations, (std::vector<std::string>{c.location, c.location}));
        EXPECT_EQ(d->bodyUses,
                  (std::vector<std::string>{"encoded", "encoded", "literal", "literal"}));
      } else {
        EXPECT_EQ(d->locations, (std::vector<std::string>{c.location}));
        EXPECT_EQ(d->bodyUses, (std::vector<std::string>{"literal", "literal"}));
      }
      // Unlike the address, the action does not follow the Host header: it is the same text in
      // every case, even when another name or port was asked for.
      EXPECT_EQ(d->soapAction, "localhost:8080#GetRemoteTime");
    }
  }
}

// A Host that is no host[:port] never reaches the description: the host
// refuses the request (RFC 9112 section 3.2).
TEST_F(WsdlEndToEnd, AnInvalidHostIsRefused) {
  const std::string service(kServicePath);
  // One value has characters that are special in XML markup, one carries a path and one a user
  // part; none of them is a plain host with an optional port.
  for (const char* host : {"a\"b><c", "evil.example/x", "user@evil.example"}) {
    SCOPED_TRACE(host);
    const HttpReply reply = Get("GET", service + "?wsdl", std::string(host));
    EXPECT_EQ(reply.status, 400) << reply.head;
    // The error page must hold no part of a WSDL, whose root element is named "definitions".
    EXPECT_EQ(reply.body.find("definitions"), std::string::npos);
  }
}

TEST_F(WsdlEndToEnd, HeadAnswersAsGetAndOtherQueriesKeepTheBanner) {
  const std::string service(kServicePath);
  // Both requests carry the same Host. The address inside the document depends on it, so only then
  // can the length announced for HEAD be compared with the body that GET received.
  const HttpReply get = Get("GET", service + "?wsdl", HostAndPort());
  const HttpReply head = Get("HEAD", service + "?wsdl", HostAndPort());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(get.body.size()));
  EXPECT_EQ(head.body, "");

  // Apart from letter case, the query must be exactly "wsdl" or "wsdl=rpc". Extra parameters, a
  // trailing ampersand, a shortened or lengthened word, and "%77sdl", which would decode to
  // "wsdl", all get the banner, as does a request with no query.
  const char* banners[] = {"",     "?",      "?wsdl=1", "?wsdl&x",    "?x=wsdl",
                           "?wsd", "?wsdlx", "?%77sdl", "?wsdl=rpc&", "?wsdl&rpc"};
  for (const char* query : banners) {
    SCOPED_TRACE(query);
    const HttpReply reply = Get("GET", service + query, HostAndPort());
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, kBanner);
  }
}

// Each toolkit is given a description's URL and nothing else, and calls
// through every port it finds there. Programs run in a work folder of their
// own; in args, "{wsdl}" stands for the description's URL, "{work}" for that
// folder, "{dir}" for this folder and "{node}" for the node toolkits' folder.
struct Toolkit {
  // It becomes the last part of the googletest test name, so it must be unique in the table and
  // may hold only letters, digits and underscores.
  const char* name;                // of the test
  const char* query;               // "wsdl" or "wsdl=rpc"
  std::vector<std::string> needs;  // files it cannot run without
  const char* install;             // what brings them
  std::string program;
  std::vector<std::string> args;
  // Compared exactly with the number of lines printed, so a toolkit that skips a port or prints
  // anything extra fails.
  std::size_t lines;  // one time per port
};

// googletest finds this overload by the argument's type and prints the name in its messages;
// without it a parameter would appear as a dump of bytes.
void PrintTo(const Toolkit& toolkit, std::ostream* out) { *out << toolkit.name; }

// Replaces every occurrence of mark. The search resumes behind the inserted text, so a value that
// contains the mark itself cannot cause an endless loop. With "{dir}/a" and the value "/t" the
// result is "/t/a", and the next search starts at index 2. The mark must not be empty.
std::string Expand(std::string text, std::string_view mark, std::string_view value) {
  for (std::size_t at = text.find(mark); at != std::string::npos;
       at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
  return text;
}

// Has to stay above the table: objects in one source file are initialised in order of definition,
// and two rows build their paths from this string.
const std::string kNodeModules = TARVO_NODE_MODULES;

// In the rpc rows, "TarvoSoapLiteralPort" as an extra argument names the port to call. Rows
// without it that expect one line leave the port to the script or toolkit, while those that expect
// 2 need a time from each of the two ports. A new row needs a script that prints nothing but times
// on its standard output.
const Toolkit kToolkits[] = {
    {"Zeep",
     "wsdl",
     {"/usr/lib/python3/dist-packages/zeep/__init__.py"},
     "python3-zeep",
     "/usr/bin/python3",
     {"{dir}/zeep_wsdl_client.py", "{wsdl}"},
     1},
    {"Suds",
     "wsdl",
     {"/usr/lib/python3/dist-packages/suds/__init__.py"},
     "python3-suds",
     "/usr/bin/python3",
     {"{dir}/suds_wsdl_client.py", "{wsdl}"},
     1},
    {"PhpSoapClient",
     "wsdl",
     {"/usr/bin/php"},
     "php-soap",
     "/usr/bin/php",
     {"{dir}/php_wsdl_client.php", "{wsdl}"},
     1},
    {"SoapLite",
     "wsdl",
     {"/usr/bin/perl"},
     "libsoap-lite-perl",
     "/usr/bin/perl",
     {"{dir}/soap_lite_wsdl_client.pl", "{wsdl}"},
     1},
    {"Gsoap",
     "wsdl",
     {"/usr/bin/wsdl2h", "/usr/bin/soapcpp2"},
     "gsoap libgsoap-dev",
     "/bin/sh",
     {"{dir}/gsoap_wsdl_client.sh", "{wsdl}", "{work}"},
     1},
    {"Pysimplesoap",
     "wsdl",
     {"/usr/lib/python3/dist-packages/pysimplesoap/client.py"},
     "python3-pysimplesoap",
     "/usr/bin/python3",
     {"{dir}/pysimplesoap_wsdl_client.py", "{wsdl}"},
     1},
    {"SoapWsdl",
     "wsdl",
     {"/usr/bin/wsdl2perl"},
     "libsoap-wsdl-perl",
     "/bin/sh",
     {"{dir}/soap_wsdl_client.sh", "{wsdl}", "{work}"},
     1},
    {"NodeSoap",
     "wsdl",
     {"/usr/bin/node", kNodeModules + "/soap/package.json"},
     "nodejs, npm and the node toolkits",
     "/usr/bin/node",
     {"{dir}/node_wsdl_client.js", "{node}", "soap", "{wsdl}"},
     1},
    {"NodeStrongSoap",
     "wsdl",
     {"/usr/bin/node", kNodeModules + "/strong-soap/package.json"},
     "nodejs, npm and the node toolkits",
     "/usr/bin/node",
     {"{dir}/node_wsdl_client.js", "{node}", "strong-soap", "{wsdl}"},
     1},
    {"MonoWsdl",
     "wsdl",
     {"/usr/bin/wsdl", "/usr/bin/mcs", "/usr/bin/mono"},
     "mono-devel",
     "/bin/sh",
     {"{dir}/mono_wsdl_client.sh", "{wsdl}", "{work}"},
     1},
    {"AxisWsdl2Java",
     "wsdl",
     {"/usr/share/java/axis.jar", "/usr/bin/javac"},
     "libaxis-java default-jdk-headless",
     "/bin/sh",
     {"{dir}/axis_wsdl_client.sh", "{wsdl}", "{work}"},
     1},
    {"JaxwsWsimport",
     "wsdl",
     {"/usr/bin/wsimport", "/usr/bin/javac"},
     "jaxws default-jdk-headless",
     "/bin/sh",
     {"{dir}/jaxws_wsdl_client.sh", "{wsdl}", "{work}"},
     1},
    // The rpc description, through each of its ports where the toolkit lets one choose.
    {"ZeepRpcEncoded",
     "wsdl=rpc",
     {"/usr/lib/python3/dist-packages/zeep/__init__.py"},
     "python3-zeep",
     "/usr/bin/python3",
     {"{dir}/zeep_wsdl_client.py", "{wsdl}"},
     1},
    {"ZeepRpcLiteral",
     "wsdl=rpc",
     {"/usr/lib/python3/dist-packages/zeep/__init__.py"},
     "python3-zeep",
     "/usr/bin/python3",
     {"{dir}/zeep_wsdl_client.py", "{wsdl}", "TarvoSoapLiteralPort"},
     1},
    {"SudsRpcEncoded",
     "wsdl=rpc",
     {"/usr/lib/python3/dist-packages/suds/__init__.py"},
     "python3-suds",
     "/usr/bin/python3",
     {"{dir}/suds_wsdl_client.py", "{wsdl}"},
     1},
    {"SudsRpcLiteral",
     "wsdl=rpc",
     {"/usr/lib/python3/dist-packages/suds/__init__.py"},
     "python3-suds",
     "/usr/bin/python3",
     {"{dir}/suds_wsdl_client.py", "{wsdl}", "TarvoSoapLiteralPort"},
     1},
    {"PhpSoapClientRpc",
     "wsdl=rpc",
     {"/usr/bin/php"},
     "php-soap",
     "/usr/bin/php",
     {"{dir}/php_wsdl_client.php", "{wsdl}"},
     1},
    {"SoapLiteRpc",
     "wsdl=rpc",
     {"/usr/bin/perl"},
     "libsoap-lite-perl",
     "/usr/bin/perl",
     {"{dir}/soap_lite_wsdl_client.pl", "{wsdl}"},
     1},
    {"GsoapRpc",
     "wsdl=rpc",
     {"/usr/bin/wsdl2h", "/usr/bin/soapcpp2"},
     "gsoap libgsoap-dev",
     "/bin/sh",
     {"{dir}/gsoap_wsdl_client.sh", "{wsdl}", "{work}", "rpc"},
     2},
    {"PysimplesoapRpc",
     "wsdl=rpc",
     {"/usr/lib/python3/dist-packages/pysimplesoap/client.py"},
     "python3-pysimplesoap",
     "/usr/bin/python3",
     {"{dir}/pysimplesoap_wsdl_client.py", "{wsdl}"},
     2},
};

// Takes the shared host and the request helpers from one base and the table row from the other, so
// each toolkit becomes a test of its own that can be skipped or fail alone.
class WsdlToolkit : public WsdlEndToEnd, public ::testing::WithParamInterface<Toolkit> {};

// scripts/install-deps skips, with a message, a package that a release
// lacks; its toolkit's test then says so here.
::testing::AssertionResult Installed(const Toolkit& toolkit) {
  // Stops at the first file that is missing or unreadable and names it together with the packages
  // to install. An empty list counts as installed.
  for (const std::string& file : toolkit.needs) {
    if (access(file.c_str(), R_OK) != 0) {
      return ::testing::AssertionFailure()
             << file << " is missing: " << toolkit.install
             << " not installed (scripts/install-deps skips what this release does not have)";
    }
  }
  return ::testing::AssertionSuccess();
}

TEST_P(WsdlToolkit, GetsTheTimeThroughEveryPort) {
  const Toolkit& toolkit = GetParam();
  // A toolkit that is not there skips its test before any folder is made or program started.
  if (const auto installed = Installed(toolkit); !installed) GTEST_SKIP() << installed.message();
  // Must stay in scope until the program has ended, as the scripts given "{work}" receive its
  // path.
  const testsupport::TempFolder work("tarvo-wsdl");
  ASSERT_FALSE(work.Path().empty());
  std::vector<std::string> args;
  // Each argument is copied, since the table is constant. The marks are replaced one after
  // another, so a value inserted early is itself searched for the later marks.
  for (std::string arg : toolkit.args) {
    arg = Expand(arg, "{wsdl}", ServiceUrl() + "?" + toolkit.query);
    arg = Expand(arg, "{work}", work.Path().string());
    arg = Expand(arg, "{dir}", TARVO_E2E_DIR);
    args.push_back(Expand(arg, "{node}", kNodeModules));
  }
  // The clock is read on both sides of the run, because a toolkit that generates and compiles code
  // first may take many seconds. The time it prints can come from any moment in between.
  const std::time_t before = std::time(nullptr);
  const testsupport::ProcessResult run =
      testsupport::HostProcess::Run(toolkit.program, args, std::chrono::seconds(120));
  const std::time_t after = std::time(nullptr);
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  // The exit code alone would not do: a client could end with 0 and still have printed no time, an
  // old one or too few.
  EXPECT_TRUE(AreCurrentTimes(run.out, toolkit.lines, before, after)) << run.err;
}

// The function turns the row's name into the test name, giving for example
// Toolkits/WsdlToolkit.GetsTheTimeThroughEveryPort/Zeep. By default the tests would be numbered,
// and inserting a row would renumber those after it.
INSTANTIATE_TEST_SUITE_P(Toolkits, WsdlToolkit, ::testing::ValuesIn(kToolkits),
                         [](const ::testing::TestParamInfo<Toolkit>& info) {
                           return std::string(info.param.name);
                         });

// Mono's WS-I Basic Profile 1.1 checker over the literal bindings, and
// xmllint against the WSDL 1.1 schemas that Mono's assembly holds.
TEST_F(WsdlEndToEnd, LiteralBindingsConformAndTheDocumentsValidate) {
  // Borrows the toolkit type just to reuse the check for missing files. That check reads the
  // needed files and the package names, so the other fields stay empty.
  const Toolkit checker{
      "", "", {"/usr/bin/mcs", "/usr/bin/mono", "/usr/bin/xmllint"}, "mono-devel libxml2-utils", "",
      {}, 0};
  if (const auto installed = Installed(checker); !installed) GTEST_SKIP() << installed.message();
  for (const char* query : {"wsdl", "wsdl=rpc"}) {
    SCOPED_TRACE(query);
    // Each description gets a new folder, so files left by the first pass can't be taken for
    // results of the second.
    const testsupport::TempFolder work("tarvo-wsdl");
    ASSERT_FALSE(work.Path().empty());
    const testsupport::ProcessResult run =
        testsupport::HostProcess::Run("/bin/sh",
                                      {std::string(TARVO_E2E_DIR) + "/wsdl_conformance.sh",
                                       ServiceUrl() + "?" + query, work.Path().string()},
                                      std::chrono::seconds(60));
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // These two messages show that both tools came to a verdict, which the exit code by itself
    // would not prove. The conformance result is looked for on standard output, the schema
    // validation on standard error.
    EXPECT_NE(run.out.find(": conform\n"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("service.wsdl validates"), std::string::npos) << run.err;
  }
}

}  // namespace
