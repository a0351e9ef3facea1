#include "extension/RequestShape.h"

#include "extension/XmlNamespaces.h"
#include "xmlservices/XmlServices.h"

#include <array>
#include <cstddef>

namespace {

// Past these the document decides; requests stay far below them. A body
// the thread's reused parser would not take is the document's too.
constexpr std::size_t kMaxBody = xmlservices::kMaxReusedText;
constexpr std::size_t kMaxDepth = 16;
constexpr std::size_t kMaxAttributes = 16;  // of one start tag, declarations included
constexpr std::size_t kMaxBindings = 32;    // in scope at once
// Text other than blanks stands only this deep or deeper: inside the call
// element, never beside the Envelope's or the Body's children.
constexpr std::size_t kTextDepth = 3;

// What each byte may be, one bit a class: the reading looks every byte up
// once or twice.
enum : unsigned char {
  kBlank = 1,
  kNameStart = 2,
  kNameChar = 4,
  kValueChar = 8,  // printable ASCII that stands for itself in an attribute value
  kTextChar = 16,  // the same in text, without ">", so that no "]]>" can appear
};

constexpr std::array<unsigned char, 256> MakeClasses() {
  std::array<unsigned char, 256> classes{};
  for (int c = 0x20; c <= 0x7E; ++c) {
    if (c != '<' && c != '&') classes[c] |= kValueChar;
    if (c != '<' && c != '&' && c != '>') classes[c] |= kTextChar;
  }
  for (const char c : {' ', '\t', '\n', '\r'}) classes[static_cast<unsigned char>(c)] |= kBlank;
  for (int c = 0; c < 256; ++c) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (letter) classes[c] |= kNameStart | kNameChar;
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') classes[c] |= kNameChar;
  }
  return classes;
}
constexpr std::array<unsigned char, 256> kClasses = MakeClasses();

bool Is(char c, unsigned char kind) {
  return (kClasses[static_cast<unsigned char>(c)] & kind) != 0;
}
bool IsBlank(char c) { return Is(c, kBlank); }
bool IsNameStart(char c) { return Is(c, kNameStart); }
bool IsNameChar(char c) { return Is(c, kNameChar); }
bool IsValueChar(char c) { return Is(c, kValueChar); }
bool IsTextChar(char c) { return Is(c, kTextChar); }

// Names that begin with "xml" in any letter case are reserved, and the
// parser treats some of them apart.
// Each name of a tag is looked at, so without a case-folding compare: a
// letter's two cases differ in bit 5 alone.
bool IsReserved(std::string_view name) {
  constexpr char kCase = 0x20;
  return name.size() >= 3 && (name[0] | kCase) == 'x' && (name[1] | kCase) == 'm' &&
         (name[2] | kCase) == 'l';
}

struct QName {
  std::string_view prefix;  // "" without one
  std::string_view local;
  std::string_view written;
};

struct Attribute {
  QName name;
  std::string_view value;
  std::string_view namespaceURI;  // of a prefixed attribute
};

