/*
 * Runs HttpExtensionProc with a scripted class factory in place of the real document class, so
 * that creating, loading or rendering a document can be made to fail on demand. The environment
 * first fills g_pool with real documents, then registers a factory that takes one entry of
 * g_script per creation. Wrappers built by those entries forward to a pooled document and log
 * their final release in g_releases. The test compares reply, status and release order for one
 * script after another. All of this is unguarded global state, so the cases must run one at a
 * time.
 */
#include "extension/IsapiExports.h"

#include "platform/com/Guards.h"
#include "platform/com/Runtime.h"
#include "platform/com/TestSeam.h"
#include "tests/extension/FakeRequest.h"
#include "xmlservices/XmlServices.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <new>
#include <string>
#include <vector>

// These tests take over the document class in the class table, so they
// live in a program of their own.

namespace servertest {
namespace {

std::vector<std::string> g_releases;  // "<name> at <com::test::CoInitializeCount()>"
std::deque<IXMLDOMDocument*> g_pool;  // real documents made before the takeover

// A real document behind a wrapper that notes when it is finally released,
// and that can be told to refuse every load or to run out of memory while
// it renders itself.
class TracedDocument final : public IXMLDOMDocument {
 public:
  // kRefuseLoad acts in loadXML, the two Xml faults in get_xml; kNone forwards everything to the
  // real document.
  enum class Fault { kNone, kRefuseLoad, kThrowOnXml, kMultibyteXml };

  // What kMultibyteXml renders: 3 UTF-8 bytes for each of its units but
  // the markup.
  static std::u16string MultibyteText() {
    // 300 units plus 7 of markup make 307 characters but 3 * 300 + 7 = 907 bytes in UTF-8.
    return u"<r>" + std::u16string(300, u'\u20AC') + u"</r>";
  }
  static std::string MultibyteUtf8() {
    std::string text = "<r>";
    for (int i = 0; i < 300; ++i) text += "\xE2\x82\xAC";
    return text + "</r>";
  }

  // Takes over the pool's reference to its front document, so the pool must not be empty here.
  TracedDocument(std::string name, Fault fault) : name_(std::move(name)), fault_(fault) {
    inner_ = g_pool.front();
    g_pool.pop_front();
  }

  // Answered here and not by inner_, because a pointer to the inner document would bypass refs_
  // and the release log.
  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid == IID_IUnknown || iid == IID_IXMLDOMNode || iid == IID_IXMLDOMDocument) {
      AddRef();
      *object = this;
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // Kept in a local because refs_ is gone once the object has deleted itself.
    const ULONG left = --refs_;
    if (left == 0) {
      // The count is read at the moment of release, so "response at 1" shows that COM was still
      // initialised then.
      g_releases.push_back(name_ + " at " + std::to_string(com::test::CoInitializeCount()));
      inner_->Release();
      delete this;
    }
    return left;
  }

  // Nodes handed out belong to the inner document, so references to them do not count in refs_.
  HRESULT selectSingleNode(BSTR path, IXMLDOMNode** node) override {
    return inner_->selectSingleNode(path, node);
  }
  HRESULT get_firstChild(IXMLDOMNode** child) override { return inner_->get_firstChild(child); }
  HRESULT get_baseName(BSTR* name) override { return inner_->get_baseName(name); }
  HRESULT get_nodeName(BSTR* name) override { return inner_->get_nodeName(name); }
  HRESULT get_nodeTypedValue(VARIANT* value) override { return inner_->get_nodeTypedValue(value); }
  HRESULT get_xml(BSTR* xml) override {
    if (fault_ == Fault::kThrowOnXml) throw std::bad_alloc();
    if (fault_ == Fault::kMultibyteXml) {
      *xml = SysAllocStringView(MultibyteText());
      return S_OK;
    }
    return inner_->get_xml(xml);
  }
  HRESULT loadXML(BSTR xml, VARIANT_BOOL* ok) override {
    // S_FALSE still passes SUCCEEDED, so the refusal shows only to a caller that looks at ok or
    // compares with S_OK.
    if (fault_ == Fault::kRefuseLoad) {
      *ok = VARIANT_FALSE;
      return S_FALSE;
    }
    return inner_->loadXML(xml, ok);
  }
  HRESULT setProperty(BSTR name, VARIANT value) override {
    return inner_->setProperty(name, value);
  }

 private:
  // Private, so that Release is the one way to destroy a wrapper.
  ~TracedDocument() = default;

