// isapihost: serves extension libraries over HTTP/1.1 until SIGINT or SIGTERM.

#include "host/AccessLog.h"
#include "host/Extension.h"
#include "host/Options.h"
#include "host/Server.h"

#include <sched.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr const char* kVersion = "isapihost 1.0.0";

int Fail(const std::string& line) {
  std::cerr << "isapihost: " << line << std::endl;
  return 1;
}

// The folder of the running executable, where the default extension sits.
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  host::ParseOutcome parsed =
      host::ParseOptions(args, OwnFolder(), UsableCores());
  switch (parsed.action) {
    case host::Action::ShowHelp: std::cout << host::UsageText(); return 0;
    case host::Action::ShowVersion: std::cout << kVersion << "\n"; return 0;
    case host::Action::Fail: return Fail(parsed.error);
    case host::Action::Run: break;
  }
  const host::HostOptions& options = parsed.options;

  // Every thread started from here on (the library's, an extension's)
  // inherits the mask, so the signals reach only sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  std::string error;
  std::unique_ptr<host::AccessLog> log;
  if (!options.accessLog.empty() && !(log = host::AccessLog::Open(options.accessLog, error))) {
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
  auto server = host::Server::Start(options, std::move(mounts), log.get(), error);
  if (!server) return Fail(error);
  std::cout << "listening on " << server->Url() << std::endl;

  int received = 0;
  sigwait(&stopSignals, &received);
  server->Stop();
  server.reset();
  // TerminateExtension and unload, newest first.
  while (!extensions.empty()) extensions.pop_back();
  return 0;
}
