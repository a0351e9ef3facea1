#include "host/Deadlines.h"

#include <sys/socket.h>

namespace host {

bool Overdue(const ConnectionClock& clock, std::chrono::steady_clock::time_point now,
             const DeadlineLimits& limits) {
  const auto elapsed = now - clock.since;
  switch (clock.phase) {
    case Phase::kHead:
      return elapsed >= limits.header;
    case Phase::kBody: {
      if (limits.minBodyRate == 0 || elapsed <= limits.header) return false;
      using std::chrono::milliseconds;
      const auto owed = std::chrono::duration_cast<milliseconds>(elapsed - limits.header).count();
      return clock.bodyBytes * 1000 < limits.minBodyRate * static_cast<std::uint64_t>(owed);
    }
    case Phase::kAnswering:
      return false;
    case Phase::kLingering:
      return elapsed >= limits.linger;
  }
  return false;
}

DeadlineTable::DeadlineTable(DeadlineLimits limits, EndFunction end)
    : limits_(limits), end_(std::move(end)) {
  if (!end_) end_ = [](int fd) { shutdown(fd, SHUT_RDWR); };
}

DeadlineTable::~DeadlineTable() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

void DeadlineTable::Watch(std::chrono::milliseconds period) {
  watcher_ = std::thread([this, period] {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, period, [&] { return done_; })) {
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
  entry.clock = {Phase::kHead, std::chrono::steady_clock::now(), 0};
  entry.ended = false;
  open_.insert(&entry);
  if (open_.size() <= capacity) return;
  Entry* oldest = nullptr;
  for (Entry* other : open_) {
    if (other == &entry || other->ended || other->clock.phase != Phase::kHead) continue;
    if (oldest == nullptr || other->clock.since < oldest->clock.since) oldest = other;
  }
  if (oldest != nullptr) EndLocked(*oldest);
}

void DeadlineTable::Closed(Entry& entry) {
  std::lock_guard lock(mutex_);
  open_.erase(&entry);
  entry.fd = -1;
}

void DeadlineTable::Enter(Entry& entry, Phase phase, std::chrono::seconds delay) {
  std::lock_guard lock(mutex_);
  entry.clock = {phase, std::chrono::steady_clock::now() + delay, 0};
}

void DeadlineTable::CountBody(Entry& entry, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  entry.clock.bodyBytes += bytes;
}

std::size_t DeadlineTable::EndOverdue(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::size_t ended = 0;
  for (Entry* entry : open_) {
    if (entry->ended || !Overdue(entry->clock, now, limits_)) continue;
    EndLocked(*entry);
    ++ended;
  }
  return ended;
}

}  // namespace host

