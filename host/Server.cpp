// The server's threads, its listening sockets and the accepting on them,
// and the stop's steps.

#include "host/Server.h"

#include "host/Connection.h"
#include "host/setup/Systemd.h"
#include "host/telemetry/ErrorLog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace host {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The most connections a stop takes from a listening socket's queue
// itself: the longest queue the system keeps (net.core.somaxconn's default).
constexpr unsigned kMaxTakenAtStop = 4096;
// The listen queue asked for; the system caps it at net.core.somaxconn.
constexpr int kListenBacklog = 4096;
// How often each thread looks for connections past their deadlines.
constexpr std::chrono::milliseconds kSweepPeriod{250};
// How long accepting pauses when the process or the system is out of
// descriptors or memory: a closing connection makes room, a spin would not.
constexpr std::chrono::milliseconds kAcceptBackoff{100};

// A listening TCP socket on address: null with error set when there is none.
int OpenListener(const ListenAddress& address, bool reusePort, std::string& error) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    inet_pton(AF_INET6, address.host.c_str(), &in6->sin6_addr);
    length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(address.port);
    inet_pton(AF_INET, address.host.c_str(), &in4->sin_addr);
    length = sizeof *in4;
  }
  const std::string where = FormatHostPort(address.host, address.ipv6, address.port);
  const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "cannot listen on " + where + ": " + std::strerror(errno);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (reusePort) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (address.ipv6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      listen(fd, kListenBacklog) != 0) {
    error = "cannot listen on " + where + ": " + std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// Says at most once a second that accepting pauses.
void NoteAcceptPause(const error_code& ec) {
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  std::int64_t before = last.load(std::memory_order_relaxed);
  if (now == before || !last.compare_exchange_strong(before, now)) return;
  LogLine(Priority::Warning, "accepting pauses " + std::to_string(kAcceptBackoff.count()) +
                                 " ms at a time: " + ec.message());
}

bool OutOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// A connection from fd's queue: its descriptor and peer, or -1 (errno set).
int AcceptOne(int fd, std::string& peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  const int client =
      accept4(fd, reinterpret_cast<sockaddr*>(&address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (client >= 0) peer = NumericAddress(address, length);
  return client;
}

// One listening socket as one thread accepts on it, in the thread's
// connection set (each thread's set holds every listening socket).
struct Accepting final : Pollable {
  Accepting(Worker& worker, const std::vector<std::unique_ptr<Worker>>& workers,
            const Listening& listening)
      : worker(worker), workers(workers), listening(listening), pause(worker.io) {}
  Worker& worker;
  const std::vector<std::unique_ptr<Worker>>& workers;
  const Listening& listening;
  asio::steady_timer pause;
  bool watched = false;
  bool stopped = false;

  // The set reports the connections queued already, then each new one.
  void Start() {
    watched = worker.poller.Watch(listening.fd, *this);
    if (!watched) {
      LogLine(Priority::Error, "a thread cannot accept on " +
                                   FormatHostPort(listening.host, listening.ipv6, listening.port) +
                                   ": " + std::strerror(errno));
    }
  }

  void OnReady(std::uint32_t) override { Take(); }

  // Takes what the queue holds, a batch at a time: the edge that woke the
  // set comes once, so the queue is emptied before it waits again.
  void Take() {
    if (stopped || !worker.site.accepting.load(std::memory_order_relaxed)) return;
    for (unsigned taken = 0; taken < kAcceptBatch; ++taken) {
      std::string peer;
      const int client = AcceptOne(listening.fd, peer);
      if (client >= 0) {
        Serve(client, std::move(peer));
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return;  // until the next connection's edge
      } else if (OutOfResources(errno)) {
        NoteAcceptPause(error_code(errno, boost::system::system_category()));
        pause.expires_after(kAcceptBackoff);
        pause.async_wait([this](error_code waited) {
          if (!waited) Take();
        });
        return;
      } else if (errno != EINTR && errno != ECONNABORTED) {
        return;  // the socket failed: shut down by a stop
      }
    }
    // More may be queued: taken after the loop's other work.
    asio::post(worker.io, [this] { Take(); });
  }

  // Whichever thread wakes first takes the connections, so a burst of them
  // can land on one thread while the other idles: one that holds more than
  // the least loaded thread hands the newcomer over. Not near a full table:
  // there the oldest connection without a head yields to a newcomer, and a
  // handed-over connection would count as newer than the ones accepted
  // after it.
  void Serve(int client, std::string peer) {
    if (worker.site.NearlyFull()) {
      return ServeConnection(worker, client, std::move(peer), listening);
    }
    Worker* least = &worker;
    for (const auto& other : workers) {
      if (other->connections.load(std::memory_order_relaxed) + 1 <
          least->connections.load(std::memory_order_relaxed)) {
        least = other.get();
      }
    }
    if (least == &worker) return ServeConnection(worker, client, std::move(peer), listening);
    asio::post(least->io,
               [target = least, client, peer = std::move(peer), &l = listening]() mutable {
                 ServeConnection(*target, client, std::move(peer), l);
               });
  }

  // Lets go of the socket (it is not closed here: other threads accept on
  // it too). On the worker's thread.
  void Stop() {
    stopped = true;
    pause.cancel();
    if (watched) worker.poller.Forget(listening.fd);
  }
};

// Takes the connections the system completed already on fd, and hands
// them to the threads in turn.
void TakeQueued(const Listening& listening, std::vector<std::unique_ptr<Worker>>& workers,
                std::size_t& turn) {
  for (unsigned taken = 0; taken < kMaxTakenAtStop; ++taken) {
    std::string peer;
    const int client = AcceptOne(listening.fd, peer);
    if (client < 0) {
      if (errno == ECONNABORTED || errno == EINTR) continue;
      return;
    }
    Worker& worker = *workers[turn++ % workers.size()];
    asio::post(worker.io, [&worker, &listening, client, peer = std::move(peer)]() mutable {
      ServeConnection(worker, client, std::move(peer), listening);
    });
  }
}

}  // namespace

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
  tcp::endpoint endpoint;
  if (length > endpoint.capacity()) return std::string();
  std::memcpy(endpoint.data(), &peer, length);
  endpoint.resize(length);
  return endpoint.address().to_string();
}

struct Server::Impl {
  Site site;
  std::vector<Listening> listenings;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::vector<std::unique_ptr<Accepting>>> accepting;  // per worker
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  bool stopped = false;

  ~Impl() {
    if (!stopped) Halt();
    for (const Listening& l : listenings) {
      if (l.owned && l.fd >= 0) close(l.fd);
    }
  }

  void Sweep(Worker& worker) {
    worker.sweep.expires_after(kSweepPeriod);
    worker.sweep.async_wait([this, &worker](error_code ec) {
      if (ec || worker.halted) return;
      SweepConnections(worker, Clock::now());
      if (&worker == workers.front().get()) SummarizeClientFaults();
      Sweep(worker);
    });
  }

  // Ends every connection and the threads.
  void Halt() {
    stopped = true;
    for (std::size_t i = 0; i < workers.size(); ++i) {
      Worker& worker = *workers[i];
      asio::post(worker.io, [this, i, &worker] {
        for (auto& a : accepting[i]) {
          if (!a->stopped) a->Stop();
        }
        worker.halted = true;
        worker.sweep.cancel();
        EndAllConnections(worker);
        worker.poller.Stop();
      });
    }
    guards.clear();
    for (auto& worker : workers) {
      if (worker->thread.joinable()) worker->thread.join();
    }
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

std::unique_ptr<Server> Server::Start(const HostOptions& options, std::vector<Mount> mounts,
                                      AccessLog* log, std::unique_ptr<TlsFiles> tls,
                                      const std::vector<int>& passedSockets,
                                      const std::vector<int>& passedMetrics, std::string& error) {
  auto impl = std::make_unique<Impl>();
  Site& site = impl->site;
  site.options = options;
  site.mounts = std::move(mounts);
  for (const Mount& mount : site.mounts) site.urlPaths.push_back(mount.urlPath);
  site.log = log;
  if (!options.metricsPath.empty()) {
    site.metrics = std::make_unique<Metrics>(site.urlPaths, std::string(kHostVersion));
  }
  site.tls = std::move(tls);
  const bool secure = site.tls != nullptr;
  const bool ownListener = options.metricsListenGiven || !passedMetrics.empty();

  if (!passedSockets.empty()) {
    for (int fd : passedSockets) {
      Listening l;
      l.fd = fd;
      if (!BoundAddress(fd, l.host, l.port, l.ipv6)) {
        error = "socket activation: the passed socket " + std::to_string(fd) + " has no address";
        return nullptr;
      }
      l.tls = secure;
      l.ownPaths = !ownListener;
      impl->listenings.push_back(l);
    }
  } else {
    Listening l;
    l.fd = OpenListener(options.listen, options.reusePort, error);
    if (l.fd < 0) return nullptr;
    l.owned = true;
    l.tls = secure;
    l.ownPaths = !ownListener;
    impl->listenings.push_back(l);
    if (!BoundAddress(l.fd, impl->listenings.back().host, impl->listenings.back().port,
                      impl->listenings.back().ipv6)) {
      error = "cannot listen on " +
              FormatHostPort(options.listen.host, options.listen.ipv6, options.listen.port);
      return nullptr;
    }
  }
  for (int fd : passedMetrics) {
    Listening l;
    l.fd = fd;
    l.services = false;
    if (!BoundAddress(fd, l.host, l.port, l.ipv6)) {
      error = "socket activation: the passed socket " + std::to_string(fd) + " has no address";
      return nullptr;
    }
    impl->listenings.push_back(l);
  }
  if (options.metricsListenGiven) {
    Listening l;
    l.fd = OpenListener(options.metricsListen, false, error);
    if (l.fd < 0) {
      error = "--metrics-listen: " + error;
      return nullptr;
    }
    l.owned = true;
    l.services = false;
    impl->listenings.push_back(l);
    Listening& added = impl->listenings.back();
    BoundAddress(added.fd, added.host, added.port, added.ipv6);
  }

  for (const Listening& l : impl->listenings) {
    // Replies go out whole at once: no connection waits for an ACK before
    // sending. Accepted sockets take the option from their listener, which
    // saves a system call per connection.
    const int on = 1;
    setsockopt(l.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }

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
  site.options.maxConnections = maxConnections;
  site.limits = DeadlineLimits{std::chrono::seconds(options.headerTimeoutSeconds),
                               options.minBodyRate, kLingerTime};
  site.table = std::make_unique<ConnectionTable>(
      TableLimits{maxConnections, options.maxConnectionsPerAddress},
      StopGraces{kFreshConnectionGrace, kIdleConnectionGrace, kStopGrace});

  for (unsigned i = 0; i < options.threads; ++i) {
    try {
      impl->workers.push_back(std::make_unique<Worker>(site));
    } catch (const std::exception& e) {
      error = std::string("cannot start the threads: ") + e.what();
      return nullptr;
    }
    Worker& worker = *impl->workers.back();
    impl->guards.push_back(asio::make_work_guard(worker.io));
    impl->accepting.emplace_back();
    for (const Listening& l : impl->listenings) {
      impl->accepting.back().push_back(std::make_unique<Accepting>(worker, impl->workers, l));
    }
  }
  for (std::size_t i = 0; i < impl->workers.size(); ++i) {
    Worker& worker = *impl->workers[i];
    worker.poller.Start();
    for (auto& a : impl->accepting[i]) a->Start();
    impl->Sweep(worker);
    worker.thread = std::thread([&worker] {
      for (;;) {
        try {
          worker.io.run();
          return;
        } catch (const std::exception& e) {
          LogLine(Priority::Error, std::string("a connection failed: ") + e.what());
        }
      }
    });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

unsigned ConnectionBudget(std::uint64_t descriptorLimit, unsigned threads) {
  const std::uint64_t reserved = 8 + 4 * std::uint64_t{threads} + kYieldSlack;
  if (descriptorLimit <= reserved) return 1;
  const std::uint64_t budget = descriptorLimit - reserved;
  return budget > kMaxMaxConnections ? kMaxMaxConnections : static_cast<unsigned>(budget);
}

unsigned Server::Port() const { return impl_->listenings.front().port; }

std::string Server::Url() const { return Urls().front(); }

std::vector<std::string> Server::Urls() const {
  std::vector<std::string> urls;
  for (const Listening& l : impl_->listenings) {
    urls.push_back(std::string(l.tls ? "https://" : "http://") +
                   FormatHostPort(l.host, l.ipv6, l.port));
  }
  return urls;
}

bool Server::ReloadTls(std::string& error) {
  if (!impl_->site.tls) return true;
  return impl_->site.tls->Reload(error);
}

void Server::BeginStop() { impl_->site.table->Enter(StopPhase::Draining); }

void Server::Stop() {
  Impl& impl = *impl_;
  if (impl.stopped) return;
  ConnectionTable& table = *impl.site.table;
  table.Enter(StopPhase::Draining);
  // Connections the system completed before the stop are served too; then
  // the port is left at once, so the system gives new connections to
  // another instance on it (SO_REUSEPORT) or refuses them, instead of
  // queueing them here. A passed socket is the service manager's and keeps
  // listening for the next instance.
  impl.site.accepting.store(false);
  std::size_t turn = 0;
  for (Listening& l : impl.listenings) {
    TakeQueued(l, impl.workers, turn);
    // shutdown, not close: the threads' event loops still hold the number.
    if (l.owned) shutdown(l.fd, SHUT_RD);
  }
  // Only now are replies told to close their connections: a client sent
  // away earlier could have reconnected to this port.
  table.Enter(StopPhase::Closing);
  table.WaitUntilQuiet();
  impl.Halt();
  SummarizeClientFaults(true);
}

}  // namespace host
