// The server's start (its listeners, table and threads), what it tells of
// itself, and the stop's steps.

#include "host/Server.h"

#include "host/Listener.h"
#include "host/ServerState.h"
#include "host/ServingThread.h"
#include "host/telemetry/ErrorLog.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace host {

std::string NumericAddress(const sockaddr_storage& peer, socklen_t length) {
  // An IPv4 peer's four bytes, also one a dual-stack socket maps into IPv6.
  const unsigned char* ipv4 = nullptr;
  if (peer.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    ipv4 = reinterpret_cast<const unsigned char*>(
        &reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr);
  } else if (peer.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const in6_addr& in6 = reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&in6)) ipv4 = in6.s6_addr + 12;
  }
  if (ipv4 != nullptr) {
    // Written here: inet_ntop formats IPv4 with sprintf, a tenth of what a
    // new connection costs the host itself.
    std::string text;  // at most 15 characters: no allocation
    for (int i = 0; i < 4; ++i) {
      const unsigned octet = ipv4[i];
      if (octet >= 100) text += static_cast<char>('0' + octet / 100);
      if (octet >= 10) text += static_cast<char>('0' + octet / 10 % 10);
      text += static_cast<char>('0' + octet % 10);
      if (i < 3) text += '.';
    }
    return text;
  }
  if (peer.ss_family != AF_INET6 || length < sizeof(sockaddr_in6)) return std::string();
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
  char text[INET6_ADDRSTRLEN + 1 + IF_NAMESIZE];
  if (inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) == nullptr) return std::string();
  std::string address = text;
  // A link-local peer is told apart by its interface.
  if (in6.sin6_scope_id != 0) {
    char name[IF_NAMESIZE];
    address += '%';
    address += if_indextoname(in6.sin6_scope_id, name) != nullptr
                   ? std::string(name)
                   : std::to_string(in6.sin6_scope_id);
  }
  return address;
}

struct Server::Impl {
  ServerState state;
  std::vector<Listener> listeners;
  ServingThread::Threads threads;
  bool stopped = false;

  ~Impl() {
    if (!stopped) Halt();
    for (const Listener& l : listeners) {
      if (l.owned && l.fd >= 0) close(l.fd);
    }
  }

  // Ends every connection and the threads.
  void Halt() {
    stopped = true;
    for (auto& thread : threads) thread->Halt();
    for (auto& thread : threads) thread->Join();
  }

