/*
 * Ends connections that stay too long in one phase or must make room for a new one. Opened
 * registers a caller's entry and Closed removes it, both under the mutex, while Enter and
 * CountBody update the entry's atomics without it. The thread started by Watch calls EndOverdue
 * once a period, which reads each entry through ClockOf, asks Overdue and ends the late ones. An
 * ended entry stays registered until its owner calls Closed.
 */
#include "host/Deadlines.h"

#include <sys/socket.h>

namespace host {
namespace {

// A phase and its start as one word: the start's nanoseconds on the steady
// clock (since boot, far below 2^61) above the phase's two bits.
std::uint64_t Pack(Phase phase, std::chrono::steady_clock::time_point since) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch());
  // kBody (1) starting at 5 ns packs to 5 * 4 + 1 = 21; ClockOf gets 1 from 21 & 3 and 5 from 21
  // >> 2.
  return (static_cast<std::uint64_t>(ns.count()) << 2) | static_cast<std::uint64_t>(phase);
}

}  // namespace

bool Overdue(const ConnectionClock& clock, std::chrono::steady_clock::time_point now,
             const DeadlineLimits& limits) {
  // Negative while a delay given to Enter is still running; with positive limits, no phase is
  // overdue then.
  const auto elapsed = now - clock.since;
  switch (clock.phase) {
    case Phase::kHead: return elapsed >= limits.header;
    case Phase::kBody: {
      if (limits.minBodyRate == 0 || elapsed <= limits.header) return false;
      using std::chrono::milliseconds;
      const auto owed = std::chrono::duration_cast<milliseconds>(elapsed - limits.header).count();
      // With a header time of 30 s and a rate of 200, a body 33 s old owes 600 bytes: at 599 it is
      // overdue, at 600 it is not.
      return clock.bodyBytes * 1000 < limits.minBodyRate * static_cast<std::uint64_t>(owed);
    }
    case Phase::kAnswering: return false;
    case Phase::kLingering: return elapsed >= limits.linger;
  }
  return false;
}

ConnectionClock DeadlineTable::ClockOf(const Entry& entry) {
  // The stamp first: a phase entered after the bytes were reset to zero.
  const std::uint64_t stamp = entry.stamp.load(std::memory_order_acquire);
  ConnectionClock clock;
  clock.phase = static_cast<Phase>(stamp & 3);
  clock.since = std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(static_cast<std::int64_t>(stamp >> 2)));
  clock.bodyBytes = entry.bodyBytes.load(std::memory_order_relaxed);
  return clock;
}

DeadlineTable::DeadlineTable(DeadlineLimits limits, EndFunction end)
    : limits_(limits), end_(std::move(end)) {
  // shutdown leaves the descriptor open, so its number cannot be given out again before the owner
  // closes it.
  if (!end_) end_ = [](int fd) { shutdown(fd, SHUT_RDWR); };
}

DeadlineTable::~DeadlineTable() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so the change cannot fall between the watcher's test of done_ and its
    // sleep, where the wake-up would be lost.
    done_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void DeadlineTable::Watch(std::chrono::milliseconds period) {
  // Call this once at most: assigning to a std::thread that is still joinable terminates the
  // process.
  watcher_ = std::thread([this, period] {
    std::unique_lock lock(mutex_);
    // wait_for returns the predicate's value: false means a period passed and a look is due, true
    // means the destructor has asked for the end.
    while (!wake_.wait_for(lock, period, [&] { return done_; })) {
      // EndOverdue takes the same mutex, which is not recursive.
      lock.unlock();
      EndOverdue(std::chrono::steady_clock::now());
      lock.lock();
    }
  });
}

// The caller holds the mutex, which Closed needs too, so the socket is
// still this connection's.
void DeadlineTable::EndLocked(Entry& entry) {
  if (entry.ended || entry.fd < 0) return;
  end_(entry.fd);
  entry.ended = true;
}

void DeadlineTable::Opened(Entry& entry, int fd, std::size_t capacity) {
  std::lock_guard lock(mutex_);
  entry.fd = fd;
  entry.bodyBytes.store(0, std::memory_order_relaxed);
  entry.stamp.store(Pack(Phase::kHead, std::chrono::steady_clock::now()),
                    std::memory_order_release);
  entry.ended = false;
  open_.insert(&entry);
  // The newcomer is already in the set, so a capacity of 100 is exceeded at the 101st entry.
  if (open_.size() <= capacity) return;
  Entry* oldest = nullptr;
  std::chrono::steady_clock::time_point oldestSince{};
  for (Entry* other : open_) {
    if (other == &entry || other->ended) continue;
    const ConnectionClock clock = ClockOf(*other);
    // Connections past their head are spared; if no other one is waiting for a head, the table
    // stays over capacity.
    if (clock.phase != Phase::kHead) continue;
    if (oldest == nullptr || clock.since < oldestSince) {
      oldest = other;
      oldestSince = clock.since;
    }
  }
  if (oldest != nullptr) EndLocked(*oldest);
}

void DeadlineTable::Closed(Entry& entry) {
  std::lock_guard lock(mutex_);
  open_.erase(&entry);
  entry.fd = -1;
}

// Only the connection's own thread calls Enter and CountBody, one call at a
// time, so neither takes the table's lock.
void DeadlineTable::Enter(Entry& entry, Phase phase, std::chrono::seconds delay) {
  // Zeroed before the release store, so whoever acquires the new stamp never sees the old phase's
  // bytes.
  entry.bodyBytes.store(0, std::memory_order_relaxed);
  entry.stamp.store(Pack(phase, std::chrono::steady_clock::now() + delay),
                    std::memory_order_release);
}

void DeadlineTable::CountBody(Entry& entry, std::uint64_t bytes) {
  // A plain load and store loses nothing because no other thread writes this counter meanwhile.
  entry.bodyBytes.store(entry.bodyBytes.load(std::memory_order_relaxed) + bytes,
                        std::memory_order_relaxed);
}

std::size_t DeadlineTable::EndOverdue(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::size_t ended = 0;
  for (Entry* entry : open_) {
    // Entries ended earlier are skipped, so the result counts only those ended by this call.
    if (entry->ended || !Overdue(ClockOf(*entry), now, limits_)) continue;
    EndLocked(*entry);
    ++ended;
  }
  return ended;
}

}  // namespace host
