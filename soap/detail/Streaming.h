#pragma once
// What every streaming operation of the library shares: the stream test, the
// raised HRESULT and the report lines on std::cerr.

#include "platform/com/HResult.h"

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace soap::detail {

// The two lines one streaming operation can report, naming the operation.
struct PhaseTexts {
  const char* internalError;    // printf format with one "%#08x" for the code
  const char* unexpectedError;  // written as it stands
};

// A null stream, or one with its fail or bad bit set, gets E_POINTER and no line;
// the end-of-file bit is not looked at.
inline bool StreamUsable(const std::ostream* out) { return out != nullptr && !out->fail(); }

// A failing step is raised as the unsigned bit pattern of its HRESULT and caught
// by the operation that ran it.
[[noreturn]] inline void Raise(HRESULT code) { throw static_cast<std::uint32_t>(code); }

// Any result but S_OK stops the operation.
inline void RaiseUnlessOk(HRESULT code) {
  if (code != S_OK) Raise(code);
}

// Writes texts.internalError filled with code and gives the code back.
HRESULT ReportInternalError(const PhaseTexts& texts, std::uint32_t code);

// Writes texts.unexpectedError and gives E_UNEXPECTED.
HRESULT ReportUnexpectedError(const PhaseTexts& texts);

// Runs one streaming operation: the stream test, then body guarded, so that a
// raised HRESULT or any other exception becomes the operation's own report line
// and its result. S_OK when body returns normally.
template <class Body>
HRESULT GuardedPhase(std::ostream* out, const PhaseTexts& texts, Body&& body) {
  if (!StreamUsable(out)) return E_POINTER;
  try {
    body();
    return S_OK;
  } catch (std::uint32_t code) {
    return ReportInternalError(texts, code);
  } catch (...) {
    return ReportUnexpectedError(texts);
  }
}

// Writes one assembled piece with a single insertion.
inline void WritePiece(std::ostream* out, std::string_view piece) { *out << piece; }

// Assembles one piece of text (a tag, a declaration, an attribute) for a single
// insertion. Pieces are short, so they stay on the stack unless one outgrows it.
class PieceBuilder {
 public:
  PieceBuilder() = default;
  PieceBuilder(const PieceBuilder&) = delete;
  PieceBuilder& operator=(const PieceBuilder&) = delete;

  PieceBuilder& operator+=(std::string_view text) {
    if (m_heap.empty() && m_size + text.size() <= kInlineCapacity) {
      text.copy(m_inline.data() + m_size, text.size());
      m_size += text.size();
      return *this;
    }
    if (m_heap.empty()) m_heap.assign(m_inline.data(), m_size);
    m_heap += text;
    return *this;
  }
  PieceBuilder& operator+=(char c) { return *this += std::string_view(&c, 1); }

  std::string_view View() const {
    return m_heap.empty() ? std::string_view(m_inline.data(), m_size) : std::string_view(m_heap);
  }

 private:
  static constexpr std::size_t kInlineCapacity = 192;
  std::array<char, kInlineCapacity> m_inline;
  std::size_t m_size = 0;
  std::string m_heap;
};

}  // namespace soap::detail
