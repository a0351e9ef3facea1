#pragma once
// The connection table: one record per open connection (its phase and
// deadlines, its address, its requests), the stop's phases and the bounded
// waits of a stop. A record's phase is changed by its connection's thread
// alone, without a lock; the table's one lock is taken when a connection
// opens or closes, and by whoever looks at all of them (a full table, a
// stop, a scrape).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace host {

using Clock = std::chrono::steady_clock;

// How long an early refusal keeps reading (and dropping) what the client
// still sends, so that a proxy writing the body reads the reply instead of
// a reset; and how many bytes at most.
inline constexpr std::chrono::seconds kLingerTime{5};
inline constexpr std::uint64_t kLingerBytes = 1 << 20;

enum class Phase {
  kIdle,       // kept alive between requests: only the idle timeout ends it
  kHead,       // waiting for a whole request head (from the accept on)
  kBody,       // reading the body of a request the host will serve
  kAnswering,  // the extension runs or the reply goes out: no deadline here
  kLingering,  // refused early: reading and dropping the rest before closing
  kSending,    // the reply waits for the client to take it: each step bounded
};

// The stop's phases, in order.
enum class StopPhase {
  Serving,   // accepting and serving
  Draining,  // a stop has begun: health checks fail, connections are still accepted
  Closing,   // no new connections; replies close their connections
};

// How long each kind of connection may hold up a stop.
struct StopGraces {
  // Connections that have not sent their request (or all of its body) yet.
  std::chrono::milliseconds waitingForClient;
  // Keep-alive connections between requests: their client may still send
  // one more request (answered with "Connection: close") or close them.
  std::chrono::milliseconds idle;
  // Requests the host owes a reply: the extension runs or the reply is sent.
  std::chrono::milliseconds answering;
};

struct DeadlineLimits {
  std::chrono::seconds header;  // for a whole head
  std::uint64_t minBodyRate;    // bytes per second; 0 for no bound
  std::chrono::seconds linger;
  std::chrono::seconds send;  // for a blocked reply to move on
};

// One connection's phase at one moment.
struct PhaseStamp {
  Phase phase = Phase::kHead;
  Clock::time_point since{};    // when the phase began
  std::uint64_t bodyBytes = 0;  // read in this phase
};

// True when the connection has overstayed its phase: no whole head within
// the header time; a body behind the minimum rate once a header time's
// grace has passed (so a slow start is no fault); lingering past its time;
// a reply whose send made no progress within the send time.
bool Overdue(const PhaseStamp& stamp, Clock::time_point now, const DeadlineLimits& limits);

// The counts at one moment.
struct TableCounts {
  std::size_t open = 0;       // connections open
  std::size_t fresh = 0;      // of those, no request begun yet
  std::size_t inFlight = 0;   // between a request's first byte and its reply sent
  std::size_t answering = 0;  // of those, the ones the host owes a reply
  std::size_t idle() const { return open - fresh - inFlight; }
};

// What the table keeps of one connection; the connection owns it and keeps
// it registered from Open to Close.
class ConnectionRecord {
 public:
  // Ends the connection from any thread (posts to its own thread).
  using EndFunction = std::function<void()>;

  // Puts the connection into phase; its clock starts now (the time of the
  // event that moves it, which the caller may have read already). Its own
  // thread only.
  void Enter(Phase phase, Clock::time_point now = Clock::now());
  // Counts body bytes read in the current phase. Its own thread only.
  void CountBody(std::uint64_t bytes);
  PhaseStamp Stamp() const;
  // A request began on the connection (its first byte arrived).
  void RequestBegun() { requests_.fetch_add(1, std::memory_order_relaxed); }
  unsigned Requests() const { return requests_.load(std::memory_order_relaxed); }

 private:
  friend class ConnectionTable;
  std::atomic<std::uint64_t> stamp_{0};  // phase and its start in one word
  std::atomic<std::uint64_t> bodyBytes_{0};
  std::atomic<unsigned> requests_{0};
  std::string address_;
  EndFunction end_;
  bool ended_ = false;  // asked to yield: out of the table already (under the lock)
  ConnectionRecord* prev_ = nullptr;
  ConnectionRecord* next_ = nullptr;
};

struct TableLimits {
  std::size_t capacity;  // connections served; past it the oldest without a head yields
  unsigned perAddress;   // connections one address may hold; 0: any
};

class ConnectionTable {
 public:
  ConnectionTable(TableLimits limits, StopGraces graces);
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  enum class Admission { kOpened, kAddressFull, kTableFull };
  // A connection from address opened. When the table is at capacity, the
  // connection that has waited longest on its client is ended: fresh ones
  // first, then kept-alive ones, then replies the client does not take;
  // never this one. Refused (the record is then not registered) when the
  // address holds its limit already, or when nobody can yield.
  Admission Open(ConnectionRecord& record, std::string address, ConnectionRecord::EndFunction end);
  // The connection is gone; call before its record is destroyed.
  void Close(ConnectionRecord& record);

  StopPhase CurrentStopPhase() const { return phase_.load(std::memory_order_acquire); }
  // Whether more connections would still fit without one yielding (a
  // moment's reading, without the lock).
  bool HasRoomFor(std::size_t more) const {
    return open_.load(std::memory_order_relaxed) + more <= limits_.capacity;
  }
  // Moves to a later phase (never back).
  void EnterStopPhase(StopPhase phase);

  // Waits until every connection is gone, giving up on each kind of
  // connection once its grace (counted from the call) has passed and on
  // everything at the answering grace. True when nothing was left open.
  bool WaitUntilQuiet();

  // Every connection but `except` (a scrape leaves itself out) counts in
  // its phase; `open` counts them all.
  TableCounts Counts(const ConnectionRecord* except = nullptr) const;

 private:
  bool QuietEnough(const TableCounts& counts, Clock::duration waited) const;
  bool YieldOldestLocked(const ConnectionRecord& newcomer);
  void UnlinkLocked(ConnectionRecord& record);

  const TableLimits limits_;
  const StopGraces graces_;
  std::atomic<StopPhase> phase_{StopPhase::Serving};
  mutable std::mutex mutex_;
  ConnectionRecord* head_ = nullptr;
  // Changed under the lock; HasRoomFor reads it without.
  std::atomic<std::size_t> open_{0};

  std::unordered_map<std::string, unsigned> perAddress_;
};

}  // namespace host
