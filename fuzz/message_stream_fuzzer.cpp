// Builds a random message tree with the library and streams it into a
// stream that refuses or throws at a random byte. Whatever the tree, no
// exception leaves the library, the text on a cut stream is a prefix of the
// full text, a cut is always reported as a failure, and a stream with room
// for everything gets the full text and the full result.

#include "fuzz/FuzzCheck.h"
#include "soap/SoapElement.h"
#include "soap/SoapHttpPacket.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Takes up to limit bytes, then refuses (or throws, when throwing).
class CutBuffer : public std::streambuf {
 public:
  // Neither mode refuses at construction: a limit of 0 fails on the first byte written, and an
  // empty write still succeeds.
  CutBuffer(std::size_t limit, bool throwing) : limit_(limit), throwing_(throwing) {}
  const std::string& Text() const { return text_; }

 protected:
  // The class sets no put area, so single characters arrive here and whole runs in xsputn. Both go
  // through xsputn, which keeps one count against the limit.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    // Cannot wrap: text_ grows only by take, which is never more than room. With a limit of 5 and
    // 3 bytes held, a write of 4 keeps 2 and returns 2, and the stream takes that short count as a
    // failure.
    const std::size_t room = limit_ - text_.size();
    const std::size_t take = std::min(room, static_cast<std::size_t>(n));
    text_.append(s, take);
    // Thrown only after the part that fits is stored, so Text() is a prefix in the throwing modes
    // too.
    if (take < static_cast<std::size_t>(n) && throwing_) throw std::runtime_error("sink full");
    return static_cast<std::streamsize>(take);
  }

 private:
  std::size_t limit_;
  bool throwing_;
  std::string text_;
};

// Pointers borrowed from the packet, which must outlive the tree. ids is never empty, and all must
// hold an element before PickElement runs.
struct Tree {
  CSoapEnvelope* envelope = nullptr;
  CSoapBody* body = nullptr;
  std::vector<CSoapIndependentElement*> independents;
  std::vector<CSoapElement*> all;
  std::vector<LONG> ids{kNoNamespaceId, kSoapEnvNamespaceId, kSoapEncNamespaceId, kXsiNamespaceId,
                        kComNamespaceId};
};

// One pick in eight is an arbitrary LONG, which need not be an id the library gave out; the others
// come from the pool.
LONG PickId(FuzzedDataProvider& in, const Tree& tree) {
  if (in.ConsumeIntegralInRange(0, 7) == 0) return in.ConsumeIntegral<LONG>();
  return tree.ids[in.ConsumeIntegralInRange<std::size_t>(0, tree.ids.size() - 1)];
}

// Needs a filled list: on an empty one size() - 1 would wrap to a huge index.
CSoapElement* PickElement(FuzzedDataProvider& in, const Tree& tree) {
  return tree.all[in.ConsumeIntegralInRange<std::size_t>(0, tree.all.size() - 1)];
}

