// isapihost: serves extension libraries over HTTP/1.1 until SIGINT or SIGTERM.

#include "host/Extension.h"
#include "host/Server.h"
#include "host/Tls.h"
#include "host/setup/ConfigCheck.h"
#include "host/setup/DescriptorLimit.h"
#include "host/setup/Options.h"
#include "host/setup/Systemd.h"
#include "host/telemetry/AccessLog.h"
#include "host/telemetry/ErrorLog.h"
#include "host/telemetry/LineSink.h"

#include <pwd.h>
#include <sched.h>
#include <sysexits.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The sockets a service manager passed, taken before anything can fail, so
// that a start that fails can still refuse the callers waiting on them.
host::PassedSocket passedSockets;

// One line on standard error at its syslog priority; under socket
// activation the callers waiting for this start are refused with it.
int Refuse(host::Priority priority, const std::string& line, int code) {
  const std::string text = host::FormatLogLine(priority, line, host::JournalStream());
  std::cerr << text << std::flush;
  if (passedSockets.passed) host::RefuseWaitingConnections(passedSockets);
  return code;
}

// A start that fails: a busy port, an extension that does not load.
int Fail(const std::string& line) { return Refuse(host::Priority::Error, line, 1); }

// Options that can never work: a service manager need not try again
// (RestartPreventExitStatus=64).
int UsageError(const std::string& line) {
  return Refuse(host::Priority::Error, line + " (see --help)", EX_USAGE);
}

// --check-config: what a start needs, tried without binding a port.
int CheckOnly(const host::HostOptions& options) {
  host::CheckOutcome outcome = host::CheckConfig(options, host::StartChecks());
  if (outcome.exitCode != 0) return Fail(outcome.line);
  std::cout << "isapihost: " << outcome.line << std::endl;
  // By hand the check sees the system as its user does; a service's
  // sandbox may forbid what passed here.
  if (!host::JournalStream()) {
    const passwd* user = getpwuid(geteuid());
    std::cout << "isapihost: checked as " << (user != nullptr ? user->pw_name : "this user")
              << ", outside any service's sandbox, which may still forbid a log folder or a "
                 "socket of the host's own\n"
              << std::flush;
  }
  return 0;
}

// The folder of the running executable, which says where the default
// extension sits (host::DefaultExtensionFolder).
std::string OwnFolder() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : self.parent_path().string();
}

// The cores this process may run on (taskset, cgroup cpusets), which may be
// fewer than the machine has.
unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::thread::hardware_concurrency();
}

// SIGHUP and SIGUSR1: the access log is opened anew, and the TLS files
// (tls, the server's, null without TLS) are loaded anew for the
// connections that follow.
void Reload(host::AccessLog* log, host::Server& server, const host::TlsFiles* tls) {
  std::string error;
  if (log != nullptr && !log->Reopen(error)) host::LogLine(host::Priority::Error, error);
  if (!server.ReloadTls(error)) {
    host::LogLine(host::Priority::Error, error + "; the certificate in use stays");
  } else if (tls != nullptr) {
    host::LogLine(host::Priority::Info, tls->Describe());
  }
}

