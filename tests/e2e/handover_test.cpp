// Three hosts in one nginx upstream (HTTP/1.1 keep-alive, nginx's stock
// retry rules) while wrk POSTs GetRemoteTime through nginx: every host is
// replaced in turn, the new instance with --reuse-port on the old one's port
// before the old one gets SIGTERM, and no request fails.

#include "tests/e2e/EndToEnd.h"
#include "tests/support/HostProcess.h"
#include "tests/support/RawClient.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::HostProcess;
using testsupport::ProcessResult;

constexpr const char* kServicePath = "/TarvoSoap/TarvoSoapExtension.dll";

// The first of the candidates that exists and is executable, or "".
std::string FindProgram(std::initializer_list<const char*> candidates) {
  for (const char* candidate : candidates) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

std::unique_ptr<HostProcess> StartHost(const std::string& listen) {
  auto host = std::make_unique<HostProcess>(
      TARVO_HOST_PATH,
      std::vector<std::string>{"--listen", listen, "--reuse-port", "--threads", "2", "--health",
                               "/healthz", "--metrics", "/metrics", "--extension",
                               std::string(kServicePath) + "=" + TARVO_EXTENSION_PATH});
  EXPECT_TRUE(host->WaitUntilListening()) << host->Output();
  return host;
}

std::string Get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// The 200 replies the metrics of whatever listens on port count.
long Served(std::uint16_t port) {
  auto reply = testsupport::ParseHttpReply(testsupport::RawExchange(port, Get("/metrics")).bytes);
  std::istringstream lines(reply.body);
  std::string line;
  const std::string prefix =
      std::string("isapihost_requests_total{extension=\"") + kServicePath + "\",code=\"200\"} ";
  while (std::getline(lines, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
  }
  return 0;
}

// Lets the host on port take load: until it has answered 2000 calls, or for
// 3 s on a slow machine. False when it answered none in 10 s.
bool WaitUntilServing(std::uint16_t port) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const long served = Served(port);
    const auto waited = std::chrono::steady_clock::now() - start;
    if (served >= 2000 || (served > 0 && waited >= 3s)) return true;
    if (waited >= 10s) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// wrk's summary line of get_remote_time.lua as key and value.
std::map<std::string, long> ParseResult(const std::string& out) {
  std::map<std::string, long> result;
  auto at = out.find("RESULT ");
  if (at == std::string::npos) return result;
  std::istringstream words(out.substr(at + 7, out.find('\n', at) - at - 7));
  std::string word;
  while (words >> word) {
    auto eq = word.find('=');
    if (eq != std::string::npos) result[word.substr(0, eq)] = std::stol(word.substr(eq + 1));
  }
  return result;
}

TEST(Handover, EveryHostReplacedUnderLoadWithNoFailedRequest) {
  const std::string nginx = FindProgram({"/usr/sbin/nginx", "/usr/bin/nginx"});
  const std::string wrk = FindProgram({"/usr/bin/wrk", "/usr/local/bin/wrk"});
  ASSERT_FALSE(nginx.empty()) << "nginx is missing: scripts/install-deps";
  ASSERT_FALSE(wrk.empty()) << "wrk is missing: scripts/install-deps";

  std::array<std::unique_ptr<HostProcess>, 3> hosts;
  std::array<std::uint16_t, 3> ports{};
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    hosts[i] = StartHost("127.0.0.1:0");
    ports[i] = hosts[i]->Port();
    ASSERT_NE(ports[i], 0);
  }

  const testsupport::TempFolder folder("tarvo-handover");
  ASSERT_FALSE(folder.Path().empty());
  const std::string dir = folder.Path();
  std::unique_ptr<HostProcess> proxy;
  std::uint16_t proxyPort = 0;
  // A free port can be taken by someone else before nginx binds it: retried.
  for (int attempt = 0; attempt < 5 && !proxy; ++attempt) {
    proxyPort = testsupport::FindFreeLoopbackPort();
    std::ofstream(dir + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "pid " << dir << "/nginx.pid;\nerror_log " << dir << "/error.log error;\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n"
        << "  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir << "/proxy;\n"
        << "  fastcgi_temp_path " << dir << "/fastcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
        << "  scgi_temp_path " << dir << "/scgi;\n"
        << "  upstream isapihost {\n"
        << "    server 127.0.0.1:" << ports[0] << ";\n"
        << "    server 127.0.0.1:" << ports[1] << ";\n"
        << "    server 127.0.0.1:" << ports[2] << ";\n"
        << "    keepalive 32;\n    keepalive_timeout 1s;\n  }\n"
        << "  server {\n    listen 127.0.0.1:" << proxyPort << ";\n"
        << "    location / {\n      proxy_pass http://isapihost;\n"
        << "      proxy_http_version 1.1;\n      proxy_set_header Connection \"\";\n"
        << "    }\n  }\n}\n";
    auto started = std::make_unique<HostProcess>(
        nginx,
        std::vector<std::string>{"-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"});
    for (int i = 0; i < 500; ++i) {
      auto reply =
          testsupport::ParseHttpReply(testsupport::RawExchange(proxyPort, Get("/healthz")).bytes);
      if (reply.status == 200) {
        proxy = std::move(started);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(proxy) << "nginx did not start";

  // Bounded by its own duration; ended with SIGINT once every host is
  // replaced (wrk then prints its summary).
  HostProcess load(wrk,
                   {"-t", "1", "-c", "16", "-d", "60s", "--timeout", "5s", "-s",
                    std::string(TARVO_E2E_DIR) + "/../../bench/get_remote_time.lua",
                    "http://127.0.0.1:" + std::to_string(proxyPort) + kServicePath, "--", "post"});
  for (std::uint16_t port : ports) ASSERT_TRUE(WaitUntilServing(port));

  for (std::size_t i = 0; i < hosts.size(); ++i) {
    SCOPED_TRACE("host " + std::to_string(i));
    auto replacement = StartHost("127.0.0.1:" + std::to_string(ports[i]));
    ProcessResult old = hosts[i]->Stop();
    EXPECT_EQ(old.exitCode, 0) << old.err;
    hosts[i] = std::move(replacement);
    EXPECT_TRUE(WaitUntilServing(ports[i]));
  }
  load.Signal(SIGINT);
  ProcessResult wrkResult = load.Wait(30s);
  auto result = ParseResult(wrkResult.out);
  ASSERT_FALSE(result.empty()) << wrkResult.out << wrkResult.err;
  EXPECT_GT(result["requests"], 0);
  std::cout << "handover: " << result["requests"] << " requests through nginx in "
            << result["duration_us"] / 1000 << " ms\n";
  for (const char* failure : {"connect", "read", "write", "timeout", "status", "non2xx"}) {
    EXPECT_EQ(result[failure], 0) << failure << " in " << wrkResult.out;
  }
  for (auto& host : hosts) EXPECT_EQ(host->Stop().exitCode, 0);
  proxy->Stop();
}

}  // namespace