// Applies up to 64 random edits and stops early once the input is used up. Elements are only
// added, never removed, so the pointers collected stay usable for later steps.
void Grow(FuzzedDataProvider& in, Tree& tree) {
  for (int step = 0; step < 64 && in.remaining_bytes() > 0; ++step) {
    switch (in.ConsumeIntegralInRange(0, 8)) {
      case 0: {
        CSoapElement* element = PickElement(in, tree);
        const std::string uri = in.ConsumeRandomLengthString(32);
        const std::string prefix = in.ConsumeRandomLengthString(16);
        LONG id = kNoNamespaceId;
        const HRESULT hr = element->AddNamespace(uri, prefix, &id);
        FUZZ_CHECK(hr == S_OK);
        // The pool does not note which element declared the id, so a later step may put it on
        // another one.
        tree.ids.push_back(id);
        break;
      }
      case 1: {
        CSoapIndependentElement* child = nullptr;
        const std::string name = in.ConsumeRandomLengthString(16);
        // FUZZ_CHECK evaluates its condition exactly once in every build, so calls with effects
        // may stand inside it.
        FUZZ_CHECK(tree.body->AddChild(name, PickId(in, tree), &child) == S_OK);
        FUZZ_CHECK(child != nullptr && child->GetParent() == tree.body);
        tree.independents.push_back(child);
        tree.all.push_back(child);
        break;
      }
      case 2: {
        // Without a child of the body there is no parent to pick, and the range below would wrap;
        // the step is simply spent.
        if (tree.independents.empty()) break;
        CSoapIndependentElement* parent = tree.independents[in.ConsumeIntegralInRange<std::size_t>(
            0, tree.independents.size() - 1)];
        CSoapEmbeddedElement* child = nullptr;
        const std::string name = in.ConsumeRandomLengthString(16);
        FUZZ_CHECK(parent->AddChild(name, PickId(in, tree), &child) == S_OK);
        FUZZ_CHECK(child != nullptr && child->GetParent() == parent);
        // Goes into all but not into independents, so it can be edited but never becomes a parent
        // here.
        tree.all.push_back(child);
        break;
      }
      // The result is dropped: any answer to the values -2 to 5 will do, and only the streaming
      // afterwards is judged.
      case 3:
        (void)PickElement(in, tree)->SetAttribute(in.ConsumeIntegralInRange<LONG>(-2, 5),
                                                  in.ConsumeBool());
        break;
      case 4:
        (void)PickElement(in, tree)->SetStandardNamespace(in.ConsumeIntegralInRange<LONG>(-2, 5),
                                                          in.ConsumeBool());
        break;
      case 5: {
        CSoapElement* element = PickElement(in, tree);
        const bool cdata = in.ConsumeBool();
        element->SetText(in.ConsumeRandomLengthString(32), cdata);
        break;
      }
      case 6: {
        CSoapElement* element = PickElement(in, tree);
        element->SetNamespaceId(PickId(in, tree));
        break;
      }
      case 7: {
        CSoapElement* element = PickElement(in, tree);
        element->SetName(in.ConsumeRandomLengthString(16));
        break;
      }
      case 8: {
        // A non-null start value, never dereferenced, so the check below proves that the call
        // itself wrote null.
        CSoapElement* header = reinterpret_cast<CSoapElement*>(1);
        const std::string name = in.ConsumeRandomLengthString(16);
        FUZZ_CHECK(tree.envelope->AddHeaderEntry(name, PickId(in, tree), &header) == S_FALSE);
        FUZZ_CHECK(header == nullptr);
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // Declared before the packet and so destroyed after it: std::cerr stays silent through the
  // packet's destructor as well.
  fuzzsupport::QuietCerr quiet;

  SoapPacketInfo info;
  info.url = in.ConsumeRandomLengthString(32);
  info.requestName = in.ConsumeRandomLengthString(16);
  info.soapAction = in.ConsumeRandomLengthString(32);
  info.methodName = in.ConsumeRandomLengthString(16);
  CSoapHttpPacket packet(info);
  FUZZ_CHECK(packet.m_envelope != nullptr && packet.m_envelope->m_body != nullptr);

  Tree tree;
  tree.envelope = packet.m_envelope.get();
  tree.body = packet.m_envelope->m_body.get();
  // Must come before Grow, which picks from this list at once; envelope and body can thus be
  // renamed or edited like any child.
  tree.all = {tree.envelope, tree.body};
  Grow(in, tree);

  // When Grow has used up the input, these reads give their lowest values: false, mode 0 and seed
  // 0. Changing the order of reads changes what saved inputs mean.
  const bool omitHeader = in.ConsumeBool();
  const int mode = in.ConsumeIntegralInRange(0, 2);  // refuse, throw, throw through the stream
  const std::size_t limitSeed = in.ConsumeIntegral<std::size_t>();

  // A failed check aborts rather than throws, so the catch below cannot swallow one.
  try {
    std::ostringstream fullStream;
    const HRESULT fullResult = packet.Stream(&fullStream, omitHeader);
    const std::string full = fullStream.str();

    // The same tree streams the same text again: the Content-Length of the
    // header relies on it.
    std::ostringstream again;
    FUZZ_CHECK(packet.Stream(&again, omitHeader) == fullResult);
    FUZZ_CHECK(again.str() == full);

    // For a text of 100 bytes the limit is 0 to 101: 0 to 99 cut it, 100 fits exactly and 101
    // leaves room. The added 2 also keeps the divisor above zero for an empty text.
    const std::size_t limit = limitSeed % (full.size() + 2);
    CutBuffer sink(limit, mode != 0);
    std::ostream cut(&sink);
    // In mode 1 the ostream catches the buffer's exception and only sets badbit; with this mask it
    // rethrows, so the exception reaches the library's code.
    if (mode == 2) cut.exceptions(std::ios_base::badbit);
    const HRESULT cutResult = packet.Stream(&cut, omitHeader);

    FUZZ_CHECK(full.compare(0, sink.Text().size(), sink.Text()) == 0);
    if (limit >= full.size()) {
      FUZZ_CHECK(cutResult == fullResult);
      FUZZ_CHECK(sink.Text() == full);
    } else {
      FUZZ_CHECK(FAILED(cutResult));
    }
  } catch (...) {
    FUZZ_CHECK(!"an exception left the library's streaming");
  }
  return 0;
}
