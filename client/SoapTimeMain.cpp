// soap-time: the dialog's GetRemoteTime call for terminals and scripts.
//   soap-time [--watch] [URL]            the time field's text per call
//   soap-time --offset [URL]...          how far remote clocks are from ours
//   soap-time --check -w S -c S [URL]... the same as a monitoring check
// A fault goes to stderr with exit 1, any other failure with exit 2;
// unusable arguments exit 64 (a check answers them with UNKNOWN, 3).

#include "client/SoapTimeOptions.h"
#include "client/SoapTimeRun.h"
#include "client/SoapTimeText.h"
#include "platform/com/Runtime.h"
#include "xmlservices/XmlServices.h"

#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#ifndef TARVO_VERSION
#define TARVO_VERSION "unknown"
#endif

namespace {

using soaptime::Ending;
using soaptime::Mode;

int Finish(const Ending& ending) {
  if (!ending.out.empty()) std::cout << ending.out << '\n';
  std::cout.flush();
  if (!ending.err.empty()) std::cerr << ending.err << '\n';
  std::cerr.flush();
  // A thread given up on may still be in the libraries that exit would
  // tear down.
  if (ending.abandoned) _exit(ending.code);
  return ending.code;
}

}  // namespace

int main(int argc, char** argv) {
  const soaptime::Parsed parsed =
      soaptime::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  const soaptime::Options& options = parsed.options;
  if (options.help) {
    soaptime::PrintUsage(std::cout);
    return 0;
  }
  if (options.version) {
    std::cout << "soap-time " << TARVO_VERSION << '\n';
    return 0;
  }
  if (!parsed.problem.empty()) {
    // A monitor reads one line on stdout, whatever went wrong.
    const std::string line = parsed.problem + " (see soap-time --help)";
    if (options.mode == Mode::kCheck) {
      return Finish({soaptime::kExitUnknown, tarvo::UnknownLine(line).line, ""});
    }
    std::cerr << "soap-time: " << line << '\n';
    return soaptime::kExitUsage;
  }
  xmlservices::SetDefaultHttpCaFile(options.caFile);

  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    const std::string problem = "Unable to initialize the application";
    if (options.mode == Mode::kCheck) {
      return Finish({soaptime::kExitUnknown, tarvo::UnknownLine(problem).line, ""});
    }
    return Finish({soaptime::kExitFailure, "", problem});
  }
  Ending ending;
  switch (options.mode) {
    case Mode::kOnce:
    case Mode::kWatch: ending = soaptime::RunOnceOrWatch(options); break;
    case Mode::kOffset: ending = soaptime::RunOffset(options); break;
    case Mode::kCheck: ending = soaptime::RunCheck(options); break;
  }
  CoUninitialize();
  return Finish(ending);
}
