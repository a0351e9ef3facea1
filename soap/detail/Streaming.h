#pragma once
// What every streaming operation of the library shares: the stream test, the
// raised HRESULT and the report lines on std::cerr.

#include "platform/com/HResult.h"

#include <cstdint>
#include <ostream>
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

// Writes one assembled piece with a single insertion.
inline void WritePiece(std::ostream* out, std::string_view piece) { *out << piece; }

}  // namespace soap::detail
