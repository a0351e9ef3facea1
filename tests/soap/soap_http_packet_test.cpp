/*
 * Builds SOAP packets as trees of elements and checks the text they stream, the HTTP header placed
 * before it and what happens when streaming fails. The builders at the top make a request or a
 * fault reply through the library's own calls, and the tests compare the streamed bytes, the
 * packet's header fields, the returned code and the lines captured from the error output. The last
 * part describes a message as an ordered list of pieces, each with the error lines expected when
 * the stream gives way inside it. One test then cuts the messages at each byte position, once with
 * a stream that fails quietly and once with one that throws, and compares the lines from the
 * innermost level outwards.
 */
#include "soap/SoapHttpPacket.h"

#include "SoapTestSupport.h"
#include "tests/support/TestData.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using soaptest::CerrCapture;
using soaptest::RefusingBuffer;

// This text is the namespace URI of the request and also opens its SOAPAction value. Its 14
// characters are part of the 240 bytes expected of the request envelope, so changing it moves the
// literals in the header test and in EnvelopeOpeningPieces.
constexpr char kServiceNamespace[] = "localhost:8080";
constexpr char kServiceUrl[] = "http://localhost:8080/TarvoSoap/TarvoSoapExtension.dll";

// The client's request: the service namespace declared as m on the envelope and
// one empty m:GetRemoteTime in the body.
std::unique_ptr<CSoapHttpPacket> MakeRequestPacket(const std::string& url = kServiceUrl) {
  // In order, these values end up in the HOST line, the path of the request line, the SOAPAction
  // line and m_methodName.
  const SoapPacketInfo info{url, "TarvoSoapRequest",
                            std::string(kServiceNamespace) + "#GetRemoteTime", "GetRemoteTime"};
  auto packet = std::make_unique<CSoapHttpPacket>(info);
  // The checks in this helper are EXPECT and not ASSERT because the ASSERT macros need a function
  // that returns void.
  EXPECT_NE(packet->m_envelope, nullptr);
  LONG id = kNoNamespaceId;
  // AddNamespace fills id, and AddChild needs that id to write the element with its prefix as
  // m:GetRemoteTime, so the namespace has to be declared first.
  EXPECT_EQ(packet->m_envelope->AddNamespace(kServiceNamespace, "m", &id), S_OK);
  CSoapIndependentElement* method = nullptr;
  EXPECT_EQ(packet->m_envelope->m_body->AddChild("GetRemoteTime", id, &method), S_OK);
  return packet;
}

// The byte comparisons of server replies omit the HTTP header, where these values would show. The
// one test that streams such a packet with its header compares lengths only.
const SoapPacketInfo kServerInfo{"none", "none", "", "none"};

// The server's fault reply for one row of its fault table.
std::unique_ptr<CSoapHttpPacket> MakeFaultPacket(const std::string& code, const std::string& text) {
  auto packet = std::make_unique<CSoapHttpPacket>(kServerInfo);
  CSoapIndependentElement* fault = nullptr;
  // The namespace id decides the prefix: this element is written as SOAP-ENV:Fault, while its two
  // values, added with kNoNamespaceId, are plain faultcode and faultstring.
  EXPECT_EQ(packet->m_envelope->m_body->AddChild("Fault", kSoapEnvNamespaceId, &fault), S_OK);
  CSoapEmbeddedElement* value = nullptr;
  EXPECT_EQ(fault->AddChild("faultcode", kNoNamespaceId, &value), S_OK);
  // The same pointer serves both values, so the text must be set before the next AddChild
  // overwrites it. The order of the two AddChild calls is also their order in the message, which
  // FaultPieces repeats.
  value->SetText(code, false);
  EXPECT_EQ(fault->AddChild("faultstring", kNoNamespaceId, &value), S_OK);
  value->SetText(text, false);
  return packet;
}

