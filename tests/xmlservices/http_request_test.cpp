#include "xmlservices/XmlServices.h"

#include "platform/com/Guards.h"
#include "platform/com/Object.h"
#include "platform/com/Runtime.h"
#include "platform/com/TestSeam.h"
#include "platform/win32/Win32.h"
#include "tests/support/RawClient.h"
#include "tests/support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::RecordedRequest;
using testsupport::ScriptedReply;
using testsupport::TestHttpServer;

constexpr std::size_t kReplyLimit = 16 * 1024 * 1024;

// A node that renders a fixed text, standing in for a loaded document.
class FixedNode final : public com::Object<IXMLDOMNode, IID_IXMLDOMNode> {
 public:
  explicit FixedNode(std::u16string xml) : xml_(std::move(xml)) {}
  HRESULT selectSingleNode(BSTR, IXMLDOMNode**) override { return E_NOTIMPL; }
  HRESULT get_firstChild(IXMLDOMNode**) override { return E_NOTIMPL; }
  HRESULT get_baseName(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_nodeName(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_nodeTypedValue(VARIANT*) override { return E_NOTIMPL; }
  HRESULT get_xml(BSTR* xml) override {
    *xml = SysAllocStringView(xml_);
    return S_OK;
  }

 private:
  std::u16string xml_;
};

// An object that is no node at all.
struct IPlain : IUnknown {};
class Plain final : public com::Object<IPlain> {};

std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out += static_cast<char>(c);
  return out;
}

VARIANT Empty() {
  VARIANT v;
  VariantInit(&v);
  return v;
}

VARIANT Bool(bool value) {
  VARIANT v;
  v.vt = VT_BOOL;
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}

// Owns a VARIANT holding a copy of text.
struct BstrVariant {
  explicit BstrVariant(std::u16string_view text) {
    v.Get().vt = VT_BSTR;
    v.Get().bstrVal = SysAllocStringView(text);
  }
  com::Variant v;
};

// Owns a VARIANT holding the object as VT_UNKNOWN (one reference, taken).
struct UnknownVariant {
  explicit UnknownVariant(IUnknown* object) {
    v.Get().vt = VT_UNKNOWN;
    v.Get().punkVal = object;
  }
  com::Variant v;
};

// Every test initialises COM, and ends with every object released.
class HttpRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    startObjects_ = com::test::LiveObjectCount();
  }
  void TearDown() override {
    com::ClearErrorInfo();  // a record left for the thread is no leak
    EXPECT_EQ(com::test::LiveObjectCount(), startObjects_);
    CoUninitialize();
  }

  static com::ComPtr<IXMLHttpRequest> Create() {
    com::ComPtr<IXMLHttpRequest> request;
    EXPECT_EQ(CoCreateInstance(CLSID_XMLHTTPRequest, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IXMLHttpRequest, request.PutVoid()),
              S_OK);
    return request;
  }

  static HRESULT Open(IXMLHttpRequest* request, std::u16string_view url,
                      std::u16string_view method = u"POST") {
    com::Bstr m(method);
    com::Bstr u(url);
    return request->open(m.Get(), u.Get(), Bool(false), Empty(), Empty());
  }

  static HRESULT SetHeader(IXMLHttpRequest* request, std::u16string_view name,
                           std::u16string_view value) {
    com::Bstr n(name);
    com::Bstr v(value);
    return request->setRequestHeader(n.Get(), v.Get());
  }

  static HRESULT SendText(IXMLHttpRequest* request, std::u16string_view body) {
    BstrVariant v(body);
    return request->send(v.v.Get());
  }

  static LONG Status(IXMLHttpRequest* request) {
    LONG status = -1;
    EXPECT_EQ(request->get_status(&status), S_OK);
    return status;
  }

  static std::u16string ResponseText(IXMLHttpRequest* request) {
    com::Bstr text;
    EXPECT_EQ(request->get_responseText(text.Put()), S_OK);
    return std::u16string(text.View());
  }

  // The thread's error description (taking it clears it), or nullopt.
  static std::optional<std::string> TakeErrorDescription() {
    com::ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.Put()) != S_OK) return std::nullopt;
    com::Bstr text;
    EXPECT_EQ(info->GetDescription(text.Put()), S_OK);
    return win32::WideToAnsi(text.View());
  }

  static std::u16string Wide(const std::string& text) { return win32::AnsiToWide(text); }

  TestHttpServer server_;

 private:
  long startObjects_ = 0;
};

