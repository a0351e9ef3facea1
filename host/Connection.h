#pragma once
// What the server's threads share with the connections they serve: the
// site (options, mounts, table, logs), and one worker per thread with its
// own event loop and its own list of connections. Used by Server.cpp and
// Connection.cpp only.

#include "host/ConnectionTable.h"
#include "host/Extension.h"
#include "host/Poller.h"
#include "host/Tls.h"
#include "host/setup/Options.h"
#include "host/telemetry/AccessLog.h"
#include "host/telemetry/Metrics.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace host {

struct Mount;

// One socket the host accepts on, and what it serves there.
struct Listening {
  int fd = -1;
  bool owned = false;  // opened here (closed at the stop), or passed in (left listening)
  std::string host;    // the numeric address bound
  unsigned port = 0;
  bool ipv6 = false;
  bool tls = false;      // HTTPS
  bool services = true;  // the extensions (and, without a listener of their own, the host's paths)
  bool ownPaths = true;  // health and metrics
};

// The most connections one thread takes at one wake-up, so that a burst
// spreads over the threads.
inline constexpr unsigned kAcceptBatch = 16;

// Everything every connection reads; fixed once serving began, but for the
// table's phase and the TLS files.
struct Site {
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

  // Whether one burst of accepts on every thread could fill the table,
  // where the oldest connection without a head yields to each newcomer.
  bool NearlyFull() const {
    return !table->HasRoomFor(std::size_t{options.threads} * kAcceptBatch);
  }
};

class ConnectionBase;

// One thread, its event loop and the connections it serves.
struct Worker {
  explicit Worker(Site& site) : site(site), poller(io), sweep(io) {}
  Site& site;
  boost::asio::io_context io{1};
  Poller poller;  // the plain connections' readiness
  // Connections the thread serves, for whoever hands out new ones.
  std::atomic<unsigned> connections{0};
  boost::asio::steady_timer sweep;
  std::thread thread;
  bool halted = false;              // the stop's end: nothing is started any more
  ConnectionBase* first = nullptr;  // this thread's connections, for the sweep
  // What a read takes the bytes into before they are parsed; shared by
  // the thread's connections, so an idle connection holds none.
  std::array<char, 64 * 1024> buffer;
  // Room for a request body and for an extension's reply, handed from one
  // request to the next: a thread answers one request at a time.
  std::string bodyRoom;
  std::string replyRoom;
  // The Date header's text, made once a second.
  std::time_t dateOf = 0;
  std::string date;
  const std::string& Date();
};

// Serves one accepted connection on worker's thread (called there); takes
// fd, from peer (its numeric address).
void ServeConnection(Worker& worker, int fd, std::string peer, const Listening& listening);
// Ends the worker's connections that overstayed their phase or sat idle
// past the idle timeout.
void SweepConnections(Worker& worker, Clock::time_point now);
// Ends every connection of the worker (the end of a stop).
void EndAllConnections(Worker& worker);

}  // namespace host
