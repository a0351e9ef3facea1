#include "host/ServingThread.h"

#include "host/Connection.h"
#include "host/ServerState.h"
#include "host/telemetry/ErrorLog.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {
namespace {

// How often each thread looks for connections past their deadlines.
constexpr std::chrono::milliseconds kSweepPeriod{250};
// How long accepting pauses when the process or the system is out of
// descriptors or memory: a closing connection makes room, a spin would not.
constexpr std::chrono::milliseconds kAcceptBackoff{100};
// The most connections a stop takes from a listening socket's queue
// itself: the longest queue the system keeps (net.core.somaxconn's default).
constexpr unsigned kMaxTakenAtStop = 4096;

// Says at most once a second that accepting pauses.
void NoteAcceptPause(int error) {
  static std::atomic<std::int64_t> last{0};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  std::int64_t before = last.load(std::memory_order_relaxed);
  if (now == before || !last.compare_exchange_strong(before, now)) return;
  LogLine(Priority::Warning, "accepting pauses " + std::to_string(kAcceptBackoff.count()) +
                                 " ms at a time: " + std::strerror(error));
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

}  // namespace

// One listener as one thread accepts on it. Every thread's set holds the
// listener with EPOLLEXCLUSIVE: a new connection wakes one thread that
// sleeps in its set, not all of them, and a busy thread finds it ready on
// its next turn.
class Accepter final : public Pollable {
 public:
  Accepter(ServingThread& thread, const Listener& listener)
      : thread_(thread), listener_(listener) {}

  void Start() {
    watched_ = thread_.loop_.WatchListener(listener_.fd, *this, true);
    if (!watched_) {
      LogLine(Priority::Error, "a thread cannot accept on " +
                                   FormatHostPort(listener_.host, listener_.ipv6, listener_.port) +
                                   ": " + std::strerror(errno));
    }
  }

  void OnReady(std::uint32_t) override { Take(); }

  // Lets go of the socket (it is not closed here: other threads accept on
  // it too). On the thread.
  void Stop() {
    stopped_ = true;
    if (pausing_) thread_.loop_.Cancel(pause_);
    pausing_ = false;
    if (watched_) thread_.loop_.Forget(listener_.fd);
    watched_ = false;
  }

 private:
  // Takes what the queue holds, a batch at a time: the edge that woke the
  // set comes once, so the queue is emptied before the thread waits again
  // (the rest after the turn's other work).
  void Take() {
    if (stopped_ || pausing_ || !thread_.state_.accepting.load(std::memory_order_relaxed)) return;
    for (unsigned taken = 0; taken < ServingThread::kAcceptsPerTurn; ++taken) {
      std::string peer;
      const int client = AcceptOne(listener_.fd, peer);
      if (client >= 0) {
        thread_.Place(client, std::move(peer), listener_);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return;  // until the next connection's edge
      } else if (OutOfResources(errno)) {
        NoteAcceptPause(errno);
        pausing_ = true;
        pause_ = thread_.loop_.After(kAcceptBackoff, [this] {
          pausing_ = false;
          Take();
        });
        return;
      } else if (errno != EINTR && errno != ECONNABORTED) {
        return;  // the socket failed: shut down by a stop
      }
    }
    thread_.loop_.Soon([this] { Take(); });
  }