TEST_F(HttpRequest, ClientHeadersArriveAsWellFormedLines) {
  server_.Enqueue(ScriptedReply::Ok("<ok/>"));
  auto request = Create();
  const std::u16string url = Wide(server_.Url("/TarvoSoap/TarvoSoapExtension.dll"));
  ASSERT_EQ(Open(request.Get(), url), S_OK);
  // The client's four headers, exactly as it sets them.
  ASSERT_EQ(SetHeader(request.Get(), u"POST", u" /TarvoSoapRequest HTTP/1.1"), S_OK);
  ASSERT_EQ(SetHeader(request.Get(), u"HOST", url), S_OK);
  ASSERT_EQ(SetHeader(request.Get(), u"Content-Type", u"text/xml"), S_OK);
  ASSERT_EQ(SetHeader(request.Get(), u"SOAPAction", u"urn:tarvosoap#GetRemoteTime"), S_OK);
  ASSERT_EQ(SendText(request.Get(), u"<m>\u00e9</m>"), S_OK);

  ASSERT_EQ(server_.RequestCount(), 1u);
  const RecordedRequest r = server_.Requests()[0];
  const std::vector<std::string> expected = {
      "POST /TarvoSoap/TarvoSoapExtension.dll HTTP/1.1",
      "Host: 127.0.0.1:" + std::to_string(server_.Port()),
      "Accept: */*",
      "POST: /TarvoSoapRequest HTTP/1.1",
      "Content-Type: text/xml",
      "SOAPAction: urn:tarvosoap#GetRemoteTime",
      "Content-Length: 9",
  };
  EXPECT_EQ(r.HeadLines(), expected);
  EXPECT_EQ(r.body, "<m>\xc3\xa9</m>");
  EXPECT_EQ(Status(request.Get()), 200);
  EXPECT_EQ(ResponseText(request.Get()), u"<ok/>");
}

