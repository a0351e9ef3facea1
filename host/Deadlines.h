#pragma once
// Deadlines that idle timeouts cannot give: a client that drips one byte at
// a time keeps a connection alive for ever under an idle timeout alone. Each
// connection is in one phase at a time, and each phase but answering has a
// bound of its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace host {

// How long an early refusal keeps reading (and dropping) what the client
// still sends, so that a proxy writing the body reads the reply instead of
// a reset; and how many bytes at most.
inline constexpr std::chrono::seconds kLingerTime{5};
inline constexpr std::uint64_t kLingerBytes = 1 << 20;

enum class Phase {
  kHead,       // waiting for a whole request head (also between keep-alive requests)
  kBody,       // reading the body of a request the host will serve
  kAnswering,  // the extension runs or the reply is being sent: no deadline here
  kLingering,  // refused early: reading and dropping the rest before closing
};

struct ConnectionClock {
  Phase phase = Phase::kHead;
  std::chrono::steady_clock::time_point since{};  // when the phase began
  std::uint64_t bodyBytes = 0;                    // read in this phase
};

struct DeadlineLimits {
  std::chrono::seconds header;  // for a whole head
  std::uint64_t minBodyRate;    // bytes per second; 0 for no bound
  std::chrono::seconds linger;
};

// True when the connection has overstayed its phase: no whole head within
// the header time; a body behind the minimum rate once a header time's
// grace has passed (so a slow start is no fault); lingering past its time.
bool Overdue(const ConnectionClock& clock, std::chrono::steady_clock::time_point now,
             const DeadlineLimits& limits);

// The open connections and their phases: ends those that overstay them (a
// few times a second, on a thread of its own) and, when the table is full,
// the oldest that is still waiting for a whole head. Safe from many
// threads.
class DeadlineTable {
 public:
  // What the table keeps of one connection; the caller owns it and keeps
  // it registered from Opened to Closed.
  struct Entry {
    int fd = -1;
    // The phase and its start in one word, so that its connection's thread
    // changes them without the table's lock and the watcher never reads a
    // phase with another phase's start (see Pack).
    std::atomic<std::uint64_t> stamp{0};
    std::atomic<std::uint64_t> bodyBytes{0};  // read in this phase; its thread alone adds
    bool ended = false;                       // the table has ended it
  };
  // Ends a connection from outside the HTTP library (by default shuts its
  // socket down both ways: the library reads the end and closes it).
  using EndFunction = std::function<void(int fd)>;

  DeadlineTable(DeadlineLimits limits, EndFunction end = nullptr);
  // Stops watching.
  ~DeadlineTable();
  DeadlineTable(const DeadlineTable&) = delete;
  DeadlineTable& operator=(const DeadlineTable&) = delete;

  // Looks for overdue connections every period until destroyed.
  void Watch(std::chrono::milliseconds period);

  // A connection opened on fd, in the head phase. When more than capacity
  // are open, the one that has waited longest for a whole head (not this
  // one) is ended to make room.
  void Opened(Entry& entry, int fd, std::size_t capacity);
  // The connection is closing; call before its socket is closed, so that
  // the table never ends a socket number that has been given out again.
  void Closed(Entry& entry);
  // Puts the connection into phase; its clock starts after delay.
  void Enter(Entry& entry, Phase phase, std::chrono::seconds delay = std::chrono::seconds(0));
  // Counts body bytes read in the current phase.
  void CountBody(Entry& entry, std::uint64_t bytes);
  // Ends every connection that has overstayed its phase at now; how many.
  std::size_t EndOverdue(std::chrono::steady_clock::time_point now);

 private:
  void EndLocked(Entry& entry);
  static ConnectionClock ClockOf(const Entry& entry);

  const DeadlineLimits limits_;
  EndFunction end_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::set<Entry*> open_;
  bool done_ = false;
  std::thread watcher_;
};

}  // namespace host