struct Binding {
  std::string_view prefix;  // "" for the default namespace
  std::string_view uri;     // never empty
};

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<RequestShape> Read() {
    if (text_.empty() || text_.size() > kMaxBody) return std::nullopt;
    if (text_.substr(0, 5) == "<?xml" && !ReadDeclaration()) return std::nullopt;
    while (true) {
      if (!ReadText()) return std::nullopt;
      if (AtEnd()) break;
      ++at_;  // the "<"
      if (Take('/')) {
        if (!ReadEndTag()) return std::nullopt;
      } else if (IsNameStart(Peek()) && !rootDone_) {
        if (!ReadStartTag()) return std::nullopt;
      } else {
        return std::nullopt;  // a comment, CDATA, a PI, a DOCTYPE, a second root
      }
    }
    if (!rootDone_ || depth_ != 0) return std::nullopt;
    return shape_;
  }

 private:
  struct Open {
    std::string_view written;
    std::size_t bindingsBefore = 0;
    bool isBody = false;  // the Envelope's first Body
    bool hasElement = false;
    bool hasBlank = false;
    std::string_view firstElement;  // local name
  };

  bool AtEnd() const { return at_ >= text_.size(); }
  char Peek() const { return AtEnd() ? '\0' : text_[at_]; }

  bool Take(std::string_view s) {
    if (text_.substr(at_, s.size()) != s) return false;
    at_ += s.size();
    return true;
  }

  bool Take(char c) {
    if (Peek() != c) return false;
    ++at_;
    return true;
  }

  bool SkipBlanks() {
    const std::size_t start = at_;
    while (!AtEnd() && IsBlank(text_[at_])) ++at_;
    return at_ > start;
  }

  bool ReadName(std::string_view& name) {
    const std::size_t start = at_;
    if (!IsNameStart(Peek())) return false;
    const char* const end = text_.data() + text_.size();
    const char* p = text_.data() + at_ + 1;
    while (p != end && IsNameChar(*p)) ++p;
    at_ = static_cast<std::size_t>(p - text_.data());
    if (at_ - start > kMaxRequestName) return false;
    name = text_.substr(start, at_ - start);
    return true;
  }

  bool ReadQName(QName& name) {
    const std::size_t start = at_;
    if (!ReadName(name.local)) return false;
    if (Take(':')) {
      name.prefix = name.local;
      if (!ReadName(name.local)) return false;
    }
    name.written = text_.substr(start, at_ - start);
    return true;
  }

  bool ReadValue(std::string_view& value) {
    const char quote = Peek();
    if (quote != '"' && quote != '\'') return false;
    const std::size_t start = at_ + 1;
    const char* const end = text_.data() + text_.size();
    const char* p = text_.data() + start;
    while (p != end && *p != quote && IsValueChar(*p)) ++p;
    if (p == end || *p != quote) return false;
    at_ = static_cast<std::size_t>(p - text_.data());
    value = text_.substr(start, at_ - start);
    ++at_;
    return true;
  }

  bool ReadEq() {
    SkipBlanks();
    if (!Take('=')) return false;
    SkipBlanks();
    return true;
  }

  // <?xml version="1.0"?>, with encoding="UTF-8" at most.
  bool ReadDeclaration() {
    at_ = 5;
    std::string_view value;
    if (!SkipBlanks() || !Take("version") || !ReadEq() || !ReadValue(value) || value != "1.0") {
      return false;
    }
    if (SkipBlanks() && Take("encoding")) {
      if (!ReadEq() || !ReadValue(value) || (value != "UTF-8" && value != "utf-8")) return false;
      SkipBlanks();
    }
    return Take("?>");
  }

  // Up to the next "<" or the end.
  bool ReadText() {
    const std::size_t start = at_;
    bool blank = true;
    for (; !AtEnd() && text_[at_] != '<'; ++at_) {
      const char c = text_[at_];
      if (IsBlank(c)) continue;
      if (depth_ < kTextDepth || !IsTextChar(c)) return false;
      blank = false;
    }
    if (at_ > start && blank && depth_ > 0) open_[depth_ - 1].hasBlank = true;
    return true;
  }

  const Binding* Bound(std::string_view prefix) const {
    for (std::size_t i = bindingCount_; i-- > 0;) {
      if (bindings_[i].prefix == prefix) return &bindings_[i];
    }
    return nullptr;
  }

  // Takes the tag's namespace declarations into scope.
  bool Declare(const std::array<Attribute, kMaxAttributes>& attributes, std::size_t count,
               std::size_t bindingsBefore) {
    for (std::size_t i = 0; i < count; ++i) {
      const Attribute& a = attributes[i];
      std::string_view prefix;
      if (a.name.prefix == "xmlns") {
        prefix = a.name.local;
        if (IsReserved(prefix)) return false;
      } else if (!a.name.prefix.empty() || a.name.local != "xmlns") {
        continue;
      }
      if (!IsBindableNamespace(a.value)) return false;
      for (std::size_t j = bindingsBefore; j < bindingCount_; ++j) {
        if (bindings_[j].prefix == prefix) return false;  // declared twice
      }
      if (bindingCount_ == kMaxBindings) return false;
      bindings_[bindingCount_++] = Binding{prefix, a.value};
    }
    return true;
  }

  static bool IsDeclaration(const QName& name) {
    return name.prefix == "xmlns" || (name.prefix.empty() && name.local == "xmlns");
  }

  // Every other attribute: prefixes bound, no name twice (a prefixed
  // name counts by its namespace).
  bool CheckAttributes(std::array<Attribute, kMaxAttributes>& attributes, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
      Attribute& a = attributes[i];
      if (IsDeclaration(a.name)) continue;
      if (IsReserved(a.name.prefix) || IsReserved(a.name.local)) return false;
      if (!a.name.prefix.empty()) {
        const Binding* bound = Bound(a.name.prefix);
        if (bound == nullptr) return false;
        a.namespaceURI = bound->uri;
      }
      for (std::size_t j = 0; j < i; ++j) {
        const Attribute& b = attributes[j];
        if (IsDeclaration(b.name) || b.name.local != a.name.local) continue;
        if (a.name.prefix.empty() == b.name.prefix.empty() && a.namespaceURI == b.namespaceURI) {
          return false;
        }
      }
    }
    return true;
  }

  // After "<", at the element's name.
  bool ReadStartTag() {
    if (depth_ == kMaxDepth) return false;
    QName name;
    if (!ReadQName(name) || IsReserved(name.prefix) || IsReserved(name.local)) return false;
    std::array<Attribute, kMaxAttributes>& attributes = attributes_;
    std::size_t count = 0;
    bool empty = false;
    while (true) {
      const bool blank = SkipBlanks();
      if (Take("/>")) {
        empty = true;
        break;
      }
      if (Take('>')) break;
      if (!blank || count == kMaxAttributes) return false;
      Attribute& a = attributes[count++];
      a = Attribute{};
      if (!ReadQName(a.name) || !ReadEq() || !ReadValue(a.value)) return false;
    }

    const std::size_t bindingsBefore = bindingCount_;
    if (!Declare(attributes, count, bindingsBefore) || !CheckAttributes(attributes, count)) {
      return false;
    }
    std::string_view namespaceURI;
    if (const Binding* bound = Bound(name.prefix)) {
      namespaceURI = bound->uri;
    } else if (!name.prefix.empty()) {
      return false;  // an undeclared prefix
    }

    Open& element = open_[depth_];
    element = Open{};
    element.written = name.written;
    element.bindingsBefore = bindingsBefore;
    const bool inEnvelopeNamespace = namespaceURI == kEnvelopeNamespace;
    if (depth_ == 0) {
      rootIsEnvelope_ = inEnvelopeNamespace && name.local == "Envelope";
    } else {
      Open& parent = open_[depth_ - 1];
      if (!parent.hasElement) {
        parent.hasElement = true;
        parent.firstElement = name.local;
      }
      if (depth_ == 1 && rootIsEnvelope_ && !bodySeen_ && inEnvelopeNamespace &&
          name.local == "Body") {
        element.isBody = true;
        bodySeen_ = true;
      }
    }
    ++depth_;
    return !empty || Close();
  }

  // After "</".
  bool ReadEndTag() {
    QName name;
    if (depth_ == 0 || !ReadQName(name)) return false;
    SkipBlanks();
    if (!Take('>') || name.written != open_[depth_ - 1].written) return false;
    return Close();
  }

  bool Close() {
    const Open& element = open_[--depth_];
    if (element.isBody) {
      // Blanks beside an element are dropped as indentation; alone they
      // are the Body's text.
      if (element.hasElement) {
        shape_.callName = element.firstElement;
      } else if (element.hasBlank) {
        shape_.callName = std::string_view{};
      }
    }
    bindingCount_ = element.bindingsBefore;
    if (depth_ == 0) rootDone_ = true;
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::array<Binding, kMaxBindings> bindings_;
  std::size_t bindingCount_ = 0;
  std::array<Open, kMaxDepth> open_;
  // The attributes of the start tag being read, whose room every tag reuses.
  std::array<Attribute, kMaxAttributes> attributes_;
  std::size_t depth_ = 0;
  bool rootIsEnvelope_ = false;
  bool rootDone_ = false;
  bool bodySeen_ = false;
  RequestShape shape_;
};

}  // namespace

std::optional<RequestShape> ReadRequestShape(std::string_view body) { return Reader(body).Read(); }