TEST_F(HttpRequest, ReportsStatusAndBodyOfEveryReply) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    LONG status;
    std::u16string text;
  };
  const Case cases[] = {
      {"ok with body", ScriptedReply::Ok("<a>1</a>"), 200, u"<a>1</a>"},
      {"server error with fault", ScriptedReply::Status(500, "<Fault/>", "text/xml"), 500,
       u"<Fault/>"},
      {"not found, empty", ScriptedReply::Status(404, ""), 404, u""},
      {"embedded NUL kept", ScriptedReply::Ok(std::string("a\0b", 3)), 200,
       std::u16string(u"a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(c.reply);
    auto request = Create();
    ASSERT_EQ(Open(request.Get(), Wide(server_.Url("/x"))), S_OK);
    ASSERT_EQ(SendText(request.Get(), u"body"), S_OK);
    EXPECT_EQ(Status(request.Get()), c.status);
    EXPECT_EQ(ResponseText(request.Get()), c.text);
  }
}

TEST_F(HttpRequest, DecodesReplyAsUtf8WithReplacementForInvalidBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string text;
  };
  const Case cases[] = {
      {"two, three and four byte forms", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       u"\u00e9\u20ac\U0001F600"},
      {"stray continuation and bad lead", "a\x80z\xff", u"a\uFFFDz\uFFFD"},
      {"truncated sequence at the end", "ok\xe2\x82", u"ok\uFFFD"},
      {"maximal subparts each replaced once", "\xe2\x82\xe2\x82!", u"\uFFFD\uFFFD!"},
      {"latin-1 text is not UTF-8", "caf\xe9", u"caf\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(ScriptedReply::Ok(c.bytes));
    auto request = Create();
    ASSERT_EQ(Open(request.Get(), Wide(server_.Url())), S_OK);
    ASSERT_EQ(request->send(Empty()), S_OK);
    EXPECT_EQ(ResponseText(request.Get()), c.text);
  }
}

TEST_F(HttpRequest, SendsADocumentAsItsXmlTextInUtf8) {
  auto request = Create();
  ASSERT_EQ(Open(request.Get(), Wide(server_.Url())), S_OK);
  UnknownVariant body(com::NewObject<FixedNode>(u"<r>\u00e9\u20ac</r>"));
  ASSERT_EQ(request->send(body.v.Get()), S_OK);
  ASSERT_EQ(server_.RequestCount(), 1u);
  const RecordedRequest r = server_.Requests()[0];
  EXPECT_EQ(r.body, "<r>\xc3\xa9\xe2\x82\xac</r>");
  // Without a caller's Content-Type, a document goes out as XML.
  EXPECT_EQ(r.Header("Content-Type"), "application/xml;charset=UTF-8");
  EXPECT_EQ(r.Header("Content-Length"), "12");
}

TEST_F(HttpRequest, SendsALoadedDocumentAsTheClientDoes) {
  const std::u16string xml =
      u"<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      u"<SOAP-ENV:Body><m:GetRemoteTime xmlns:m=\"urn:x\"/></SOAP-ENV:Body>"
      u"</SOAP-ENV:Envelope>";
  com::ComPtr<IXMLDOMDocument> document;
  ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_INPROC_SERVER, IID_IXMLDOMDocument,
                             document.PutVoid()),
            S_OK);
  com::Bstr text(xml);
  VARIANT_BOOL loaded = VARIANT_FALSE;
  ASSERT_EQ(document->loadXML(text.Get(), &loaded), S_OK);
  ASSERT_EQ(loaded, VARIANT_TRUE);

  auto request = Create();
  ASSERT_EQ(Open(request.Get(), Wide(server_.Url())), S_OK);
  ASSERT_EQ(SetHeader(request.Get(), u"Content-Type", u"text/xml"), S_OK);
  VARIANT body;
  body.vt = VT_DISPATCH;
  body.punkVal = document.Get();  // borrowed: send does not take it
  ASSERT_EQ(request->send(body), S_OK);
  const RecordedRequest r = server_.Requests().at(0);
  EXPECT_EQ(r.body, Narrow(xml));
  EXPECT_EQ(r.Header("Content-Type"), "text/xml");
}