  // Opens or takes over every listener: false with error set.
  bool Listen(const HostOptions& options, const std::vector<int>& passedSockets,
              const std::vector<int>& passedMetrics, std::string& error) {
    const bool secure = state.tls != nullptr;
    const ListenerRole own{false, false, true};
    ListenerRole service{secure, true, !options.metricsListenGiven && passedMetrics.empty()};
    std::vector<std::pair<ListenerSource, ListenerRole>> wanted;
    if (passedSockets.empty()) {
      wanted.push_back({ListenerSource{options.listen, options.reusePort}, service});
    }
    for (int fd : passedSockets)
      wanted.push_back({ListenerSource{std::nullopt, false, fd}, service});
    for (int fd : passedMetrics) wanted.push_back({ListenerSource{std::nullopt, false, fd}, own});
    if (options.metricsListenGiven) {
      wanted.push_back({ListenerSource{options.metricsListen}, own});
    }
    for (const auto& [source, role] : wanted) {
      std::optional<Listener> listener = MakeListener(source, role, error);
      if (!listener) {
        if (!role.services && source.address) error = "--metrics-listen: " + error;
        return false;
      }
      listeners.push_back(std::move(*listener));
    }
    return true;
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

std::unique_ptr<Server> Server::Start(const HostOptions& options, std::vector<Mount> mounts,
                                      AccessLog* log, std::unique_ptr<TlsFiles> tls,
                                      const std::vector<int>& passedSockets,
                                      const std::vector<int>& passedMetrics, std::string& error) {
  auto impl = std::make_unique<Impl>();
  ServerState& state = impl->state;
  state.options = options;
  state.mounts = std::move(mounts);
  for (const Mount& mount : state.mounts) state.urlPaths.push_back(mount.urlPath);
  state.log = log;
  if (!options.metricsPath.empty()) {
    state.metrics = std::make_unique<Metrics>(state.urlPaths, std::string(kHostVersion));
  }
  state.tls = std::move(tls);
  if (!impl->Listen(options, passedSockets, passedMetrics, error)) return nullptr;

  // Each connection is a descriptor: more than the limit leaves make accept
  // fail over and over.
  unsigned maxConnections = options.maxConnections;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const unsigned budget = ConnectionBudget(files.rlim_cur, options.threads);
    if (budget < maxConnections) {
      LogLine(Priority::Warning, "serving at most " + std::to_string(budget) +
                                     " connections, not " + std::to_string(maxConnections) +
                                     ": the descriptor limit (RLIMIT_NOFILE) is " +
                                     std::to_string(files.rlim_cur));
      maxConnections = budget;
    }
  }
  state.options.maxConnections = maxConnections;
  // A reply that makes no progress for the idle timeout is given up.
  state.limits =
      DeadlineLimits{std::chrono::seconds(options.headerTimeoutSeconds), options.minBodyRate,
                     kLingerTime, std::chrono::seconds(options.timeoutSeconds)};
  state.table = std::make_unique<ConnectionTable>(
      TableLimits{maxConnections, options.maxConnectionsPerAddress},
      StopGraces{kFreshConnectionGrace, kIdleConnectionGrace, kStopGrace});

  for (unsigned i = 0; i < options.threads; ++i) {
    try {
      impl->threads.push_back(
          std::make_unique<ServingThread>(state, impl->listeners, impl->threads, i));
    } catch (const std::exception& e) {
      error = std::string("cannot start the threads: ") + e.what();
      return nullptr;
    }
  }
  for (auto& thread : impl->threads) thread->Start();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

unsigned ConnectionBudget(std::uint64_t descriptorLimit, unsigned threads) {
  const std::uint64_t reserved = 8 + 4 * std::uint64_t{threads} + kYieldSlack;
  if (descriptorLimit <= reserved) return 1;
  const std::uint64_t budget = descriptorLimit - reserved;
  return budget > kMaxMaxConnections ? kMaxMaxConnections : static_cast<unsigned>(budget);
}

unsigned Server::Port() const { return impl_->listeners.front().port; }

std::string Server::Url() const { return Urls().front(); }

std::vector<std::string> Server::Urls() const {
  std::vector<std::string> urls;
  for (const Listener& l : impl_->listeners) {
    urls.push_back(std::string(l.role.tls ? "https://" : "http://") +
                   FormatHostPort(l.host, l.ipv6, l.port));
  }
  return urls;
}

bool Server::ReloadTls(std::string& error) {
  if (!impl_->state.tls) return true;
  return impl_->state.tls->Reload(error);
}

void Server::BeginStop() { impl_->state.table->EnterStopPhase(StopPhase::Draining); }

void Server::Stop() {
  Impl& impl = *impl_;
  if (impl.stopped) return;
  ConnectionTable& table = *impl.state.table;
  table.EnterStopPhase(StopPhase::Draining);
  // Connections the system completed before the stop are served too; then
  // the port is left at once, so the system gives new connections to
  // another instance on it (SO_REUSEPORT) or refuses them, instead of
  // queueing them here. A passed socket is the service manager's and keeps
  // listening for the next instance.
  impl.state.accepting.store(false);
  std::size_t turn = 0;
  for (Listener& l : impl.listeners) {
    TakeQueued(l, impl.threads, turn);
    // shutdown, not close: the threads' sets still hold the number.
    if (l.owned) shutdown(l.fd, SHUT_RD);
  }
  // Only now are replies told to close their connections: a client sent
  // away earlier could have reconnected to this port.
  table.EnterStopPhase(StopPhase::Closing);
  table.WaitUntilQuiet();
  impl.Halt();
  SummarizeClientFaults(true);
}

}  // namespace host