// Each call starts with a fresh stream. A failed Stream is recorded as a test failure, but
// whatever was written is still returned, so the caller's comparison shows how far it got.
std::string Streamed(CSoapHttpPacket& packet, bool omitHttpHeader) {
  std::ostringstream out;
  EXPECT_EQ(packet.Stream(&out, omitHttpHeader), S_OK);
  return out.str();
}

// The request envelope as the library streams it.
const std::string& kRequestEnvelope = testsupport::StreamedRequest();

class PacketTest : public CerrCapture {};

// --- Messages of the system ---

TEST_F(PacketTest, RequestWithoutHeaderIsTheEnvelopeAlone) {
  auto packet = MakeRequestPacket();
  EXPECT_EQ(Streamed(*packet, true), kRequestEnvelope);
  // The same text must come from streaming the envelope directly, which shows that a packet
  // without header adds nothing before or after it.
  std::ostringstream envelopeAlone;
  ASSERT_EQ(packet->m_envelope->Stream(&envelopeAlone), S_OK);
  EXPECT_EQ(envelopeAlone.str(), kRequestEnvelope);
  EXPECT_EQ(ErrorText(), "");
}

TEST_F(PacketTest, GetRemoteTimeResponseByteForByte) {
  CSoapHttpPacket packet(kServerInfo);
  LONG id = kNoNamespaceId;
  ASSERT_EQ(packet.m_envelope->AddNamespace(kServiceNamespace, "m", &id), S_OK);
  CSoapIndependentElement* method = nullptr;
  ASSERT_EQ(packet.m_envelope->m_body->AddChild("GetRemoteTimeResponse", id, &method), S_OK);
  CSoapEmbeddedElement* value = nullptr;
  ASSERT_EQ(method->AddChild("return", kNoNamespaceId, &value), S_OK);
  value->SetText(std::string(testsupport::kReplyTime), false);

  EXPECT_EQ(Streamed(packet, true), testsupport::SuccessReply());
}

TEST_F(PacketTest, FaultReplyByteForByte) {
  auto packet = MakeFaultPacket("Client.NotImplemented", "The requested method is not implemented");
  EXPECT_EQ(Streamed(*packet, true), testsupport::NotImplementedFault());
}

// --- The HTTP header ---

TEST_F(PacketTest, HeaderLinesAndContentLength) {
  // The expected header is spelled out in full because its line order and line ends matter to the
  // receiver. The length in it counts the envelope's bytes and leaves out the header's own.
  auto packet = MakeRequestPacket();
  const std::string header =
      "POST /TarvoSoapRequest HTTP/1.1\r\n"
      "HOST: http://localhost:8080/TarvoSoap/TarvoSoapExtension.dll\r\n"
      "Content-Type: text/xml\r\n"
      "Content-Length: 240\r\n"
      "SOAPAction: \"localhost:8080#GetRemoteTime\"\r\n"
      "\r\n";
  // Checked first, so that a changed envelope is reported here and not as a puzzling mismatch of
  // the literal 240 in the header.
  ASSERT_EQ(kRequestEnvelope.size(), 240u);
  EXPECT_EQ(Streamed(*packet, false), header + kRequestEnvelope);
  EXPECT_EQ(packet->m_contentLength, 240);
  EXPECT_EQ(packet->m_contentLengthLine, "Content-Length: 240\r\n");

  // A second streaming measures again and writes the same header once more.
  std::ostringstream twice;
  ASSERT_EQ(packet->Stream(&twice, false), S_OK);
  ASSERT_EQ(packet->Stream(&twice, false), S_OK);
  // If the length were appended to the line of the first streaming and not set anew, the second
  // header would differ.
  EXPECT_EQ(twice.str(), header + kRequestEnvelope + header + kRequestEnvelope);

  // The values the client hands its transport, without line ends or quotes.
  EXPECT_EQ(packet->m_postValue, " /TarvoSoapRequest HTTP/1.1");
  EXPECT_EQ(packet->m_hostValue, kServiceUrl);
  EXPECT_EQ(packet->m_contentTypeValue, "text/xml");
  EXPECT_EQ(packet->m_soapActionValue, "localhost:8080#GetRemoteTime");
  EXPECT_EQ(packet->m_methodName, "GetRemoteTime");
}

