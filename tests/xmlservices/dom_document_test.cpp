/*
 * These tests load SOAP and hand-made XML texts into documents created through CoCreateInstance,
 * then read them back by rendering, path selection and node properties. Most tests share a fixture
 * that brings COM up around each test, swaps libxml2's external entity loader for a counting one
 * and compares the number of live COM objects before and after. Its static helpers check result
 * codes themselves, so test bodies mostly compare strings. A text passes through Load or Loaded
 * into loadXML, and nodes then come from Select or get_firstChild. Two tests stand outside the
 * fixture: the attribute counter works on plain text, and the creation test needs a thread where
 * COM is not initialised.
 */
#include "xmlservices/XmlServices.h"

#include "platform/com/Guards.h"
#include "platform/com/Runtime.h"
#include "platform/com/TestSeam.h"
#include "platform/win32/Win32.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;

// The texts the system itself exchanges: the request as the library streams
// it, the reply, a method fault and the request handler's own fault (single
// quotes).
const std::string& kRequest = testsupport::StreamedRequest();
const std::string& kResponse = testsupport::SuccessReply();
const std::string& kFault = testsupport::NotImplementedFault();
const std::string& kHandlerFault = testsupport::RequestErrorFault();
// A common SOAP client's request: another prefix, indentation, a declaration.
const std::string kForeignRequest =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
    "  <soap:Body>\n"
    "    <GetRemoteTime xmlns=\"http://localhost:8080/\"/>\n"
    "  </soap:Body>\n"
    "</soap:Envelope>\n";
// Uses the prefix SOAP-ENV, like the library's own request, but binds it to the SOAP 1.2 URI.
// Matching by prefix and matching by URI therefore give opposite answers on this text.
const std::string kSoap12Request =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\">"
    "<SOAP-ENV:Body><m:GetRemoteTime xmlns:m=\"http://localhost:8080/\"/></SOAP-ENV:Body>"
    "</SOAP-ENV:Envelope>";

// Binds SOAP-ENV only. The prefix m stays unbound, so a path step such as m:GetRemoteTime is still
// compared as written while the SOAP-ENV steps are compared by URI.
constexpr char16_t kSoap11Binding[] = u"xmlns:SOAP-ENV='http://schemas.xmlsoap.org/soap/envelope/'";

// Records every attempt of libxml2 to open an outside resource.
std::atomic<int> g_entityLoads{0};
// Returning null gives libxml2 no input, so even an attempt that gets this far opens neither a
// file nor a connection. The counter is atomic because the loader is set for the whole process and
// may be called from whichever thread is parsing.
xmlParserInputPtr SpyLoader(const char*, const char*, xmlParserCtxtPtr) {
  ++g_entityLoads;
  return nullptr;
}

