#pragma once
// The real host with its clock shifted by libfaketime, for the tests that
// measure it with soap-time.

#include "tests/support/HostProcess.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace e2etest {

inline constexpr std::string_view kServicePath = "/TarvoSoap/TarvoSoapExtension.dll";

// The host with its clock shifted by faketime ("+2.345", "-1.5"), through
// env so that only the host sees the preload.
inline std::unique_ptr<testsupport::HostProcess> ShiftedHost(const std::string& faketime) {
  return std::make_unique<testsupport::HostProcess>(
      "/usr/bin/env",
      std::vector<std::string>{"LD_PRELOAD=" TARVO_FAKETIME_LIBRARY, "FAKETIME=" + faketime,
                               TARVO_HOST_PATH, "--listen", "127.0.0.1:0", "--extension",
                               std::string(kServicePath) + "=" + TARVO_EXTENSION_PATH});
}

// Why a shifted host cannot run in this build, or "". A sanitizer's runtime
// reads the clock while it starts, before libfaketime has set itself up:
// such a host may hang before it listens, depending on the machine. The
// plain build measures the same code.
inline std::string WhyNoShiftedHost() {
  if (std::string_view(TARVO_HOST_SANITIZERS).empty()) return "";
  return "the host is built with -fsanitize=" TARVO_HOST_SANITIZERS
         ", which libfaketime cannot preload reliably; the release build runs this";
}

inline constexpr std::string_view kNoFaketime =
    "libfaketime is not installed (scripts/install-deps installs it)";

}  // namespace e2etest
