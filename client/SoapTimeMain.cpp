// soap-time [--watch] [URL]: the dialog's GetRemoteTime call for terminals
// and scripts. Prints the time field's text per call; a fault goes to stderr
// with exit 1, any other failure with exit 2; unusable arguments exit 64.

#include "client/RemoteTimeCall.h"
#include "platform/com/Guards.h"
#include "platform/com/Runtime.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr int kExitTime = 0;
constexpr int kExitFault = 1;
constexpr int kExitFailure = 2;
constexpr int kExitUsage = 64;  // EX_USAGE
constexpr auto kWatchPause = std::chrono::milliseconds(250);

constexpr char kNeitherText[] = "The reply holds neither a time nor a SOAP fault";

void PrintUsage(std::ostream& out) {
  out << "usage: soap-time [--watch] [URL]\n"
         "Asks the GetRemoteTime service at URL (default "
      << tarvo::kDefaultServiceUrl
      << ") for its time and prints it.\n"
         "  --watch   ask again 250 ms after each answer, until a call fails\n"
         "  --help    show this text\n"
         "Exit status: 0 a time was printed, 1 a SOAP fault, 2 any other failure, 64 bad usage.\n";
}

// One call; prints its outcome and gives the exit status for it.
int CallOnce(const std::string& url) {
  try {
    std::unique_ptr<CSoapHttpPacket> packet;
    if (const UINT number = tarvo::BuildRemoteTimeRequest(url, packet)) {
      std::cerr << tarvo::CallMessageText(number) << '\n';
      return kExitFailure;
    }
    com::Bstr reply;
    std::optional<std::string> report;
    if (FAILED(tarvo::ExchangeRemoteTimeRequest(packet.get(), reply.Put(), &report))) {
      // The box may show an empty description; a terminal gets a word it can act on.
      std::cerr << (report && !report->empty() ? *report : std::string(tarvo::kExchangeErrorText))
                << '\n';
      return kExitFailure;
    }
    tarvo::RemoteTimeReply answer;
    const UINT status = tarvo::ReadRemoteTimeReply(reply.Get(), answer);
    if (status == tarvo::kCallFailed) {
      std::cerr << tarvo::kCallErrorText << '\n';
      return kExitFailure;
    }
    if (status != 0) {
      std::cerr << tarvo::CallMessageText(status) << '\n';
      return kExitFailure;
    }
    switch (answer.kind) {
      case tarvo::RemoteTimeReply::Kind::Time:
        std::cout << answer.timeText << std::endl;
        return kExitTime;
      case tarvo::RemoteTimeReply::Kind::Fault:
        std::cerr << answer.faultText << '\n';
        return kExitFault;
      case tarvo::RemoteTimeReply::Kind::Neither:
        break;
    }
    std::cerr << kNeitherText << '\n';
    return kExitFailure;
  } catch (...) {
    std::cerr << tarvo::kCallErrorText << '\n';
    return kExitFailure;
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool watch = false;
  std::optional<std::string> url;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(std::cout);
      return 0;
    }
    if (arg == "--watch") {
      watch = true;
    } else if (arg == "--") {
      if (i + 2 == argc && !url) {
        url = argv[++i];
      } else if (i + 1 != argc) {
        PrintUsage(std::cerr);
        return kExitUsage;
      }
    } else if (!arg.empty() && arg[0] == '-') {
      std::cerr << "soap-time: unknown option " << arg << '\n';
      PrintUsage(std::cerr);
      return kExitUsage;
    } else if (url) {
      std::cerr << "soap-time: more than one URL\n";
      PrintUsage(std::cerr);
      return kExitUsage;
    } else {
      url = arg;
    }
  }

  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    std::cerr << "Unable to initialize the application\n";
    return kExitFailure;
  }
  const std::string target = url ? *url : std::string(tarvo::kDefaultServiceUrl);
  int code = CallOnce(target);
  while (watch && code == kExitTime) {
    std::this_thread::sleep_for(kWatchPause);
    code = CallOnce(target);
  }
  CoUninitialize();
  return code;
}
