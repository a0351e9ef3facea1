#pragma once
// The SOAP 1.1 message tree: elements with their namespace declarations and
// standard SOAP attributes, the containers that own children, the body and
// the envelope. Every node writes itself as XML text to a std::ostream, with
// no escaping, no line breaks and no indentation. Each streaming operation
// returns an HRESULT and reports a failure it passes on as one line on
// std::cerr; no exception ever leaves it.

#include "platform/com/HResult.h"

#include <array>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

// Namespace URIs that SOAP 1.1 messages use.
inline constexpr char kSoapEnvelopeNamespaceUri[] = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr char kSoapEncodingNamespaceUri[] = "http://schemas.xmlsoap.org/soap/encoding/";
inline constexpr char kXmlSchemaInstance1999NamespaceUri[] =
    "http://www.w3.org/1999/XMLSchema-instance";
inline constexpr char kComNamespaceUri[] = "urn:tarvosoap-example-org:com";
// The actor "next" of SOAP 1.1 section 4.2.2: the first application that processes the message.
inline constexpr char kSoapActorNextUri[] = "http://schemas.xmlsoap.org/soap/actor/next";

// Namespace identifiers: -1 means no prefix; 0 to 3 name the standard declarations,
// which every set answers itself; any other value is a set's base OR-ed with an index.
inline constexpr LONG kNoNamespaceId = -1;
inline constexpr LONG kSoapEnvNamespaceId = 0;  // prefix "SOAP-ENV"
inline constexpr LONG kSoapEncNamespaceId = 1;  // prefix "SOAP-ENC"
inline constexpr LONG kXsiNamespaceId = 2;      // prefix "xsi"
inline constexpr LONG kComNamespaceId = 3;      // prefix "COM"
inline constexpr LONG kNamespaceIndexMask = 0xFFFF;
inline constexpr LONG kEnvelopeIdBase = 0x10000;
inline constexpr LONG kBodyIdBase = 0x40000;

// Kinds for SetStandardNamespace: the index of a standard declaration, or all four.
inline constexpr LONG kAllStandardNamespaces = -1;
inline constexpr LONG kStandardNamespaceCount = 4;

// Kinds for SetAttribute.
inline constexpr LONG kAllAttributes = -1;
inline constexpr LONG kEncodingStyleAttribute = 0;
inline constexpr LONG kMustUnderstandAttribute = 1;
inline constexpr LONG kActorAttribute = 2;
inline constexpr LONG kRootAttribute = 3;
inline constexpr LONG kAttributeCount = 4;

class CSoapElement;
class CSoapEnvelope;
class CSoapHttpPacket;
namespace soap::detail {
class PieceBuilder;
struct ContainerPhases;
}  // namespace soap::detail

// The four standard SOAP attributes of one element, each only switched on or off.
class CSoapAttributes {
 public:
  // A set with every attribute off; owner (borrowed, may be null) gives the attributes' prefix.
  explicit CSoapAttributes(CSoapElement* owner);

  // Changes the element asked for the attributes' prefix; null writes them unprefixed.
  void SetOwner(CSoapElement* owner) { m_owner = owner; }

  // Switches kind 0 to 3 (or all four with -1); gives the previous flag, false for -1
  // and for an unknown kind, which changes nothing.
  bool SetAttribute(LONG kind, bool on);

  // Appends a complete attribute text, written as stored (leading space included)
  // after the standard attributes.
  void AddExtraAttribute(std::string text);

  // Writes every switched-on attribute, then the extra texts; E_POINTER without
  // a line for a null or failed stream.
  [[nodiscard]] HRESULT StreamAttributes(std::ostream* out);

  // Writes one attribute; E_INVALIDARG for a kind outside 0 to 3, or the owner's
  // lookup failure. Unguarded: StreamAttributes reports for it.
  [[nodiscard]] HRESULT StreamAttribute(std::ostream* out, LONG kind);

 private:
  CSoapElement* m_owner;  // borrowed
  std::array<bool, kAttributeCount> m_flags{};
  std::vector<std::string> m_extraAttributes;
};

// Namespace declarations of one element, and the table that turns namespace
// identifiers back into prefixes.
class CSoapNamespaces {
 public:
  // A set holding the four standard declarations, all switched off; owner is the
  // holding element's parent (borrowed, may be null).
  CSoapNamespaces(CSoapElement* owner, LONG idBase);

  // Changes the element whose parent answers identifiers this set does not own.
  void SetOwner(CSoapElement* owner) { m_owner = owner; }
  // Changes the identifier base; scoping elements give theirs, plain ones keep -1.
  void SetIdBase(LONG idBase) { m_idBase = idBase; }

