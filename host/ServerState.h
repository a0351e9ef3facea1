#pragma once
// What every thread and connection of a server reads: its options, mounts,
// connection table, logs, metrics and TLS files; fixed once serving began,
// but for the table's phase, the TLS files and whether it still accepts.

#include "host/ConnectionTable.h"
#include "host/Server.h"
#include "host/Tls.h"
#include "host/setup/Options.h"
#include "host/telemetry/AccessLog.h"
#include "host/telemetry/Metrics.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace host {

struct ServerState {
  HostOptions options;
  std::vector<Mount> mounts;
  std::vector<std::string> urlPaths;
  AccessLog* log = nullptr;
  std::unique_ptr<Metrics> metrics;  // only with --metrics
  std::unique_ptr<TlsFiles> tls;     // only with --tls-cert
  DeadlineLimits limits{};
  std::unique_ptr<ConnectionTable> table;
  // Cleared when a stop takes over the listening sockets: a thread then
  // serves what it has accepted and accepts no more.
  std::atomic<bool> accepting{true};
};

}  // namespace host
