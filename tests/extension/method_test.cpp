/*
 * These tests run CSoapMethod through BuildFault, BuildResponse and Execute, and compare the XML
 * text of the reply document with text made by the helpers MethodFault and ResponseReply. Requests
 * are either documents loaded from text or a scripted object that fails at one chosen step, so
 * that an error code can be followed from the failing call to the fault text. The fixture
 * initialises COM, fixes the clock that the expected times rely on, and counts live COM objects
 * before and after the test body, so a reference left over by a test shows up as a failure in
 * TearDown.
 */
#include "extension/SoapMethod.h"

#include "platform/com/Guards.h"
#include "platform/com/Runtime.h"
#include "platform/com/TestSeam.h"
#include "platform/win32/Win32.h"
#include "tests/extension/FakeRequest.h"
#include "xmlservices/XmlServices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace servertest {
namespace {

// A failed get_xml is recorded but does not stop the test, because a function that returns a value
// cannot use ASSERT. The comparison in the caller then fails as well.
std::string Xml(IXMLDOMDocument* document) {
  com::Bstr xml;
  EXPECT_EQ(document->get_xml(xml.Put()), S_OK);
  return win32::WideToAnsi(xml.View());
}

// The returned Bstr owns the string. Tests hold it in a named variable because they pass on the
// bare pointer from Get(), which must not outlive it.
com::Bstr Wide(std::string_view text) { return com::Bstr(win32::AnsiToWide(text)); }

// Where a scripted request document fails.
enum class Step { kNone, kSetProperty, kSelectBody, kFirstChild, kBaseName };

// A request document (and, standing in for them, its Body and call nodes)
// that answers as a well-formed GetRemoteTime request would, except at one
// step, which returns a chosen HRESULT and no result.
class ScriptedRequest final : public IXMLDOMDocument {
 public:
  // With Step::kNone none of the step checks match, so hr is not returned from any call and the
  // request answers in full.
  ScriptedRequest(Step failAt, HRESULT hr) : failAt_(failAt), hr_(hr) {}

  // The test's own reference counts as one, so a balanced user of the object brings this back to
  // 1.
  ULONG References() const { return refs_.load(); }

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // One object plays document, Body and call node, so the node and document interfaces both lead
    // back to it with one more reference.
    if (iid == IID_IUnknown || iid == IID_IXMLDOMNode || iid == IID_IXMLDOMDocument) {
      AddRef();
      *object = this;
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }  // lives on the test's stack

  HRESULT selectSingleNode(BSTR, IXMLDOMNode** result) override {
    return Hand(Step::kSelectBody, result);
  }
  HRESULT get_firstChild(IXMLDOMNode** child) override { return Hand(Step::kFirstChild, child); }
  HRESULT get_baseName(BSTR* name) override {
    *name = nullptr;
    // The name is nulled before this check, so a failing call leaves the caller no string to free.
    if (failAt_ == Step::kBaseName) return hr_;
    *name = SysAllocString(u"GetRemoteTime");
    return S_OK;
  }
  // These members fail in the "no failure" case too, which still expects a full reply. Execute
  // therefore must not need them to succeed.
  HRESULT get_nodeName(BSTR*) override { return E_NOTIMPL; }
  HRESULT get_nodeTypedValue(VARIANT*) override { return E_NOTIMPL; }
  HRESULT get_xml(BSTR*) override { return E_NOTIMPL; }
  HRESULT loadXML(BSTR, VARIANT_BOOL*) override { return E_NOTIMPL; }
  HRESULT setProperty(BSTR, VARIANT) override { return failAt_ == Step::kSetProperty ? hr_ : S_OK; }

 private:
  // Nulls the result first, then either fails with the scripted code or hands out this same object
  // with a reference that the caller must release. If the scripted code is S_FALSE, the caller
  // sees a success code together with a null node.
  HRESULT Hand(Step step, IXMLDOMNode** result) {
    *result = nullptr;
    if (failAt_ == step) return hr_;
    AddRef();
    *result = this;
    return S_OK;
  }

  Step failAt_;
  HRESULT hr_;
  // Starts at 1 for the variable on the stack, which is not released through Release().
  std::atomic<ULONG> refs_{1};
};

class MethodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Asks for S_OK exactly. COM answers S_FALSE on a thread that is already initialised, so an
    // earlier test that left out its CoUninitialize would be noticed here.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    win32::SetSystemTimeSource([] { return kFixedClock; });
    liveAtStart_ = com::test::LiveObjectCount();
  }
  void TearDown() override {
    // TearDown runs after the test body has returned, so the ComPtr variables of the body are gone
    // and what they held is released. The count is compared before COM is shut down.
    EXPECT_EQ(com::test::LiveObjectCount(), liveAtStart_);
    // Takes the fixed clock away again so that it does not carry over into other tests of the same
    // program.
    win32::SetSystemTimeSource({});
    CoUninitialize();
  }

  static com::ComPtr<IXMLDOMDocument> NewDocument() {
    com::ComPtr<IXMLDOMDocument> document;
    EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                               document.PutVoid()),
              S_OK);
    return document;
  }

  // ASSERT only leaves this function, so a caller goes on after a failed load. The flag starts as
  // VARIANT_FALSE, so a call that returns S_OK without setting it also counts as a failure.
  static void Load(IXMLDOMDocument* document, std::string_view text) {
    const com::Bstr xml = Wide(text);
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(document->loadXML(xml.Get(), &ok), S_OK);
    ASSERT_EQ(ok, VARIANT_TRUE);
  }

 private:
  // Objects that already existed when the test began are part of this figure, so only a difference
  // fails the test, not a count above zero.
  long liveAtStart_ = 0;
};

