#pragma once
// isapihost --check-config: everything a start needs that can be tried
// without binding a port, so a service manager can run it while its socket
// unit holds the port, and refuse a start that would fail.

#include "host/setup/Options.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// One thing a start needs. run gives "" when it is there, else one line
// saying why a start would fail.
struct StartCheck {
  std::string_view what;  // for the success line: "access log", "extensions"
  std::function<std::string(const HostOptions&)> run;
  // Whether the options ask for it at all (else it is neither run nor named).
  std::function<bool(const HostOptions&)> applies = [](const HostOptions&) { return true; };
};

// The checks, in the order a start meets them: the access log can be
// written (nothing is created), the TLS files load, a socket of the
// --metrics-listen address's family can be made (it is not bound: the
// running service may hold it), each extension loads (GetExtensionVersion)
// and is then terminated and unloaded.
std::vector<StartCheck> StartChecks();

struct CheckOutcome {
  int exitCode;      // 0 when every check passed, else 1
  std::string line;  // the one line to print, without the program's name
};

// Runs checks until the first that fails.
CheckOutcome CheckConfig(const HostOptions& options, const std::vector<StartCheck>& checks);

}  // namespace host
