// The HTTP request object's kept connections and reply limit.
#include "xmlservices/XmlServices.h"

#include "platform/com/Guards.h"
#include "platform/com/Runtime.h"
#include "tests/support/TestHttpServer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

namespace {

using testsupport::ScriptedReply;
using testsupport::TestHttpServer;

// Widens char by char, which is correct for ASCII text only.
std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Every test runs with COM initialized on its own thread. The tests send requests with Post and
// judge connection reuse by the server's own counts.
class HttpConnection : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override {
    // Error information belongs to the thread, so a description nobody took would otherwise still
    // be there for the next test; it goes before COM is shut down.
    com::ClearErrorInfo();
    CoUninitialize();
  }

  // One POST of a small body; its HRESULT, and the status when it succeeded.
  static HRESULT Post(const std::string& url, LONG maxReplyBytes = 0, LONG* status = nullptr) {
    com::ComPtr<IXMLHttpRequest> request;
    HRESULT hr = CoCreateInstance(CLSID_XMLHTTPRequest, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IXMLHttpRequest, request.PutVoid());
    if (FAILED(hr)) return hr;
    // 0 stands for leaving the limit alone; the setter itself refuses 0, as the last test checks.
    if (maxReplyBytes != 0 && FAILED(hr = request->setMaxResponseBytes(maxReplyBytes))) return hr;
    com::Bstr method(std::u16string_view(u"POST"));
    com::Bstr u(Wide(url));
    VARIANT none;
    VariantInit(&none);
    if (FAILED(hr = request->open(method.Get(), u.Get(), none, none, none))) return hr;
    com::Variant body;
    body.Get().vt = VT_BSTR;
    body.Get().bstrVal = SysAllocStringView(u"<x/>");
    if (FAILED(hr = request->send(body.Get()))) return hr;
    // send also succeeds for a reply such as 404, so only the status tells the two apart.
    if (status) (void)request->get_status(status);
    return hr;
  }

  // GetErrorInfo hands over the thread's error object and clears it, so a second call without a
  // new error gives nullopt.
  static std::optional<std::string> TakeErrorDescription() {
    com::ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.Put()) != S_OK) return std::nullopt;
    com::Bstr text;
    (void)info->GetDescription(text.Put());
    std::string narrow;
    for (char16_t c : text.View()) narrow += static_cast<char>(c);
    return narrow;
  }
};

// The connection count is a running total: 3 without a scope, 4 once the outer scope keeps one, 5
// with the other thread's, and 6 after the scope has ended.
TEST_F(HttpConnection, AScopeKeepsOneConnectionForTheRequestsOfItsThread) {
  TestHttpServer server;
  server.SetDefaultReply(ScriptedReply::Ok("<ok/>"));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Post(server.Url("/a")), S_OK);
  EXPECT_EQ(server.ConnectionCount(), 3u);  // without a scope, one each

  {
    const xmlservices::KeptConnectionScope keep;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Post(server.Url("/a")), S_OK);
    EXPECT_EQ(server.ConnectionCount(), 4u);
    {
      const xmlservices::KeptConnectionScope nested;
      ASSERT_EQ(Post(server.Url("/a")), S_OK);
    }
    // The end of the nested scope must not drop the connection the outer one keeps, so the total
    // stays at 4.
    ASSERT_EQ(Post(server.Url("/a")), S_OK);
    EXPECT_EQ(server.ConnectionCount(), 4u);

    // Another thread has no scope: its request opens its own connection.
    std::thread other([&] {
      // SetUp initialized COM for the test's thread only. The check after this one is an EXPECT,
      // so a failed request still reaches CoUninitialize.
      ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
      EXPECT_EQ(Post(server.Url("/a")), S_OK);
      CoUninitialize();
    });
    other.join();
    EXPECT_EQ(server.ConnectionCount(), 5u);
    // The other thread's request must leave this thread's kept connection usable: no sixth one is
    // opened.
    ASSERT_EQ(Post(server.Url("/a")), S_OK);
    EXPECT_EQ(server.ConnectionCount(), 5u);
  }
  ASSERT_EQ(Post(server.Url("/a")), S_OK);
  EXPECT_EQ(server.ConnectionCount(), 6u);
  // 3 before the scope, 3 in it, 1 nested, 1 after that, 1 on the other thread, 1 more in the
  // scope and 1 after it.
  EXPECT_EQ(server.RequestCount(), 11u);
}

