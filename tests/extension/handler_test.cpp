/*
 * Drives HttpExtensionProc in process through FakeRequest and compares the written bytes, the
 * returned status and the COM initialisation count with what is expected. The fixture fixes the
 * clock, so replies holding a time can be compared as whole strings, and checks after each test
 * that no COM object is left over. Most tests walk a table and build a fresh request per row, so
 * no row depends on the one before. They cover the banner, the service description, SOAP calls and
 * their faults, a caller that already initialised COM, and parallel requests.
 */
#include "extension/IsapiExports.h"

#include "extension/ServiceDescription.h"
#include "platform/com/Runtime.h"
#include "platform/com/TestSeam.h"
#include "platform/com/Unknown.h"
#include "platform/win32/Win32.h"
#include "tests/extension/FakeRequest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace servertest {
namespace {

// Shared by all tests here. The clock is process-wide, so a test may replace it, as the time text
// test does, and TearDown clears it again.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win32::SetSystemTimeSource([] { return kFixedClock; });
    // Compared with this baseline and not with zero, so objects that were alive before the test do
    // not count as leaks.
    liveAtStart_ = com::test::LiveObjectCount();
  }
  void TearDown() override {
    EXPECT_EQ(com::test::LiveObjectCount(), liveAtStart_) << "a COM object outlived its request";
    win32::SetSystemTimeSource({});
  }

  // Sets only the header and the body and leaves the other fields at the defaults of FakeRequest.
  // std::nullopt stands for a request without a SOAPAction header, which is not the same as an
  // empty one: the first is an invalid packet, the second an unimplemented method.
  static FakeRequest Post(std::optional<std::string> soapAction, std::string body) {
    FakeRequest r;
    r.soapAction = std::move(soapAction);
    r.body = std::move(body);
    return r;
  }

 private:
  long liveAtStart_ = 0;
};

TEST_F(HandlerTest, ClientRequestGetsTheResponseEnvelopeByteForByte) {
  FakeRequest r = Post("localhost:8080#GetRemoteTime", ClientRequest());
  EXPECT_EQ(r.Run(&HttpExtensionProc), HSE_STATUS_SUCCESS);
  EXPECT_EQ(r.written, SuccessReply());
  EXPECT_EQ(r.writeCalls, 1);
  EXPECT_TRUE(r.allWritesSync);
  EXPECT_EQ(r.otherCalls, 0) << "no ReadClient, no ServerSupportFunction";
  // The status code field must still hold what the server put there; the handler reports through
  // its return value and the reply text.
  EXPECT_EQ(r.statusCodeAfter, FakeRequest::kServerStatusCode);
  EXPECT_EQ(r.comCountAfter, 0);
}

