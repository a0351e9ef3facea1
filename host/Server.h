#pragma once
// The HTTP/1.1 server: listens, reads each request whole (up to the body
// limit), hands it to the extension its path maps to, and sends what the
// extension wrote. Requests run on a pool of worker threads.

#include "host/AccessLog.h"
#include "host/ConnectionLedger.h"
#include "host/Extension.h"
#include "host/Options.h"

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

// Connections beyond --max-connections the HTTP layer may accept, so that a
// newcomer can be taken in while the oldest connection without a whole head
// makes room for it.
inline constexpr unsigned kYieldSlack = 16;

// How many connections (--max-connections) a descriptor limit leaves room
// for, after the host's own descriptors (standard streams, listener, logs,
// extensions, an event queue and a wake-up channel per worker thread) and
// kYieldSlack; at least 1.
unsigned ConnectionBudget(std::uint64_t descriptorLimit, unsigned threads);

// One URL path and the extension that serves it (borrowed: the caller keeps
// the extension alive until the server is gone).
struct Mount {
  std::string urlPath;
  const Extension* extension;
};

class Server {
 public:
  // Starts listening on options.listen, or on passedSocket (a listening TCP
  // socket, borrowed: it stays open and listening) when that is not -1, and
  // serving mounts. log may be null (no access log) and is borrowed. Null
  // with error set to one line when the address cannot be listened on.
  static std::unique_ptr<Server> Start(const HostOptions& options, std::vector<Mount> mounts,
                                       AccessLog* log, int passedSocket, std::string& error);
  // Stops at once if Stop was not called.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port listened on (the one chosen when port 0 was asked for).
  unsigned Port() const;
  // "http://ADDR:PORT".
  std::string Url() const;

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