  // Switches standard declaration kind 0 to 3 (or all four with -1); gives the
  // previous flag, false for -1 and for an unknown kind, which changes nothing.
  bool SetStandardNamespace(LONG kind, bool on);

  // Adds a declaration, always written, and gives its identifier (base OR index;
  // -1 on a set with base -1); E_POINTER for a null out pointer, E_OUTOFMEMORY when
  // the index no longer fits in 16 bits; the set is then unchanged.
  [[nodiscard]] HRESULT AddNamespace(const std::string& uri, const std::string& prefix,
                                     LONG* identifier);

  // Gives the prefix of an identifier, asking the owner's parent for one this set
  // does not own; E_INVALIDARG with prefix untouched when nobody on the way owns it.
  // Identifier -1 is S_OK with prefix untouched.
  [[nodiscard]] HRESULT GetNamespacePrefix(LONG identifier, std::string& prefix) const;

  // Writes the switched-on standard declarations, then every added one; E_POINTER
  // without a line for a null or failed stream.
  [[nodiscard]] HRESULT StreamDeclarations(std::ostream* out);

 private:
  CSoapElement* m_owner;  // borrowed
  LONG m_idBase;
  LONG m_count = kStandardNamespaceCount;  // entries, the standard four included
  std::array<bool, kStandardNamespaceCount> m_standard{};
  // Added entries only, index 4 first: the standard four live in static tables.
  std::vector<std::string> m_uris;
  std::vector<std::string> m_prefixes;
};

// A node of a message tree: a local name, a prefix named by a namespace
// identifier, a text, and its own declarations and attributes.
class CSoapElement {
 public:
  // An element without name or text; parent (borrowed, may be null) also answers
  // for this element's declarations and attributes.
  explicit CSoapElement(CSoapElement* parent);
  CSoapElement(const CSoapElement&) = delete;
  CSoapElement& operator=(const CSoapElement&) = delete;
  virtual ~CSoapElement();

  // Writes the opening tag, the contents and the closing tag; the first failing
  // phase stops it and its code is returned. E_POINTER without a line for a null
  // or failed stream, as every streaming operation.
  [[nodiscard]] virtual HRESULT Stream(std::ostream* out);
  // Writes the text verbatim.
  [[nodiscard]] virtual HRESULT StreamContents(std::ostream* out);
  // Writes "<", the qualified name, declarations, attributes, then ">" or " />"
  // when there is no text; nothing for an element without name.
  [[nodiscard]] virtual HRESULT StreamOpeningTag(std::ostream* out);
  // Writes "</", the qualified name, ">"; nothing without name or text.
  [[nodiscard]] virtual HRESULT StreamClosingTag(std::ostream* out);

  // Sets the local name, written without prefix; empty writes no tags.
  void SetName(const std::string& name);
  // Sets the identifier of the tags' prefix, unchecked; -1 writes no prefix.
  void SetNamespaceId(LONG identifier);
  // Replaces the text; asCdata wraps it in "<![CDATA[" and "]]>". Nothing is escaped.
  void SetText(const std::string& text, bool asCdata);
  // Switches a standard attribute; gives the previous flag (CSoapAttributes::SetAttribute).
  bool SetAttribute(LONG kind, bool on);
  // Switches a standard declaration; gives the previous flag.
  bool SetStandardNamespace(LONG kind, bool on);
  // Adds a declaration to this element's own set (CSoapNamespaces::AddNamespace).
  [[nodiscard]] HRESULT AddNamespace(const std::string& uri, const std::string& prefix,
                                     LONG* identifier);
  // Resolves an identifier through this element's set and up the tree
  // (CSoapNamespaces::GetNamespacePrefix).
  [[nodiscard]] HRESULT GetNamespacePrefix(LONG identifier, std::string& prefix) const;

  // The element above this one (borrowed), or null for a root.
  CSoapElement* GetParent() const { return m_parent; }

 protected:
  // Opening tag of an element that writes contents when hasContents, else closes
  // itself; raises a failing sub-step's code. Runs inside a phase's guard.
  void WriteOpeningTag(std::ostream* out, bool hasContents);
  // Closing tag of an element that wrote contents; nothing otherwise.
  void WriteClosingTag(std::ostream* out, bool hasContents);

  CSoapElement* m_parent;  // borrowed
  CSoapAttributes m_attributes;
  CSoapNamespaces m_namespaces;
  LONG m_namespaceId = kNoNamespaceId;
  std::string m_name;
  std::string m_text;

 private:
  // Appends the prefix and ":" (unless the identifier is -1), then the name.
  void AppendQualifiedName(soap::detail::PieceBuilder& piece) const;
};

