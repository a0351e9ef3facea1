/*
 * Pins the exact text that elements, attribute sets, namespace sets, containers and the envelope
 * write to a stream, along with the result codes and std::cerr lines that accompany failures. Many
 * tests are tables: a row has a name, a setup function that changes a fresh object, and the whole
 * string expected from streaming it, so a changed blank or order shows up under that row's name.
 * Identifier and prefix tests build a small tree first, because the answer depends on which
 * element hands out an identifier and which one is asked about it. The failure tests pass a
 * missing, failed or size-limited stream, or a child that throws, and check how far the output got
 * and who reported the error.
 */
#include "soap/SoapElement.h"

#include "SoapTestSupport.h"

#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using soaptest::CerrCapture;

// The streamed text of one element, which must stream without a report line.
std::string Streamed(CSoapElement& element) {
  std::ostringstream out;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void. On
  // failure the partial text still goes back to the caller, whose own comparison then shows how
  // far streaming got.
  EXPECT_EQ(element.Stream(&out), S_OK);
  return out.str();
}

// Adds nothing to its base. The separate name groups these tests, and the inherited SetUp and
// TearDown divert std::cerr around each one.
class ElementTest : public CerrCapture {};

// The rows walk through the combinations of name and text: neither gives nothing, text alone is
// written bare, a name alone gives <Item />, and both give an opening tag, the text and a closing
// tag. Prefix, CDATA, declarations and attributes are then added to those basic forms.
TEST_F(ElementTest, LayoutFollowsNameTextAndPrefix) {
  struct Case {
    const char* name;
    std::function<void(CSoapElement&)> setup;
    const char* expected;
  };
  const Case cases[] = {
      {"new element writes nothing", [](CSoapElement&) {}, ""},
      {"text without name is written alone", [](CSoapElement& e) { e.SetText("hello", false); },
       "hello"},
      {"name without text closes itself", [](CSoapElement& e) { e.SetName("Item"); }, "<Item />"},
      {"name and text, no blanks",
       [](CSoapElement& e) {
         e.SetName("Item");
         e.SetText("42", false);
       },
       "<Item>42</Item>"},
      {"standard prefix",
       [](CSoapElement& e) {
         e.SetName("Array");
         // The element has no parent, yet the prefix is found: standard identifiers are resolved
         // without climbing a tree.
         e.SetNamespaceId(kSoapEncNamespaceId);
       },
       "<SOAP-ENC:Array />"},
      {"unresolved identifier leaves an empty prefix before the colon",
       [](CSoapElement& e) {
         e.SetName("Item");
         // No parent exists to ask and the element does not own this identifier, so the lookup
         // fails. Streaming still succeeds and the colon is still written, in both the opening and
         // the closing tag.
         e.SetNamespaceId(0x30004);
         e.SetText("x", false);
       },
       "<:Item>x</:Item>"},
      {"raw text is not escaped",
       [](CSoapElement& e) {
         e.SetName("Item");
         // Markup characters reach the output as they are, so a caller whose text needs escaping
         // has to escape it before SetText.
         e.SetText("a<b & c", false);
       },
       "<Item>a<b & c</Item>"},
      {"CDATA wraps the text",
       [](CSoapElement& e) {
         e.SetName("Item");
         e.SetText("a<b", true);
       },
       "<Item><![CDATA[a<b]]></Item>"},
      {"CDATA holding its own end marker is wrapped unchanged",
       [](CSoapElement& e) {
         e.SetName("Item");
         e.SetText("x]]>y", true);
       },
       "<Item><![CDATA[x]]>y]]></Item>"},
      {"each SetText replaces the whole text, CDATA not remembered",
       [](CSoapElement& e) {
         e.SetName("Item");
         e.SetText("first", true);
         e.SetText("second", false);
       },
       "<Item>second</Item>"},
      {"empty text after text closes the element again",
       [](CSoapElement& e) {
         e.SetName("Item");
         e.SetText("first", false);
         // An empty string counts as no text, which gives the self-closing form and not an opening
         // and closing pair.
         e.SetText("", false);
       },
       "<Item />"},
      {"declarations precede attributes",
       [](CSoapElement& e) {
         e.SetName("Item");
         // Set before the declaration although it is written after it, so the row shows that call
         // order does not matter. The name comes out without a prefix because this element has no
         // parent; under the body, as in WorkedExampleUnderTheBody, an attribute gets SOAP-ENV.
         e.SetAttribute(kMustUnderstandAttribute, true);
         e.SetStandardNamespace(kComNamespaceId, true);
       },
       "<Item xmlns:COM=\"urn:tarvosoap-example-org:com\" mustUnderstand=\"1\" />"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new element for each row, so nothing set by one setup can show up in the next.
    CSoapElement element(nullptr);
    c.setup(element);
    EXPECT_EQ(Streamed(element), c.expected);
  }
  // Checked once after the loop, so it covers all rows, including the unresolved prefix: that case
  // is written out but not reported.
  EXPECT_EQ(ErrorText(), "");
}

// A 300-character name and a 504-character URI would be cut short by any fixed-size buffer of
// ordinary length on the way to the stream. The name has to survive in both tags.
TEST_F(ElementTest, LongNamesAndUrisAreWrittenWhole) {
  const std::string name(300, 'n');
  const std::string uri = "urn:" + std::string(500, 'u');
  CSoapElement element(nullptr);
  element.SetName(name);
  element.SetText("t", false);
  // The identifier is not used afterwards, but the out pointer is required: with null,
  // AddNamespace returns E_POINTER and adds nothing.
  LONG id = 0;
  ASSERT_EQ(element.AddNamespace(uri, "p", &id), S_OK);
  EXPECT_EQ(Streamed(element), "<" + name + " xmlns:p=\"" + uri + "\">t</" + name + ">");
}

TEST_F(ElementTest, WorkedExampleUnderTheBody) {
  CSoapEnvelope envelope(nullptr);
  LONG id = kNoNamespaceId;
  ASSERT_EQ(envelope.AddNamespace("urn:example-service", "m", &id), S_OK);
  // The envelope's identifiers start from 0x10000, and the indexes 0 to 3 belong to the standard
  // namespaces, so the first one added gets index 4.
  ASSERT_EQ(id, 0x10004);

  // The body is named as parent, but the element is not added to the body's children. The parent
  // link is enough for the lookup, which climbs past the body to the envelope that owns 0x10004
  // and finds m there.
  CSoapElement amount(envelope.m_body.get());
  amount.SetName("Amount");
  amount.SetNamespaceId(id);
  amount.SetStandardNamespace(kXsiNamespaceId, true);
  amount.SetAttribute(kRootAttribute, true);
  amount.SetText("42", false);

  const std::string expected =
      "<m:Amount xmlns:xsi=\"http://www.w3.org/1999/XMLSchema-instance\""
      " SOAP-ENV:root=\"1\">42</m:Amount>";
  EXPECT_EQ(Streamed(amount), expected);
  // Streaming changes nothing: a second pass writes the same text again.
  std::ostringstream twice;
  ASSERT_EQ(amount.Stream(&twice), S_OK);
  ASSERT_EQ(amount.Stream(&twice), S_OK);
  EXPECT_EQ(twice.str(), expected + expected);
  EXPECT_EQ(ErrorText(), "");
}

// --- Attributes ---

TEST(AttributesTest, SetAttributeGivesThePreviousFlag) {
  // One SetAttribute call. The expected value is what the call returns: for a single kind, whether
  // that kind was on before the call; for -1, which addresses all four, and for unknown kinds it
  // is false whatever was on.
  struct Step {
    LONG kind;
    bool on;
    bool expected;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The steps of a row act on one attribute set, so later steps check the effect of earlier ones.
  // In the third row, -1 switches all four on and then off, and kind 0 answering false afterwards
  // proves the second call cleared it. In the last row, kind 0 answers false after 5, 4 and -2
  // were switched on, and true after 5 was switched off, so unknown kinds neither set nor clear
  // it.
  const Case cases[] = {
      {"one kind on twice",
       {{1, true, false}, {1, true, true}, {1, false, true}, {1, false, false}}},
      {"all four ignore what was on", {{2, true, false}, {-1, true, false}, {2, true, true}}},
      {"all four off", {{-1, true, false}, {-1, false, false}, {0, true, false}}},
      {"unknown kinds change nothing",
       {{5, true, false},
        {4, true, false},
        {-2, true, false},
        {0, true, false},
        {5, false, false},
        {0, true, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSoapAttributes attributes(nullptr);
    for (const Step& s : c.steps) EXPECT_EQ(attributes.SetAttribute(s.kind, s.on), s.expected);
  }
}

TEST(AttributesTest, StreamsSwitchedOnAttributesInKindOrder) {
  CSoapElement owner(nullptr);  // answers identifier 0 with SOAP-ENV
  struct Case {
    const char* name;
    CSoapElement* owner;
    std::function<void(CSoapAttributes&)> setup;
    const char* expected;
  };
  const Case cases[] = {
      {"new set", &owner, [](CSoapAttributes&) {}, ""},
      {"all four, prefixed by the owner", &owner,
       [](CSoapAttributes& a) { a.SetAttribute(kAllAttributes, true); },
       " SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\""
       " SOAP-ENV:mustUnderstand=\"1\""
       " SOAP-ENV:actor=\"http://schemas.xmlsoap.org/soap/actor/next\""
       " SOAP-ENV:root=\"1\""},
      {"all four switched off again", &owner,
       [](CSoapAttributes& a) {
         a.SetAttribute(kAllAttributes, true);
         a.SetAttribute(kAllAttributes, false);
       },
       ""},
      {"no owner, no prefix", nullptr,
       [](CSoapAttributes& a) { a.SetAttribute(kMustUnderstandAttribute, true); },
       " mustUnderstand=\"1\""},
      {"order is by kind, not by call", &owner,
       [](CSoapAttributes& a) {
         a.SetAttribute(kRootAttribute, true);
         a.SetAttribute(kEncodingStyleAttribute, true);
       },
       " SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\""
       " SOAP-ENV:root=\"1\""},
      {"extra texts follow as stored", &owner,
       [](CSoapAttributes& a) {
         // An extra text brings its own leading blank; the set adds none. That is why the next
         // one, "raw", ends up directly against the closing quote of id. The root attribute is set
         // last but still comes first, ahead of the extra texts.
         a.AddExtraAttribute(" id=\"ref-1\"");
         a.AddExtraAttribute("raw");
         a.SetAttribute(kRootAttribute, true);
       },
       " SOAP-ENV:root=\"1\" id=\"ref-1\"raw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSoapAttributes attributes(c.owner);
    c.setup(attributes);
    std::ostringstream out;
    EXPECT_EQ(attributes.StreamAttributes(&out), S_OK);
    EXPECT_EQ(out.str(), c.expected);
  }
}

// Writing a single attribute accepts kinds 0 to 3. The value -1, which SetAttribute takes as all
// four, is refused here like any other unknown kind.
TEST(AttributesTest, UnknownKindWritesNothing) {
  CSoapAttributes attributes(nullptr);
  std::ostringstream out;
  EXPECT_EQ(attributes.StreamAttribute(&out, 4), E_INVALIDARG);
  EXPECT_EQ(attributes.StreamAttribute(&out, -1), E_INVALIDARG);
  EXPECT_EQ(out.str(), "");
}

// --- Namespace declarations ---

TEST(NamespacesTest, SetStandardNamespaceGivesThePreviousFlag) {
  CSoapNamespaces set(nullptr, kNoNamespaceId);
  EXPECT_FALSE(set.SetStandardNamespace(2, true));
  EXPECT_TRUE(set.SetStandardNamespace(2, true));
  // Returns false although kind 2 is already on: the call for all four does not report earlier
  // state.
  EXPECT_FALSE(set.SetStandardNamespace(kAllStandardNamespaces, true));
  // Kind 0 was never set by itself, so true here shows that the call for all four reached it.
  EXPECT_TRUE(set.SetStandardNamespace(0, false));
  EXPECT_FALSE(set.SetStandardNamespace(4, true));
  EXPECT_FALSE(set.SetStandardNamespace(-2, true));
  EXPECT_FALSE(set.SetStandardNamespace(0, true));  // 4 and -2 did not touch kind 0
}

TEST(NamespacesTest, DeclarationsComeStandardFirstThenAddedInOrder) {
  struct Case {
    const char* name;
    std::function<void(CSoapNamespaces&)> setup;
    const char* expected;
  };
  const Case cases[] = {
      {"new set", [](CSoapNamespaces&) {}, ""},
      {"flags 0 and 2, then one added",
       [](CSoapNamespaces& s) {
         // The calls run in the reverse of the expected output: the added namespace first, then
         // kind 2, then kind 0. Standard declarations are still written by kind, and added ones
         // after them.
         LONG id = 0;
         ASSERT_EQ(s.AddNamespace("urn:svc", "m", &id), S_OK);
         s.SetStandardNamespace(2, true);
         s.SetStandardNamespace(0, true);
       },
       " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
       " xmlns:xsi=\"http://www.w3.org/1999/XMLSchema-instance\""
       " xmlns:m=\"urn:svc\""},
      {"all four standard",
       [](CSoapNamespaces& s) { s.SetStandardNamespace(kAllStandardNamespaces, true); },
       " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
       " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\""
       " xmlns:xsi=\"http://www.w3.org/1999/XMLSchema-instance\""
       " xmlns:COM=\"urn:tarvosoap-example-org:com\""},
      {"same prefix twice gives two declarations, empty strings kept",
       [](CSoapNamespaces& s) {
         LONG id = 0;
         ASSERT_EQ(s.AddNamespace("urn:a", "p", &id), S_OK);
         ASSERT_EQ(s.AddNamespace("urn:b", "p", &id), S_OK);
         // Neither string is checked, so the pair is stored and written as xmlns:="". Keeping
         // prefixes unique and non-empty is up to the caller.
         ASSERT_EQ(s.AddNamespace("", "", &id), S_OK);
       },
       " xmlns:p=\"urn:a\" xmlns:p=\"urn:b\" xmlns:=\"\""},
      {"a null out pointer adds nothing",
       [](CSoapNamespaces& s) { ASSERT_EQ(s.AddNamespace("urn:svc", "m", nullptr), E_POINTER); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSoapNamespaces set(nullptr, kNoNamespaceId);
    // An ASSERT that fails inside a setup leaves only that lambda, so the row is still streamed
    // and compared.
    c.setup(set);
    std::ostringstream out;
    EXPECT_EQ(set.StreamDeclarations(&out), S_OK);
    EXPECT_EQ(out.str(), c.expected);
  }
}

TEST(NamespacesTest, IdentifiersHandedOutByBase) {
  CSoapEnvelope envelope(nullptr);
  LONG id = 0;
  ASSERT_EQ(envelope.AddNamespace("urn:one", "m", &id), S_OK);
  // 65540 is 65536 + 4, the same number as 0x10004. The upper 16 bits name the owner of the
  // identifier and the lower 16 bits hold the index.
  EXPECT_EQ(id, 65540);
  ASSERT_EQ(envelope.AddNamespace("urn:two", "n", &id), S_OK);
  EXPECT_EQ(id, 0x10005);
  ASSERT_EQ(envelope.m_body->AddNamespace("urn:three", "b", &id), S_OK);
  // The body has its own base and its own count, so it starts at index 4 even though the envelope
  // has already handed out 4 and 5.
  EXPECT_EQ(id, 0x40004);

  CSoapIndependentElement* method = nullptr;
  ASSERT_EQ(envelope.m_body->AddChild("Call", kNoNamespaceId, &method), S_OK);
  ASSERT_EQ(method->AddNamespace("urn:four", "q", &id), S_OK);
  // An independent element's set has no base, so the declaration is written but no identifier
  // exists by which a name could refer to it.
  EXPECT_EQ(id, kNoNamespaceId);  // no prefix, yet still declared
  std::ostringstream out;
  ASSERT_EQ(method->Stream(&out), S_OK);
  EXPECT_EQ(out.str(), "<Call xmlns:q=\"urn:four\" />");

  // Once the index no longer fits in the low 16 bits the set refuses to grow.
  CSoapNamespaces set(nullptr, kEnvelopeIdBase);
  // Indexes 4 to 0xFFFF make 65532 additions, the last giving 0x10000 + 0xFFFF = 0x1FFFF. One more
  // would carry into the upper half and yield 0x20000, an identifier with a different base, so the
  // set refuses and leaves the out value alone.
  for (LONG index = 4; index <= 0xFFFF; ++index) {
    ASSERT_EQ(set.AddNamespace("u", "p", &id), S_OK);
  }
  EXPECT_EQ(id, 0x1FFFF);
  EXPECT_EQ(set.AddNamespace("u", "p", &id), E_OUTOFMEMORY);
  EXPECT_EQ(id, 0x1FFFF);
}

// An element first checks whether the identifier is a standard one or carries its own base; if
// not, the question goes to its grandparent, not its parent. For the envelope's 0x10004, method
// asks the envelope directly and gets m, whereas return asks the body, which has no grandparent,
// so the lookup ends in E_INVALIDARG. Code that attaches names to elements at a new depth has to
// take this two-level step into account.
TEST(NamespacesTest, PrefixLookupThroughTheTree) {
  // envelope (m = 0x10004) / body (b = 0x40004) / method / return; and a lone root.
  CSoapEnvelope envelope(nullptr);
  CSoapBody& body = *envelope.m_body;
  LONG envelopeId = 0;
  LONG bodyId = 0;
  ASSERT_EQ(envelope.AddNamespace("urn:svc", "m", &envelopeId), S_OK);
  ASSERT_EQ(body.AddNamespace("urn:body", "b", &bodyId), S_OK);
  CSoapIndependentElement* method = nullptr;
  ASSERT_EQ(body.AddChild("GetRemoteTime", envelopeId, &method), S_OK);
  CSoapEmbeddedElement* value = nullptr;
  ASSERT_EQ(method->AddChild("return", kNoNamespaceId, &value), S_OK);
  CSoapElement lone(nullptr);

  // Preloaded into the string before each lookup, so that a prefix written as empty can be told
  // from one that was never written. Index 9 of the envelope is the first kind: it returns S_OK
  // and an empty string.
  const std::string untouched = "untouched";
  struct Case {
    const char* name;
    const CSoapElement* asker;
    LONG identifier;
    HRESULT result;
    std::string prefix;
  };
  const Case cases[] = {
      {"-1 leaves the string as it was", method, kNoNamespaceId, S_OK, untouched},
      {"standard 0 from a lone element", &lone, 0, S_OK, "SOAP-ENV"},
      {"standard 1 from deep down", value, 1, S_OK, "SOAP-ENC"},
      {"standard 3 from the body", &body, 3, S_OK, "COM"},
      {"envelope's own", &envelope, envelopeId, S_OK, "m"},
      {"body asks the envelope's: nobody above", &body, envelopeId, E_INVALIDARG, untouched},
      {"method asks the envelope's: grandparent owns it", method, envelopeId, S_OK, "m"},
      {"return asks the envelope's: body, then nobody", value, envelopeId, E_INVALIDARG, untouched},
      {"body's own", &body, bodyId, S_OK, "b"},
      {"method asks the body's: the hop skips the body", method, bodyId, E_INVALIDARG, untouched},
      {"return asks the body's: grandparent owns it", value, bodyId, S_OK, "b"},
      {"owned index with nothing added is empty", &envelope, 0x10009, S_OK, ""},
      {"owned index of a standard entry", &envelope, 0x10002, S_OK, "xsi"},
      {"lone element owns nothing", &lone, envelopeId, E_INVALIDARG, untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string prefix = untouched;
    EXPECT_EQ(c.asker->GetNamespacePrefix(c.identifier, prefix), c.result);
    EXPECT_EQ(prefix, c.prefix);
  }
}

// --- Containers ---

class ContainerTest : public CerrCapture {
 protected:
  // Has to be declared before m_body: members are initialised in declaration order, and the
  // reference below is bound to the body that this constructor creates.
  CSoapEnvelope m_envelope{nullptr};
  CSoapBody& m_body = *m_envelope.m_body;
};

TEST_F(ContainerTest, EmptyBodyClosesItself) { EXPECT_EQ(Streamed(m_body), "<SOAP-ENV:Body />"); }

TEST_F(ContainerTest, BodyWithMethodElement) {
  LONG id = 0;
  ASSERT_EQ(m_envelope.AddNamespace("urn:svc", "m", &id), S_OK);
  CSoapIndependentElement* method = nullptr;
  ASSERT_EQ(m_body.AddChild("GetRemoteTime", id, &method), S_OK);
  ASSERT_NE(method, nullptr);
  // The prefix m is resolved through the envelope, but its xmlns:m declaration is absent because
  // the envelope writes that in its own opening tag.
  EXPECT_EQ(Streamed(m_body), "<SOAP-ENV:Body><m:GetRemoteTime /></SOAP-ENV:Body>");
}

TEST_F(ContainerTest, ContentsOfIndependentAndEmbeddedElements) {
  struct Case {
    const char* name;
    std::function<void(CSoapIndependentElement&)> setup;
    const char* expected;
  };
  const Case cases[] = {
      {"embedded value with text",
       [](CSoapIndependentElement& e) {
         CSoapEmbeddedElement* v = nullptr;
         ASSERT_EQ(e.AddChild("return", kNoNamespaceId, &v), S_OK);
         v->SetText("T", false);
       },
       "<r><return>T</return></r>"},
      {"embedded value without text closes itself",
       [](CSoapIndependentElement& e) {
         CSoapEmbeddedElement* v = nullptr;
         ASSERT_EQ(e.AddChild("return", kNoNamespaceId, &v), S_OK);
       },
       "<r><return /></r>"},
      {"text alone is written", [](CSoapIndependentElement& e) { e.SetText("plain", false); },
       "<r>plain</r>"},
      {"with children the text is not written",
       [](CSoapIndependentElement& e) {
         // The text is set before the child is added, and it is accepted; the children take its
         // place when the contents are written.
         e.SetText("hidden", false);
         CSoapEmbeddedElement* v = nullptr;
         ASSERT_EQ(e.AddChild("a", kNoNamespaceId, &v), S_OK);
       },
       "<r><a /></r>"},
      {"children in order of addition, duplicates kept",
       [](CSoapIndependentElement& e) {
         CSoapEmbeddedElement* v = nullptr;
         ASSERT_EQ(e.AddChild("a", kNoNamespaceId, &v), S_OK);
         // The text must be set before the next AddChild, which points v at the new child. That is
         // also why b stays empty and "2" lands in the second a.
         v->SetText("1", false);
         ASSERT_EQ(e.AddChild("b", kSoapEnvNamespaceId, &v), S_OK);
         ASSERT_EQ(e.AddChild("a", kNoNamespaceId, &v), S_OK);
         v->SetText("2", false);
       },
       "<r><a>1</a><SOAP-ENV:b /><a>2</a></r>"},
      {"a null out parameter adds nothing",
       [](CSoapIndependentElement& e) {
         EXPECT_EQ(e.AddChild("lost", kNoNamespaceId, nullptr), E_POINTER);
       },
       "<r />"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSoapIndependentElement* element = nullptr;
    // A separate envelope for each row, not the fixture's. The element is owned by this envelope's
    // body, so the envelope has to live until the element has been streamed.
    CSoapEnvelope envelope(nullptr);
    ASSERT_EQ(envelope.m_body->AddChild("r", kNoNamespaceId, &element), S_OK);
    c.setup(*element);
    EXPECT_EQ(Streamed(*element), c.expected);
  }
}

TEST_F(ContainerTest, BodyAddChildWithoutOutParameterAddsNothing) {
  EXPECT_EQ(m_body.AddChild("lost", kNoNamespaceId, nullptr), E_POINTER);
  EXPECT_EQ(Streamed(m_body), "<SOAP-ENV:Body />");
}

TEST_F(ContainerTest, BodyWithTextAndChildrenWritesOnlyChildren) {
  m_body.SetText("hidden", false);
  // Streamed before and after the child is added: the same stored text is written in the first
  // pass and left out in the second, so the choice is made while streaming and not in SetText.
  EXPECT_EQ(Streamed(m_body), "<SOAP-ENV:Body>hidden</SOAP-ENV:Body>");
  CSoapIndependentElement* child = nullptr;
  ASSERT_EQ(m_body.AddChild("c", kNoNamespaceId, &child), S_OK);
  EXPECT_EQ(Streamed(m_body), "<SOAP-ENV:Body><c /></SOAP-ENV:Body>");
}

TEST_F(ContainerTest, FailingChildStopsItsSiblingsAndTheClosingTag) {
  CSoapIndependentElement* list = nullptr;
  ASSERT_EQ(m_body.AddChild("list", kNoNamespaceId, &list), S_OK);
  for (const char* text : {"one", "two", "three"}) {
    CSoapEmbeddedElement* item = nullptr;
    ASSERT_EQ(list->AddChild("item", kNoNamespaceId, &item), S_OK);
    item->SetText(text, false);
  }
  // The stream refuses inside the second child's text.
  const std::string written = "<list><item>one</item><item>t";
  // The limit is the length of that text, 29 bytes: 6 for the list tag, 16 for the first item, 6
  // for the second opening tag and 1 for the "t" of "two". The short write sets the stream's bad
  // bit.
  soaptest::RefusingBuffer buffer(written.size());
  std::ostream out(&buffer);
  // A stream that fails halfway gives the same code as a missing one, E_POINTER, which is the
  // 0x80004003 in the report lines.
  EXPECT_EQ(list->Stream(&out), E_POINTER);
  EXPECT_EQ(buffer.Taken(), written);
  // The lines run from the inside out: the second item's Stream, then the list's contents, then
  // the list's own Stream. The error is passed up unchanged and each of these levels adds its
  // line.
  EXPECT_EQ(ErrorLines(), (std::vector<std::string>{
                              "Internal error while streaming element, 0x80004003.",
                              "Internal error while streaming independent element contents, "
                              "0x80004003.",
                              "Internal error while streaming element, 0x80004003.",
                          }));
}

// A child whose streaming throws what no part of the library raises, as an
// application's own element class might.
template <class Element>
class Throwing : public Element {
 public:
  explicit Throwing(CSoapElement* parent) : Element(parent) {}
  HRESULT Stream(std::ostream*) override { throw std::logic_error("application fault"); }
};

// The two containers, each holding one such child.
class MethodWithThrowingChild : public CSoapIndependentElement {
 public:
  MethodWithThrowingChild() : CSoapIndependentElement(nullptr) {
    // Put into the list directly, because AddChild takes a name and an identifier and creates the
    // library's own child type. Using this as the parent is fine here, since the base class is
    // already constructed when the constructor body runs.
    m_children.push_back(std::make_unique<Throwing<CSoapEmbeddedElement>>(this));
  }
};
class ScopeWithThrowingChild : public CSoapScopingElement {
 public:
  ScopeWithThrowingChild() : CSoapScopingElement(kBodyIdBase, nullptr) {
    m_children.push_back(std::make_unique<Throwing<CSoapIndependentElement>>(this));
  }
};

TEST_F(ContainerTest, ChildThrowingSomethingElseIsTheContainersUnexpectedError) {
  MethodWithThrowingChild method;
  ScopeWithThrowingChild scope;
  struct Case {
    const char* name;
    CSoapElement& container;
    const char* line;  // exactly as the library writes it
  } cases[] = {
      {"independent element", method,
       "Unexpected application error while independent scoping element contents"},
      {"scoping element", scope,
       "Unexpected application error while streaming scoping element contents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one capture, so the line from the previous row has to go before this row's
    // single line can be compared.
    ClearErrors();
    std::ostringstream out;
    // StreamContents is called directly so that just the container's own handler reports. Going
    // through Stream would bring in the outer level as well.
    EXPECT_EQ(c.container.StreamContents(&out), E_UNEXPECTED);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(ErrorLines(), std::vector<std::string>{c.line});
  }
}

// --- Envelope ---

class EnvelopeTest : public CerrCapture {
 protected:
  CSoapEnvelope m_envelope{nullptr};
};

// Stops before the closing bracket so that a test can append further declarations, the encoding
// style and then the rest, in the order in which the envelope writes them.
constexpr char kEnvelopeOpen[] =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"";
constexpr char kEncodingStyle[] =
    " SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"";

// The constructor already creates the body and switches on the SOAP-ENV declaration and the
// encodingStyle attribute, so an envelope nobody has touched is a complete, empty message.
TEST_F(EnvelopeTest, FreshEnvelope) {
  EXPECT_EQ(Streamed(m_envelope),
            std::string(kEnvelopeOpen) + kEncodingStyle + "><SOAP-ENV:Body /></SOAP-ENV:Envelope>");
}

TEST_F(EnvelopeTest, RequestEnvelopeByteForByte) {
  // The client's request: the service namespace as m, one empty method element.
  EXPECT_TRUE(m_envelope.SetAttribute(kEncodingStyleAttribute, true));  // on from the start
  LONG id = kNoNamespaceId;
  // The namespace URI is written exactly as given, even without a scheme.
  ASSERT_EQ(m_envelope.AddNamespace("localhost:8080", "m", &id), S_OK);
  CSoapIndependentElement* method = nullptr;
  ASSERT_EQ(m_envelope.m_body->AddChild("GetRemoteTime", id, &method), S_OK);

  EXPECT_EQ(Streamed(m_envelope),
            "<SOAP-ENV:Envelope"
            " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
            " xmlns:m=\"localhost:8080\""
            " SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
            "<SOAP-ENV:Body>"
            "<m:GetRemoteTime />"
            "</SOAP-ENV:Body>"
            "</SOAP-ENV:Envelope>");
  EXPECT_EQ(ErrorText(), "");
}

TEST_F(EnvelopeTest, DeclarationAndAttributeVariants) {
  struct Case {
    const char* name;
    std::function<void(CSoapEnvelope&)> setup;
    std::string expected;
  };
  const Case cases[] = {
      {"two added namespaces in order, between SOAP-ENV and the attribute",
       [](CSoapEnvelope& e) {
         LONG id = 0;
         ASSERT_EQ(e.AddNamespace("urn:one", "a", &id), S_OK);
         ASSERT_EQ(e.AddNamespace("urn:two", "b", &id), S_OK);
       },
       std::string(kEnvelopeOpen) + " xmlns:a=\"urn:one\" xmlns:b=\"urn:two\"" + kEncodingStyle +
           "><SOAP-ENV:Body /></SOAP-ENV:Envelope>"},
      {"further standard declarations come before the added ones",
       [](CSoapEnvelope& e) {
         LONG id = 0;
         ASSERT_EQ(e.AddNamespace("urn:one", "a", &id), S_OK);
         e.SetStandardNamespace(kXsiNamespaceId, true);
       },
       std::string(kEnvelopeOpen) +
           " xmlns:xsi=\"http://www.w3.org/1999/XMLSchema-instance\" xmlns:a=\"urn:one\"" +
           kEncodingStyle + "><SOAP-ENV:Body /></SOAP-ENV:Envelope>"},
      {"encodingStyle off",
       [](CSoapEnvelope& e) { EXPECT_TRUE(e.SetAttribute(kEncodingStyleAttribute, false)); },
       std::string(kEnvelopeOpen) + "><SOAP-ENV:Body /></SOAP-ENV:Envelope>"},
      {"text and children of the envelope itself never appear",
       [](CSoapEnvelope& e) {
         e.SetText("hidden", false);
         CSoapIndependentElement* stray = nullptr;
         // The call succeeds because the envelope inherits its child list from the scoping
         // element, but the envelope's contents consist of the header, if set, and the body.
         // Message elements therefore belong on m_body.
         ASSERT_EQ(e.AddChild("Stray", kNoNamespaceId, &stray), S_OK);
       },
       std::string(kEnvelopeOpen) + kEncodingStyle + "><SOAP-ENV:Body /></SOAP-ENV:Envelope>"},
      {"a header element goes before the body",
       [](CSoapEnvelope& e) {
         // The header is null until someone assigns it, and the envelope writes it when it is
         // present. It is an ordinary element, so its name and namespace have to be set by hand.
         e.m_header = std::make_unique<CSoapElement>(&e);
         e.m_header->SetName("Header");
         e.m_header->SetNamespaceId(kSoapEnvNamespaceId);
       },
       std::string(kEnvelopeOpen) + kEncodingStyle +
           "><SOAP-ENV:Header /><SOAP-ENV:Body /></SOAP-ENV:Envelope>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CSoapEnvelope envelope(nullptr);
    c.setup(envelope);
    EXPECT_EQ(Streamed(envelope), c.expected);
  }
}

TEST_F(EnvelopeTest, HeaderEntriesAreNotSupported) {
  // Starts out non-null so that the null check below proves the call cleared it.
  CSoapElement* entry = &m_envelope;
  // S_FALSE counts as success for the SUCCEEDED macro, so a caller has to test for this code or
  // check the pointer before using the entry.
  EXPECT_EQ(m_envelope.AddHeaderEntry("Auth", kNoNamespaceId, &entry), S_FALSE);
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(m_envelope.AddHeaderEntry("Auth", kNoNamespaceId, nullptr), E_POINTER);
  EXPECT_EQ(m_envelope.m_header, nullptr);
}

TEST_F(EnvelopeTest, StreamsTheSameTextEveryTime) {
  LONG id = 0;
  ASSERT_EQ(m_envelope.AddNamespace("urn:svc", "m", &id), S_OK);
  CSoapIndependentElement* method = nullptr;
  ASSERT_EQ(m_envelope.m_body->AddChild("Call", id, &method), S_OK);
  const std::string first = Streamed(m_envelope);
  EXPECT_EQ(Streamed(m_envelope), first);
}

// --- Streams that are missing or already failed ---

TEST_F(ElementTest, NullOrFailedStreamGivesEPointerAndNoLine) {
  // The tree, the namespace set and the attribute set are all filled, so that each operation in
  // the table would have something to write to a working stream.
  CSoapEnvelope envelope(nullptr);
  CSoapIndependentElement* method = nullptr;
  ASSERT_EQ(envelope.m_body->AddChild("Call", kSoapEnvNamespaceId, &method), S_OK);
  CSoapEmbeddedElement* value = nullptr;
  ASSERT_EQ(method->AddChild("v", kNoNamespaceId, &value), S_OK);
  value->SetText("1", false);
  CSoapNamespaces namespaces(nullptr, kNoNamespaceId);
  namespaces.SetStandardNamespace(kAllStandardNamespaces, true);
  CSoapAttributes attributes(nullptr);
  attributes.SetAttribute(kAllAttributes, true);

  const std::vector<std::pair<const char*, std::function<HRESULT(std::ostream*)>>> operations = {
      {"envelope Stream", [&](std::ostream* o) { return envelope.Stream(o); }},
      {"envelope opening tag", [&](std::ostream* o) { return envelope.StreamOpeningTag(o); }},
      {"envelope closing tag", [&](std::ostream* o) { return envelope.StreamClosingTag(o); }},
      {"body Stream", [&](std::ostream* o) { return envelope.m_body->Stream(o); }},
      {"body contents", [&](std::ostream* o) { return envelope.m_body->StreamContents(o); }},
      {"independent opening tag", [&](std::ostream* o) { return method->StreamOpeningTag(o); }},
      {"independent closing tag", [&](std::ostream* o) { return method->StreamClosingTag(o); }},
      {"embedded Stream", [&](std::ostream* o) { return value->Stream(o); }},
      {"embedded contents", [&](std::ostream* o) { return value->StreamContents(o); }},
      {"declarations", [&](std::ostream* o) { return namespaces.StreamDeclarations(o); }},
      {"attributes", [&](std::ostream* o) { return attributes.StreamAttributes(o); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    EXPECT_EQ(operation(nullptr), E_POINTER);
    // Either bit alone is enough to be refused, even though the string buffer underneath could
    // still take data; the empty string below confirms that nothing got through.
    for (std::ios::iostate state : {std::ios::failbit, std::ios::badbit}) {
      std::ostringstream out;
      out.setstate(state);
      EXPECT_EQ(operation(&out), E_POINTER);
      EXPECT_EQ(out.str(), "");
    }
  }
  // A stream that is unusable from the start is refused without a report. Lines appear when a
  // stream fails partway, as in the next test.
  EXPECT_EQ(ErrorText(), "");
}

TEST_F(ElementTest, StreamCutAfterTheFirstPieceOfAnOpeningTag) {
  CSoapElement element(nullptr);
  element.SetName("Item");
  element.SetText("x", false);
  // Three bytes hold the bracket and the first two letters of the name, so the write breaks off
  // inside the opening tag.
  soaptest::RefusingBuffer buffer(3);
  std::ostream out(&buffer);
  EXPECT_EQ(element.Stream(&out), E_POINTER);
  EXPECT_EQ(buffer.Taken(), "<It");
  // The opening tag reports first and the element's Stream second; the text "x" and the closing
  // tag add no lines of their own.
  EXPECT_EQ(ErrorLines(), (std::vector<std::string>{
                              "Internal error while streaming element opening tag, 0x80004003.",
                              "Internal error while streaming element, 0x80004003.",
                          }));
}

}  // namespace
