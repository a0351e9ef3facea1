#pragma once
// The connection ledger: what the host knows of every open connection and
// of the requests on them, the counts a stop waits on, and the stop's
// phases. Knows nothing of the HTTP library, so its waits are tested alone.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>

namespace host {

// What the ledger keeps of one TCP connection. The server keeps it inside
// its own connection state; only the ledger changes it.
struct ConnectionRecord {
  std::chrono::steady_clock::time_point opened{};
  unsigned requests = 0;   // requests begun on this connection
  bool inRequest = false;  // between a request line and that request's end
  bool answering = false;  // of that request: read whole (or refused), the reply is owed
};

// How long each kind of connection may hold up a stop.
struct StopGraces {
  // Connections that have not sent their request (or all of its body) yet.
  std::chrono::milliseconds waitingForClient{1000};
  // Keep-alive connections between requests: their client may still send
  // one more request (answered with "Connection: close") or close them.
  std::chrono::milliseconds idle{2000};
  // Requests the host owes a reply: the extension runs or the reply is sent.
  std::chrono::milliseconds answering{10000};
};

// The stop's phases, in order.
enum class StopPhase {
  Serving,   // accepting and serving
  Draining,  // a stop has begun: health checks fail, connections are still accepted
  Closing,   // no new connections; replies close their connections
};

// The counts at one moment.
struct LedgerCounts {
  std::size_t open = 0;        // connections open
  std::size_t fresh = 0;       // of those, no request line yet
  std::size_t inFlight = 0;    // requests between request line and end
  std::size_t answering = 0;   // of those, the ones the host owes a reply
  std::size_t handedOver = 0;  // sockets given to the HTTP library, not yet taken up
  std::size_t idle() const { return open - fresh - inFlight; }
};

class ConnectionLedger {
 public:
  explicit ConnectionLedger(StopGraces graces = {}) : graces_(graces) {}
  ConnectionLedger(const ConnectionLedger&) = delete;
  ConnectionLedger& operator=(const ConnectionLedger&) = delete;

  // A connection was accepted; record is its fresh record. fd is its socket
  // (a handed-over one is taken up with it), or -1.
  void Opened(ConnectionRecord& record, int fd = -1);
  // A request line arrived on the connection. A request still open on it
  // (one the library never reported complete) is ended first.
  void RequestBegun(ConnectionRecord& record);
  // The request is read whole or refused: the host owes its reply. Once.
  void Answering(ConnectionRecord& record);
  // The request is done (answered, or given up); nothing when none is open.
  void RequestEnded(ConnectionRecord& record);
  // The connection closed; ends its open request too.
  void Closed(ConnectionRecord& record);

  // A socket the stop accepted itself and handed to the library, which takes
  // it up later on one of its threads (TakenUp), or refused it (Refused).
  void HandingOver(int fd);
  void TakenUp(int fd);
  void Refused(int fd) { TakenUp(fd); }

  StopPhase Phase() const { return phase_.load(std::memory_order_acquire); }
  // Moves to a later phase (never back).
  void Enter(StopPhase phase);

  // Waits until every connection is gone, giving up on each kind of
  // connection once its grace (counted from the call) has passed and on
  // everything at the answering grace. True when nothing was left open.
  bool WaitUntilQuiet();

  LedgerCounts Counts() const;

 private:
  void EndLocked(ConnectionRecord& record);
  bool QuietEnoughLocked(std::chrono::steady_clock::duration waited) const;

  const StopGraces graces_;
  std::atomic<StopPhase> phase_{StopPhase::Serving};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  LedgerCounts counts_;
  std::set<int> handedOver_;
};

}  // namespace host