TEST_F(PacketTest, ContentLengthFollowsTheTreeAsItIsNow) {
  auto packet = MakeFaultPacket("Client.X", "y");
  const std::string first = Streamed(*packet, false);
  // Each header line ends in a single line break, so the first double one is the end of the
  // header, and skipping its 4 characters gives the start of the body.
  const std::size_t bodyStart = first.find("\r\n\r\n") + 4;
  EXPECT_EQ(static_cast<std::size_t>(packet->m_contentLength), first.size() - bodyStart);

  CSoapIndependentElement* extra = nullptr;
  ASSERT_EQ(packet->m_envelope->m_body->AddChild("More", kNoNamespaceId, &extra), S_OK);
  const std::string second = Streamed(*packet, false);
  EXPECT_EQ(static_cast<std::size_t>(packet->m_contentLength),
            second.size() - (second.find("\r\n\r\n") + 4));
  // The new child is empty and has no prefix, so it adds "<More />", which is 8 bytes, to the
  // length measured before.
  EXPECT_EQ(packet->m_contentLength, static_cast<std::int32_t>(first.size() - bodyStart + 8));
}

TEST_F(PacketTest, RequestLineAndActionEdges) {
  // Nothing is streamed here: the constructor alone fills these lines. The length line stops after
  // its label and the length stays 0 until a streaming has measured the envelope.
  CSoapHttpPacket packet(SoapPacketInfo{"h", "", "", ""});
  EXPECT_EQ(packet.m_postLine, "POST / HTTP/1.1\r\n");
  // This line also carries the blank line that ends the header, so it has to be the last one
  // written. An empty action still gets its pair of quotes.
  EXPECT_EQ(packet.m_soapActionLine, "SOAPAction: \"\"\r\n\r\n");
  EXPECT_EQ(packet.m_contentTypeLine, "Content-Type: text/xml\r\n");
  EXPECT_EQ(packet.m_contentLengthLine, "Content-Length: ");
  EXPECT_EQ(packet.m_contentLength, 0);
}

