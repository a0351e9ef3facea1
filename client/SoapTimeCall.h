#pragma once
// One GetRemoteTime call of soap-time and what it comes to: a time, a
// fault, or a failure in one line a terminal or a monitor can show.

#include <chrono>
#include <cstdint>
#include <string>

namespace soaptime {

class Watchdog;

// One call's outcome. code 0: a time (text is the time field's text); 1: a
// SOAP fault (text is the fault box's text); 2: any other failure (one line).
struct CallOutcome {
  int code = 2;
  std::string text;
  // No HTTP reply came at all: refused, unreachable, timed out, closed or
  // not secure; a monitor calls that host down, not its reply unusable.
  bool noReply = false;
  std::string timeValue;  // the server's time text
  std::string shownUrl;   // the URL called, without credentials
  std::int64_t sentUs = 0;
  std::int64_t receivedUs = 0;
};

// Makes the call, ending within timeout (connecting, sending and reading
// the reply). With a watchdog, a call stuck past it (in parsing, which the
// transport's timeout does not cover) ends the process with its one line on
// stderr and exit 2; without one, the caller bounds the thread's time itself.
CallOutcome CallOnce(const std::string& url, std::chrono::milliseconds timeout,
                     Watchdog* watchdog = nullptr);

// The line for a call that was still running at its deadline.
std::string StuckText(const std::string& shownUrl, std::chrono::milliseconds timeout);

}  // namespace soaptime
