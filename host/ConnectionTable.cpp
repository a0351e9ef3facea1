/*
 * Keeps the open connections in an intrusive list, newest first, and decides who is admitted, who
 * yields and when a stop may cease waiting. A connection's own thread moves its phase through
 * atomics without the lock, while the list, the per-address counts and changes to open_ need
 * mutex_. Open links a record and, past capacity, makes another one yield; Close unlinks it unless
 * it yielded already. Counts reads the stamps of the linked records, and WaitUntilQuiet polls it
 * against the graces.
 */
#include "host/ConnectionTable.h"

#include <thread>

namespace host {
namespace {

// A phase and its start as one word: the start's nanoseconds on the steady
// clock (since boot, far below 2^60) above the phase's three bits, so that
// a reader on another thread never pairs a phase with another's start.
std::uint64_t Pack(Phase phase, Clock::time_point since) {
  // For example, phase 2 begun at 1000 ns packs to 1000 * 8 + 2 = 8002; Stamp gets 2 back from
  // 8002 & 7 and 1000 from 8002 >> 3. A phase numbered above 7 would spill into the time.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since.time_since_epoch());
  return (static_cast<std::uint64_t>(ns.count()) << 3) | static_cast<std::uint64_t>(phase);
}

// How often a stop looks at the counts.
constexpr std::chrono::milliseconds kQuietPoll{10};

}  // namespace

bool Overdue(const PhaseStamp& stamp, Clock::time_point now, const DeadlineLimits& limits) {
  const auto elapsed = now - stamp.since;
  switch (stamp.phase) {
    case Phase::kIdle: return false;
    case Phase::kHead: return elapsed >= limits.header;
    case Phase::kBody: {
      if (limits.minBodyRate == 0 || elapsed <= limits.header) return false;
      using std::chrono::milliseconds;
      // Only the time past the grace is owed for, but bytes read during the grace count too. With
      // header 10 s, a rate of 100 and 14 s elapsed, 4000 ms are owed for, so fewer than 400 bytes
      // is overdue.
      const auto owed = std::chrono::duration_cast<milliseconds>(elapsed - limits.header).count();
      return stamp.bodyBytes * 1000 < limits.minBodyRate * static_cast<std::uint64_t>(owed);
    }
    case Phase::kAnswering: return false;
    case Phase::kLingering: return elapsed >= limits.linger;
    case Phase::kSending: return elapsed >= limits.send;
  }
  return false;
}

void ConnectionRecord::Enter(Phase phase, Clock::time_point now) {
  // Reset before the release store, so a reader that acquires the new stamp cannot see the byte
  // count of the phase before.
  bodyBytes_.store(0, std::memory_order_relaxed);
  stamp_.store(Pack(phase, now), std::memory_order_release);
}

void ConnectionRecord::CountBody(std::uint64_t bytes) {
  // A plain load and store is enough because one thread alone writes; with a second writer,
  // additions could be lost.
  bodyBytes_.store(bodyBytes_.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

PhaseStamp ConnectionRecord::Stamp() const {
  const std::uint64_t stamp = stamp_.load(std::memory_order_acquire);
  PhaseStamp unpacked;
  unpacked.phase = static_cast<Phase>(stamp & 7);
  unpacked.since =
      Clock::time_point(std::chrono::nanoseconds(static_cast<std::int64_t>(stamp >> 3)));
  unpacked.bodyBytes = bodyBytes_.load(std::memory_order_relaxed);
  return unpacked;
}

ConnectionTable::ConnectionTable(TableLimits limits, StopGraces graces)
    : limits_(limits), graces_(graces) {}

// After a refusal the caller must not call Close: ended_ is still false, so the record would be
// unlinked again and the counts lowered twice.
ConnectionTable::Admission ConnectionTable::Open(ConnectionRecord& record, std::string address,
                                                 ConnectionRecord::EndFunction end) {
  record.Enter(Phase::kHead);
  record.address_ = std::move(address);
  record.end_ = std::move(end);
  record.ended_ = false;
  std::lock_guard lock(mutex_);
  if (limits_.perAddress != 0) {
    unsigned& held = perAddress_[record.address_];
    // Checked before anything is linked or counted, so this refusal has nothing to undo.
    if (held >= limits_.perAddress) return Admission::kAddressFull;
    ++held;
  }
  record.prev_ = nullptr;
  record.next_ = head_;
  if (head_ != nullptr) head_->prev_ = &record;
  head_ = &record;
  const std::size_t open = open_.fetch_add(1, std::memory_order_relaxed) + 1;
  // The newcomer is counted already: with a capacity of 100, the 101st makes open 101 and one
  // yield brings it back to 100.
  if (open > limits_.capacity && !YieldOldestLocked(record)) {
    UnlinkLocked(record);
    return Admission::kTableFull;
  }
  return Admission::kOpened;
}

namespace {
// Who yields first at a full table: the lower the sooner.
int YieldRank(Phase phase) {
  switch (phase) {
    case Phase::kHead: return 0;
    case Phase::kIdle: return 1;
    case Phase::kSending: return 2;
    // Covers kBody, kAnswering and kLingering; a table holding only these refuses the newcomer.
    default: return -1;  // never
  }
}
}  // namespace

// Scans the whole list, since its order is that of admission while age here means time in the
// current phase. The end function runs with mutex_ held, so it must not call back into the table.
bool ConnectionTable::YieldOldestLocked(const ConnectionRecord& newcomer) {
  ConnectionRecord* oldest = nullptr;
  PhaseStamp oldestStamp;
  int oldestRank = 0;
  for (ConnectionRecord* r = head_; r != nullptr; r = r->next_) {
    if (r == &newcomer || r->ended_) continue;
    const PhaseStamp stamp = r->Stamp();
    const int rank = YieldRank(stamp.phase);
    if (rank < 0) continue;
    // By rank, each the oldest first.
    const bool better = oldest == nullptr || rank < oldestRank ||
                        (rank == oldestRank && stamp.since < oldestStamp.since);
    if (better) {
      oldest = r;
      oldestStamp = stamp;
      oldestRank = rank;
    }
  }
  if (oldest == nullptr) return false;
  // It leaves the table now, not when its thread gets to close it: the
  // table never holds more than its capacity.
  if (oldest->end_) oldest->end_();
  UnlinkLocked(*oldest);
  // Makes the later Close by the connection's own thread do nothing; otherwise open_ and the
  // address count would drop twice.
  oldest->ended_ = true;
  return true;
}

void ConnectionTable::Close(ConnectionRecord& record) {
  std::lock_guard lock(mutex_);
  if (!record.ended_) UnlinkLocked(record);
}

// Needs mutex_ held and a linked record, once per Open. An address is erased at its last
// connection, so the map holds only addresses that are connected now.
void ConnectionTable::UnlinkLocked(ConnectionRecord& record) {
  if (limits_.perAddress != 0) {
    auto it = perAddress_.find(record.address_);
    if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
  }
  if (record.prev_ != nullptr) record.prev_->next_ = record.next_;
  if (record.next_ != nullptr) record.next_->prev_ = record.prev_;
  if (head_ == &record) head_ = record.next_;
  record.prev_ = record.next_ = nullptr;
  record.end_ = nullptr;
  open_.fetch_sub(1, std::memory_order_relaxed);
}

void ConnectionTable::EnterStopPhase(StopPhase phase) {
  StopPhase current = phase_.load(std::memory_order_acquire);
  // A failed exchange reloads current, so a concurrent move to a later phase ends the loop instead
  // of being overwritten.
  while (current < phase && !phase_.compare_exchange_weak(current, phase)) {
  }
}

// Idle connections are not counted but left over: 5 open, 1 fresh and 2 in flight give 2 idle. A
// skipped `except` therefore shows up as idle. A head awaited after an earlier request counts as
// in flight, not fresh.
TableCounts ConnectionTable::Counts(const ConnectionRecord* except) const {
  std::lock_guard lock(mutex_);
  TableCounts counts;
  counts.open = open_.load(std::memory_order_relaxed);
  for (const ConnectionRecord* r = head_; r != nullptr; r = r->next_) {
    if (r == except) continue;
    const host::Phase phase = r->Stamp().phase;
    if (phase == Phase::kIdle) continue;
    if (phase == Phase::kHead && r->Requests() == 0) {
      ++counts.fresh;
      continue;
    }
    ++counts.inFlight;
    if (phase == Phase::kAnswering) ++counts.answering;
  }
  return counts;
}

// With graces of 1 s for clients and 2 s for idle, a half-read body holds the stop for 1 s and a
// kept-alive connection for 2 s. A reply in kSending is in flight but not answering, so it falls
// under the client grace.
bool ConnectionTable::QuietEnough(const TableCounts& c, Clock::duration waited) const {
  if (c.answering != 0) return false;
  const bool clientsDone = c.fresh == 0 && c.inFlight == 0;
  if (!clientsDone && waited < graces_.waitingForClient) return false;
  return c.idle() == 0 || waited >= graces_.idle;
}

bool ConnectionTable::WaitUntilQuiet() {
  const auto start = Clock::now();
  for (;;) {
    const TableCounts counts = Counts();
    const auto waited = Clock::now() - start;
    // Tested before the graces, so a table that empties just as time runs out still reports true.
    // On false the remaining connections are left open for the caller.
    if (counts.open == 0) return true;
    if (waited >= graces_.answering || QuietEnough(counts, waited)) return false;
    std::this_thread::sleep_for(kQuietPoll);
  }
}

}  // namespace host
