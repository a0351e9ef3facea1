#pragma once
// One thread's event loop: one epoll set holding everything the thread
// waits for (its connections, the listening sockets, a wake-up channel for
// work posted from other threads), waited on once per turn with the
// nearest timer as the timeout. A turn runs what became ready, then the
// work posted to the thread, then the timers that are due.
//
// Rules of readiness the thread relies on, each pinned by a test:
// - A descriptor is watched edge-triggered: an edge comes once, so whoever
//   is told it is ready goes on until the socket refuses (EAGAIN).
// - One wait takes at most kReadyBatch entries; ready entries beyond them
//   stay in the set's ready list and come with the next wait, which the
//   turn's posted work and timers do not delay (the wait does not block
//   while more is ready).
// - Work queued with Later runs one piece a turn, after everything else
//   of the turn, and the turns go on without blocking while it waits: what
//   became ready in the meantime (a request already sent) goes ahead of a
//   queue of costly work (TLS handshakes), not behind it.
// - A target may be ended while an event for it waits in the same batch
//   (a connection ended by another's work): the loop keeps what Release
//   was given until the batch is over, so such an event reaches a live
//   object that knows it is closed, never freed memory or a successor at
//   the same address.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace host {

// What the set tells of a descriptor it watches.
class Pollable {
 public:
  // events: the epoll bits that fired (EPOLLIN, EPOLLOUT, EPOLLRDHUP, ...).
  virtual void OnReady(std::uint32_t events) = 0;

 protected:
  ~Pollable() = default;
};

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  using Work = std::function<void()>;
  // A timer's place, for Cancel.
  using TimerId = std::pair<Clock::time_point, std::uint64_t>;

  // The most ready entries one wait takes.
  static constexpr int kReadyBatch = 128;

  // Throws std::system_error when the set or the channel cannot be made.
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Watches fd edge-triggered for input, output and the peer's close until
  // fd is closed or forgotten; target must outlive that. False (errno set)
  // when the set refuses it.
  bool Watch(int fd, Pollable& target);
  // Watches a listening socket for new connections; with exclusive, a
  // connection wakes one of the sets that share the socket, not all.
  bool WatchListener(int fd, Pollable& target, bool exclusive);
  // Stops watching fd, which stays open.
  void Forget(int fd);

  // Runs work on the loop's thread in a coming turn; from any thread.
  void Post(Work work);
  // Runs work after this turn's ready events; on the loop's thread only,
  // without the wake-up channel.
  void Soon(Work work);
  // Runs work in a coming turn, one piece of such work a turn, after the
  // turn's ready events, posted and soon work; on the loop's thread only.
  void Later(Work work);
  // Runs work once after delay; on the loop's thread only.
  TimerId After(Clock::duration delay, Work work);
  void Cancel(const TimerId& timer);
  // Keeps what is given alive until the ready events of this turn are run.
  void Release(std::shared_ptr<void> ended);

  // Runs turns until Stop; on the loop's own thread.
  void Run();
  // Ends Run after the turn under way; from any thread.
  void Stop();

  // One turn, waiting at most timeout for something to happen; what Run
  // repeats (tests drive the loop with it).
  void Turn(Clock::duration timeout);

 private:
  void RunPosted();
  void RunDue(Clock::time_point now);

  int set_;
  int wake_;  // eventfd: written when work is posted to an idle queue
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<Work> posted_;  // under mutex_
  bool wakeSent_ = false;     // under mutex_
  std::vector<Work> soon_;
  std::vector<Work> running_;
  std::deque<Work> later_;
  std::map<TimerId, Work> timers_;
  std::uint64_t timerSerial_ = 0;
  std::vector<std::shared_ptr<void>> released_;
};

}  // namespace host