TEST_F(MethodTest, EveryHResultGetsItsFaultRow) {
  struct Case {
    const char* name;
    HRESULT hr;
    const char* code;
    const char* text;
  };
  // Shared by the five rows that have no fault text of their own, among them the success codes
  // S_OK and S_FALSE.
  const char* unknownText = "Call your broker and dump all Quorbit stock immediately";
  // The last row shows that the whole code is compared and not just its low bits: E_INVALIDARG is
  // 0x80070057, and without the top bit it becomes 0x00070057, which must get the unknown row.
  const Case cases[] = {
      {"E_INVALIDARG", E_INVALIDARG, "Client.InvalidArgument",
       "You provided an invalid method argument"},
      {"E_OUTOFMEMORY", E_OUTOFMEMORY, "Client.OutOfMemory",
       "There is not enough server memory available to execute your request"},
      {"E_NOTIMPL", E_NOTIMPL, "Client.NotImplemented", "The requested method is not implemented"},
      {"E_UNEXPECTED", E_UNEXPECTED, "Client.UnexpectedError",
       "Something unexpected and not entirely delightful resulted from your request"},
      {"E_FAIL", E_FAIL, "Client.UnknownError", unknownText},
      {"E_POINTER", E_POINTER, "Client.UnknownError", unknownText},
      {"S_OK", S_OK, "Client.UnknownError", unknownText},
      {"S_FALSE", S_FALSE, "Client.UnknownError", unknownText},
      {"E_INVALIDARG with the severity bit off", E_INVALIDARG & 0x7FFFFFFF, "Client.UnknownError",
       unknownText},
  };
  const com::Bstr ns = Wide("localhost:8080");
  const com::Bstr name = Wide("GetRemoteTime");
  // One method object builds the faults for the whole table, so a fault must not depend on the one
  // built before it.
  CSoapMethod method(ns.Get(), name.Get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    com::ComPtr<IXMLDOMDocument> response = NewDocument();
    method.BuildFault(response.Get(), c.hr);
    EXPECT_EQ(Xml(response.Get()), MethodFault(c.code, c.text));
  }
}

