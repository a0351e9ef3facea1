/*
 * Runs ReadRequestShape, which reads a request body as plain text, side by side with loading the
 * same body into an XML document and looking up the call there. One table holds bodies that the
 * reading must take, and there both ways must give the same call name. The other holds bodies for
 * which the reading must return nullopt, with a flag for whether the document loads them. An empty
 * result thus means "ask the document" and not "malformed". The fixture initialises COM because a
 * document is created for each row.
 */
#include "extension/RequestShape.h"

#include "platform/com/Guards.h"
#include "platform/com/Runtime.h"
#include "platform/win32/Win32.h"
#include "tests/extension/FakeRequest.h"
#include "xmlservices/XmlServices.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

// The quick reading of request bodies against the request document: what
// it takes must load, and must show the method's checks what the document
// shows them; what it cannot be sure of it leaves to the document.

namespace servertest {
namespace {

// What the request document gives the method's checks: whether the text
// loads, and the base name of the Body's first child (nullopt when there
// is no Body or no child).
struct DocumentView {
  // Stays false, with no call name, when the text is refused, so a default view describes a body
  // that did not load.
  bool loads = false;
  // Absent and empty are different answers. A Body holding only blanks has a child whose base name
  // is empty and gives "", while an empty Body gives nullopt. Blanks in front of a call element do
  // not count as the first child.
  std::optional<std::string> callName;
};

// Walks from the text to the Body to its first child and returns at the first stage that yields
// nothing, leaving the later fields at their defaults. Only steps that must work for a loaded
// document are checked with EXPECT. A refused text or an absent node is an ordinary result here.
DocumentView ViewThroughDocument(std::string_view body) {
  DocumentView view;
  com::ComPtr<IXMLDOMDocument> document;
  EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                             document.PutVoid()),
            S_OK);
  const com::Bstr text(win32::AnsiToWide(body));
  // Starts as VARIANT_FALSE because the HRESULT of the load is dropped. The flag alone decides,
  // and a call that left it alone counts as a refusal.
  VARIANT_BOOL loaded = VARIANT_FALSE;
  (void)document->loadXML(text.Get(), &loaded);
  view.loads = loaded == VARIANT_TRUE;
  if (!view.loads) return view;

  // The variant takes over the string that Detach() gives up, so the type tag and the pointer have
  // to be set together for it to be freed properly.
  com::Variant selection;
  selection.Get().vt = VT_BSTR;
  selection.Get().bstrVal =
      com::Bstr(std::u16string_view(u"xmlns:SOAP-ENV='http://schemas.xmlsoap.org/soap/envelope/'"))
          .Detach();
  // Must come before the selection below, whose path uses the prefix SOAP-ENV. The prefix is
  // resolved through this property and not through the request, so an envelope written with s: or
  // with a default namespace is found as well.
  EXPECT_EQ(document->setProperty(com::Bstr(std::u16string_view(u"SelectionNamespaces")).Get(),
                                  selection.Get()),
            S_OK);
  // The path fixes the place of the Body: a direct child of a root Envelope, both in the SOAP 1.1
  // namespace. A Body inside the Header is not found, and with two of them the first is taken.
  com::ComPtr<IXMLDOMNode> soapBody;
  (void)document->selectSingleNode(
      com::Bstr(std::u16string_view(u"SOAP-ENV:Envelope/SOAP-ENV:Body")).Get(), soapBody.Put());
  if (!soapBody) return view;
  com::ComPtr<IXMLDOMNode> call;
  (void)soapBody->get_firstChild(call.Put());
  // A Body without children leaves call null, so the view has loaded text but no call name.
  if (!call) return view;
  com::Bstr name;
  EXPECT_EQ(call->get_baseName(name.Put()), S_OK);
  view.callName = win32::WideToAnsi(name.View());
  return view;
}

class RequestShapeTest : public ::testing::Test {
 protected:
  // Accepts S_FALSE as well, which COM returns for a thread that is already initialised. That
  // result also has to be balanced by the CoUninitialize in TearDown.
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override { CoUninitialize(); }
};

