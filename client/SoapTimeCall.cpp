#include "client/SoapTimeCall.h"

#include "client/CallMessages.h"
#include "client/RemoteTimeCall.h"
#include "client/SoapTimeOptions.h"
#include "client/SoapTimeText.h"
#include "client/SoapTimeWatchdog.h"
#include "client/TimeDisplay.h"
#include "platform/com/Guards.h"
#include "xmlservices/XmlServices.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

namespace soaptime {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr LONG kConnectTimeoutMs = 10'000;
// A call stuck past its timeout (in parsing, which the transport's timeout
// does not cover) is ended this much later than the transport would end it.
constexpr auto kStuckGrace = std::chrono::milliseconds(250);

// The path of the default service's URL ("/TarvoSoap/...").
constexpr std::string_view kDefaultServicePath =
    tarvo::kDefaultServiceUrl.substr(tarvo::kDefaultServiceUrl.find('/', sizeof "http://"));

constexpr char kNeitherText[] = "The reply holds neither a time nor a SOAP fault";

std::string FaultText(const tarvo::RemoteTimeReply& reply) {
  auto safe = [](const std::optional<std::string>& part) -> std::optional<std::string> {
    if (!part) return std::nullopt;
    return tarvo::TerminalSafe(*part);
  };
  return tarvo::FormatFault(safe(reply.faultCode), safe(reply.faultString));
}

// "http://host:8080" of a URL, or "" when it has a path beyond "/".
std::string OriginWithoutPath(const std::string& url) {
  const std::size_t authority = url.find("://");
  if (authority == std::string::npos) return "";
  const std::size_t path = url.find_first_of("/?#", authority + 3);
  if (path == std::string::npos) return url;
  if (url.compare(path, std::string::npos, "/") == 0) return url.substr(0, path);
  return "";
}

// An exchange that ended without a 200: a fault sent with status 500, the
// status and its reason, or the transport's words.
void ReadFailedExchange(const tarvo::ExchangeDetails& details,
                        const std::optional<std::string>& report, CallOutcome& outcome) {
  // SOAP 1.1 section 6.2: a server answers a fault with status 500.
  tarvo::RemoteTimeReply fault;
  if (details.status == 500 && tarvo::ReadRemoteTimeReply(details.failedBody.Get(), fault) == 0 &&
      fault.kind == tarvo::RemoteTimeReply::Kind::Fault) {
    outcome.code = kExitFault;
    outcome.text = FaultText(fault);
    return;
  }
  // The box may show an empty description; a terminal gets a word it can act on.
  outcome.text = report && !report->empty() ? *report : std::string(tarvo::kExchangeErrorText);
  if (details.status == 0) {
    outcome.noReply = true;
    return;
  }
  // The server's reason phrase says more than the box's text.
  const std::string reason = tarvo::TerminalSafe(details.statusText);
  outcome.text = "HTTP " + std::to_string(details.status) + " from " + outcome.shownUrl + ": " +
                 (reason.empty() ? outcome.text : reason);
  // "host:8080" alone reaches the server, not the service below it.
  if (const std::string origin = OriginWithoutPath(outcome.shownUrl);
      details.status == 404 && !origin.empty()) {
    outcome.text += ". The service is at a path: try " + origin + std::string(kDefaultServicePath);
  }
}

// A 200 reply's body: a time, a fault or neither.
void ReadReply(BSTR body, CallOutcome& outcome) {
  tarvo::RemoteTimeReply answer;
  const UINT status = tarvo::ReadRemoteTimeReply(body, answer);
  if (status == tarvo::kCallFailed) {
    outcome.text = tarvo::kCallErrorText;
    return;
  }
  if (status != 0) {
    outcome.text = tarvo::CallMessageText(status);
    return;
  }
  switch (answer.kind) {
    case tarvo::RemoteTimeReply::Kind::Time:
      outcome.code = kExitTime;
      outcome.timeValue = answer.timeValue;
      outcome.text = tarvo::TimeFieldText(tarvo::TerminalSafe(answer.timeValue));
      return;
    case tarvo::RemoteTimeReply::Kind::Fault:
      outcome.code = kExitFault;
      outcome.text = FaultText(answer);
      return;
    case tarvo::RemoteTimeReply::Kind::Neither: break;
  }
  outcome.text = kNeitherText;
}

}  // namespace

std::string StuckText(const std::string& shownUrl, std::chrono::milliseconds timeout) {
  return "The reply from " + shownUrl + " could not be read within " +
         std::to_string(timeout.count()) + " ms.";
}

CallOutcome CallOnce(const std::string& url, std::chrono::milliseconds timeout,
                     Watchdog* watchdog) {
  CallOutcome outcome;
  try {
    std::unique_ptr<CSoapHttpPacket> packet;
    if (const UINT number = tarvo::BuildRemoteTimeRequest(url, packet)) {
      outcome.text = tarvo::CallMessageText(number);
      return outcome;
    }
    outcome.shownUrl = xmlservices::UrlForDisplay(packet->m_hostValue);
    const LONG totalMs = static_cast<LONG>(std::max<std::int64_t>(timeout.count(), 1));
    const xmlservices::HttpTimeoutScope timeouts(std::min(kConnectTimeoutMs, totalMs), totalMs);
    if (watchdog != nullptr) {
      watchdog->Arm(SteadyClock::now() + timeout + kStuckGrace,
                    StuckText(outcome.shownUrl, std::chrono::milliseconds(totalMs)), STDERR_FILENO,
                    kExitFailure);
    }
    struct Disarm {
      Watchdog* w;
      ~Disarm() {
        if (w != nullptr) w->Disarm();
      }
    } disarm{watchdog};

    com::Bstr reply;
    std::optional<std::string> report;
    tarvo::ExchangeDetails details;
    if (FAILED(tarvo::ExchangeRemoteTimeRequest(packet.get(), reply.Put(), &report, &details))) {
      ReadFailedExchange(details, report, outcome);
      return outcome;
    }
    outcome.sentUs = details.sentUs;
    outcome.receivedUs = details.receivedUs;
    ReadReply(reply.Get(), outcome);
    return outcome;
  } catch (...) {
    outcome.code = kExitFailure;
    outcome.text = tarvo::kCallErrorText;
    return outcome;
  }
}

}  // namespace soaptime