// Texts that would change the reply's markup get the E_UNEXPECTED fault
// before any reply is built, from either of the method's two texts.
TEST_F(MethodTest, ResponseIsNotBuiltAroundMarkupOfTheCaller) {
  const std::string unexpected =
      MethodFault("Client.UnexpectedError",
                  "Something unexpected and not entirely delightful resulted from your request");
  // The texts are UTF-16 so that a row can hold half of a surrogate pair, which has no valid UTF-8
  // form.
  struct Case {
    const char* name;
    std::u16string namespaceURI;
    std::u16string methodName;
    bool built;
  };
  // Surrogates are judged in pairs: D83D followed by DE00 is the single character U+1F600 and is
  // accepted, while D800 followed by x, or DC00 alone, is refused. The & row is refused although
  // "&amp;" is a proper entity, so the character itself is enough.
  const Case cases[] = {
      {"plain texts", u"localhost:8080", u"GetRemoteTime", true},
      {"empty texts", u"urn:x", u"", true},
      {"quote in the namespace", u"urn:x\" a=\"1", u"GetRemoteTime", false},
      {"quote in the method name", u"urn:x", u"GetRemoteTime a=\"1\"", false},
      {"< in the method name", u"urn:x", u"Get<x/>", false},
      {"& in the method name", u"urn:x", u"Get&amp;", false},
      {"a lone high surrogate", u"urn:\xD800x", u"GetRemoteTime", false},
      {"a lone low surrogate", u"urn:\xDC00", u"GetRemoteTime", false},
      {"a surrogate pair", u"urn:\xD83D\xDE00", u"GetRemoteTime", true},
      {"U+FFFE", u"urn:\xFFFE", u"GetRemoteTime", false},
      {"a vertical tab", u"urn:\x0B", u"GetRemoteTime", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    com::Bstr ns(c.namespaceURI);
    com::Bstr name(c.methodName);
    CSoapMethod method(ns.Get(), name.Get());
    com::ComPtr<IXMLDOMDocument> response = NewDocument();
    method.BuildResponse(response.Get(), std::string(kFixedTime));
    const std::string xml = Xml(response.Get());
    if (c.built) {
      // Xml() converts the reply with WideToAnsi too, so both sides of the comparison pass through
      // the same conversion, including the row with the surrogate pair.
      EXPECT_EQ(xml, ResponseReply(win32::WideToAnsi(c.namespaceURI),
                                   win32::WideToAnsi(c.methodName), kFixedTime));
    } else {
      EXPECT_EQ(xml, unexpected);
    }
  }
}

TEST_F(MethodTest, FaultReplacesWhatTheDocumentHeld) {
  com::ComPtr<IXMLDOMDocument> response = NewDocument();
  // The root element differs from that of a fault, so old content that was kept would show in the
  // comparison.
  Load(response.Get(), "<old><content/></old>");

  // The namespace URI breaks the response text, so the build falls back to
  // the E_UNEXPECTED fault over the earlier content.
  const com::Bstr ns = Wide("local\"host");
  const com::Bstr name = Wide("GetRemoteTime");
  CSoapMethod method(ns.Get(), name.Get());
  method.BuildResponse(response.Get(), "2000-9-6T13:5:9");
  EXPECT_EQ(Xml(response.Get()),
            MethodFault("Client.UnexpectedError",
                        "Something unexpected and not entirely delightful resulted from your "
                        "request"));
}

TEST_F(MethodTest, KeepsCopiesOfItsTexts) {
  com::ComPtr<IXMLDOMDocument> request = NewDocument();
  Load(request.Get(), ClientRequest());
  com::Bstr ns = Wide("urn:copied");
  com::Bstr name = Wide("GetRemoteTime");
  CSoapMethod method(ns.Get(), name.Get());
  // From here on a method that had kept the bare pointers would read freed strings in Execute.
  ns.Reset();  // the caller frees its own at once
  name.Reset();

  com::ComPtr<IXMLDOMDocument> response;
  method.Execute(request.Get(), response.Put());
  ASSERT_TRUE(response);
  EXPECT_EQ(Xml(response.Get()), ResponseReply("urn:copied", "GetRemoteTime", kFixedTime));
}

TEST_F(MethodTest, FailuresWhileLocatingTheBodyArePassedOn) {
  struct Case {
    const char* name;
    Step step;
    HRESULT hr;
    std::string reply;
  };
  // The first row proves that the script answers enough for a full reply, so the faults below come
  // from the chosen step. The S_FALSE row passes a SUCCEEDED test yet brings no node. It must end
  // as E_UNEXPECTED, whereas S_FALSE given straight to BuildFault gets the unknown row, so Execute
  // cannot simply pass that code on.
  const Case cases[] = {
      {"no failure", Step::kNone, S_OK,
       ResponseReply("localhost:8080", "GetRemoteTime", kFixedTime)},
      {"selection namespaces refused", Step::kSetProperty, E_INVALIDARG,
       MethodFault("Client.InvalidArgument", "You provided an invalid method argument")},
      {"selecting the Body runs out of memory", Step::kSelectBody, E_OUTOFMEMORY,
       MethodFault("Client.OutOfMemory",
                   "There is not enough server memory available to execute your request")},
      {"selecting the Body fails", Step::kSelectBody, E_FAIL,
       MethodFault("Client.UnknownError",
                   "Call your broker and dump all Quorbit stock immediately")},
      {"no Body, reported as success", Step::kSelectBody, S_FALSE,
       MethodFault("Client.UnexpectedError",
                   "Something unexpected and not entirely delightful resulted from your "
                   "request")},
      {"first child fails", Step::kFirstChild, E_INVALIDARG,
       MethodFault("Client.InvalidArgument", "You provided an invalid method argument")},
      {"local name fails", Step::kBaseName, E_OUTOFMEMORY,
       MethodFault("Client.OutOfMemory",
                   "There is not enough server memory available to execute your request")},
  };
  const com::Bstr ns = Wide("localhost:8080");
  const com::Bstr name = Wide("GetRemoteTime");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new request for each row starts again with a count of 1, so a reference kept in one row
    // cannot hide in the next.
    ScriptedRequest request(c.step, c.hr);
    CSoapMethod method(ns.Get(), name.Get());
    com::ComPtr<IXMLDOMDocument> response;
    method.Execute(&request, response.Put());
    ASSERT_TRUE(response);
    EXPECT_EQ(Xml(response.Get()), c.reply);
    EXPECT_EQ(request.References(), 1u) << "a node reference was kept";
  }
}

TEST_F(MethodTest, NoResponseDocumentWithoutCom) {
  com::ComPtr<IXMLDOMDocument> request = NewDocument();
  Load(request.Get(), ClientRequest());
  const com::Bstr ns = Wide("localhost:8080");
  const com::Bstr name = Wide("GetRemoteTime");
  CSoapMethod method(ns.Get(), name.Get());

  // A thread that never initialised COM cannot create the document.
  IXMLDOMDocument* response = reinterpret_cast<IXMLDOMDocument*>(&method);  // not null
  // The lambda uses locals by reference, so the thread is joined before the statement ends. The
  // request was created on the test's own thread, where COM is initialised.
  std::thread([&] { method.Execute(request.Get(), &response); }).join();
  // The variable began with a made-up address, so this passes only if Execute wrote the null
  // itself. It is a bare pointer because a ComPtr would try to release that address.
  EXPECT_EQ(response, nullptr);
}

}  // namespace
}  // namespace servertest