  std::string name_;
  Fault fault_;
  IXMLDOMDocument* inner_ = nullptr;
  // Starts at 1: the reference that the factory hands to its caller.
  ULONG refs_ = 1;
};

// What each creation of a document gives, in order; an empty entry fails it.
std::deque<std::function<IUnknown*()>> g_script;

class TakeOverDocuments : public ::testing::Environment {
 public:
  // The pool has to be filled before CoRegisterClass, since afterwards CoCreateInstance for this
  // class reaches the script instead of a real document.
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    for (int i = 0; i < 32; ++i) {
      IXMLDOMDocument* document = nullptr;
      ASSERT_EQ(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                                 reinterpret_cast<void**>(&document)),
                S_OK);
      g_pool.push_back(document);
    }
    // Balances the call above, so that the tests can expect a count of 0 after a request.
    CoUninitialize();
    CoRegisterClass(CLSID_DOMDocument, []() -> IUnknown* {
      // A creation the script does not foresee fails just like an empty entry.
      if (g_script.empty()) return nullptr;
      auto next = std::move(g_script.front());
      g_script.pop_front();
      return next ? next() : nullptr;
    });
  }
  void TearDown() override {
    for (IXMLDOMDocument* document : g_pool) document->Release();
    g_pool.clear();
  }
};
// Registered during static initialisation, before the tests run; GoogleTest owns and deletes the
// environment.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new TakeOverDocuments);

// Only returns a factory. The wrapper, and with it a pooled document, is taken when the handler
// creates the document, not when the case table is built.
std::function<IUnknown*()> Traced(std::string name,
                                  TracedDocument::Fault fault = TracedDocument::Fault::kNone) {
  return [name, fault] { return new TracedDocument(name, fault); };
}

TEST(HandlerFailures, RepliesAndReleaseOrder) {
  using Fault = TracedDocument::Fault;
  // Shared by two cases: a response document that cannot be made and one that refuses to load get
  // the same reply.
  const std::string responseError = HandlerFault(
      "Client.ResponseError", "Unable to retrieve XML/SOAP response from the XML parser");
  struct Case {
    const char* name;
    std::vector<std::function<IUnknown*()>> documents;
    std::string reply;
    DWORD status;
    std::vector<std::string> releases;
  };
  // The request document is scripted first and the response second, so a full run releases
  // "response" before "request". A document that was never made leaves no entry.
  const std::vector<Case> cases = {
      {"both documents made",
       {Traced("request"), Traced("response")},
       ResponseReply("localhost:8080", "GetRemoteTime", kFixedTime),
       HSE_STATUS_SUCCESS,
       {"response at 1", "request at 1"}},
      {"request document cannot be made",
       {nullptr},
       HandlerFault("Client.InitializationError", "Unable to initialize the XML parser"),
       HSE_STATUS_ERROR,
       {}},
      {"response document cannot be made",
       {Traced("request"), nullptr},
       responseError,
       HSE_STATUS_ERROR,
       {"request at 1"}},
      {"neither response nor fault loads",
       {Traced("request"), Traced("response", Fault::kRefuseLoad)},
       responseError,
       HSE_STATUS_ERROR,
       {"response at 1", "request at 1"}},
      // A buffer sized from the number of characters would cut it short.
      {"reply text longer in bytes than in characters",
       {Traced("request"), Traced("response", Fault::kMultibyteXml)},
       TracedDocument::MultibyteUtf8(),
       HSE_STATUS_SUCCESS,
       {"response at 1", "request at 1"}},
      {"memory runs out while the reply is rendered",
       {Traced("request"), Traced("response", Fault::kThrowOnXml)},
       HandlerFault("Client.UnknownError",
                    "Call your broker and dump all Quorbit stock immediately"),
       HSE_STATUS_ERROR,
       {"response at 1", "request at 1"}},
  };
  win32::SetSystemTimeSource([] { return kFixedClock; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_releases.clear();
    // Copied, because the factory moves entries out of g_script while the table stays const.
    g_script.assign(c.documents.begin(), c.documents.end());
    FakeRequest r;
    r.soapAction = "localhost:8080#GetRemoteTime";
    r.body = ClientRequest();
    EXPECT_EQ(r.Run(&HttpExtensionProc), c.status);
    EXPECT_EQ(r.written, c.reply);
    EXPECT_EQ(r.writeCalls, 1);
    EXPECT_EQ(r.comCountAfter, 0);
    // Every document goes newest first, while COM is still initialised.
    EXPECT_EQ(g_releases, c.releases);
    // An entry left over means the handler stopped before a creation the case counted on.
    EXPECT_TRUE(g_script.empty()) << "fewer documents made than expected";
  }
  win32::SetSystemTimeSource({});
}

}  // namespace
}  // namespace servertest