TEST_F(PacketTest, HostValueGetsASchemeUnlessItHasOne) {
  struct Case {
    const char* url;
    const char* host;
  };
  const Case cases[] = {
      {"server/path", "http://server/path"},
      {"http://server/path", "http://server/path"},
      {"https://server/path", "https://server/path"},
      {"HTTP://Server/Path", "HTTP://Server/Path"},
      {"HtTpS://server", "HtTpS://server"},
      {"", "http://"},
      {"server/?next=http://elsewhere", "http://server/?next=http://elsewhere"},
      {"http:/server", "http://http:/server"},
      {"httpsx://server", "http://httpsx://server"},
      {"ftp://server", "http://ftp://server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    CSoapHttpPacket packet(SoapPacketInfo{c.url, "r", "a", "m"});
    // The URL itself is kept as given; the added scheme appears in the host value and host line
    // alone.
    EXPECT_EQ(packet.m_url, c.url);
    EXPECT_EQ(packet.m_hostValue, c.host);
    EXPECT_EQ(packet.m_hostLine, std::string("HOST: ") + c.host + "\r\n");
  }
}

// --- Streams and envelopes that cannot be used ---

TEST_F(PacketTest, NullOrFailedStreamWritesNothingAndKeepsTheLength) {
  auto packet = MakeRequestPacket();
  (void)Streamed(*packet, false);
  // The packet is streamed once beforehand so that the length is 240 and not its initial 0;
  // otherwise a reset by the failing calls below would go unnoticed.
  ASSERT_EQ(packet->m_contentLength, 240);
  for (bool omit : {true, false}) {
    SCOPED_TRACE(omit ? "without header" : "with header");
    EXPECT_EQ(packet->Stream(nullptr, omit), E_POINTER);
    // Either state bit makes a stream test as failed, so both must be turned away before a byte is
    // written.
    for (std::ios::iostate state : {std::ios::failbit, std::ios::badbit}) {
      std::ostringstream out;
      out.setstate(state);
      EXPECT_EQ(packet->Stream(&out, omit), E_POINTER);
      EXPECT_EQ(out.str(), "");
    }
  }
  EXPECT_EQ(packet->m_contentLength, 240);
  // A stream that is unusable from the start is answered by the return code alone, whereas a
  // failure partway through a message also writes error lines.
  EXPECT_EQ(ErrorText(), "");
}

TEST_F(PacketTest, PacketWithoutEnvelopeWritesNothing) {
  auto packet = MakeRequestPacket();
  packet->m_envelope.reset();
  for (bool omit : {true, false}) {
    std::ostringstream out;
    EXPECT_EQ(packet->Stream(&out, omit), E_POINTER);
    EXPECT_EQ(out.str(), "");
  }
  // This packet was never streamed, so a length of 0 shows that no measuring took place.
  EXPECT_EQ(packet->m_contentLength, 0);
  EXPECT_EQ(ErrorText(), "");
}

// A header element whose streaming fails without a line of its own.
class RefusingHeader : public CSoapElement {
 public:
  using CSoapElement::CSoapElement;
  // The code differs from E_POINTER and E_UNEXPECTED, which the other failure tests expect, so a
  // test can see it pass through the outer levels unchanged.
  HRESULT Stream(std::ostream*) override { return E_NOTIMPL; }
};

TEST_F(PacketTest, FailedMeasuringPassWritesNoHeader) {
  auto packet = MakeRequestPacket();
  (void)Streamed(*packet, false);
  ASSERT_EQ(packet->m_contentLength, 240);
  // The replaced header sits between the envelope's opening tag and its body, so the failure comes
  // when part of the envelope has already been produced.
  packet->m_envelope->m_header = std::make_unique<RefusingHeader>(packet->m_envelope.get());

  std::ostringstream out;
  EXPECT_EQ(packet->Stream(&out, false), E_NOTIMPL);
  // The envelope is measured before the first header line is written, so a failure in that pass
  // leaves the output empty and the length of the last successful streaming in place.
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(packet->m_contentLength, 240);
  EXPECT_EQ(packet->m_contentLengthLine, "Content-Length: 240\r\n");
  EXPECT_EQ(ErrorLines(), (std::vector<std::string>{
                              "Internal error while streaming envelope data, 0x80004001.",
                              "Internal error while streaming HTTP packet, 0x80004001.",
                          }));

  // Without header the opening tag is already out when the header fails.
  ClearErrors();
  std::ostringstream alone;
  EXPECT_EQ(packet->Stream(&alone, true), E_NOTIMPL);
  // There is no measuring pass in this mode, so the failure is met while writing to the caller's
  // stream. The first ">" ends the opening tag, which leaves the first 170 of the 240 bytes in the
  // output.
  EXPECT_EQ(alone.str(), kRequestEnvelope.substr(0, kRequestEnvelope.find('>') + 1));
  EXPECT_EQ(ErrorLines().size(), 2u);
}

// --- A stream that refuses writes partway through a message ---

// One level of the report chain, named by the words of its lines.
enum class Level {
  Packet,
  EnvelopeData,
  EnvelopeOpeningTag,
  EnvelopeClosingTag,
  Namespaces,
  Attribute,
  ScopingContents,
  ScopingOpeningTag,
  ScopingClosingTag,
  IndependentContents,
  IndependentOpeningTag,
  IndependentClosingTag,
  Element,
  ElementContents,
  ElementOpeningTag,
  ElementClosingTag,
};
using Chain = std::vector<Level>;

// These words must match the library's error lines exactly. The switch has no default, so a
// compiler can warn about a level added without words, and "?" is reached only by a value outside
// the enum.
std::string Words(Level level) {
  switch (level) {
    case Level::Packet: return "HTTP packet";
    case Level::EnvelopeData: return "envelope data";
    case Level::EnvelopeOpeningTag: return "envelope opening tag";
    case Level::EnvelopeClosingTag: return "envelope closing tag";
    case Level::Namespaces: return "element namespaces";
    case Level::Attribute: return "element attribute";
    case Level::ScopingContents: return "scoping element contents";
    case Level::ScopingOpeningTag: return "scoping element opening tag";
    case Level::ScopingClosingTag: return "scoping element closing tag";
    case Level::IndependentContents: return "independent element contents";
    case Level::IndependentOpeningTag: return "independent element opening tag";
    case Level::IndependentClosingTag: return "independent element closing tag";
    case Level::Element: return "element";
    case Level::ElementContents: return "element contents";
    case Level::ElementOpeningTag: return "element opening tag";
    case Level::ElementClosingTag: return "element closing tag";
  }
  return "?";
}

// The inner levels come first because the level nearest the failure reports first and its callers
// follow. The left side is taken by value, so the named chains below can be reused unchanged.
Chain operator+(Chain inner, const Chain& outer) {
  inner.insert(inner.end(), outer.begin(), outer.end());
  return inner;
}

// One piece of a message, as one insertion writes it. `refused` is the chain when
// the stream quietly refuses a byte of this piece: the next phase's stream test
// notices. When the stream throws instead, the writing phase reports the
// unexpected error and every level around it passes E_UNEXPECTED on.
struct Piece {
  std::string text;
  Chain refused;
  // If the stream throws inside the m namespace declaration, for example, the first line names the
  // element namespaces, and around then gives the envelope opening tag, the envelope data and the
  // HTTP packet.
  Level writer;
  Chain around;
};

// Each chain is built from the one before it, and constants in one source file are initialised in
// the order they are defined, so these lines must keep their order. The nesting adds levels as it
// deepens: 2 for the envelope, 3 in the body, 5 in the body's contents and 7 in the contents of an
// element there.
const Chain kEnvelope{Level::EnvelopeData, Level::Packet};
const Chain kEnvelopeTag = Chain{Level::EnvelopeOpeningTag} + kEnvelope;
const Chain kInBody = Chain{Level::Element} + kEnvelope;
const Chain kInBodyContents = Chain{Level::Element, Level::ScopingContents} + kInBody;
const Chain kInMethodContents = Chain{Level::Element, Level::IndependentContents} + kInBodyContents;

const std::string kEnvelopeDeclaration =
    " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"";
const std::string kEncodingStyleAttribute =
    " SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"";

// A request declares the service namespace on the envelope and a fault does not, which is the only
// difference between the two messages up to the body's opening tag.
std::vector<Piece> EnvelopeOpeningPieces(bool withServiceNamespace) {
  std::vector<Piece> pieces{
      {"<SOAP-ENV:Envelope", kEnvelopeTag, Level::EnvelopeOpeningTag, kEnvelope},
      {kEnvelopeDeclaration, kEnvelopeTag, Level::Namespaces, kEnvelopeTag},
  };
  if (withServiceNamespace) {
    pieces.push_back(
        {" xmlns:m=\"localhost:8080\"", kEnvelopeTag, Level::Namespaces, kEnvelopeTag});
  }
  // A cut in the attribute is not noticed within the opening tag, since the closing ">" follows
  // without another stream test. That is why refused is shorter here than for the namespaces,
  // while a throw is still reported through the opening tag.
  pieces.push_back({kEncodingStyleAttribute, kEnvelope, Level::Attribute, kEnvelopeTag});
  pieces.push_back({">", kEnvelope, Level::EnvelopeOpeningTag, kEnvelope});
  pieces.push_back({"<SOAP-ENV:Body", Chain{Level::ScopingOpeningTag} + kInBody,
                    Level::ScopingOpeningTag, kInBody});
  pieces.push_back({">", kInBody, Level::ScopingOpeningTag, kInBody});
  return pieces;
}

const std::vector<Piece> kEnvelopeClosingPieces{
    {"</SOAP-ENV:Body>", kEnvelope, Level::ScopingClosingTag, kInBody},
    {"</SOAP-ENV:Envelope>", kEnvelope, Level::EnvelopeClosingTag, kEnvelope},
};

std::vector<Piece> RequestPieces() {
  // The method element has no children, so it closes itself with " />" and has no pieces for
  // contents or a closing tag.
  std::vector<Piece> pieces = EnvelopeOpeningPieces(true);
  pieces.push_back({"<m:GetRemoteTime", Chain{Level::IndependentOpeningTag} + kInBodyContents,
                    Level::IndependentOpeningTag, kInBodyContents});
  pieces.push_back({" />", kInBodyContents, Level::IndependentOpeningTag, kInBodyContents});
  pieces.insert(pieces.end(), kEnvelopeClosingPieces.begin(), kEnvelopeClosingPieces.end());
  return pieces;
}

std::vector<Piece> FaultPieces() {
  std::vector<Piece> pieces = EnvelopeOpeningPieces(false);
  const auto add = [&](Piece piece) { pieces.push_back(std::move(piece)); };
  add({"<SOAP-ENV:Fault", Chain{Level::IndependentOpeningTag} + kInBodyContents,
       Level::IndependentOpeningTag, kInBodyContents});
  add({">", kInBodyContents, Level::IndependentOpeningTag, kInBodyContents});
  // Each value gives four pieces that differ only in name and text, except for the level that
  // notices a cut in the closing tag, which depends on what follows and is passed in.
  const auto addValue = [&](const std::string& name, const std::string& text,
                            const Chain& afterClosing) {
    add({"<" + name, Chain{Level::ElementOpeningTag} + kInMethodContents, Level::ElementOpeningTag,
         kInMethodContents});
    add({">", kInMethodContents, Level::ElementOpeningTag, kInMethodContents});
    add({text, kInMethodContents, Level::ElementContents, kInMethodContents});
    add({"</" + name + ">", afterClosing, Level::ElementClosingTag, kInMethodContents});
  };
  // A value cut in its closing tag is noticed by the next sibling's stream test,
  // or, after the last one, by the fault's closing tag.
  addValue("faultcode", "Client.NotImplemented",
           Chain{Level::IndependentContents} + kInBodyContents);
  addValue("faultstring", "The requested method is not implemented", kInBodyContents);
  add({"</SOAP-ENV:Fault>", kInBody, Level::IndependentClosingTag, kInBodyContents});
  pieces.insert(pieces.end(), kEnvelopeClosingPieces.begin(), kEnvelopeClosingPieces.end());
  return pieces;
}

// For kEnvelope and "0x80004003" this gives "Internal error while streaming envelope data,
// 0x80004003." and then the same line for the HTTP packet.
std::vector<std::string> Lines(const Chain& chain, const char* code) {
  std::vector<std::string> lines;
  for (Level level : chain) {
    lines.push_back("Internal error while streaming " + Words(level) + ", " + code + ".");
  }
  return lines;
}

// The builders are plain function pointers, so only lambdas without captures fit.
// MakeRequestPacket needs such a wrapper because its default argument is not part of its type.
struct Message {
  const char* name;
  std::unique_ptr<CSoapHttpPacket> (*make)();
  bool omitHttpHeader;
  std::vector<Piece> (*pieces)();
};

class RefusingStreamTest : public CerrCapture {
 protected:
  // Streams the message into a buffer that takes n bytes, quietly refusing the
  // rest or throwing on the first refused write.
  HRESULT StreamInto(CSoapHttpPacket& packet, bool omit, std::size_t n, bool throwing,
                     std::string& taken) {
    // Lines left from the previous cut would otherwise be compared with this one's chain.
    ClearErrors();
    RefusingBuffer buffer(n);
    std::ostream out(&buffer);
    // A buffer's refusal sets badbit on the stream, and with this mask setting it throws from
    // inside the insertion that met it.
    if (throwing) out.exceptions(std::ios::badbit);
    const HRESULT result = packet.Stream(&out, omit);
    taken = buffer.Taken();
    return result;
  }
};

TEST_F(RefusingStreamTest, ChainOfLinesForEveryCutPosition) {
  const Message messages[] = {
      {"request without header", [] { return MakeRequestPacket(); }, true, RequestPieces},
      {"request with header", [] { return MakeRequestPacket(); }, false,
       [] {
         // The whole HTTP header counts as one piece, reported by the packet itself with no level
         // around it. Its text is left empty and filled in once the message has been streamed.
         std::vector<Piece> pieces{{"", Chain{Level::Packet}, Level::Packet, {}}};
         const std::vector<Piece> envelope = RequestPieces();
         pieces.insert(pieces.end(), envelope.begin(), envelope.end());
         return pieces;
       }},
      {"fault without header",
       [] {
         return MakeFaultPacket("Client.NotImplemented", "The requested method is not implemented");
       },
       true, FaultPieces},
  };
  for (const Message& m : messages) {
    SCOPED_TRACE(m.name);
    // One packet serves all the cuts of its message, so the test also relies on a failed streaming
    // leaving nothing behind that changes the next one.
    auto packet = m.make();
    std::vector<Piece> pieces = m.pieces();
    std::ostringstream whole;
    ASSERT_EQ(packet->Stream(&whole, m.omitHttpHeader), S_OK);
    const std::string full = whole.str();
    if (pieces.front().text.empty())
      pieces.front().text = full.substr(0, full.find("\r\n\r\n") + 4);

    // The pieces are the message, in order.
    std::string joined;
    for (const Piece& piece : pieces) joined += piece.text;
    // The loop below finds the piece for a cut by adding up lengths, so a list that does not match
    // the message would blame the wrong level at each later position.
    ASSERT_EQ(joined, full);

    std::size_t n = 0;
    for (const Piece& piece : pieces) {
      // n is the number of bytes taken, so the first refused byte lies in the current piece. With
      // "<SOAP-ENV:Envelope" of 18 bytes, n from 0 to 17 belongs to it, and at 18 it is written
      // whole and the next piece fails.
      for (std::size_t end = n + piece.text.size(); n < end; ++n) {
        SCOPED_TRACE("cut after " + std::to_string(n) + " bytes, in \"" + piece.text + "\"");
        std::string taken;
        EXPECT_EQ(StreamInto(*packet, m.omitHttpHeader, n, false, taken), E_POINTER);
        EXPECT_EQ(taken, full.substr(0, n));
        EXPECT_EQ(ErrorLines(), Lines(piece.refused, "0x80004003"));

        EXPECT_EQ(StreamInto(*packet, m.omitHttpHeader, n, true, taken), E_UNEXPECTED);
        EXPECT_EQ(taken, full.substr(0, n));
        // The level that catches the exception writes a line without a code; the levels around it
        // add the usual lines with E_UNEXPECTED.
        std::vector<std::string> expected{"Unexpected application error while streaming " +
                                          Words(piece.writer)};
        for (const std::string& line : Lines(piece.around, "0x8000ffff")) expected.push_back(line);
        EXPECT_EQ(ErrorLines(), expected);
      }
    }
    std::string taken;
    // A buffer of exactly the message's size must succeed, which shows that nothing is written
    // past the last expected byte.
    EXPECT_EQ(StreamInto(*packet, m.omitHttpHeader, full.size(), false, taken), S_OK);
    EXPECT_EQ(taken, full);
    EXPECT_EQ(ErrorText(), "");
  }
}

}  // namespace