  ServingThread& thread_;
  const Listener& listener_;
  EventLoop::TimerId pause_{};
  bool pausing_ = false;
  bool watched_ = false;
  bool stopped_ = false;
};

ServingThread::ServingThread(ServerState& state, const std::vector<Listener>& listeners,
                             const Threads& threads, unsigned number)
    : state_(state), threads_(threads), number_(number) {
  for (const Listener& listener : listeners) {
    accepters_.push_back(std::make_unique<Accepter>(*this, listener));
  }
}

ServingThread::~ServingThread() {
  Halt();
  Join();
}

void ServingThread::Start() {
  for (auto& accepter : accepters_) accepter->Start();
  loop_.After(kSweepPeriod, [this] { Sweep(); });
  thread_ = std::thread([this] {
    for (;;) {
      try {
        loop_.Run();
        return;
      } catch (const std::exception& e) {
        LogLine(Priority::Error, std::string("a connection failed: ") + e.what());
      }
    }
  });
}

void ServingThread::Link(ConnectionBase& connection) {
  connection.next_ = connections_;
  if (connections_ != nullptr) connections_->prev_ = &connection;
  connections_ = &connection;
  connectionCount_.fetch_add(1, std::memory_order_relaxed);
}

void ServingThread::Unlink(ConnectionBase& connection) {
  if (connection.prev_ != nullptr) connection.prev_->next_ = connection.next_;
  if (connection.next_ != nullptr) connection.next_->prev_ = connection.prev_;
  if (connections_ == &connection) connections_ = connection.next_;
  connection.prev_ = connection.next_ = nullptr;
  connectionCount_.fetch_sub(1, std::memory_order_relaxed);
}

void ServingThread::Serve(int fd, std::string peer, const Listener& listener) {
  if (halted_) {  // the stop is over
    ::close(fd);
    return;
  }
  ServeConnection(*this, fd, std::move(peer), listener);
}

void ServingThread::HandOver(int fd, std::string peer, const Listener& listener) {
  loop_.Post([this, fd, peer = std::move(peer), &listener]() mutable {
    Serve(fd, std::move(peer), listener);
  });
}

// Whichever thread wakes first takes the connections, so a burst of them
// can land on one thread while the other idles: one that holds more than
// the least loaded thread hands the newcomer over. Not near a full table:
// there the oldest connection without a head yields to a newcomer, and a
// handed-over connection would count as newer than the ones accepted
// after it.
void ServingThread::Place(int fd, std::string peer, const Listener& listener) {
  if (TableNearlyFull()) return Serve(fd, std::move(peer), listener);
  ServingThread* least = this;
  for (const auto& other : threads_) {
    if (other->Connections() + 1 < least->Connections()) least = other.get();
  }
  if (least == this) return Serve(fd, std::move(peer), listener);
  least->HandOver(fd, std::move(peer), listener);
}

bool ServingThread::TableNearlyFull() const {
  return !state_.table->HasRoomFor(std::size_t{state_.options.threads} * kAcceptsPerTurn);
}

void ServingThread::Sweep() {
  if (halted_) return;
  const Clock::time_point now = Clock::now();
  const auto idle = std::chrono::seconds(state_.options.timeoutSeconds);
  for (ConnectionBase* c = connections_; c != nullptr;) {
    ConnectionBase* next = c->Next();  // ending c unlinks it
    const PhaseStamp stamp = c->Record().Stamp();
    if (Overdue(stamp, now, state_.limits)) {
      if (stamp.phase == Phase::kSending && state_.metrics) state_.metrics->CountSendTimeout();
      c->End();
    } else if (stamp.phase != Phase::kAnswering && stamp.phase != Phase::kSending &&
               now - c->LastActivity() >= idle) {
      c->End();
    }
    c = next;
  }
  if (this == threads_.front().get()) SummarizeClientFaults();
  loop_.After(kSweepPeriod, [this] { Sweep(); });
}

void ServingThread::Halt() {
  loop_.Post([this] {
    if (halted_) return;
    halted_ = true;
    for (auto& accepter : accepters_) accepter->Stop();
    while (connections_ != nullptr) connections_->End();
    loop_.Stop();
  });
}

void ServingThread::Join() {
  if (thread_.joinable()) thread_.join();
}

void TakeQueued(const Listener& listener, const ServingThread::Threads& threads,
                std::size_t& turn) {
  for (unsigned taken = 0; taken < kMaxTakenAtStop; ++taken) {
    std::string peer;
    const int client = AcceptOne(listener.fd, peer);
    if (client < 0) {
      if (errno == ECONNABORTED || errno == EINTR) continue;
      return;
    }
    threads[turn++ % threads.size()]->HandOver(client, std::move(peer), listener);
  }
}

}  // namespace host
