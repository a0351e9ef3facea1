#include "xmlservices/XmlServices.h"

#include "platform/com/Guards.h"
#include "platform/com/Runtime.h"
#include "platform/win32/Win32.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

// Many loads on one thread: what one load leaves behind must not
// change the next one, and a document must not depend on the thread or the
// parser that read it.

namespace {

using namespace std::string_literals;

class DomDocumentParser : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }

  static com::ComPtr<IXMLDOMDocument> NewDocument() {
    com::ComPtr<IXMLDOMDocument> doc;
    EXPECT_EQ(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_ALL, IID_IXMLDOMDocument,
                               doc.PutVoid()),
              S_OK);
    return doc;
  }
  static bool Loads(IXMLDOMDocument* doc, std::u16string_view text) {
    com::Bstr bstr(text);
    VARIANT_BOOL ok = VARIANT_FALSE;
    const HRESULT hr = doc->loadXML(bstr.Get(), &ok);
    EXPECT_EQ(hr, ok == VARIANT_TRUE ? S_OK : S_FALSE);
    return ok == VARIANT_TRUE;
  }
  static std::string Xml(IXMLDOMNode* node) {
    com::Bstr xml;
    EXPECT_EQ(node->get_xml(xml.Put()), S_OK);
    return win32::WideToAnsi(xml.View());
  }
};

// The parser's dictionary of names would fill up (about 10 MB) and refuse
// every later text if one parser kept every name it ever read.
TEST_F(DomDocumentParser, ManyDistinctLongNamesOnOneThreadKeepLoading) {
  com::ComPtr<IXMLDOMDocument> doc = NewDocument();
  for (int i = 0; i < 400; ++i) {
    const std::u16string name =
        u"n" + win32::AnsiToWide(std::to_string(i)) + std::u16string(40000, u'x');
    const std::u16string text = u"<" + name + u" a=\"1\"/>";
    if (!Loads(doc.Get(), text)) {
      ADD_FAILURE() << "document " << i << " did not load";
      break;
    }
  }
  EXPECT_TRUE(Loads(doc.Get(), u"<a><b>text</b></a>"));
  EXPECT_EQ(Xml(doc.Get()), "<a><b>text</b></a>");
}

// Each text is loaded right after one that left the thread's parser
// somewhere unusual: cut short inside bindings, stopped at a DOCTYPE, or
// with tables grown by many attributes and bindings. The next text must
// load exactly as on a parser of its own.
TEST_F(DomDocumentParser, WhatATextLeavesBehindDoesNotReachTheNext) {
  std::u16string manyAttributes = u"<a";
  std::u16string manyBindings = u"<a";
  // As many as a tag may have: enough to grow the parser's tables.
  for (std::size_t i = 0; i < xmlservices::kMaxAttributesPerTag; ++i) {
    const std::u16string n = win32::AnsiToWide(std::to_string(i));
    manyAttributes += u" x" + n + u"='" + n + u"'";
    manyBindings += u" xmlns:p" + n + u"='urn:" + n + u"'";
  }
  manyAttributes += u"/>";
  manyBindings += u"><p7:b/></a>";
  struct Case {
    const char* name;
    std::u16string before;
    bool beforeLoads;
    std::u16string text;
    bool loads;
    std::string xml;
  };
  const Case cases[] = {
      // The bindings of an unfinished text stay on the parser's stack unless
      // dropped, and would declare p for the next text.
      {"bindings of a text cut short", u"<a xmlns:p='urn:p'><b xmlns:q='urn:q'>", false, u"<p:c/>",
       false, ""},
      {"bindings of a text cut short, then a sound one", u"<a xmlns:p='urn:p'><p:b>", false,
       u"<p:c xmlns:p='urn:x'/>", true, "<p:c xmlns:p=\"urn:x\"/>"},
      {"a DOCTYPE stops the parse", u"<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>", false,
       u"<a>&amp;</a>", true, "<a>&amp;</a>"},
      {"an entity of an earlier DOCTYPE is not declared", u"<!DOCTYPE a [<!ENTITY e 'x'>]><a/>",
       false, u"<a>&e;</a>", false, ""},
      {"many attributes", manyAttributes, true, u"<a x='1'/>", true, "<a x=\"1\"/>"},
      {"many bindings", manyBindings, true, u"<p7:a/>", false, ""},
      {"a text cut inside a CDATA section", u"<a><![CDATA[xx", false, u"<a>]]&gt;</a>", true,
       "<a>]]&gt;</a>"},
  };
  com::ComPtr<IXMLDOMDocument> doc = NewDocument();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Loads(doc.Get(), c.before), c.beforeLoads);
    EXPECT_EQ(Loads(doc.Get(), c.text), c.loads);
    EXPECT_EQ(Xml(doc.Get()), c.xml);
  }
}

// A text that looks like UTF-16 or UCS-4 in its first bytes is UTF-8 with
// NULs here, which XML does not allow.
TEST_F(DomDocumentParser, TextsWithNulsDoNotLoadAsOtherEncodings) {
  struct Case {
    const char* name;
    std::u16string text;
  };
  const Case cases[] = {
      {"UTF-16LE declaration",
       u"<\0?\0x\0m\0l\0 \0v\0e\0r\0s\0i\0o\0n\0=\0'\0"
       u"1\0.\0"
       u"0\0'\0?\0>\0<\0a\0/\0>\0"s},
      {"UTF-16BE element",
       u"\0<\0?\0x\0m\0l\0 \0v\0e\0r\0s\0i\0o\0n\0=\0'\0"
       u"1\0.\0"
       u"0\0'\0?\0>\0<\0a\0/\0>"s},
      {"UCS-4LE element", u"<\0\0\0a\0\0\0/\0\0\0>\0\0\0"s},
  };
  com::ComPtr<IXMLDOMDocument> doc = NewDocument();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Loads(doc.Get(), c.text));
    EXPECT_EQ(Xml(doc.Get()), "");
  }
}

// Documents outlive the thread that parsed them and are released on
// another (the sanitizer build shows a tree that still points into a freed
// parser).
TEST_F(DomDocumentParser, DocumentsOutliveTheThreadThatLoadedThem) {
  std::vector<com::ComPtr<IXMLDOMNode>> nodes(4);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < nodes.size(); ++t) {
    threads.emplace_back([&nodes, t] {
      ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
      {
        com::ComPtr<IXMLDOMDocument> doc = NewDocument();
        const std::u16string text = u"<m:r xmlns:m=\"urn:t\" k=\"v\"><m:v" +
                                    win32::AnsiToWide(std::to_string(t)) + u">a</m:v" +
                                    win32::AnsiToWide(std::to_string(t)) + u"> </m:r>";
        ASSERT_TRUE(Loads(doc.Get(), text));
        com::Bstr path(std::u16string_view(u"m:r"));
        ASSERT_EQ(doc->selectSingleNode(path.Get(), nodes[t].Put()), S_OK);
      }
      CoUninitialize();
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::size_t t = 0; t < nodes.size(); ++t) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(nodes[t]);
    const std::string n = std::to_string(t);
    EXPECT_EQ(Xml(nodes[t].Get()),
              "<m:r xmlns:m=\"urn:t\" k=\"v\"><m:v" + n + ">a</m:v" + n + "></m:r>");
    nodes[t].Reset();
  }
}

}  // namespace
