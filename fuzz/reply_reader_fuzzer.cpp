// Reads a reply body the way the client does: loads it, looks for the
// answer and then for a fault, and formats what it finds for the time field
// or the fault box. Whatever the body, the reader gives one of its own
// outcomes, never the catch-all, and leaves COM as it found it.

#include "client/RemoteTimeCall.h"
#include "client/TimeDisplay.h"
#include "fuzz/FuzzCheck.h"
#include "platform/com/Guards.h"
#include "platform/com/Runtime.h"
#include "platform/com/TestSeam.h"
#include "platform/win32/Win32.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The dialog's thread is a single-threaded apartment for its whole life.
  static const HRESULT initialised = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  FUZZ_CHECK(initialised == S_OK);
  const int comCount = com::test::CoInitializeCount();

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The HTTP object decodes the body as UTF-8 into the reply text.
  com::Bstr replyText(win32::AnsiToWide(input));

  tarvo::RemoteTimeReply reply;
  const UINT result = tarvo::ReadRemoteTimeReply(replyText.Get(), reply);
  FUZZ_CHECK(result == 0 || result == tarvo::IDS_BAD_RESPONSE);
  FUZZ_CHECK(com::test::CoInitializeCount() == comCount);
  switch (reply.kind) {
    case tarvo::RemoteTimeReply::Kind::Time:
      FUZZ_CHECK(result == 0 && !reply.timeText.empty() && reply.faultText.empty());
      FUZZ_CHECK(reply.timeText.back() == ')');
      break;
    case tarvo::RemoteTimeReply::Kind::Fault:
      FUZZ_CHECK(result == 0 && reply.timeText.empty());
      FUZZ_CHECK(reply.faultText.rfind("Fault: \"", 0) == 0);
      break;
    case tarvo::RemoteTimeReply::Kind::Neither:
      FUZZ_CHECK(reply.timeText.empty() && reply.faultText.empty());
      break;
  }

  // The cutting of time texts and fault codes, on the raw bytes as well.
  const std::string shown = tarvo::TimeFieldText(input);
  FUZZ_CHECK(!shown.empty() && shown.back() == ')');
  const std::size_t half = input.size() / 2;
  const std::string fault =
      tarvo::FormatFault(std::string(input.substr(0, half)), std::string(input.substr(half)));
  FUZZ_CHECK(fault.rfind("Fault: \"", 0) == 0);
  return 0;
}
