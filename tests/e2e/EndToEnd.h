#pragma once
// What the end-to-end suites share: one isapihost for a whole suite (the real
// extension at kServicePath on a free loopback port, started before the
// suite's first test and stopped after its last, where a clean stop (exit 0)
// is expected) and the reading of the time the service sends.

#include "tests/support/HostProcess.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace e2e {

inline constexpr std::string_view kServicePath = "/TarvoSoap/TarvoSoapExtension.dll";

// The UTC seconds of a GetRemoteTime result, or nullopt when it is not one.
inline std::optional<std::time_t> ParseRemoteTime(std::string_view text) {
  int y, mo, d, h, mi, s, used = 0;
  const std::string copy(text);
  if (std::sscanf(copy.c_str(), "%d-%d-%dT%d:%d:%d%n", &y, &mo, &d, &h, &mi, &s, &used) != 6 ||
      used != static_cast<int>(copy.size())) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

class SuiteHost : public ::testing::Test {
 protected:
  // Starts the host with flags before the extension's own; call from SetUpTestSuite.
  static void StartHost(std::vector<std::string> flags = {}) {
    flags.insert(flags.begin(), {"--listen", "127.0.0.1:0"});
    flags.push_back("--extension");
    flags.push_back(std::string(kServicePath) + "=" + TARVO_EXTENSION_PATH);
    host_ = std::make_unique<testsupport::HostProcess>(TARVO_HOST_PATH, std::move(flags));
    ready_ = host_->WaitUntilListening();
  }
  // Stops it; call from TearDownTestSuite.
  static void StopHost() {
    if (host_) {
      const testsupport::ProcessResult end = host_->Stop();
      EXPECT_EQ(end.exitCode, 0) << end.err;
    }
    host_.reset();
  }
  void SetUp() override { ASSERT_TRUE(ready_) << host_->Output(); }

  static std::uint16_t Port() { return host_->Port(); }
  static std::string ServiceUrl() { return host_->Url() + std::string(kServicePath); }

  static inline std::unique_ptr<testsupport::HostProcess> host_;
  static inline bool ready_ = false;
};

}  // namespace e2e
