#pragma once
// The HTTP/1.1 server: takes connections on its listening sockets, reads
// each request whole (up to the body limit), hands it to the extension its
// path maps to, and sends what the extension wrote. A fixed pool of
// threads, each with its own event loop, serves the connections.

#include "host/Extension.h"
#include "host/Tls.h"
#include "host/setup/Options.h"
#include "host/telemetry/AccessLog.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace host {

// How long a graceful stop waits for requests the host has read whole and
// still answers (the extension runs, the reply is being sent).
inline constexpr std::chrono::seconds kStopGrace{10};
// How long it waits for connections that were accepted but have not sent
// their request (or all of its body) yet.
inline constexpr std::chrono::seconds kFreshConnectionGrace{1};
// How long it waits for keep-alive connections between requests, whose
// client (a proxy's connection pool) may still send one more request.
// A proxy whose idle upstream connections time out sooner closes them
// itself, and then no request can meet a connection the host closes.
inline constexpr std::chrono::seconds kIdleConnectionGrace{2};

// Connections beyond --max-connections that may be open for a moment, while
// the oldest connection without a whole head makes room for a newcomer.
inline constexpr unsigned kYieldSlack = 16;

// How many connections (--max-connections) a descriptor limit leaves room
// for, after the host's own descriptors (standard streams, listeners, logs,
// extensions, and per thread an event queue, a wake-up channel, a timer
// and a set of connections) and kYieldSlack; at least 1.
unsigned ConnectionBudget(std::uint64_t descriptorLimit, unsigned threads);

// The numeric text of an accepted connection's peer, as the logs and
// REMOTE_ADDR show it: an IPv4 address dotted (also one mapped into IPv6),
// an IPv6 address in its short form.
std::string NumericAddress(const sockaddr_storage& peer, socklen_t length);

// One URL path and the extension that serves it (borrowed: the caller keeps
// the extension alive until the server is gone).
struct Mount {
  std::string urlPath;
  const Extension* extension;
};

class Server {
 public:
  // Starts listening on options.listen, or on passedSockets (listening TCP
  // sockets, borrowed: they stay open and listening) when there are any,
  // and serving mounts; the health and metrics paths on passedMetrics (also
  // borrowed) or --metrics-listen when given, else beside the mounts. log may be null
  // (no access log) and is borrowed; tls, loaded by the caller, is null for
  // plain HTTP. Null with error set to one line when an address cannot be
  // listened on.
  static std::unique_ptr<Server> Start(const HostOptions& options, std::vector<Mount> mounts,
                                       AccessLog* log, std::unique_ptr<TlsFiles> tls,
                                       const std::vector<int>& passedSockets,
                                       const std::vector<int>& passedMetrics, std::string& error);
  // Stops at once if Stop was not called.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port of the first listener (the one chosen when port 0 was asked for).
  unsigned Port() const;
  // "http://ADDR:PORT" (https with TLS) of the first listener.
  std::string Url() const;
  // The URLs of every listener, in order.
  std::vector<std::string> Urls() const;

  // Loads the TLS files again for the connections that follow; false with
  // error set (the files in use stay) when they do not load.
  bool ReloadTls(std::string& error);

  // Begins a stop: the health path answers 503 from now on; everything else
  // is served as before, new connections too.
  void BeginStop();
  // Stops gracefully: accepts no new connection (a socket of its own leaves
  // the port at once, after the connections the system had already accepted
  // are taken), answers every request received with "Connection: close",
  // waits for requests still arriving (up to kFreshConnectionGrace), for
  // keep-alive connections to be used once more or closed (up to
  // kIdleConnectionGrace) and for running requests (up to kStopGrace), then
  // closes every connection.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace host