// A count of zero or less gives an empty string. Repeat(u"<a>", 3) gives <a><a><a>.
std::u16string Repeat(std::u16string_view piece, int times) {
  std::u16string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The helpers are static and use EXPECT rather than ASSERT where they return a value, because
// ASSERT can only be used in functions returning void. A failed helper therefore records the
// failure and the test body goes on.
class DomDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before COM starts, so that TearDown compares two counts taken with this fixture's COM
    // initialisation not in effect.
    startObjects_ = com::test::LiveObjectCount();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    g_entityLoads = 0;
    // The loader is a process-wide setting of libxml2. The earlier one is kept so that TearDown
    // can put it back and later tests in the same program are not served by the spy.
    previousLoader_ = xmlGetExternalEntityLoader();
    xmlSetExternalEntityLoader(SpyLoader);
  }
  // Runs after the test body has returned, so the smart pointers local to the body have already
  // released their objects. The count is compared last, once COM is down: a document or node that
  // still has an unreleased reference makes it higher than at the start.
  void TearDown() override {
    xmlSetExternalEntityLoader(previousLoader_);
    CoUninitialize();
    EXPECT_EQ(com::test::LiveObjectCount(), startObjects_);
  }

  // If creation fails the pointer comes back null with only a recorded failure, and the caller's
  // next use of it would dereference null.
  static com::ComPtr<IXMLDOMDocument> NewDocument() {
    com::ComPtr<IXMLDOMDocument> doc;
    EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                               doc.PutVoid()),
              S_OK);
    return doc;
  }

  // Hands back the raw result code and leaves the flag to the caller, so it serves texts that are
  // meant to be refused as well as those meant to load. The BSTR lives only until the call
  // returns.
  static HRESULT Load(IXMLDOMDocument* doc, std::u16string_view text, VARIANT_BOOL* ok) {
    com::Bstr bstr(text);
    return doc->loadXML(bstr.Get(), ok);
  }
  // Takes UTF-8 in spite of the converter's name: the tests pass byte pairs such as C3 A9 and
  // expect them back as one letter.
  static HRESULT Load(IXMLDOMDocument* doc, const std::string& utf8, VARIANT_BOOL* ok) {
    return Load(doc, win32::AnsiToWide(utf8), ok);
  }
  // Loading text over a loaded document refuses it and leaves the document
  // empty, with no error information (S_FALSE is no failure).
  static void ExpectRefused(std::u16string_view text) {
    // Starting from a loaded reply makes the emptiness checks below mean something. On a new
    // document they would hold even if a refused load left the old tree in place.
    com::ComPtr<IXMLDOMDocument> doc = Loaded(kResponse);
    // Starts as true, the opposite of what is expected, so the check fails if loadXML returns
    // without writing the flag.
    VARIANT_BOOL ok = VARIANT_TRUE;
    EXPECT_EQ(Load(doc.Get(), text, &ok), S_FALSE);
    EXPECT_EQ(ok, VARIANT_FALSE);
    EXPECT_EQ(Xml(doc.Get()), "");
    EXPECT_FALSE(Select(doc.Get(), "SOAP-ENV:Envelope"));
    com::ComPtr<IXMLDOMNode> child;
    EXPECT_EQ(doc->get_firstChild(child.Put()), S_FALSE);
    EXPECT_FALSE(child);
    com::ComPtr<IErrorInfo> info;
    EXPECT_EQ(GetErrorInfo(0, info.Put()), S_FALSE);
  }
  static void ExpectRefused(const std::string& utf8) { ExpectRefused(win32::AnsiToWide(utf8)); }
  // Vouches for the load as well as doing it: both the result code and the flag must report
  // success. Use it only for texts that must load.
  static com::ComPtr<IXMLDOMDocument> Loaded(const std::string& utf8) {
    com::ComPtr<IXMLDOMDocument> doc = NewDocument();
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(Load(doc.Get(), utf8, &ok), S_OK);
    EXPECT_EQ(ok, VARIANT_TRUE);
    return doc;
  }

  static std::string Xml(IXMLDOMNode* node) {
    com::Bstr xml;
    EXPECT_EQ(node->get_xml(xml.Put()), S_OK);
    // Even an empty document must hand out a real, empty BSTR. A null BSTR would also read as an
    // empty string, so comparing the text alone would not show the difference.
    EXPECT_NE(xml.Get(), nullptr);
    return win32::WideToAnsi(xml.View());
  }
  static std::string Name(IXMLDOMNode* node) {
    com::Bstr name;
    EXPECT_EQ(node->get_nodeName(name.Put()), S_OK);
    return win32::WideToAnsi(name.View());
  }
  static std::string BaseName(IXMLDOMNode* node) {
    com::Bstr name;
    EXPECT_EQ(node->get_baseName(name.Put()), S_OK);
    return win32::WideToAnsi(name.View());
  }
  // Returns an empty string when the value is not a BSTR, because bstrVal may be read only when vt
  // is VT_BSTR. The failed expectation above still marks the test, so a wrong type is not mistaken
  // for empty text.
  static std::string Text(IXMLDOMNode* node) {
    com::Variant value;
    EXPECT_EQ(node->get_nodeTypedValue(value.Put()), S_OK);
    EXPECT_EQ(value.Get().vt, VT_BSTR);
    return value.Get().vt == VT_BSTR ? win32::WideToAnsi(BstrView(value.Get().bstrVal)) : "";
  }
  // The node at path, or null; checks the result code agrees.
  static com::ComPtr<IXMLDOMNode> Select(IXMLDOMNode* from, const std::string& path) {
    com::Bstr query(win32::AnsiToWide(path));
    com::ComPtr<IXMLDOMNode> node;
    const HRESULT hr = from->selectSingleNode(query.Get(), node.Put());
    EXPECT_EQ(hr, node ? S_OK : S_FALSE);
    return node;
  }
  static HRESULT SetSelectionNamespaces(IXMLDOMDocument* doc, std::u16string_view bindings) {
    com::Bstr name(std::u16string_view(u"SelectionNamespaces"));
    VARIANT value;
    value.vt = VT_BSTR;
    // This function owns the string: setProperty receives the variant as an input argument, and
    // VariantClear frees the BSTR after the call whether or not the value was accepted.
    value.bstrVal = SysAllocStringView(bindings);
    const HRESULT hr = doc->setProperty(name.Get(), value);
    (void)VariantClear(&value);
    return hr;
  }

 private:
  // The count of live COM objects when the test began, which TearDown expects to see again.
  long startObjects_ = 0;
  xmlExternalEntityLoader previousLoader_ = nullptr;
};

