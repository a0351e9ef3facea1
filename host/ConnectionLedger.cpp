/*
 * Counts connections and requests so that a stop can sleep until little enough is left. Each
 * connection's record says which counts it currently adds to, and every change of a count is made
 * under mutex_. A connection counts as fresh until its first request, then as in flight during a
 * request and idle between two. Changes that can bring quiet nearer notify changed_, on which
 * WaitUntilQuiet sleeps.
 */
#include "host/ConnectionLedger.h"

namespace host {

void ConnectionLedger::Opened(ConnectionRecord& record, int fd) {
  std::lock_guard lock(mutex_);
  // The socket leaves handedOver_ under the same lock that counts it as open, so a waiter never
  // finds it in neither count.
  if (fd >= 0 && !handedOver_.empty() && handedOver_.erase(fd) != 0) {
    counts_.handedOver = handedOver_.size();
  }
  record = ConnectionRecord{};
  record.opened = std::chrono::steady_clock::now();
  ++counts_.open;
  ++counts_.fresh;
  changed_.notify_all();
}

void ConnectionLedger::EndLocked(ConnectionRecord& record) {
  if (!record.inRequest) return;
  if (record.answering) --counts_.answering;
  --counts_.inFlight;
  record.inRequest = false;
  record.answering = false;
  changed_.notify_all();
}

void ConnectionLedger::RequestBegun(ConnectionRecord& record) {
  std::lock_guard lock(mutex_);
  EndLocked(record);
  // Leaving fresh as inFlight grows keeps idle(), an unsigned difference, from wrapping: open 1,
  // fresh 1, inFlight 0 becomes 1, 0, 1, so idle stays 0.
  if (record.requests++ == 0) --counts_.fresh;
  record.inRequest = true;
  ++counts_.inFlight;
  changed_.notify_all();
}

void ConnectionLedger::Answering(ConnectionRecord& record) {
  // The record changes only on its connection's thread: no lock to look.
  if (!record.inRequest || record.answering) return;
  std::lock_guard lock(mutex_);
  record.answering = true;
  // No notify: one more owed reply can only prolong the wait.
  ++counts_.answering;
}

void ConnectionLedger::RequestEnded(ConnectionRecord& record) {
  std::lock_guard lock(mutex_);
  EndLocked(record);
}

void ConnectionLedger::Closed(ConnectionRecord& record) {
  std::lock_guard lock(mutex_);
  EndLocked(record);
  if (record.requests == 0) --counts_.fresh;
  --counts_.open;
  changed_.notify_all();
}

void ConnectionLedger::HandingOver(int fd) {
  std::lock_guard lock(mutex_);
  handedOver_.insert(fd);
  counts_.handedOver = handedOver_.size();
}

void ConnectionLedger::TakenUp(int fd) {
  std::lock_guard lock(mutex_);
  handedOver_.erase(fd);
  counts_.handedOver = handedOver_.size();
  changed_.notify_all();
}

void ConnectionLedger::Enter(StopPhase phase) {
  StopPhase current = phase_.load(std::memory_order_acquire);
  // A failed exchange reloads current, so the loop ends once another thread has reached this phase
  // or a later one.
  while (current < phase && !phase_.compare_exchange_weak(current, phase)) {
  }
}

bool ConnectionLedger::QuietEnoughLocked(std::chrono::steady_clock::duration waited) const {
  const LedgerCounts& c = counts_;
  if (c.answering != 0) return false;
  const bool clientsDone = c.fresh == 0 && c.inFlight == 0 && c.handedOver == 0;
  if (!clientsDone && waited < graces_.waitingForClient) return false;
  // With the default graces, a lone idle connection holds the stop until 2000 ms, a half-sent
  // request only until 1000 ms.
  return c.idle() == 0 || waited >= graces_.idle;
}

bool ConnectionLedger::WaitUntilQuiet() {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto waited = Clock::now() - start;
    if (waited >= graces_.answering || QuietEnoughLocked(waited)) break;
    // Wake at the next grace's end too, where the answer may change.
    auto next = start + graces_.answering;
    for (auto grace : {graces_.waitingForClient, graces_.idle}) {
      // Only ends still ahead count, since a past one would make the wait return at once and the
      // loop spin.
      if (start + grace > Clock::now() && start + grace < next) next = start + grace;
    }
    changed_.wait_until(lock, next);
  }
  return counts_.open == 0 && counts_.handedOver == 0;
}

LedgerCounts ConnectionLedger::Counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

}  // namespace host