// Waits for a signal of set until deadline (forever when it is max());
// 0 when the deadline passed.
int WaitForSignal(const sigset_t& set, std::chrono::steady_clock::time_point deadline) {
  using Clock = std::chrono::steady_clock;
  for (;;) {
    if (deadline == Clock::time_point::max()) {
      int received = 0;
      if (sigwait(&set, &received) == 0) return received;
      continue;
    }
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec wait{static_cast<std::time_t>(seconds.count()),
                  static_cast<long>(std::chrono::nanoseconds(left - seconds).count())};
    int received = sigtimedwait(&set, nullptr, &wait);
    if (received > 0) return received;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Every line from here on, a usage error too, carries its priority.
  host::DetectJournalStream();
  passedSockets = host::TakePassedSocket();
  std::vector<std::string> args(argv + 1, argv + argc);
  // A setting the service's environment file misspells would otherwise
  // leave the host running without its options.
  if (std::string unknown = host::UnknownSetting(environ); !unknown.empty()) {
    return Refuse(host::Priority::Error, unknown, EX_USAGE);
  }
  host::ParseOutcome parsed =
      host::ParseOptions(args, host::DefaultExtensionFolder(OwnFolder()), UsableCores());
  switch (parsed.action) {
    case host::Action::ShowHelp: std::cout << host::UsageText(); return 0;
    case host::Action::ShowVersion:
      std::cout << "isapihost " << host::kHostVersion << "\n";
      return 0;
    case host::Action::Fail: return UsageError(parsed.error);
    case host::Action::CheckConfig: return CheckOnly(parsed.options);
    case host::Action::Run: break;
  }
  const host::HostOptions& options = parsed.options;

  // Service managers start daemons with a soft limit of 1024; the
  // connection table may need more, up to the hard limit. When even that
  // is short, the server lowers the connection limit and says so.
  const std::string limitError =
      host::RaiseDescriptorLimit(host::DescriptorsWanted(options.maxConnections, options.threads));
  if (!limitError.empty()) host::LogLine(host::Priority::Warning, limitError);
  // Sockets passed by the service manager are where the host listens; a
  // --listen beside them would leave them unserved.
  const host::PassedSocket& passed = passedSockets;
  if (passed.passed && options.listenGiven) {
    return UsageError("--listen: the service manager passed listening sockets (LISTEN_FDS)");
  }
  if (!passed.metricsFds.empty() && options.metricsListenGiven) {
    return UsageError("--metrics-listen: the service manager passed a socket named \"" +
                      std::string(host::kMetricsFdName) + "\"");
  }
  if (passed.passed && !passed.error.empty()) return Fail(passed.error);
  if (!passed.metricsFds.empty() && options.metricsPath.empty() && options.healthPath.empty()) {
    host::LogLine(host::Priority::Warning,
                  "a socket named \"" + std::string(host::kMetricsFdName) +
                      "\" was passed, but neither --metrics nor --health is given: it answers 404");
  }

  // Every thread started from here on (the server's, an extension's)
  // inherits the mask, so the signals reach only the waits below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // What logrotate and "systemctl reload" send: the access log is reopened.
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::string error;
  // TLS files that do not load stop the start before any extension loads;
  // loaded once, the server serves them from here.
  std::unique_ptr<host::TlsFiles> tls;
  if (!options.tlsCert.empty() &&
      !(tls = host::TlsFiles::Load(options.tlsCert, options.tlsKey, options.threads, error))) {
    return Fail(error);
  }
  const host::TlsFiles* tlsFiles = tls.get();  // the server's from its start
  if (tlsFiles != nullptr) host::LogLine(host::Priority::Info, tlsFiles->Describe());
  std::unique_ptr<host::AccessLog> log;
  if (!options.accessLog.empty() &&
      !(log = host::AccessLog::Open(options.accessLog, error, options.accessLogCombined))) {
    return Fail(error);
  }
  std::vector<std::unique_ptr<host::Extension>> extensions;
  std::vector<host::Mount> mounts;
  for (const host::ExtensionMapping& mapping : options.extensions) {
    auto extension = host::Extension::Load(mapping.file, error);
    if (!extension) return Fail(error);
    mounts.push_back({mapping.urlPath, extension.get()});
    extensions.push_back(std::move(extension));
  }
  auto server = host::Server::Start(options, std::move(mounts), log.get(), std::move(tls),
                                    passed.fds, passed.metricsFds, error);
  if (!server) {
    // A sandbox without AF_INET (RestrictAddressFamilies=) refuses the socket.
    if (options.metricsListenGiven &&
        error.find(std::strerror(EAFNOSUPPORT)) != std::string::npos) {
      error += " (under systemd, let the socket unit pass it: FileDescriptorName=" +
               std::string(host::kMetricsFdName) + ")";
    }
    return Fail(error);
  }
  const std::vector<std::string> urls = server->Urls();
  const std::size_t own =
      passed.metricsFds.size() + (options.metricsListenGiven ? std::size_t{1} : std::size_t{0});
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const bool ownLine = i + own >= urls.size();
    std::cout << (ownLine ? "health and metrics on " : "listening on ") << urls[i] << "\n";
  }
  std::cout.flush();
  host::NotifyServiceManager("READY=1\nSTATUS=listening on " + server->Url());

  using Clock = std::chrono::steady_clock;
  for (;;) {
    int received = WaitForSignal(signals, Clock::time_point::max());
    if (received == SIGINT || received == SIGTERM) break;
    Reload(log.get(), *server, tlsFiles);
  }
  host::NotifyServiceManager("STOPPING=1\nSTATUS=stopping");
  server->BeginStop();
  // Balancers and probes see the health path fail and take the host out of
  // rotation while it still serves; a second stop signal ends the wait.
  const auto drainEnd = Clock::now() + std::chrono::seconds(options.drainDelaySeconds);
  while (options.drainDelaySeconds > 0) {
    int received = WaitForSignal(signals, drainEnd);
    if (received == 0 || received == SIGINT || received == SIGTERM) break;
    Reload(log.get(), *server, tlsFiles);
  }
  server->Stop();
  server.reset();
  // The lines of what was served go out before anything an extension says
  // while it is unloaded; a standard error nobody reads delays it no longer
  // than closing the log would.
  (void)host::FlushLog(host::kSinkDrainGrace);
  // TerminateExtension and unload, newest first.
  while (!extensions.empty()) extensions.pop_back();
  return 0;
}