TEST_F(HttpRequest, RefusesBodiesItCannotSend) {
  struct Case {
    const char* name;
    VARIANT body;
  };
  VARIANT number;
  number.vt = VT_I4;
  number.lVal = 7;
  VARIANT nullObject;
  nullObject.vt = VT_UNKNOWN;
  nullObject.punkVal = nullptr;
  UnknownVariant plain(com::NewObject<Plain>());
  const Case cases[] = {
      {"number", number},
      {"null object", nullObject},
      {"object that is no node", plain.v.Get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Create();
    ASSERT_EQ(Open(request.Get(), Wide(server_.Url())), S_OK);
    EXPECT_EQ(request->send(c.body), E_INVALIDARG);
    LONG status = 0;
    EXPECT_EQ(request->get_status(&status), E_UNEXPECTED);
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(HttpRequest, TransportOwnsTheForbiddenHeaders) {
  auto request = Create();
  ASSERT_EQ(Open(request.Get(), Wide(server_.Url())), S_OK);
  struct Header {
    std::u16string name;
    std::u16string value;
  };
  const Header ignored[] = {
      {u"HOST", u"evil.example"},
      {u"content-length", u"999"},
      {u"Connection", u"close"},
      {u"Transfer-Encoding", u"chunked"},
      {u"Expect", u"100-continue"},
      {u"Cookie", u"a=b"},
      {u"Proxy-Authorization", u"Basic x"},
      {u"Sec-Anything", u"1"},
      {u"Keep-Alive", u"300"},
      {u"X-HTTP-Method-Override", u"get, TRACE"},
  };
  for (const Header& h : ignored) {
    EXPECT_EQ(SetHeader(request.Get(), h.name, h.value), S_OK) << Narrow(h.name);
  }
  ASSERT_EQ(SetHeader(request.Get(), u"X-Repeated", u"a"), S_OK);
  ASSERT_EQ(SetHeader(request.Get(), u"x-repeated", u"b"), S_OK);
  ASSERT_EQ(SetHeader(request.Get(), u"X-Empty", u""), S_OK);
  ASSERT_EQ(SetHeader(request.Get(), u"X-HTTP-Method-Override", u"PUT"), S_OK);
  ASSERT_EQ(SendText(request.Get(), u"12345"), S_OK);

  ASSERT_EQ(server_.RequestCount(), 1u);
  const RecordedRequest r = server_.Requests()[0];
  EXPECT_EQ(r.HeaderCount("Host"), 1u);
  EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(server_.Port()));
  EXPECT_EQ(r.Header("Content-Length"), "5");
  EXPECT_EQ(r.body, "12345");
  for (const char* name : {"Connection", "Transfer-Encoding", "Expect", "Cookie",
                           "Proxy-Authorization", "Sec-Anything", "Keep-Alive"}) {
    EXPECT_EQ(r.HeaderCount(name), 0u) << name;
  }
  EXPECT_EQ(r.Header("X-Repeated"), "a, b");
  EXPECT_EQ(r.HeaderCount("X-Empty"), 1u);
  EXPECT_EQ(r.Header("X-HTTP-Method-Override"), "PUT");
  // A text body without a caller's Content-Type is plain text.
  EXPECT_EQ(r.Header("Content-Type"), "text/plain;charset=UTF-8");
}

TEST_F(HttpRequest, RefusesHeadersThatWouldBreakTheRequest) {
  auto request = Create();
  ASSERT_EQ(Open(request.Get(), Wide(server_.Url())), S_OK);
  EXPECT_EQ(SetHeader(request.Get(), u"X-A", u"1\r\nX-Injected: 1"), E_INVALIDARG);
  EXPECT_TRUE(TakeErrorDescription().has_value());
  EXPECT_EQ(SetHeader(request.Get(), u"X-A",
                      std::u16string(u"1\0"
                                     u"2",
                                     3)),
            E_INVALIDARG);
  EXPECT_EQ(SetHeader(request.Get(), u"Bad Name", u"1"), E_INVALIDARG);
  EXPECT_EQ(SetHeader(request.Get(), u"", u"1"), E_INVALIDARG);
  EXPECT_EQ(SetHeader(request.Get(), u"X:Y", u"1"), E_INVALIDARG);
  ASSERT_EQ(request->send(Empty()), S_OK);
  const RecordedRequest r = server_.Requests().at(0);
  EXPECT_EQ(r.HeaderCount("X-Injected"), 0u);
  EXPECT_EQ(r.HeaderCount("X-A"), 0u);
}

TEST_F(HttpRequest, OpenChecksItsArguments) {
  const std::u16string good = Wide(server_.Url());
  VARIANT bob;
  com::Bstr bobText(std::u16string_view(u"bob"));
  bob.vt = VT_BSTR;
  bob.bstrVal = bobText.Get();  // borrowed: open does not take it
  VARIANT number;
  number.vt = VT_I4;
  number.lVal = 0;
  struct Case {
    const char* name;
    std::u16string method;
    std::u16string url;
    VARIANT async;
    VARIANT user;
    HRESULT expected;
  };
  const Case cases[] = {
      {"plain post", u"POST", good, Bool(false), Empty(), S_OK},
      {"async empty", u"POST", good, Empty(), Empty(), S_OK},
      {"scheme in capitals", u"post", u"HTTP://127.0.0.1:" + Wide(std::to_string(server_.Port())),
       Bool(false), Empty(), S_OK},
      {"https", u"GET", u"https://localhost/", Bool(false), Empty(), S_OK},
      {"no scheme", u"POST", u"127.0.0.1/x", Bool(false), Empty(), E_INVALIDARG},
      {"ftp", u"POST", u"ftp://127.0.0.1/x", Bool(false), Empty(), E_INVALIDARG},
      {"scheme only inside query", u"POST", u"x?u=http://a", Bool(false), Empty(), E_INVALIDARG},
      {"empty url", u"POST", u"", Bool(false), Empty(), E_INVALIDARG},
      {"blank in url", u"POST", u"http://127.0.0.1/a b", Bool(false), Empty(), E_INVALIDARG},
      {"line break in url", u"POST", u"http://127.0.0.1/a\r\nX: 1", Bool(false), Empty(),
       E_INVALIDARG},
      {"bad method", u"PO ST", good, Bool(false), Empty(), E_INVALIDARG},
      {"empty method", u"", good, Bool(false), Empty(), E_INVALIDARG},
      {"forbidden method", u"TRACE", good, Bool(false), Empty(), E_INVALIDARG},
      {"asynchronous", u"POST", good, Bool(true), Empty(), E_NOTIMPL},
      {"async of another type", u"POST", good, number, Empty(), E_INVALIDARG},
      {"user name", u"POST", good, Bool(false), bob, E_NOTIMPL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Create();
    com::Bstr method(c.method);
    com::Bstr url(c.url);
    EXPECT_EQ(request->open(method.Get(), url.Get(), c.async, c.user, Empty()), c.expected);
    if (FAILED(c.expected)) {
      // Not opened: headers and send are refused.
      EXPECT_EQ(SetHeader(request.Get(), u"X-A", u"1"), E_UNEXPECTED);
      EXPECT_EQ(request->send(Empty()), E_UNEXPECTED);
    }
    com::ClearErrorInfo();
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(HttpRequest, CallsOutOfOrderAreRefused) {
  auto request = Create();
  LONG status = 0;
  com::Bstr text;
  EXPECT_EQ(SetHeader(request.Get(), u"X-A", u"1"), E_UNEXPECTED);
  EXPECT_EQ(request->send(Empty()), E_UNEXPECTED);
  EXPECT_EQ(request->get_status(&status), E_UNEXPECTED);
  EXPECT_EQ(request->get_responseText(text.Put()), E_UNEXPECTED);
  EXPECT_EQ(request->get_status(nullptr), E_POINTER);
  EXPECT_EQ(request->get_responseText(nullptr), E_POINTER);
  EXPECT_EQ(request->get_statusText(text.Put()), E_UNEXPECTED);
  EXPECT_EQ(request->get_statusText(nullptr), E_POINTER);
  EXPECT_EQ(request->setTimeouts(0, 1000), E_INVALIDARG);
  EXPECT_EQ(request->setTimeouts(1000, -1), E_INVALIDARG);

  ASSERT_EQ(Open(request.Get(), Wide(server_.Url())), S_OK);
  EXPECT_EQ(request->get_status(&status), E_UNEXPECTED);  // opened, no reply yet
  ASSERT_EQ(request->send(Empty()), S_OK);
  // A finished request is sent again only after a new open.
  EXPECT_EQ(request->send(Empty()), E_UNEXPECTED);
  EXPECT_EQ(SetHeader(request.Get(), u"X-A", u"1"), E_UNEXPECTED);
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(HttpRequest, ReopenStartsAFreshRequest) {
  server_.Enqueue(ScriptedReply::Ok("first"));
  server_.Enqueue(ScriptedReply::Status(500, "second"));
  auto request = Create();
  ASSERT_EQ(Open(request.Get(), Wide(server_.Url("/1"))), S_OK);
  ASSERT_EQ(SetHeader(request.Get(), u"X-Only-First", u"1"), S_OK);
  ASSERT_EQ(SendText(request.Get(), u"a"), S_OK);
  EXPECT_EQ(ResponseText(request.Get()), u"first");

  ASSERT_EQ(Open(request.Get(), Wide(server_.Url("/2")), u"get"), S_OK);
  LONG status = 0;
  EXPECT_EQ(request->get_status(&status), E_UNEXPECTED);  // the old reply is gone
  ASSERT_EQ(SendText(request.Get(), u"ignored for GET"), S_OK);
  EXPECT_EQ(Status(request.Get()), 500);
  EXPECT_EQ(ResponseText(request.Get()), u"second");

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].requestLine, "GET /2 HTTP/1.1");
  EXPECT_EQ(requests[1].HeaderCount("X-Only-First"), 0u);
  EXPECT_EQ(requests[1].body, "");
}

TEST_F(HttpRequest, FollowsRedirects) {
  ScriptedReply moved = ScriptedReply::Status(302, "");
  moved.headers.emplace_back("Location", "/moved");
  server_.Enqueue(moved);
  server_.Enqueue(ScriptedReply::Ok("here"));
  auto request = Create();
  ASSERT_EQ(Open(request.Get(), Wide(server_.Url("/start")), u"GET"), S_OK);
  ASSERT_EQ(request->send(Empty()), S_OK);
  EXPECT_EQ(Status(request.Get()), 200);
  EXPECT_EQ(ResponseText(request.Get()), u"here");
  EXPECT_EQ(server_.Requests().at(1).target, "/moved");
  // The reason phrase is the final reply's, not the redirect's.
  com::Bstr reason;
  ASSERT_EQ(request->get_statusText(reason.Put()), S_OK);
  EXPECT_EQ(std::u16string(reason.View()), u"OK");
}

TEST_F(HttpRequest, TransportFailuresGiveEFailWithAnActionableDescription) {
  const std::string refusedUrl =
      "http://127.0.0.1:" + std::to_string(testsupport::FindFreeLoopbackPort()) + "/x";
  std::string chunked =
      "HTTP/1.1 200 OK\r\n"
      "Transfer-Encoding: chunked\r\n"
      "\r\n";
  {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", kReplyLimit + 1);
    chunked += size + std::string(kReplyLimit + 1, 'c') + "\r\n0\r\n\r\n";
  }
  struct Case {
    const char* name;
    std::optional<ScriptedReply> reply;  // none: nothing listens
    std::string url;                     // "" : the server's
    std::string description;             // the whole text, or a part of it
    bool whole;
    std::string otherPart = {};  // also accepted when not ""
    // The whole exchange's budget. Only the case that waits for it out is
    // short; the others finish on an event (a close, the reply's size) and
    // get a budget that holds under a sanitizer on two busy cores.
    LONG totalMs = 60'000;
  };
  const std::string s = server_.Url("/x");
  const Case cases[] = {
      {"refused", std::nullopt, refusedUrl,
       "Could not connect to " + refusedUrl + ": connection refused. Check the host and port.",
       true},
      {"no answer within the total timeout",
       ScriptedReply::Hold(),
       "",
       "No complete reply from " + s + " within 300 ms. The service may be busy; try again later.",
       true,
       {},
       300},
      {"closed mid reply", ScriptedReply::CloseMidBody("0123456789", 4), "",
       "The connection to " + s + " closed before the whole reply arrived. Try again later.", true},
      {"closed without reply", ScriptedReply::CloseNoReply(), "",
       s + " closed the connection without replying.", false},
      // Whether the close or the reset arrives first is the kernel's choice.
      {"closed on accept", ScriptedReply::CloseOnAccept(), "", s + " closed the connection", false,
       "The connection to " + s + " failed: "},
      {"not HTTP", ScriptedReply::Raw("SSH-2.0-hello\r\n\r\n"), "",
       "The reply from " + s + " is not HTTP", false},
      {"declared 50 MB", ScriptedReply::Huge(50'000'000), "",
       "The reply from " + s + " is larger than 16 MiB.", true},
      {"one byte over the limit", ScriptedReply::Huge(kReplyLimit + 1), "",
       "The reply from " + s + " is larger than 16 MiB.", true},
      {"chunked over the limit", ScriptedReply::Raw(chunked), "",
       "The reply from " + s + " is larger than 16 MiB.", true},
      {"https to a server that closes", ScriptedReply::CloseOnAccept(),
       "https://127.0.0.1:" + std::to_string(server_.Port()) + "/x",
       "Could not make a secure connection to https://127.0.0.1:", false},
      {"credentials are not shown", std::nullopt,
       "http://user:secret@127.0.0.1:" + refusedUrl.substr(17),
       "Could not connect to http://127.0.0.1:" + refusedUrl.substr(17) + ": connection refused.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) server_.Enqueue(*c.reply);
    auto request = Create();
    ASSERT_EQ(request->setTimeouts(5000, c.totalMs), S_OK);
    ASSERT_EQ(Open(request.Get(), Wide(c.url.empty() ? s : c.url)), S_OK);
    EXPECT_EQ(SendText(request.Get(), u"<x/>"), E_FAIL);
    std::optional<std::string> description = TakeErrorDescription();
    ASSERT_TRUE(description.has_value());
    if (c.whole) {
      EXPECT_EQ(*description, c.description);
    } else {
      EXPECT_TRUE(description->find(c.description) != std::string::npos ||
                  (!c.otherPart.empty() && description->find(c.otherPart) != std::string::npos))
          << *description;
    }
    EXPECT_EQ(description->find("secret"), std::string::npos);
    LONG status = 0;
    EXPECT_EQ(request->get_status(&status), E_UNEXPECTED);
    // The next call clears what the failure left.
    ASSERT_EQ(request->setTimeouts(5000, 300), S_OK);
    ASSERT_EQ(SendText(request.Get(), u"<x/>"), E_UNEXPECTED);
    EXPECT_FALSE(TakeErrorDescription().has_value());
  }
}

TEST_F(HttpRequest, AcceptsAReplyOfExactlyTheLimit) {
  server_.Enqueue(ScriptedReply::Ok(std::string(kReplyLimit, 'a')));
  auto request = Create();
  ASSERT_EQ(Open(request.Get(), Wide(server_.Url())), S_OK);
  ASSERT_EQ(request->send(Empty()), S_OK);
  com::Bstr text;
  ASSERT_EQ(request->get_responseText(text.Put()), S_OK);
  EXPECT_EQ(text.Length(), kReplyLimit);
}

TEST_F(HttpRequest, ProcessWideDefaultsApplyToNewRequests) {
  server_.SetDefaultReply(ScriptedReply::Hold());
  xmlservices::SetDefaultHttpTimeouts(5000, 200);
  auto request = Create();
  xmlservices::SetDefaultHttpTimeouts(10'000, 30'000);
  ASSERT_EQ(Open(request.Get(), Wide(server_.Url())), S_OK);
  EXPECT_EQ(request->send(Empty()), E_FAIL);
  std::optional<std::string> description = TakeErrorDescription();
  ASSERT_TRUE(description.has_value());
  EXPECT_NE(description->find("within 200 ms"), std::string::npos) << *description;
}

TEST_F(HttpRequest, RequestsOnSeveralThreadsAtOnce) {
  server_.SetHandler([](const RecordedRequest& r) { return ScriptedReply::Ok(r.body); });
  constexpr int kThreads = 8;
  const auto Tag = [](int i) { return "n" + std::to_string(i); };
  std::vector<std::u16string> replies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) return;
      {
        auto request = Create();
        if (request && Open(request.Get(), Wide(server_.Url())) == S_OK &&
            SendText(request.Get(), Wide(Tag(i))) == S_OK) {
          replies[i] = ResponseText(request.Get());
        }
      }
      CoUninitialize();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_EQ(replies[i], Wide(Tag(i)));
}

}  // namespace