// Five requests use three connections. The first reply announces that its connection closes, so
// the second request needs a new one, and the four requests after the close share two.
TEST_F(HttpConnection, AKeptConnectionTheServerClosesIsReplaced) {
  TestHttpServer server;
  const xmlservices::KeptConnectionScope keep;
  ScriptedReply closing = ScriptedReply::Ok("<a/>");
  closing.headers.emplace_back("Connection", "close");
  server.Enqueue(closing);
  server.Enqueue(ScriptedReply::Ok("<b/>"));
  server.Enqueue(ScriptedReply::Status(404, "gone"));
  server.SetDefaultReply(ScriptedReply::Ok("<c/>"));
  LONG status = 0;
  ASSERT_EQ(Post(server.Url("/a"), 0, &status), S_OK);
  EXPECT_EQ(status, 200);
  ASSERT_EQ(Post(server.Url("/a"), 0, &status), S_OK);
  EXPECT_EQ(status, 200);
  // A failed status or transport keeps nothing stale for the next request.
  ASSERT_EQ(Post(server.Url("/a"), 0, &status), S_OK);
  EXPECT_EQ(status, 404);
  // The queued replies are used up, so this gets the default "<c/>": 4 bytes against a limit of 2.
  ASSERT_EQ(Post(server.Url("/a"), 2, &status), E_FAIL);
  (void)TakeErrorDescription();
  ASSERT_EQ(Post(server.Url("/a"), 0, &status), S_OK);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(server.ConnectionCount(), 3u);
}

TEST_F(HttpConnection, AReplyLimitIsKeptToTheByteAndNamedWhenPassed) {
  TestHttpServer server;
  const std::string url = server.Url("/x");
  struct Case {
    const char* name;
    LONG limit;
    std::size_t replyBytes;
    HRESULT hr;
    std::string description;
  };
  // The message names the limit in the largest unit that divides it evenly: 1024 * 1024 is "1
  // MiB", 64 * 1024 is "64 KiB", and 1000 stays "1000 bytes". The size of the reply is not
  // mentioned.
  const Case cases[] = {
      {"exactly 1 MiB", 1024 * 1024, 1024 * 1024, S_OK, ""},
      {"one byte over 1 MiB", 1024 * 1024, 1024 * 1024 + 1, E_FAIL,
       "The reply from " + url + " is larger than 1 MiB."},
      {"over 64 KiB", 64 * 1024, 70'000, E_FAIL,
       "The reply from " + url + " is larger than 64 KiB."},
      {"over 1000 bytes", 1000, 1001, E_FAIL,
       "The reply from " + url + " is larger than 1000 bytes."},
      {"one byte", 1, 1, S_OK, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Enqueue(ScriptedReply::Huge(c.replyBytes));
    EXPECT_EQ(Post(url, c.limit), c.hr);
    // Taken after every case, successful ones too, so that no description carries over into the
    // next.
    const std::optional<std::string> description = TakeErrorDescription();
    if (c.hr == S_OK) {
      EXPECT_FALSE(description.has_value());
    } else {
      EXPECT_EQ(description.value_or(""), c.description);
    }
  }
  com::ComPtr<IXMLHttpRequest> request;
  ASSERT_EQ(CoCreateInstance(CLSID_XMLHTTPRequest, nullptr, CLSCTX_INPROC_SERVER,
                             IID_IXMLHttpRequest, request.PutVoid()),
            S_OK);
  // The accepted range ends at exactly 16 MiB: one byte more is refused, like 0 and negative
  // values.
  for (LONG refused : {0, -1, 16 * 1024 * 1024 + 1}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(request->setMaxResponseBytes(refused), E_INVALIDARG);
  }
  EXPECT_EQ(request->setMaxResponseBytes(16 * 1024 * 1024), S_OK);
}

}  // namespace
