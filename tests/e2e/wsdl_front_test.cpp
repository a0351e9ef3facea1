// The WSDL behind nginx with the proxy settings of docs/nginx-isapihost.conf:
// on a port other than 80 and behind a TLS front (its certificate signed by
// a test authority), the served address is the front's own URL, so a WSDL-driven
// client given the front's "?wsdl" URL calls through the front.

#include "tests/e2e/EndToEnd.h"
#include "tests/support/HostProcess.h"
#include "tests/support/RawClient.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCa.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::HostProcess;
using testsupport::ParseHttpReply;
using testsupport::ProcessResult;
using testsupport::RawExchange;

// The address of the first soap:address in a served description, or "".
std::string FirstAddress(const std::string& wsdl) {
  const std::string mark = "<soap:address location=\"";
  const std::size_t start = wsdl.find(mark);
  if (start == std::string::npos) return "";
  const std::size_t end = wsdl.find('"', start + mark.size());
  return end == std::string::npos ? ""
                                  : wsdl.substr(start + mark.size(), end - start - mark.size());
}

std::string WsdlRequest(std::optional<std::string> host) {
  std::string request = std::string("GET ") + std::string(e2e::kServicePath) + "?wsdl";
  request += host ? " HTTP/1.1\r\nHost: " + *host + "\r\n" : " HTTP/1.0\r\n";
  return request + "Connection: close\r\n\r\n";
}

