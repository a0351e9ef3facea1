#include "soap/detail/Streaming.h"

#include <cstdio>
#include <iostream>

namespace soap::detail {

namespace {
// Report lines are formatted into a zero-filled buffer of this size.
constexpr std::size_t kReportBufferSize = 256;
}  // namespace

HRESULT ReportInternalError(const PhaseTexts& texts, std::uint32_t code) {
  char buffer[kReportBufferSize] = {};
  std::snprintf(buffer, sizeof buffer, texts.internalError, static_cast<unsigned>(code));
  std::cerr << buffer << std::endl;
  return static_cast<HRESULT>(code);
}

HRESULT ReportUnexpectedError(const PhaseTexts& texts) {
  std::cerr << texts.unexpectedError << std::endl;
  return E_UNEXPECTED;
}

}  // namespace soap::detail