TEST_F(HandlerTest, TimeTextHasNoLeadingZeros) {
  struct Case {
    const char* name;
    // SYSTEMTIME lists year, month, day of week, day, hour, minute, second, milliseconds. In
    // {2024, 12, 2, 31, 23, 59, 59, 999} the 2 is a Tuesday and the day is 31; neither the weekday
    // nor the 999 milliseconds appear in the text.
    SYSTEMTIME clock;
    const char* text;
  };
  const Case cases[] = {
      {"single digits everywhere", {2001, 1, 1, 1, 0, 0, 0, 0}, "2001-1-1T0:0:0"},
      {"the example of the design", kFixedClock, "2000-9-6T13:5:9"},
      {"two digits everywhere", {2024, 12, 2, 31, 23, 59, 59, 999}, "2024-12-31T23:59:59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Captures the row by reference, so this clock may be read only while the table is alive.
    win32::SetSystemTimeSource([&c] { return c.clock; });
    FakeRequest r = Post("localhost:8080#GetRemoteTime", ClientRequest());
    EXPECT_EQ(r.Run(&HttpExtensionProc), HSE_STATUS_SUCCESS);
    EXPECT_EQ(r.written, ResponseReply("localhost:8080", "GetRemoteTime", c.text));
  }
}

TEST_F(HandlerTest, OtherVerbsGetTheBannerWithoutCom) {
  // The verb must be exactly "POST": other letter case, a trailing blank or an empty verb all fall
  // through to the banner, even with a valid SOAP call in the header and body.
  const char* verbs[] = {"GET", "HEAD", "post", "Post", "PUT", "POST ", ""};
  for (const char* verb : verbs) {
    SCOPED_TRACE(std::string("verb \"") + verb + "\"");
    FakeRequest r = Post("localhost:8080#GetRemoteTime", ClientRequest());
    r.method = verb;
    const long live = com::test::LiveObjectCount();
    EXPECT_EQ(r.Run(&HttpExtensionProc), HSE_STATUS_SUCCESS);
    EXPECT_EQ(r.written, kBanner);
    EXPECT_EQ(r.writeCalls, 1);
    EXPECT_TRUE(r.allWritesSync);
    EXPECT_EQ(r.comCountAfter, 0);
    EXPECT_EQ(com::test::LiveObjectCount(), live) << "the banner creates no COM object";
  }
}

// Every reply a POST can get from the handler and the method, with the
// status the web server receives.
TEST_F(HandlerTest, GetWithQueryWsdlGetsTheDescriptionWithoutCom) {
  // Rendered by the same class as the handler's reply, so what these rows check is the choice
  // between description and banner and the address that goes in, not the wording of the template.
  const std::string description =
      CServiceDescription(kServiceDescriptionTemplate)
          .Render("http://time.example.org:8080/TarvoSoap/TarvoSoapExtension.dll");
  struct Case {
    const char* name;
    std::string method;
    std::string query;
    bool describes;
  };
  // The query is matched whole but in any letter case, so "WSDL" counts and "wsdl=1" does not. The
  // verb is matched exactly: "get" with the right query still gets the banner.
  const Case cases[] = {
      {"GET ?wsdl", "GET", "wsdl", true},      {"GET ?WSDL", "GET", "WSDL", true},
      {"HEAD ?wsdl", "HEAD", "wsdl", true},    {"GET without query", "GET", "", false},
      {"GET ?wsdl=1", "GET", "wsdl=1", false}, {"lower-case verb", "get", "wsdl", false},
      {"PUT ?wsdl", "PUT", "wsdl", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRequest r;
    r.method = c.method;
    r.queryString = c.query;
    r.host = "time.example.org:8080";
    r.scriptName = "/TarvoSoap/TarvoSoapExtension.dll";
    // Differs from host on purpose: an address built from the server's name instead of the Host
    // header would not match the description.
    r.serverName = "127.0.0.1";
    r.serverPort = 8080;
    EXPECT_EQ(r.Run(&HttpExtensionProc), HSE_STATUS_SUCCESS);
    EXPECT_EQ(r.written, c.describes ? description : std::string(kBanner));
    EXPECT_EQ(r.writeCalls, 1);
    EXPECT_EQ(r.comCountAfter, 0);
  }

  // A POST with the query is a SOAP call as any other.
  FakeRequest post = Post("localhost:8080#GetRemoteTime", ClientRequest());
  post.queryString = "wsdl";
  EXPECT_EQ(post.Run(&HttpExtensionProc), HSE_STATUS_SUCCESS);
  EXPECT_EQ(post.written, SuccessReply());

  // Without a Host header the server's own name and port stand in.
  FakeRequest bare;
  bare.method = "GET";
  bare.queryString = "wsdl";
  bare.host = std::nullopt;
  bare.scriptName = "/TarvoSoap/TarvoSoapExtension.dll";
  // An IPv6 address has to be put in brackets, or its colons could not be told from the one before
  // the port: "::1" and 8080 become "[::1]:8080".
  bare.serverName = "::1";
  bare.serverPort = 8080;
  EXPECT_EQ(bare.Run(&HttpExtensionProc), HSE_STATUS_SUCCESS);
  EXPECT_EQ(bare.written, CServiceDescription(kServiceDescriptionTemplate)
                              .Render("http://[::1]:8080/TarvoSoap/TarvoSoapExtension.dll"));
}

TEST_F(HandlerTest, PostRepliesAndFaults) {
  // The expected replies fall into two groups. Faults from the handler itself, requestError and
  // invalidPacket, go with HSE_STATUS_ERROR. Faults from the method, notImplemented and
  // unexpected, are answers to a call that was carried through and go with HSE_STATUS_SUCCESS.
  const std::string notImplemented = NotImplementedFault();
  const std::string unexpected =
      MethodFault("Client.UnexpectedError",
                  "Something unexpected and not entirely delightful resulted from your request");
  const std::string requestError = RequestErrorFault();
  const std::string invalidPacket =
      HandlerFault("Client.InvalidSOAPPacket", "Missing a valid SOAPAction header");
  const std::string success = SuccessReply();
  const std::string call = RequestEnvelope("<m:GetRemoteTime/>");

  // Values of exactly 1023 and 1024 bytes: the first fits the server's
  // buffer with its NUL, the second does not.
  const std::string longSuffix = "#GetRemoteTime";
  // The sizes in the names are those of the whole header value, not of the namespace. The suffix
  // has 14 bytes, so 1023 - 4 - 14 = 1005 letters follow "urn:", which gives a namespace of 1009
  // bytes and a value of 1009 + 14 = 1023.
  const std::string ns1023 = "urn:" + std::string(1023 - 4 - longSuffix.size(), 'x');
  const std::string ns1024 = ns1023 + "x";

  struct Case {
    std::string name;
    // Blanks around the value go first, then one pair of quotes, then any leading #; the first #
    // left splits namespace from method name. With a lone opening quote the method is still
    // GetRemoteTime, but the quote sits in the namespace and the result is unexpected. With two
    // pairs one is left over, so the method name ends in a quote and is not implemented. In
    // "localhost:8080##GetRemoteTime" the method name keeps the second # and matches nothing.
    std::optional<std::string> soapAction;
    // The body is loaded before the header is looked at, so a bad body without a SOAPAction header
    // gives requestError. The first node in Body must carry the header's method name in the same
    // letter case, though its prefix and namespace are not compared. Text ahead of the element
    // makes that first node a text node and gives notImplemented, while an empty Body has no first
    // node and gives unexpected. Indentation alone does not count as text.
    std::string body;
    // How many bytes of the body the server has delivered; when empty, the request keeps its
    // default. Only these bytes are parsed: ten bytes short leaves the closing tag incomplete and
    // gives requestError, while garbage after exactly call.size() bytes goes unseen and the call
    // succeeds.
    std::optional<DWORD> available;
    std::string reply;
    DWORD status;
  };
  // "getremotetime" succeeds when header and Body both use it, and the reply repeats that
  // spelling, so the method is looked up without regard to letter case, although header and Body
  // are compared with regard to it. The envelope is found by namespace and not by prefix: "soap"
  // and "soapenv" work, while the SOAP 1.2 namespace finds no Body and gives unexpected.
  const Case cases[] = {
      // The SOAPAction header.
      {"no SOAPAction header", std::nullopt, call, {}, invalidPacket, HSE_STATUS_ERROR},
      {"SOAPAction of 1023 bytes",
       ns1023 + longSuffix,
       call,
       {},
       ResponseReply(ns1023, "GetRemoteTime", kFixedTime),
       HSE_STATUS_SUCCESS},
      {"SOAPAction of 1024 bytes", ns1024 + longSuffix, call, {}, invalidPacket, HSE_STATUS_ERROR},
      {"quoted SOAPAction",
       "\"localhost:8080#GetRemoteTime\"",
       call,
       {},
       success,
       HSE_STATUS_SUCCESS},
      {"quoted SOAPAction with blanks around",
       " \t\"localhost:8080#GetRemoteTime\"  ",
       call,
       {},
       success,
       HSE_STATUS_SUCCESS},
      {"blanks around an unquoted SOAPAction",
       "  localhost:8080#GetRemoteTime ",
       call,
       {},
       success,
       HSE_STATUS_SUCCESS},
      {"only an opening quote stays in the namespace URI",
       "\"localhost:8080#GetRemoteTime",
       call,
       {},
       unexpected,
       HSE_STATUS_SUCCESS},
      {"a second pair of quotes stays",
       "\"\"localhost:8080#GetRemoteTime\"\"",
       call,
       {},
       notImplemented,
       HSE_STATUS_SUCCESS},
      {"a second # stays in the method name",
       "localhost:8080#GetRemoteTime#more",
       call,
       {},
       notImplemented,
       HSE_STATUS_SUCCESS},
      {"two # in a row",
       "localhost:8080##GetRemoteTime",
       call,
       {},
       notImplemented,
       HSE_STATUS_SUCCESS},
      {"leading # is skipped",
       "##localhost:8080#GetRemoteTime",
       call,
       {},
       success,
       HSE_STATUS_SUCCESS},
      {"no # at all", "GetRemoteTime", call, {}, notImplemented, HSE_STATUS_SUCCESS},
      {"nothing after #", "localhost:8080#", call, {}, notImplemented, HSE_STATUS_SUCCESS},
      {"empty SOAPAction", "", call, {}, notImplemented, HSE_STATUS_SUCCESS},
      {"only # characters", "###", call, {}, notImplemented, HSE_STATUS_SUCCESS},
      {"empty quoted SOAPAction", "\"\"", call, {}, notImplemented, HSE_STATUS_SUCCESS},
      {"namespace URI reaches xmlns:m unchanged",
       "urn:example-org:time#GetRemoteTime",
       call,
       {},
       ResponseReply("urn:example-org:time", "GetRemoteTime", kFixedTime),
       HSE_STATUS_SUCCESS},
      {"namespace URI with a double quote",
       "local\"host#GetRemoteTime",
       call,
       {},
       unexpected,
       HSE_STATUS_SUCCESS},
      {"namespace URI with <",
       "local<host#GetRemoteTime",
       call,
       {},
       unexpected,
       HSE_STATUS_SUCCESS},
      {"namespace URI with &",
       "local&host#GetRemoteTime",
       call,
       {},
       unexpected,
       HSE_STATUS_SUCCESS},

      // The body.
      {"empty body", "localhost:8080#GetRemoteTime", "", {}, requestError, HSE_STATUS_ERROR},
      {"body that is not XML",
       "localhost:8080#GetRemoteTime",
       "GetRemoteTime please",
       {},
       requestError,
       HSE_STATUS_ERROR},
      {"body is looked at before SOAPAction",
       std::nullopt,
       "<unclosed>",
       {},
       requestError,
       HSE_STATUS_ERROR},
      {"body delivered in part", "localhost:8080#GetRemoteTime", call,
       static_cast<DWORD>(call.size() - 10), requestError, HSE_STATUS_ERROR},
      {"delivered part is a whole document", "localhost:8080#GetRemoteTime",
       call + "<trailing garbage", static_cast<DWORD>(call.size()), success, HSE_STATUS_SUCCESS},
      {"body with a DOCTYPE",
       "localhost:8080#GetRemoteTime",
       "<!DOCTYPE SOAP-ENV:Envelope [<!ENTITY x \"y\">]>" + call,
       {},
       requestError,
       HSE_STATUS_ERROR},
      {"undeclared prefix",
       "localhost:8080#GetRemoteTime",
       "<SOAP-ENV:Envelope><SOAP-ENV:Body><m:GetRemoteTime/></SOAP-ENV:Body></SOAP-ENV:Envelope>",
       {},
       requestError,
       HSE_STATUS_ERROR},

      // The method name against the Body.
      {"lower-case method in SOAPAction and Body",
       "localhost:8080#getremotetime",
       RequestEnvelope("<m:getremotetime/>"),
       {},
       ResponseReply("localhost:8080", "getremotetime", kFixedTime),
       HSE_STATUS_SUCCESS},
      {"SOAPAction and Body differ in letter case",
       "localhost:8080#GetRemoteTime",
       RequestEnvelope("<m:getremotetime/>"),
       {},
       notImplemented,
       HSE_STATUS_SUCCESS},
      {"Body element with another local name",
       "localhost:8080#GetRemoteTime",
       RequestEnvelope("<m:GetRemoteTimeX/>"),
       {},
       notImplemented,
       HSE_STATUS_SUCCESS},
      {"another method, named alike in both",
       "localhost:8080#GetTime",
       RequestEnvelope("<m:GetTime/>"),
       {},
       notImplemented,
       HSE_STATUS_SUCCESS},
      {"Body element with another prefix and namespace",
       "localhost:8080#GetRemoteTime",
       RequestEnvelope("<t:GetRemoteTime xmlns:t=\"urn:other\"/>"),
       {},
       success,
       HSE_STATUS_SUCCESS},
      {"Body element without prefix",
       "localhost:8080#GetRemoteTime",
       RequestEnvelope("<GetRemoteTime xmlns=\"localhost:8080\"/>"),
       {},
       success,
       HSE_STATUS_SUCCESS},
      {"only the first Body element counts",
       "localhost:8080#GetRemoteTime",
       RequestEnvelope("<m:GetRemoteTime/><m:Other/>"),
       {},
       success,
       HSE_STATUS_SUCCESS},
      {"Body holding text first",
       "localhost:8080#GetRemoteTime",
       RequestEnvelope("hello<m:GetRemoteTime/>"),
       {},
       notImplemented,
       HSE_STATUS_SUCCESS},
      {"empty Body",
       "localhost:8080#GetRemoteTime",
       RequestEnvelope(""),
       {},
       unexpected,
       HSE_STATUS_SUCCESS},
      {"Body path finds nothing",
       "localhost:8080#GetRemoteTime",
       "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
       "<SOAP-ENV:Header/></SOAP-ENV:Envelope>",
       {},
       unexpected,
       HSE_STATUS_SUCCESS},
      {"root is no envelope",
       "localhost:8080#GetRemoteTime",
       "<GetRemoteTime/>",
       {},
       unexpected,
       HSE_STATUS_SUCCESS},
      {"envelope with the prefix soap",
       "localhost:8080#GetRemoteTime",
       RequestEnvelope("<m:GetRemoteTime/>", "soap"),
       {},
       success,
       HSE_STATUS_SUCCESS},
      {"indented envelope with the prefix soapenv",
       "\"localhost:8080#GetRemoteTime\"",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
       "  <soapenv:Body>\n"
       "    <ns1:GetRemoteTime xmlns:ns1=\"localhost:8080\"/>\n"
       "  </soapenv:Body>\n"
       "</soapenv:Envelope>\n",
       {},
       success,
       HSE_STATUS_SUCCESS},
      {"envelope in the SOAP 1.2 namespace",
       "localhost:8080#GetRemoteTime",
       RequestEnvelope("<m:GetRemoteTime/>", "SOAP-ENV", kSoap12Envelope),
       {},
       unexpected,
       HSE_STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRequest r = Post(c.soapAction, c.body);
    r.available = c.available;
    EXPECT_EQ(r.Run(&HttpExtensionProc), c.status);
    EXPECT_EQ(r.written, c.reply);
    // One write in every row, faults included, so a client cannot receive a fault appended to half
    // a reply.
    EXPECT_EQ(r.writeCalls, 1);
    EXPECT_TRUE(r.allWritesSync);
    // Holds for the partly delivered body too: the handler does not ask the server for the rest.
    EXPECT_EQ(r.otherCalls, 0);
    EXPECT_EQ(r.statusCodeAfter, FakeRequest::kServerStatusCode);
    EXPECT_EQ(r.comCountAfter, 0) << "COM left initialised";
  }
}

// Namespace names need not be RFC 3986 URIs, in the request body or in the
// SOAPAction value; real namespace errors still refuse the text.
TEST_F(HandlerTest, NamespaceNamesLoadedAndRefused) {
  const std::string success = ResponseReply("localhost:8080", "GetRemoteTime", kFixedTime);
  const std::string requestError =
      HandlerFault("Client.RequestError", "Unable to load SOAP data into the XML parser");
  const std::string unexpected =
      MethodFault("Client.UnexpectedError",
                  "Something unexpected and not entirely delightful resulted from your request");
  const std::string call = RequestEnvelope("<m:GetRemoteTime/>");
  // Puts the name into the attribute without escaping, so it must not hold a double quote, < or a
  // bare &. An empty name yields xmlns:t="", which namespaces in XML 1.0 do not allow for a
  // prefix.
  auto callIn = [](std::string_view ns) {
    return RequestEnvelope("<t:GetRemoteTime xmlns:t=\"" + std::string(ns) + "\"/>");
  };
  // Bytes beyond ASCII, used in the header and again in the expected reply: the namespace must
  // survive the way from UTF-8 into the document and back unchanged.
  const std::string japan = "urn:\xE6\x97\xA5\xE6\x9C\xAC";

  struct Case {
    std::string name;
    std::string soapAction;
    std::string body;
    std::string reply;
    DWORD status;
  };
  // The same kind of error is reported differently depending on where it sits. In the body it
  // stops the request from loading: requestError with HSE_STATUS_ERROR. In the SOAPAction value it
  // shows only when the method answers: unexpected with HSE_STATUS_SUCCESS. The last two rows use
  // names reserved for the prefixes xml and xmlns, which m may not be bound to; the # that ends
  // each of them is the one that splits off the method name.
  const Case cases[] = {
      // Loaded.
      {"body: a blank", "localhost:8080#GetRemoteTime", callIn("a b"), success, HSE_STATUS_SUCCESS},
      {"body: braces", "localhost:8080#GetRemoteTime", callIn("urn:x{y}"), success,
       HSE_STATUS_SUCCESS},
      {"body: a non-ASCII letter", "localhost:8080#GetRemoteTime", callIn("h\xC3\xA9llo"), success,
       HSE_STATUS_SUCCESS},
      {"body: a bad percent escape", "localhost:8080#GetRemoteTime", callIn("urn:%zz"), success,
       HSE_STATUS_SUCCESS},
      {"SOAPAction: CJK letters", japan + "#GetRemoteTime", call,
       ResponseReply(japan, "GetRemoteTime", kFixedTime), HSE_STATUS_SUCCESS},
      {"SOAPAction: a blank", "a b#GetRemoteTime", call,
       ResponseReply("a b", "GetRemoteTime", kFixedTime), HSE_STATUS_SUCCESS},
      {"SOAPAction: a bad percent escape", "urn:%zz#GetRemoteTime", call,
       ResponseReply("urn:%zz", "GetRemoteTime", kFixedTime), HSE_STATUS_SUCCESS},
      // Refused.
      {"body: undeclared prefix beside a name that is no URI", "localhost:8080#GetRemoteTime",
       RequestEnvelope("<t:GetRemoteTime xmlns:u=\"a b\"/>"), requestError, HSE_STATUS_ERROR},
      {"body: prefix bound to the empty name", "localhost:8080#GetRemoteTime", callIn(""),
       requestError, HSE_STATUS_ERROR},
      {"body: xml bound to another name", "localhost:8080#GetRemoteTime",
       RequestEnvelope("<m:GetRemoteTime xmlns:xml=\"urn:x\"/>"), requestError, HSE_STATUS_ERROR},
      {"SOAPAction: the xml namespace name for m",
       "http://www.w3.org/XML/1998/namespace#GetRemoteTime", call, unexpected, HSE_STATUS_SUCCESS},
      {"SOAPAction: the xmlns namespace name for m", "http://www.w3.org/2000/xmlns/#GetRemoteTime",
       call, unexpected, HSE_STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRequest r = Post(c.soapAction, c.body);
    EXPECT_EQ(r.Run(&HttpExtensionProc), c.status);
    EXPECT_EQ(r.written, c.reply);
    // Checked for refused rows as well, since a failed load must still leave COM balanced.
    EXPECT_EQ(r.comCountAfter, 0);
  }
}

// The method namespace goes into the reply unescaped, so a value that would
// change the reply's markup gets no success reply at all.
TEST_F(HandlerTest, SoapActionValuesRefusedBeforeAReplyIsBuilt) {
  const std::string unexpected =
      MethodFault("Client.UnexpectedError",
                  "Something unexpected and not entirely delightful resulted from your request");
  const std::string notImplemented =
      MethodFault("Client.NotImplemented", "The requested method is not implemented");
  const std::string call = RequestEnvelope("<m:GetRemoteTime/>");

  struct Case {
    std::string name;
    // Two of these values are written as two adjacent literals because a hex escape takes in every
    // hex digit that follows: "\x01b" would be a single character and not a control character
    // followed by "b".
    std::string soapAction;
    std::string reply;
  };
  // The method name is judged before the namespace. "urn:a&#x22;#GetRemoteTime" splits at its
  // first #, into "urn:a&" and "x22;#GetRemoteTime", and gives notImplemented although its
  // namespace holds a bare &. In the row inside quotes the outer pair is removed first, which
  // leaves the value of the row above it. A quote after the method name belongs to that name, so
  // it too ends as notImplemented.
  const Case cases[] = {
      {"an attribute and a declaration added",
       "urn:x\" SOAP-ENV:mustUnderstand=\"1\" xmlns:q=\"urn:q#GetRemoteTime", unexpected},
      {"a declaration added", "urn:x\" xmlns:q=\"urn:q#GetRemoteTime", unexpected},
      {"the same inside quotes", "\"urn:x\" xmlns:q=\"urn:q#GetRemoteTime\"", unexpected},
      {"an entity reference", "urn:a&amp;b#GetRemoteTime", unexpected},
      {"a bare &", "urn:a&b#GetRemoteTime", unexpected},
      {"a tag opened", "urn:a<b#GetRemoteTime", unexpected},
      {"a control character",
       "urn:a\x01"
       "b#GetRemoteTime",
       unexpected},
      {"an escape character",
       "urn:a\x1b"
       "b#GetRemoteTime",
       unexpected},
      {"a character reference splits at its #", "urn:a&#x22;#GetRemoteTime", notImplemented},
      {"a quote after the method name", "localhost:8080#GetRemoteTime\" a=\"1", notImplemented},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRequest r = Post(c.soapAction, call);
    // One status for the whole table: both faults come from the method, so the server is told of
    // success.
    EXPECT_EQ(r.Run(&HttpExtensionProc), HSE_STATUS_SUCCESS);
    EXPECT_EQ(r.written, c.reply);
    EXPECT_EQ(r.writeCalls, 1);
    EXPECT_EQ(r.comCountAfter, 0);
  }

  // What stays allowed: an apostrophe, and ">".
  FakeRequest apostrophe = Post("urn:x'y#GetRemoteTime", call);
  EXPECT_EQ(apostrophe.Run(&HttpExtensionProc), HSE_STATUS_SUCCESS);
  EXPECT_EQ(apostrophe.written, ResponseReply("urn:x'y", "GetRemoteTime", kFixedTime));
  FakeRequest greater = Post("urn:x>y#GetRemoteTime", call);
  EXPECT_EQ(greater.Run(&HttpExtensionProc), HSE_STATUS_SUCCESS);
  EXPECT_EQ(greater.written, ResponseReply("urn:x>y", "GetRemoteTime", kFixedTime));
}

// COM counts initialisations per thread, so the handler may undo only a call of its own that
// succeeded. With the same model its call raises the count from 1 to 2 and it must go back to 1.
// With the other model its call fails and adds nothing; an uninitialise at that point would take
// away the caller's own and leave 0.
TEST_F(HandlerTest, ComInitialisedByTheCallerStaysAsItWas) {
  struct Case {
    const char* name;
    DWORD callerModel;
    DWORD status;
    bool written;
  };
  const Case cases[] = {
      // S_FALSE counts as success; the handler balances its own call only.
      {"same model", COINIT_MULTITHREADED, HSE_STATUS_SUCCESS, true},
      // RPC_E_CHANGED_MODE: nothing is written.
      {"other model", COINIT_APARTMENTTHREADED, HSE_STATUS_ERROR, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // S_OK, and not S_FALSE, proves that COM was not initialised on this thread before the row
    // began.
    ASSERT_EQ(CoInitializeEx(nullptr, c.callerModel), S_OK);
    FakeRequest r = Post("localhost:8080#GetRemoteTime", ClientRequest());
    EXPECT_EQ(r.Run(&HttpExtensionProc), c.status);
    EXPECT_EQ(r.comCountAfter, 1);
    EXPECT_EQ(r.written.empty(), !c.written);
    // Undoes the caller's call, so the next row can choose its own model; the check below makes
    // sure nothing is left.
    CoUninitialize();
    EXPECT_EQ(com::test::CoInitializeCount(), 0);
  }
}

// Runs 16 * 40 = 640 requests of mixed outcome side by side, so that a reply or state shared
// between requests would show up as a wrong text, status or COM count.
TEST_F(HandlerTest, ManyThreadsAtOnce) {
  constexpr int kThreads = 16;
  constexpr int kRequestsEach = 40;
  // The expected texts are built before the threads start and only read afterwards, so they need
  // no lock.
  const std::string expected = SuccessReply();
  const std::string notImplemented = NotImplementedFault();
  const std::string invalidPacket =
      HandlerFault("Client.InvalidSOAPPacket", "Missing a valid SOAPAction header");

  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A starting gate: each thread reports in and then yields until all 16 have done so, which
      // keeps early threads from finishing their requests before the late ones begin.
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kRequestsEach; ++i) {
        FakeRequest r;
        r.body = ClientRequest();
        std::string want;
        DWORD wantStatus = HSE_STATUS_SUCCESS;
        // Over 40 requests each thread sends 20 good calls, 10 with an unknown method and 10
        // without a header. Adding t shifts the sequence, so neighbouring threads send different
        // kinds at the same step: at i = 1, thread 0 sends a good call and thread 1 an unknown
        // method.
        switch ((t + i) % 4) {
          case 0:
          case 1:
            r.soapAction = "localhost:8080#GetRemoteTime";
            want = expected;
            break;
          case 2:
            r.soapAction = "localhost:8080#GetRemoteTime#x";
            want = notImplemented;
            break;
          // Leaves soapAction unset, which makes this the request without a header.
          default:
            want = invalidPacket;
            wantStatus = HSE_STATUS_ERROR;
            break;
        }
        const DWORD status = r.Run(&HttpExtensionProc);
        // A mismatch only raises a counter; the single assertion runs on the main thread after the
        // join. The COM count is read on the thread that made the request, as initialisation
        // belongs to a thread.
        if (status != wantStatus || r.written != want || r.comCountAfter != 0) wrong.fetch_add(1);
      }
    });
  }
  // Joined before the locals captured by reference go out of scope and before TearDown counts the
  // live objects.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace servertest