// Each text is loaded, one node is selected by its path, and the text under that node is compared.
// Elements without content are expected to give an empty string rather than no node.
TEST_F(DomDocument, TheSystemsTextsLoad) {
  struct Case {
    const char* name;
    std::string text;
    const char* path;
    const char* text_at_path;
  };
  // The last two rows check decoding. In the escaped text, &#233; is the letter U+00E9, which
  // comes back as the UTF-8 bytes C3 A9, and &amp; and &lt; come back as the plain characters. The
  // CDATA row must give its content without the section's markers.
  const Case cases[] = {
      {"request", kRequest, "SOAP-ENV:Envelope/SOAP-ENV:Body/m:GetRemoteTime", ""},
      {"response", kResponse, "SOAP-ENV:Envelope/SOAP-ENV:Body/m:GetRemoteTimeResponse/return",
       "2000-9-6T13:5:9"},
      {"fault", kFault, "SOAP-ENV:Envelope/SOAP-ENV:Body/SOAP-ENV:Fault/faultcode",
       "Client.NotImplemented"},
      {"handler fault", kHandlerFault, "SOAP-ENV:Envelope/SOAP-ENV:Body/SOAP-ENV:Fault/faultstring",
       "Unable to load SOAP data into the XML parser"},
      {"foreign request", kForeignRequest, "soap:Envelope/soap:Body/GetRemoteTime", ""},
      {"escaped text", "<a>x &amp; &lt;y&gt; &#233;</a>", "a", "x & <y> \xC3\xA9"},
      {"cdata", "<a><![CDATA[<raw>]]></a>", "a", "<raw>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    com::ComPtr<IXMLDOMDocument> doc = Loaded(c.text);
    com::ComPtr<IXMLDOMNode> node = Select(doc.Get(), c.path);
    ASSERT_TRUE(node);
    EXPECT_EQ(Text(node.Get()), c.text_at_path);
  }
  EXPECT_EQ(g_entityLoads, 0);
}

TEST_F(DomDocument, TextsThatDoNotLoadLeaveTheDocumentEmpty) {
  // The file really exists and can be read, so the refusal of the cases that name it cannot be put
  // down to a missing file.
  const std::string secretFile = ::testing::TempDir() + "dom_document_secret.txt";
  {
    // The inner block closes the stream, which flushes it, before a parser could look at the file.
    std::ofstream secret(secretFile);
    secret << "TOPSECRET";
  }
  struct Case {
    const char* name;
    std::u16string text;
  };
  // The s suffix on the NUL case keeps the character inside the string, where a plain literal
  // would be cut at it. In the entity expansion case, a is 10 characters and each entity from b to
  // h is ten times the one before, so h stands for 100,000,000 and the ten references in the body
  // for 1,000,000,000 characters. The test can finish quickly only if the text is refused before
  // it is expanded.
  const Case cases[] = {
      {"empty", u""},
      {"blanks only", u"  \r\n\t"},
      {"not XML", u"GetRemoteTime"},
      {"unclosed element", u"<a><b></b>"},
      {"mismatched tags", u"<a></b>"},
      {"two root elements", u"<a/><b/>"},
      {"text after the root", u"<a/>tail"},
      {"undeclared element prefix", u"<SOAP-ENV:Envelope><SOAP-ENV:Body/></SOAP-ENV:Envelope>"},
      {"undeclared attribute prefix", u"<a x:y=\"1\"/>"},
      {"undeclared entity", u"<a>&nbsp;</a>"},
      {"embedded NUL", u"<a>\0</a>"s},
      {"DOCTYPE without subset", u"<!DOCTYPE a><a/>"},
      {"DOCTYPE with internal subset", u"<!DOCTYPE a [<!ELEMENT a ANY>]><a/>"},
      {"external DTD",
       u"<!DOCTYPE a SYSTEM \"file://" + win32::AnsiToWide(secretFile) + u"\"><a/>"},
      {"external entity naming a local file", u"<!DOCTYPE a [<!ENTITY x SYSTEM \"file://" +
                                                  win32::AnsiToWide(secretFile) +
                                                  u"\">]><a>&x;</a>"},
      {"external entity over the network",
       u"<!DOCTYPE a [<!ENTITY x SYSTEM \"http://127.0.0.1:1/x\">]><a>&x;</a>"},
      {"parameter entity", u"<!DOCTYPE a [<!ENTITY % p SYSTEM \"file://" +
                               win32::AnsiToWide(secretFile) + u"\"> %p;]><a/>"},
      {"entity expansion bomb",
       u"<!DOCTYPE b [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
       u"<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
       u"<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
       u"<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h \"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">]>"
       u"<b>&h;&h;&h;&h;&h;&h;&h;&h;&h;&h;</b>"},
      // The parser's depth limit also bounds the recursion over the tree.
      {"nesting deeper than the parser allows", Repeat(u"<a>", 10000) + Repeat(u"</a>", 10000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefused(c.text);
  }
  // Checked once after the whole table: the texts that name a file or a network address were
  // refused without libxml2 asking for the resource.
  EXPECT_EQ(g_entityLoads, 0);
  std::remove(secretFile.c_str());

  com::ComPtr<IXMLDOMDocument> doc = NewDocument();
  VARIANT_BOOL ok = VARIANT_TRUE;
  // A null text is treated like an empty one. It is not a failure code, only a load that did not
  // succeed, and the flag is still written.
  EXPECT_EQ(doc->loadXML(nullptr, &ok), S_FALSE);
  EXPECT_EQ(ok, VARIANT_FALSE);
  com::Bstr text(win32::AnsiToWide(kRequest));
  // The text is one that loads, so E_POINTER can come only from the missing flag.
  EXPECT_EQ(doc->loadXML(text.Get(), nullptr), E_POINTER);
}

// XML Namespaces makes a namespace name a URI reference but asks no parser to
// check it: names that are no RFC 3986 URIs load, and select and render as
// written; real namespace errors still refuse the text.
TEST_F(DomDocument, NamespaceNamesNeedNotBeUris) {
  struct Case {
    const char* name;
    std::string text;
  };
  // All rows share one shape, a root a whose first child is b, with or without a prefix. That lets
  // one loop check them: the unprefixed path finds the root, and the base name of x:b and of a
  // plain b is b either way.
  const Case loaded[] = {
      {"a blank", "<a xmlns:x=\"a b\"><x:b/></a>"},
      {"braces", "<a xmlns:x=\"urn:x{y}\"><x:b/></a>"},
      {"a non-ASCII letter", "<a xmlns:x=\"h\xC3\xA9llo\"><x:b/></a>"},
      {"a bad percent escape", "<a xmlns:x=\"urn:%zz\"><x:b/></a>"},
      {"CJK letters", "<a xmlns:x=\"urn:\xE6\x97\xA5\xE6\x9C\xAC\"><x:b/></a>"},
      {"a relative reference", "<a xmlns:x=\"relative/path\"><x:b/></a>"},
      {"default namespace with a blank", "<a xmlns=\"a b\"><b/></a>"},
      {"on an attribute", "<a xmlns:x=\"a b\" x:c=\"1\"><b/></a>"},
  };
  for (const Case& c : loaded) {
    SCOPED_TRACE(c.name);
    com::ComPtr<IXMLDOMDocument> doc = Loaded(c.text);
    // The rendering must equal the input byte for byte, so the namespace name may not be escaped,
    // normalised or resolved on the way.
    EXPECT_EQ(Xml(doc.Get()), c.text);
    com::ComPtr<IXMLDOMNode> a = Select(doc.Get(), "a");
    ASSERT_TRUE(a);
    com::ComPtr<IXMLDOMNode> b;
    EXPECT_EQ(a->get_firstChild(b.Put()), S_OK);
    ASSERT_TRUE(b);
    EXPECT_EQ(BaseName(b.Get()), "b");
  }

  // Several rows put a real error beside a name that is no URI, so that tolerating the second
  // cannot hide the first. In the last row x and y are both bound to "a b", so x:c and y:c are the
  // same attribute by namespace and local name although they are spelled differently.
  const Case refused[] = {
      {"undeclared element prefix", "<a><y:b/></a>"},
      {"undeclared prefix beside a name that is no URI", "<a xmlns:x=\"a b\"><y:b/></a>"},
      {"undeclared attribute prefix beside a name that is no URI",
       "<a xmlns:x=\"urn:x{y}\" y:c=\"1\"/>"},
      {"prefix bound to the empty name", "<a xmlns:x=\"\"><x:b/></a>"},
      {"xml bound to another name", "<a xmlns:xml=\"urn:x\"/>"},
      {"another prefix bound to the xml name",
       "<a xmlns:x=\"http://www.w3.org/XML/1998/namespace\"/>"},
      {"xmlns declared as a prefix", "<a xmlns:xmlns=\"urn:x\"/>"},
      {"the xmlns name as default namespace", "<a xmlns=\"http://www.w3.org/2000/xmlns/\"/>"},
      {"one attribute twice through two prefixes",
       "<a xmlns:x=\"a b\" xmlns:y=\"a b\" x:c=\"1\" y:c=\"2\"/>"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    ExpectRefused(c.text);
  }
}

// <a a0="" a1="" ...> with count attributes, closed by body.
std::string TagWithAttributes(std::size_t count, const std::string& body = "/>") {
  std::string tag = "<a";
  // The numbers keep the names distinct, because a repeated attribute name would itself make the
  // text malformed. A count of 2 gives <a a0="" a1=""/>.
  for (std::size_t i = 0; i < count; ++i) tag += " a" + std::to_string(i) + "=\"\"";
  return tag + body;
}

// The function takes text and a limit and builds no document, so the test needs no fixture and no
// COM.
TEST(DomAttributeBound, CountsEachStartTagsAttributesWithoutParsing) {
  constexpr std::size_t kLimit = 3;
  // With a limit of 3, a row fails the bound only if one start tag has four or more attributes.
  // The row with quoted values has three attributes but seven equals signs, and a > inside quotes,
  // so neither character may be counted or end the tag there. Four attributes inside a comment, a
  // CDATA section or the XML declaration do not count. An unclosed tag with four is already past
  // the bound, whereas an unclosed comment hides all that follows it.
  struct Case {
    const char* name;
    std::string text;
    bool within;
  } cases[] = {
      {"empty", "", true},
      {"no tags", "plain text", true},
      {"at the limit", TagWithAttributes(3), true},
      {"one past it", TagWithAttributes(4), false},
      {"namespace declarations count", "<a xmlns='u' xmlns:p='v' p:x='1' y='2'/>", false},
      {"each tag on its own", "<a x='1' y='2' z='3'><b x='1' y='2' z='3'/></a>", true},
      {"= and > inside quoted values", "<a x='=>=' y=\"a=b>\" z='\"='/>", true},
      {"= in text, end tags and comments", "<a>x=y=z=w</a x=y=z=w>", true},
      {"tags inside a comment", "<a><!-- <b x='1' y='2' z='3' w='4'/> --></a>", true},
      {"tags inside CDATA", "<a><![CDATA[<b x='1' y='2' z='3' w='4'/>]]></a>", true},
      {"a declaration", "<?xml version='1.0' encoding='UTF-8' standalone='yes' x='1'?><a/>", true},
      {"a tag after a comment", "<!-- c --><b x='1' y='2' z='3' w='4'/>", false},
      {"an unclosed tag", "<b x='1' y='2' z='3' w='4'", false},
      {"an unclosed comment", "<!-- <b x='1' y='2' z='3' w='4'/>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(xmlservices::AttributesWithinBound(c.text, kLimit), c.within);
  }
}

// Checks that loading applies the bound on a real document. The last row holds twice the limit in
// total but no more than the limit in each tag, so it must load.
TEST_F(DomDocument, StartTagWithTooManyAttributesDoesNotLoad) {
  constexpr std::size_t kLimit = xmlservices::kMaxAttributesPerTag;
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  } cases[] = {
      {"at the limit", TagWithAttributes(kLimit), true},
      {"one past it", TagWithAttributes(kLimit + 1), false},
      {"far past it, in a nested tag", "<r>" + TagWithAttributes(100'000) + "</r>", false},
      {"many tags each within it",
       "<r>" + TagWithAttributes(kLimit) + TagWithAttributes(kLimit) + "</r>", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The document begins with content, so a refused text has to clear it to pass the emptiness
    // check at the end of the loop.
    com::ComPtr<IXMLDOMDocument> doc = Loaded(kResponse);
    VARIANT_BOOL ok = VARIANT_FALSE;
    EXPECT_EQ(Load(doc.Get(), c.text, &ok), c.loads ? S_OK : S_FALSE);
    EXPECT_EQ(ok == VARIANT_TRUE, c.loads);
    EXPECT_EQ(Xml(doc.Get()).empty(), !c.loads);
  }
}

TEST_F(DomDocument, TextIsUtf8WhateverTheDeclarationSays) {
  // As Latin-1, the two bytes of "é" would turn into "Ã©".
  com::ComPtr<IXMLDOMDocument> doc =
      Loaded("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xC3\xA9 \xF0\x9F\x98\x80</a>");
  com::ComPtr<IXMLDOMNode> a = Select(doc.Get(), "a");
  ASSERT_TRUE(a);
  // The last four bytes are one character outside the 16-bit range. It is two UTF-16 units in the
  // BSTR, D83D and DE00, so a conversion that handled the units one by one would not give these
  // bytes back.
  EXPECT_EQ(Text(a.Get()), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  // Rendered as characters, not as character references, and without the declaration.
  EXPECT_EQ(Xml(doc.Get()), "<a>caf\xC3\xA9 \xF0\x9F\x98\x80</a>");

  // The declaration claims two-byte units, but the text must still be read as UTF-8. Obeying it
  // would pair up the bytes of the markup itself.
  doc = Loaded("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a x=\"\xC3\xA9\"/>");
  EXPECT_EQ(Xml(doc.Get()), "<a x=\"\xC3\xA9\"/>");
}

TEST_F(DomDocument, XmlRendersTheLibrarysTextBack) {
  struct Case {
    const char* name;
    std::string text;
    std::string rendered;
  };
  // Blanks are treated by where they stand. Between the elements of the indented request they
  // vanish, but the two blanks that are the whole content of b stay. A comment before the root is
  // followed by a line feed that the input did not have.
  const Case cases[] = {
      // The client's request goes on the wire as its document renders it.
      {"request: empty element closes without blank", kRequest, testsupport::ClientRequest()},
      {"response", kResponse, kResponse},
      {"fault", kFault, kFault},
      {"declaration and indentation dropped", kForeignRequest,
       "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
       "<GetRemoteTime xmlns=\"http://localhost:8080/\"/></soap:Body></soap:Envelope>"},
      {"escapes kept", "<a t=\"&lt;&amp;&quot;\">1 &lt; 2 &amp; 3</a>",
       "<a t=\"&lt;&amp;&quot;\">1 &lt; 2 &amp; 3</a>"},
      {"text-only blanks kept", "<a><b>  </b></a>", "<a><b>  </b></a>"},
      {"comment before the root", "<!--c--><a/>", "<!--c-->\n<a/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    com::ComPtr<IXMLDOMDocument> doc = Loaded(c.text);
    const std::string xml = Xml(doc.Get());
    EXPECT_EQ(xml, c.rendered);
    // And what it renders loads again to the same text.
    EXPECT_EQ(Xml(Loaded(xml).Get()), c.rendered);
  }
  EXPECT_EQ(Xml(NewDocument().Get()), "");

  com::ComPtr<IXMLDOMDocument> doc = Loaded(kResponse);
  com::ComPtr<IXMLDOMNode> body = Select(doc.Get(), "SOAP-ENV:Envelope/SOAP-ENV:Body");
  ASSERT_TRUE(body);
  // A rendered node does not repeat namespace declarations made on its ancestors, so SOAP-ENV and
  // m appear here without theirs. Such a fragment has undeclared prefixes and would not load as a
  // text of its own.
  EXPECT_EQ(Xml(body.Get()), "<SOAP-ENV:Body><m:GetRemoteTimeResponse><return>" +
                                 std::string(testsupport::kReplyTime) +
                                 "</return></m:GetRemoteTimeResponse></SOAP-ENV:Body>");
  // A missing out pointer is an error code, even though the document has content to render.
  EXPECT_EQ(doc->get_xml(nullptr), E_POINTER);
}

TEST_F(DomDocument, SelectsByQualifiedNamesAsWritten) {
  // The first a has no c, so r/a/c succeeds only if the search leaves that branch and tries the
  // next a, giving 2. The path r/a must give 1, the first match in document order.
  const std::string branches = "<r><a><b>1</b></a><a><c>2</c></a><a><c>3</c></a></r>";
  struct Case {
    const char* name;
    std::string text;
    const char* path;
    // Null means that no node may be found, which differs from a node found with empty text.
    const char* found;  // the text of the node found, or null for none
  };
  const Case cases[] = {
      {"time in a response", kResponse,
       "SOAP-ENV:Envelope/SOAP-ENV:Body/m:GetRemoteTimeResponse/return", "2000-9-6T13:5:9"},
      {"no fault in a response", kResponse, "SOAP-ENV:Envelope/SOAP-ENV:Body/SOAP-ENV:Fault",
       nullptr},
      {"no time in a fault", kFault,
       "SOAP-ENV:Envelope/SOAP-ENV:Body/m:GetRemoteTimeResponse/return", nullptr},
      {"fault string", kFault, "SOAP-ENV:Envelope/SOAP-ENV:Body/SOAP-ENV:Fault/faultstring",
       "The requested method is not implemented"},
      {"local names alone do not match", kResponse, "Envelope/Body", nullptr},
      {"starts at the root element", kResponse, "SOAP-ENV:Body", nullptr},
      {"names are case-sensitive", kResponse, "soap-env:Envelope", nullptr},
      {"other prefix, same namespace", kForeignRequest, "SOAP-ENV:Envelope/SOAP-ENV:Body", nullptr},
      {"match only in a later branch", branches, "r/a/c", "2"},
      {"first in document order", branches, "r/a", "1"},
      {"path longer than the tree", branches, "r/a/b/x", nullptr},
      {"wildcards are names too", branches, "r/*", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    com::ComPtr<IXMLDOMDocument> doc = Loaded(c.text);
    com::ComPtr<IXMLDOMNode> node = Select(doc.Get(), c.path);
    // An assertion, because the lines after it compare the text with found, which must not be null
    // when a node was returned.
    ASSERT_EQ(static_cast<bool>(node), c.found != nullptr);
    if (node) {
      EXPECT_EQ(Text(node.Get()), c.found);
    }
  }

  // From a node, the path starts at its children.
  com::ComPtr<IXMLDOMDocument> doc = Loaded(kFault);
  com::ComPtr<IXMLDOMNode> fault =
      Select(doc.Get(), "SOAP-ENV:Envelope/SOAP-ENV:Body/SOAP-ENV:Fault");
  ASSERT_TRUE(fault);
  com::ComPtr<IXMLDOMNode> code = Select(fault.Get(), "faultcode");
  ASSERT_TRUE(code);
  EXPECT_EQ(Text(code.Get()), "Client.NotImplemented");
  // The node itself is not a candidate for the first step, so Fault cannot be found from itself by
  // its own name.
  EXPECT_FALSE(Select(fault.Get(), "SOAP-ENV:Fault"));
  EXPECT_FALSE(Select(NewDocument().Get(), "SOAP-ENV:Envelope"));
}

// Each of these paths contains an empty step: the whole path, the part before a leading slash,
// between two slashes or after a trailing one. That is a bad argument with a description, unlike a
// well-formed path without a match, which gives S_FALSE.
TEST_F(DomDocument, UnusablePathsFailWithErrorInfo) {
  com::ComPtr<IXMLDOMDocument> doc = Loaded(kResponse);
  for (const char* path :
       {"", "/SOAP-ENV:Envelope", "SOAP-ENV:Envelope//SOAP-ENV:Body", "SOAP-ENV:Envelope/"}) {
    SCOPED_TRACE(path);
    com::Bstr query(win32::AnsiToWide(path));
    com::ComPtr<IXMLDOMNode> node;
    EXPECT_EQ(doc->selectSingleNode(query.Get(), node.Put()), E_INVALIDARG);
    EXPECT_FALSE(node);
    com::ComPtr<IErrorInfo> info;
    // GetErrorInfo hands the error object over and clears it for the thread, so each turn of the
    // loop sees only what its own call set.
    ASSERT_EQ(GetErrorInfo(0, info.Put()), S_OK);
    com::Bstr description;
    EXPECT_EQ(info->GetDescription(description.Put()), S_OK);
    EXPECT_FALSE(description.View().empty());
  }
  com::Bstr query(std::u16string_view(u"SOAP-ENV:Envelope"));
  EXPECT_EQ(doc->selectSingleNode(query.Get(), nullptr), E_POINTER);
}

TEST_F(DomDocument, SelectionNamespacesMatchByNamespaceUri) {
  // The same namespaces as the library's request under different prefixes, so only a comparison by
  // URI can find these elements under the library's names.
  const std::string otherPrefixes =
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<soapenv:Body><x:GetRemoteTime xmlns:x=\"http://localhost:8080/\"/></soapenv:Body></soapenv:Envelope>";
  // SOAP-ENV bound to the SOAP 1.2 namespace: the prefix is as written, the URI is not.
  const std::string samePrefixOtherUri = kSoap12Request;
  struct Case {
    const char* name;
    std::string text;
    const char* path;
    bool foundWithout;
    bool foundWith;
  };
  // In the SOAP 1.2 row the path is found at first because the prefix is spelled alike, and no
  // longer found once SOAP-ENV stands for the SOAP 1.1 URI. In the soap: and soapenv: envelope
  // rows it is the other way round.
  const Case cases[] = {
      {"library's own prefix", kRequest, "SOAP-ENV:Envelope/SOAP-ENV:Body/m:GetRemoteTime", true,
       true},
      {"soap: prefix", kForeignRequest, "SOAP-ENV:Envelope/SOAP-ENV:Body", false, true},
      {"soapenv: prefix", otherPrefixes, "SOAP-ENV:Envelope/SOAP-ENV:Body", false, true},
      {"unbound step still as written", otherPrefixes,
       "SOAP-ENV:Envelope/SOAP-ENV:Body/m:GetRemoteTime", false, false},
      {"unbound step matching as written", otherPrefixes,
       "SOAP-ENV:Envelope/SOAP-ENV:Body/x:GetRemoteTime", false, true},
      {"SOAP 1.2 envelope", samePrefixOtherUri, "SOAP-ENV:Envelope/SOAP-ENV:Body", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    com::ComPtr<IXMLDOMDocument> doc = Loaded(c.text);
    // The same document is asked before and after the binding is set, so a change in the answer
    // can come only from the binding.
    EXPECT_EQ(static_cast<bool>(Select(doc.Get(), c.path)), c.foundWithout);
    ASSERT_EQ(SetSelectionNamespaces(doc.Get(), kSoap11Binding), S_OK);
    EXPECT_EQ(static_cast<bool>(Select(doc.Get(), c.path)), c.foundWith);
  }

  // Nodes select with their document's bindings, also when set after the
  // node was taken; an empty value removes them.
  com::ComPtr<IXMLDOMDocument> doc = Loaded(otherPrefixes);
  com::ComPtr<IXMLDOMNode> envelope = Select(doc.Get(), "soapenv:Envelope");
  ASSERT_TRUE(envelope);
  EXPECT_FALSE(Select(envelope.Get(), "SOAP-ENV:Body"));
  // The value also checks the accepted spelling: blanks before, between and after the
  // declarations, and either kind of quote.
  ASSERT_EQ(SetSelectionNamespaces(doc.Get(),
                                   u"  xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
                                   u" xmlns:t='http://localhost:8080/' "),
            S_OK);
  com::ComPtr<IXMLDOMNode> method = Select(envelope.Get(), "SOAP-ENV:Body/t:GetRemoteTime");
  ASSERT_TRUE(method);
  // The path says t and the text says x. They meet through the shared URI, and the node keeps the
  // name it was written with.
  EXPECT_EQ(Name(method.Get()), "x:GetRemoteTime");
  ASSERT_EQ(SetSelectionNamespaces(doc.Get(), u""), S_OK);
  EXPECT_FALSE(Select(envelope.Get(), "SOAP-ENV:Body"));
}

TEST_F(DomDocument, SetPropertyRefusesWhatItDoesNotKnow) {
  com::ComPtr<IXMLDOMDocument> doc = Loaded(kForeignRequest);
  struct Case {
    const char* name;
    std::u16string bindings;
  };
  // Each row breaks one rule of the value's form: a quoted, non-empty URI, a named prefix, an
  // xmlns declaration, and a blank before the next one. A default namespace is refused too, since
  // it gives no prefix that a path could use.
  const Case cases[] = {
      {"unquoted URI", u"xmlns:s=http://schemas.xmlsoap.org/soap/envelope/"},
      {"default namespace", u"xmlns='http://schemas.xmlsoap.org/soap/envelope/'"},
      {"unterminated", u"xmlns:s='http://schemas.xmlsoap.org/soap/envelope/"},
      {"empty URI", u"xmlns:s=''"},
      {"empty prefix", u"xmlns:='urn:x'"},
      {"not a declaration", u"s='urn:x'"},
      {"no blank between", u"xmlns:a='urn:a'xmlns:b='urn:b'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SetSelectionNamespaces(doc.Get(), c.bindings), E_INVALIDARG);
    com::ComPtr<IErrorInfo> info;
    EXPECT_EQ(GetErrorInfo(0, info.Put()), S_OK);
  }
  // A refused value leaves the bindings as they were.
  ASSERT_EQ(SetSelectionNamespaces(doc.Get(), kSoap11Binding), S_OK);
  EXPECT_EQ(SetSelectionNamespaces(doc.Get(), u"xmlns:SOAP-ENV="), E_INVALIDARG);
  // The text spells its envelope with soap:, so this path is found only while the SOAP-ENV binding
  // set before the refused call is still in force.
  EXPECT_TRUE(Select(doc.Get(), "SOAP-ENV:Envelope/SOAP-ENV:Body"));

  // The value here has the right type, so the refusal is due to the property's name. The call
  // after it has the right name and a wrong type.
  com::Bstr other(std::u16string_view(u"SelectionLanguage"));
  VARIANT value;
  value.vt = VT_BSTR;
  value.bstrVal = SysAllocString(u"XPath");
  EXPECT_EQ(doc->setProperty(other.Get(), value), E_INVALIDARG);
  (void)VariantClear(&value);
  com::Bstr name(std::u16string_view(u"SelectionNamespaces"));
  // VariantClear has left the variant empty, so it can be filled again. An integer owns no memory
  // and needs no clearing afterwards.
  value.vt = VT_I4;
  value.lVal = 1;
  EXPECT_EQ(doc->setProperty(name.Get(), value), E_INVALIDARG);
}

TEST_F(DomDocument, FirstChildNamesAndTypedValues) {
  // Indentation between elements is dropped: the Body's first child is the method.
  com::ComPtr<IXMLDOMDocument> doc = Loaded(kForeignRequest);
  EXPECT_EQ(Name(doc.Get()), "#document");
  EXPECT_EQ(BaseName(doc.Get()), "");
  com::ComPtr<IXMLDOMNode> root;
  ASSERT_EQ(doc->get_firstChild(root.Put()), S_OK);
  EXPECT_EQ(Name(root.Get()), "soap:Envelope");
  EXPECT_EQ(BaseName(root.Get()), "Envelope");

  com::ComPtr<IXMLDOMNode> body = Select(doc.Get(), "soap:Envelope/soap:Body");
  ASSERT_TRUE(body);
  com::ComPtr<IXMLDOMNode> method;
  ASSERT_EQ(body->get_firstChild(method.Put()), S_OK);
  EXPECT_EQ(Name(method.Get()), "GetRemoteTime");
  EXPECT_EQ(BaseName(method.Get()), "GetRemoteTime");
  com::ComPtr<IXMLDOMNode> none;
  EXPECT_EQ(method->get_firstChild(none.Put()), S_FALSE);
  EXPECT_FALSE(none);

  doc = Loaded(kResponse);
  com::ComPtr<IXMLDOMNode> response =
      Select(doc.Get(), "SOAP-ENV:Envelope/SOAP-ENV:Body/m:GetRemoteTimeResponse");
  ASSERT_TRUE(response);
  EXPECT_EQ(BaseName(response.Get()), "GetRemoteTimeResponse");
  EXPECT_EQ(Name(response.Get()), "m:GetRemoteTimeResponse");
  // The element has no text directly in it. Its value is gathered from the return element below,
  // so it equals the value read there.
  EXPECT_EQ(Text(response.Get()), "2000-9-6T13:5:9");
  com::ComPtr<IXMLDOMNode> ret;
  ASSERT_EQ(response->get_firstChild(ret.Put()), S_OK);
  com::ComPtr<IXMLDOMNode> text;
  // The text inside an element is a node of its own, with the fixed name #text, no base name and
  // no children.
  ASSERT_EQ(ret->get_firstChild(text.Put()), S_OK);
  EXPECT_EQ(Name(text.Get()), "#text");
  EXPECT_EQ(BaseName(text.Get()), "");
  EXPECT_EQ(Text(text.Get()), "2000-9-6T13:5:9");
  EXPECT_EQ(Xml(text.Get()), "2000-9-6T13:5:9");
  EXPECT_EQ(text->get_firstChild(none.Put()), S_FALSE);

  // An empty element has an empty text; an empty document has no child.
  doc = Loaded(kRequest);
  com::ComPtr<IXMLDOMNode> empty =
      Select(doc.Get(), "SOAP-ENV:Envelope/SOAP-ENV:Body/m:GetRemoteTime");
  ASSERT_TRUE(empty);
  EXPECT_EQ(Text(empty.Get()), "");
  com::ComPtr<IXMLDOMDocument> blank = NewDocument();
  EXPECT_EQ(blank->get_firstChild(none.Put()), S_FALSE);
  EXPECT_EQ(Name(blank.Get()), "#document");
  EXPECT_EQ(Text(blank.Get()), "");

  // The node is valid and empty, so these codes come from the null out pointer rather than from
  // the lack of content.
  EXPECT_EQ(empty->get_firstChild(nullptr), E_POINTER);
  EXPECT_EQ(empty->get_baseName(nullptr), E_POINTER);
  EXPECT_EQ(empty->get_nodeName(nullptr), E_POINTER);
  EXPECT_EQ(empty->get_nodeTypedValue(nullptr), E_POINTER);
}

TEST_F(DomDocument, NodesKeepTheirTreeAlive) {
  // Declared outside the block so that it outlives the document it is taken from.
  com::ComPtr<IXMLDOMNode> ret;
  {
    com::ComPtr<IXMLDOMDocument> doc = Loaded(kResponse);
    ret = Select(doc.Get(), "SOAP-ENV:Envelope/SOAP-ENV:Body/m:GetRemoteTimeResponse/return");
    ASSERT_TRUE(ret);
    // Loading other text replaces the document's content, not the node's.
    VARIANT_BOOL ok = VARIANT_FALSE;
    ASSERT_EQ(Load(doc.Get(), kFault, &ok), S_OK);
    EXPECT_EQ(Text(ret.Get()), "2000-9-6T13:5:9");
  }
  // The document's last outside reference is gone; the node still works.
  EXPECT_EQ(Xml(ret.Get()), "<return>2000-9-6T13:5:9</return>");
  // With the document pointer released, selecting from the node must still work and report an
  // ordinary miss.
  EXPECT_FALSE(Select(ret.Get(), "x"));
}

TEST_F(DomDocument, EachCallClearsStaleErrorInfo) {
  com::ComPtr<IXMLDOMDocument> doc = Loaded(kResponse);
  // Planted on the calling thread, where a later GetErrorInfo would return it unless the call in
  // between clears it. Both outcomes are tried: a successful selection, then a text that does not
  // load.
  com::SetErrorDescription(u"stale");
  EXPECT_TRUE(Select(doc.Get(), "SOAP-ENV:Envelope"));
  com::ComPtr<IErrorInfo> info;
  EXPECT_EQ(GetErrorInfo(0, info.Put()), S_FALSE);

  com::SetErrorDescription(u"stale");
  VARIANT_BOOL ok = VARIANT_TRUE;
  EXPECT_EQ(Load(doc.Get(), std::string("<a>"), &ok), S_FALSE);
  EXPECT_EQ(GetErrorInfo(0, info.Put()), S_FALSE);
}

TEST_F(DomDocument, AnswersOnlyItsInterfaces) {
  com::ComPtr<IXMLDOMDocument> doc = NewDocument();
  com::ComPtr<IXMLDOMNode> asNode;
  EXPECT_EQ(doc->QueryInterface(IID_IXMLDOMNode, asNode.PutVoid()), S_OK);
  com::ComPtr<IUnknown> asOther;
  // A real interface that the document does not implement, so the answer must be the standard
  // refusal.
  EXPECT_EQ(doc->QueryInterface(IID_IErrorInfo, asOther.PutVoid()), E_NOINTERFACE);

  com::ComPtr<IXMLDOMDocument> loaded = Loaded(kResponse);
  com::ComPtr<IXMLDOMNode> node = Select(loaded.Get(), "SOAP-ENV:Envelope");
  ASSERT_TRUE(node);
  com::ComPtr<IXMLDOMDocument> nodeAsDocument;
  // A document also answers as a node, but an element does not answer as a document.
  EXPECT_EQ(node->QueryInterface(IID_IXMLDOMDocument, nodeAsDocument.PutVoid()), E_NOINTERFACE);
}

// Eight threads each create, load and query 200 documents. They count failures in an atomic that
// the main thread checks after joining them.
TEST_F(DomDocument, DocumentsOnManyThreadsAtOnce) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&failures, t] {
      if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) {
        ++failures;
        return;
      }
      for (int i = 0; i < 200; ++i) {
        com::ComPtr<IXMLDOMDocument> doc;
        if (CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                             doc.PutVoid()) != S_OK) {
          // Leaves the loop rather than the thread, so CoUninitialize still balances the
          // successful initialisation.
          ++failures;
          break;
        }
        // Differs for each thread and turn, so a result taken from another thread's document would
        // not match. Thread 3 on turn 17 expects 2000-9-3T13:5:17.
        const std::string time = "2000-9-" + std::to_string(t) + "T13:5:" + std::to_string(i);
        const std::string text = testsupport::SuccessReplyAt(time);
        com::Bstr bstr(win32::AnsiToWide(text));
        VARIANT_BOOL ok = VARIANT_FALSE;
        com::Bstr path(
            std::u16string_view(u"SOAP-ENV:Envelope/SOAP-ENV:Body/m:GetRemoteTimeResponse/return"));
        com::ComPtr<IXMLDOMNode> ret;
        com::Variant value;
        // The order matters: || stops at the first failed step, so ret is not used unless the
        // selection returned a node, and value is not read unless it was filled.
        if (doc->loadXML(bstr.Get(), &ok) != S_OK ||
            doc->selectSingleNode(path.Get(), ret.Put()) != S_OK ||
            ret->get_nodeTypedValue(value.Put()) != S_OK ||
            win32::WideToAnsi(BstrView(value.Get().bstrVal)) != time) {
          ++failures;
        }
      }
      // The documents, nodes and values are local to each turn of the loop, so they are released
      // before COM is shut down on this thread.
      CoUninitialize();
    });
  }
  // Joining first keeps failures alive for the threads that refer to it and makes the count final
  // before it is checked.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
}

// A plain TEST, because the fixture's SetUp would initialise COM and defeat the purpose.
TEST(DomDocumentWithoutCom, CreationNeedsCom) {
  // Makes the precondition explicit: if an earlier test had left COM initialised, creation could
  // succeed and the check below would mislead.
  ASSERT_EQ(com::test::CoInitializeCount(), 0);
  com::ComPtr<IXMLDOMDocument> doc;
  EXPECT_EQ(
      CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument, doc.PutVoid()),
      CO_E_NOTINITIALIZED);
  EXPECT_FALSE(doc);
}

}  // namespace