// A value inside an independent element: name, prefix and text, no children.
class CSoapEmbeddedElement : public CSoapElement {
 public:
  // An empty element under parent (borrowed).
  explicit CSoapEmbeddedElement(CSoapElement* parent);
  ~CSoapEmbeddedElement() override;
};

// A top-level element inside the body: a method call, a response, a fault.
// It owns children but opens no namespace scope.
class CSoapIndependentElement : public CSoapElement {
 public:
  // An empty element under parent (borrowed).
  explicit CSoapIndependentElement(CSoapElement* parent);
  ~CSoapIndependentElement() override;

  // Writes the children in order, or the text when there are none; the first
  // failing child stops it and its code is returned.
  [[nodiscard]] HRESULT StreamContents(std::ostream* out) override;
  // As CSoapElement's, but also ends in ">" when there are children.
  [[nodiscard]] HRESULT StreamOpeningTag(std::ostream* out) override;
  // As CSoapElement's, but also written when there are children.
  [[nodiscard]] HRESULT StreamClosingTag(std::ostream* out) override;

  // Appends a new embedded element with this name and namespace identifier;
  // the container owns it from then on and *child borrows it. E_POINTER for a null
  // child, E_OUTOFMEMORY when it cannot be created; the tree is then unchanged.
  [[nodiscard]] virtual HRESULT AddChild(const std::string& name, LONG namespaceId,
                                         CSoapEmbeddedElement** child);

 protected:
  std::vector<std::unique_ptr<CSoapEmbeddedElement>> m_children;

 private:
  friend struct soap::detail::ContainerPhases;
};

// A container that opens a namespace scope: the common base of body and envelope.
class CSoapScopingElement : public CSoapElement {
 public:
  ~CSoapScopingElement() override;

  // Writes the children in order, or the text when there are none; the first
  // failing child stops it and its code is returned.
  [[nodiscard]] HRESULT StreamContents(std::ostream* out) override;
  // As CSoapElement's, but also ends in ">" when there are children.
  [[nodiscard]] HRESULT StreamOpeningTag(std::ostream* out) override;
  // As CSoapElement's, but also written when there are children.
  [[nodiscard]] HRESULT StreamClosingTag(std::ostream* out) override;

  // Appends a new independent element with this name and namespace identifier;
  // the container owns it from then on and *child borrows it. E_POINTER for a null
  // child, E_OUTOFMEMORY when it cannot be created; the tree is then unchanged.
  [[nodiscard]] virtual HRESULT AddChild(const std::string& name, LONG namespaceId,
                                         CSoapIndependentElement** child);

 protected:
  // Only the body and the envelope are made: idBase numbers this scope's declarations.
  CSoapScopingElement(LONG idBase, CSoapElement* parent);

  std::vector<std::unique_ptr<CSoapIndependentElement>> m_children;

 private:
  friend struct soap::detail::ContainerPhases;
};

// The SOAP-ENV:Body of an envelope.
class CSoapBody : public CSoapScopingElement {
 public:
  // A body named "Body" in the SOAP-ENV namespace under envelope (borrowed).
  explicit CSoapBody(CSoapEnvelope* envelope);
  ~CSoapBody() override;
};

// The root of a message: SOAP-ENV:Envelope with its SOAP-ENV declaration, the
// encodingStyle attribute and one body.
class CSoapEnvelope : public CSoapScopingElement {
 public:
  // An envelope with its body; packet (borrowed, may be null) is only recorded.
  // Throws std::bad_alloc when the body cannot be made, so no envelope exists
  // without one.
  explicit CSoapEnvelope(CSoapHttpPacket* packet);
  ~CSoapEnvelope() override;

  // Writes the opening tag, the header element if set, the body and the closing
  // tag; text and children of the envelope itself are never written. A stream that
  // refuses any of it gives E_POINTER, even when only the last tag was cut.
  [[nodiscard]] HRESULT Stream(std::ostream* out) override;
  // "<SOAP-ENV:Envelope", declarations, attributes, ">"; never self-closing.
  [[nodiscard]] HRESULT StreamOpeningTag(std::ostream* out) override;
  // "</SOAP-ENV:Envelope>", always.
  [[nodiscard]] HRESULT StreamClosingTag(std::ostream* out) override;

  // Header entries are not supported: S_FALSE with *child null; E_POINTER for a null child.
  [[nodiscard]] virtual HRESULT AddHeaderEntry(const std::string& name, LONG namespaceId,
                                               CSoapElement** child);

  CSoapHttpPacket* m_packet;  // borrowed; the library never uses it
  std::unique_ptr<CSoapElement>
      m_header;                       // written before the body when set; no library call sets it
  std::unique_ptr<CSoapBody> m_body;  // always present
};