// Binds m: next to s:, so the rows can use m: names without declaring them. A row that needs an
// undeclared prefix uses another one, such as u:.
constexpr std::string_view kEnvelopeStart =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:m=\"urn:m\">";
constexpr std::string_view kEnvelopeEnd = "</s:Envelope>";

// An envelope with the s: prefix holding this content.
std::string In(std::string_view content) {
  // The content is put in as it is. Rows use this to build broken documents, for instance an
  // element left open before the envelope's end tag.
  return std::string(kEnvelopeStart) + std::string(content) + std::string(kEnvelopeEnd);
}
// The same with this Body content.
std::string InBody(std::string_view content) {
  return In("<s:Body>" + std::string(content) + "</s:Body>");
}

// One expected call name serves both readings. It is nullopt where the text is well-formed but has
// no Body in the right place or no child in it.
struct Taken {
  const char* name;
  std::string body;
  std::optional<std::string> callName;
};

// Bodies as SOAP clients write them: the reading takes each, and sees what
// the document sees.
TEST_F(RequestShapeTest, CommonBodiesAreReadAsTheDocumentReadsThem) {
  // Several rows rest on names being compared by namespace and not by prefix. In the row with ns2,
  // the Body has another prefix than its Envelope but the same namespace, so it counts. A prefix
  // may be used in a tag before its declaration, so the declarations of a whole tag have to be
  // known before its names are resolved. The attributes m:a, a and s:a do not clash, because an
  // attribute without a prefix is in no namespace.
  const Taken cases[] = {
      {"the client's request", std::string(ClientRequest()), "GetRemoteTime"},
      {"a declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + InBody("<m:GetTime/>"),
       "GetTime"},
      {"a declaration in single quotes, without encoding",
       "<?xml version='1.0' ?>" + InBody("<m:a/>"), "a"},
      {"indentation everywhere",
       "\n " + In("\n  <s:Body>\n    <m:GetRemoteTime>\n    </m:GetRemoteTime>\n  </s:Body>\n") +
           "\r\n",
       "GetRemoteTime"},
      {"a Header before the Body", In("<s:Header><m:h a='1'/></s:Header><s:Body><m:x/></s:Body>"),
       "x"},
      {"only the first Body counts", In("<s:Body><m:first/></s:Body><s:Body><m:second/></s:Body>"),
       "first"},
      {"the envelope in the default namespace",
       "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Body>"
       "<GetRemoteTime xmlns=\"urn:m\"/></Body></Envelope>",
       "GetRemoteTime"},
      {"the call declares its own prefix", InBody("<n:Call xmlns:n=\"urn:n\"/>"), "Call"},
      {"a prefix declared after its use in one tag",
       InBody("<n:Call n:a=\"1\" xmlns:n=\"urn:n\"/>"), "Call"},
      {"a prefix declared again further in",
       InBody("<m:Call xmlns:m=\"urn:other\"><m:x xmlns:m=\"urn:m\"/></m:Call>"), "Call"},
      {"the same local name in two namespaces", InBody("<m:c m:a='1' a='2' s:a='3'/>"), "c"},
      {"arguments with text", InBody("<m:Add><a>1</a><b>two words, 3.5/x</b></m:Add>"), "Add"},
      {"attributes of every common kind",
       "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
       " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
       " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
       " soap:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
       "<soap:Body><tns:GetRemoteTime xmlns:tns=\"localhost:8080\" xsi:type = 'x:y'/>"
       "</soap:Body></soap:Envelope>",
       "GetRemoteTime"},
      {"a second prefix for the envelope namespace on the Body",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope"
       " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:ns1=\"localhost:8080\""
       " xmlns:ns2=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Header/>"
       "<ns2:Body><ns1:GetRemoteTime/></ns2:Body></SOAP-ENV:Envelope>",
       "GetRemoteTime"},
      {"the call in a default namespace of its own",
       InBody("<GetRemoteTime xmlns=\"localhost:8080\" xsi:nil=\"true\""
              " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" />"),
       "GetRemoteTime"},
      {"a namespace name that is no URI",
       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/"
       "soap/envelope/\" xmlns:m=\"a b %\"><s:Body><m:Call/>"
       "</s:Body></s:Envelope>",
       "Call"},
      {"an empty Body", InBody(""), std::nullopt},
      {"an empty Body element", In("<s:Body/>"), std::nullopt},
      {"a Body of blanks", InBody(" \n "), ""},
      {"no Body", In("<s:Header/>"), std::nullopt},
      {"a Body in another namespace", In("<m:Body><m:x/></m:Body>"), std::nullopt},
      {"a Body below the Header", In("<s:Header><s:Body><m:x/></s:Body></s:Header>"), std::nullopt},
      {"a SOAP 1.2 envelope",
       "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"><e:Body><m:x xmlns:m='u'/>"
       "</e:Body></e:Envelope>",
       std::nullopt},
      {"a root that is no Envelope",
       "<s:Body xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
       "<s:x/></s:Body>",
       std::nullopt},
      {"an end tag with blanks", InBody("<m:x></m:x >"), "x"},
  };
  for (const Taken& c : cases) {
    SCOPED_TRACE(c.name);
    const DocumentView document = ViewThroughDocument(c.body);
    // Ends the whole test, not just this row, since the comparison below means little for a text
    // that did not load.
    ASSERT_TRUE(document.loads);
    // The table is checked against the document first, so a wrong expectation in a row can be told
    // apart from a wrong reading.
    EXPECT_EQ(document.callName, c.callName);
    const std::optional<RequestShape> shape = ReadRequestShape(c.body);
    // Has to stop here on an empty result, because the next line dereferences the shape.
    ASSERT_TRUE(shape.has_value());
    EXPECT_EQ(shape->callName, c.callName);
  }
}

// The reading must decline in either case. The flag records which of the two reasons applies, and
// the document confirms it.
struct Left {
  const char* name;
  std::string body;
  bool loads;  // whether the document takes it
};

// Bodies the reading must not take: every one the document refuses (so a
// call with it never gets a method's reply), and well-formed ones outside
// what the reading knows, which the document answers.
TEST_F(RequestShapeTest, WhatItIsNotSureOfIsLeftToTheDocument) {
  // Twenty nested elements inside Envelope, Body and m:x make 23 levels. The tags balance, so the
  // depth is the only reason to decline.
  const std::string deep = [] {
    std::string open, close;
    for (int i = 0; i < 20; ++i) {
      open += "<a>";
      close = "</a>" + close;
    }
    return InBody("<m:x>" + open + close + "</m:x>");
  }();
  // The names run from a0 to a19 and are all different, so the rule against repeated attributes
  // cannot be what makes the reading decline.
  const std::string manyAttributes = [] {
    std::string tag = "<m:x";
    for (int i = 0; i < 20; ++i) tag += " a" + std::to_string(i) + "='v'";
    return InBody(tag + "/>");
  }();
  // Some rows depend on exact numbers. The NUL row passes the length 14 (5 for the start tag, 3
  // for the text, 6 for the end tag), as a plain C string would end at the NUL. The cut at 60
  // falls inside the envelope's namespace value, which begins at offset 21 and is 41 characters
  // long, so the quote is left open. In the row with an attribute twice by namespace, n is bound
  // to urn:m just like m, which makes m:a and n:a the same attribute.
  const Left cases[] = {
      // The document refuses these.
      {"an empty text", "", false},
      {"blanks only", "  \n", false},
      {"an undeclared prefix", InBody("<u:x/>"), false},
      {"an undeclared attribute prefix", InBody("<m:x u:a='1'/>"), false},
      {"an attribute twice", InBody("<m:x a='1' a='2'/>"), false},
      {"an attribute twice by namespace", InBody("<m:x xmlns:n='urn:m' m:a='1' n:a='2'/>"), false},
      {"a prefix declared twice in one tag", InBody("<m:x xmlns:n='u' xmlns:n='v'/>"), false},
      {"the default namespace declared twice", InBody("<x xmlns='u' xmlns='v'/>"), false},
      {"a prefix bound to the empty name", InBody("<m:x xmlns:n=''/>"), false},
      {"a prefix bound to the xml namespace",
       InBody("<m:x xmlns:n='http://www.w3.org/XML/1998/namespace'/>"), false},
      {"a prefix bound to the xmlns namespace",
       InBody("<m:x xmlns:n='http://www.w3.org/2000/xmlns/'/>"), false},
      {"the xmlns prefix declared", InBody("<m:x xmlns:xmlns='urn:x'/>"), false},
      {"an end tag of another name", InBody("<m:x></m:y>"), false},
      {"an end tag of another prefix", InBody("<m:x></s:x>"), false},
      {"an element left open", In("<s:Body><m:x>"), false},
      {"the root left open", std::string(kEnvelopeStart) + "<s:Body/>", false},
      {"an end tag too many", InBody("<m:x/>") + "</s:Envelope>", false},
      {"a second root", InBody("<m:x/>") + "<a/>", false},
      {"text after the root", InBody("<m:x/>") + "x", false},
      {"text before the root", "x" + InBody("<m:x/>"), false},
      {"no blank between attributes", InBody("<m:x a='1'b='2'/>"), false},
      {"an unquoted value", InBody("<m:x a=1/>"), false},
      {"a value left open", InBody("<m:x a='1/>"), false},
      {"< in a value", InBody("<m:x a='<'/>"), false},
      {"a lone &", InBody("<m:x>a & b</m:x>"), false},
      {"]]> in text", InBody("<m:x>a ]]> b</m:x>"), false},
      {"a name with two colons", InBody("<m:x:y/>"), false},
      {"a name starting with a digit", InBody("<m:1x/>"), false},
      {"an empty local name", InBody("<m:/>"), false},
      {"a declaration after blanks", " <?xml version='1.0'?>" + InBody("<m:x/>"), false},
      {"a declaration without version", "<?xml encoding='UTF-8'?>" + InBody("<m:x/>"), false},
      {"a NUL", InBody(std::string("<m:x>a\0b</m:x>", 14)), false},
      {"a DOCTYPE", "<!DOCTYPE e>" + InBody("<m:x/>"), false},
      {"a cut-off text", InBody("<m:x/>").substr(0, 60), false},
      // Well-formed, but outside what the reading knows.
      {"a comment", InBody("<!-- c --><m:x/>"), true},
      {"a processing instruction", InBody("<?p x?><m:x/>"), true},
      {"a CDATA section", InBody("<m:x><![CDATA[a]]></m:x>"), true},
      {"a character reference", InBody("<m:x a='&#65;'/>"), true},
      {"an entity reference", InBody("<m:x>&lt;</m:x>"), true},
      {"text beside the call", InBody("t<m:x/>"), true},
      {"text beside the Body", In("t<s:Body><m:x/></s:Body>"), true},
      {"non-ASCII text", InBody("<m:x>caf\xC3\xA9</m:x>"), true},
      {"a non-ASCII name", InBody("<m:caf\xC3\xA9/>"), true},
      {"a byte order mark", "\xEF\xBB\xBF" + InBody("<m:x/>"), true},
      {"a tab in a value", InBody("<m:x a='\t'/>"), true},
      {"another encoding declared",
       "<?xml version='1.0' encoding='ISO-8859-1'?>" + InBody("<m:x/>"), true},
      {"standalone declared", "<?xml version='1.0' standalone='yes'?>" + InBody("<m:x/>"), true},
      {"an xml: attribute", InBody("<m:x xml:lang='en'/>"), true},
      {"a name starting with xml", InBody("<m:xmlCall/>"), true},
      {"a name starting with xml in other cases", InBody("<m:XmLCall/>"), true},
      {"a prefix starting with xml", InBody("<XMLm:Call xmlns:XMLm='urn:m'/>"), true},
      {"the default namespace undeclared", InBody("<x xmlns=''/>"), true},
      {"deeper than the reading goes", deep, true},
      {"more attributes than the reading takes", manyAttributes, true},
      {"a name longer than the reading takes", InBody("<m:" + std::string(300, 'n') + "/>"), true},
  };
  for (const Left& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the row itself: a body listed as well-formed must load, otherwise the reading would
    // be declining it for another reason than the row says.
    EXPECT_EQ(ViewThroughDocument(c.body).loads, c.loads);
    // Both checks are EXPECT, so one wrong row does not hide the results of those after it.
    EXPECT_FALSE(ReadRequestShape(c.body).has_value());
  }
}

}  // namespace
}  // namespace servertest