class WsdlBehindNginx : public e2e::SuiteHost {
 protected:
  // The host trusts the proxy's address, as the example configuration has it.
  static void SetUpTestSuite() {
    StartHost({"--real-ip-from", "127.0.0.1"});
    if (!ready_) return;
    folder_ = std::make_unique<testsupport::TempFolder>("tarvo-front");
    dir_ = folder_->Path().string();
    if (dir_.empty()) {
      setupError_ = "no folder for nginx";
      return;
    }
    testsupport::TestCa ca(dir_, "front test CA");
    if (!ca.Issue("front")) {
      setupError_ = ca.Error();
      return;
    }
    if (ExampleProxySettings().find("proxy_set_header Host ") == std::string::npos) {
      setupError_ = "docs/nginx-isapihost.conf has no Host map before its first server block";
      return;
    }
    // A free port can be taken by someone else before nginx binds it: retried.
    for (int attempt = 0; attempt < 5 && !proxy_; ++attempt) {
      plainPort_ = testsupport::FindFreeLoopbackPort();
      tlsPort_ = testsupport::FindFreeLoopbackPort();
      if (plainPort_ == tlsPort_) continue;
      WriteConfiguration();
      auto started = std::make_unique<HostProcess>(
          "/usr/sbin/nginx", std::vector<std::string>{"-p", dir_, "-c", dir_ + "/nginx.conf", "-e",
                                                      dir_ + "/error.log"});
      for (int i = 0; i < 300; ++i) {
        const auto reply = ParseHttpReply(RawExchange(plainPort_, WsdlRequest("127.0.0.1")).bytes);
        if (reply.status == 200) {
          proxy_ = std::move(started);
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
    }
    if (!proxy_) {
      std::ifstream log(dir_ + "/error.log");
      setupError_ = "nginx did not start: " + std::string(std::istreambuf_iterator<char>(log), {});
    }
  }
  static void TearDownTestSuite() {
    if (proxy_) proxy_->Stop();
    proxy_.reset();
    StopHost();
    folder_.reset();
  }
  void SetUp() override {
    e2e::SuiteHost::SetUp();
    ASSERT_TRUE(proxy_) << setupError_;
  }

  // The lines of docs/nginx-isapihost.conf from the Host map to its first
  // server block: how every location there proxies to the hosts.
  static std::string ExampleProxySettings() {
    std::ifstream example(std::string(TARVO_E2E_DIR) + "/../../docs/nginx-isapihost.conf");
    std::string settings;
    bool in = false;
    for (std::string line; std::getline(example, line);) {
      if (line.rfind("  map $http_host ", 0) == 0) in = true;
      if (line == "  server {") break;
      if (in) settings += line + "\n";
    }
    return settings;
  }

  // The example's proxy settings, with this run's ports and paths.
  static void WriteConfiguration() {
    std::ofstream out(dir_ + "/nginx.conf");
    out << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log error;\n"
        << "events { worker_connections 64; }\nhttp {\n  access_log off;\n";
    for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      out << "  " << kind << "_temp_path " << dir_ << "/" << kind << ";\n";
    }
    out << ExampleProxySettings();
    const std::string location =
        "    location / { proxy_pass http://127.0.0.1:" + std::to_string(Port()) + "; }\n";
    out << "  server {\n    listen 127.0.0.1:" << plainPort_ << ";\n"
        << "    server_name 127.0.0.1;\n"
        << location << "  }\n"
        << "  server {\n    listen 127.0.0.1:" << tlsPort_ << " ssl;\n"
        << "    server_name 127.0.0.1;\n"
        << "    ssl_certificate " << dir_ << "/front.pem;\n"
        << "    ssl_certificate_key " << dir_ << "/front.key;\n"
        << location << "  }\n}\n";
  }

  static std::string FrontUrl(bool tls) {
    return std::string(tls ? "https" : "http") +
           "://127.0.0.1:" + std::to_string(tls ? tlsPort_ : plainPort_) +
           std::string(e2e::kServicePath);
  }

  // zeep, given the front's ?wsdl URL alone (trusting the test authority).
  static void ExpectZeepGetsTheTime(const std::string& wsdlUrl) {
    const std::time_t before = std::time(nullptr);
    const ProcessResult run = HostProcess::Run(
        "/usr/bin/python3", {std::string(TARVO_E2E_DIR) + "/zeep_wsdl_client.py", wsdlUrl}, 60s,
        {"REQUESTS_CA_BUNDLE=" + dir_ + "/ca.pem"});
    const std::time_t after = std::time(nullptr);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    std::string line = run.out;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    const auto t = e2e::ParseRemoteTime(line);
    ASSERT_TRUE(t) << run.out << run.err;
    EXPECT_GE(*t, before - 1);
    EXPECT_LE(*t, after + 1);
  }

  static inline std::unique_ptr<testsupport::TempFolder> folder_;
  static inline std::string dir_;
  static inline std::string setupError_;
  static inline std::unique_ptr<HostProcess> proxy_;
  static inline std::uint16_t plainPort_ = 0;
  static inline std::uint16_t tlsPort_ = 0;
};

TEST_F(WsdlBehindNginx, OnAnotherPortTheAddressIsTheFrontsAndAClientCallsThrough) {
  const std::string front = FrontUrl(false);
  const std::string hostAndPort = "127.0.0.1:" + std::to_string(plainPort_);
  // HTTP/1.0 without Host: nginx names its own server and port instead.
  for (const std::optional<std::string>& host :
       {std::optional<std::string>(hostAndPort), std::optional<std::string>()}) {
    SCOPED_TRACE(host.value_or("no Host"));
    const auto reply = ParseHttpReply(RawExchange(plainPort_, WsdlRequest(host)).bytes);
    EXPECT_EQ(reply.status, 200) << reply.head;
    EXPECT_EQ(FirstAddress(reply.body), front);
  }
  ExpectZeepGetsTheTime(front + "?wsdl");
}

TEST_F(WsdlBehindNginx, BehindTlsTheAddressIsHttpsAndAClientCallsThrough) {
  // The host marks a request HTTPS when its trusted proxy (nginx here) says
  // the client came over TLS (X-Forwarded-Proto: https).
  const std::string front = FrontUrl(true);
  const ProcessResult fetched = HostProcess::Run(
      "/usr/bin/curl", {"-sS", "--cacert", dir_ + "/ca.pem", front + "?wsdl"}, 30s);
  EXPECT_EQ(fetched.exitCode, 0) << fetched.err;
  EXPECT_EQ(FirstAddress(fetched.out), front);
  ExpectZeepGetsTheTime(front + "?wsdl");
}

}  // namespace
