/*
 * Runs a thread's work in turns around one epoll_wait: ready descriptors, posted work, soon work,
 * due timers, then one piece of later work. Post and Stop may come from other threads, through
 * mutex_ and the atomic flag; the other queues have no lock and belong to the loop's thread. Work
 * is taken out of its queue before it runs, so it may queue more.
 */
#include "host/loop/EventLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace host {

EventLoop::EventLoop() : set_(epoll_create1(EPOLL_CLOEXEC)), wake_(-1) {
  if (set_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) {
    // Saved because close may change errno. The destructor does not run when a constructor throws,
    // so the descriptors are closed here.
    const int error = errno;
    close(set_);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  // Level-triggered, with no target: read whenever it is reported.
  epoll_event event{};
  event.events = EPOLLIN;
  // Turn tells the wake-up channel from a Pollable by this null.
  event.data.ptr = nullptr;
  if (epoll_ctl(set_, EPOLL_CTL_ADD, wake_, &event) != 0) {
    const int error = errno;
    close(wake_);
    close(set_);
    throw std::system_error(error, std::generic_category(), "epoll_ctl");
  }
}

EventLoop::~EventLoop() {
  close(wake_);
  close(set_);
}

bool EventLoop::Watch(int fd, Pollable& target) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  event.data.ptr = &target;
  return epoll_ctl(set_, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool EventLoop::WatchListener(int fd, Pollable& target, bool exclusive) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLET | (exclusive ? EPOLLEXCLUSIVE : 0u);
  event.data.ptr = &target;
  return epoll_ctl(set_, EPOLL_CTL_ADD, fd, &event) == 0;
}

// An event for fd already fetched in the current batch is still delivered.
void EventLoop::Forget(int fd) { epoll_ctl(set_, EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::Post(Work work) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
    // Only the first post since the last RunPosted writes: three posts in a row cost one write.
    wake = !wakeSent_;
    wakeSent_ = true;
  }
  if (wake) {
    const std::uint64_t one = 1;
    // A full counter (never, at 2^64 - 2) still leaves the channel readable.
    [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
  }
}

void EventLoop::Soon(Work work) { soon_.push_back(std::move(work)); }

void EventLoop::Later(Work work) { later_.push_back(std::move(work)); }

EventLoop::TimerId EventLoop::After(Clock::duration delay, Work work) {
  // The serial keeps timers due at the same instant apart in the map, and in the order they were
  // set.
  const TimerId id{Clock::now() + delay, ++timerSerial_};
  timers_.emplace(id, std::move(work));
  return id;
}

void EventLoop::Cancel(const TimerId& timer) { timers_.erase(timer); }

void EventLoop::Release(std::shared_ptr<void> ended) { released_.push_back(std::move(ended)); }

void EventLoop::Stop() {
  stopping_.store(true, std::memory_order_release);
  // The empty work wakes a blocked epoll_wait, so that Run sees the flag.
  Post([] {});
}

void EventLoop::Run() {
  while (!stopping_.load(std::memory_order_acquire)) {
    Clock::duration timeout = std::chrono::hours(1);
    if (!timers_.empty()) timeout = timers_.begin()->first.first - Clock::now();
    Turn(timeout);
  }
}

void EventLoop::Turn(Clock::duration timeout) {
  int waitMs = 0;
  if (soon_.empty() && later_.empty() && timeout > Clock::duration::zero()) {
    // Rounded up: a timer is never run before it is due.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    waitMs = ms > 3'600'000 ? 3'600'000 : static_cast<int>(ms);
  }
  epoll_event events[kReadyBatch];
  // On failure, as when a signal interrupts the wait, n is -1: no events run, but the rest of the
  // turn does.
  const int n = epoll_wait(set_, events, kReadyBatch, waitMs);
  bool woken = false;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.ptr == nullptr) {
      woken = true;
      continue;
    }
    static_cast<Pollable*>(events[i].data.ptr)->OnReady(events[i].events);
  }
  released_.clear();
  if (woken) {
    std::uint64_t count;
    // Read before RunPosted clears wakeSent_: in the other order this read could swallow the
    // wake-up of a newer post, whose work would then sit waiting.
    [[maybe_unused]] const ssize_t r = read(wake_, &count, sizeof count);
    RunPosted();
  }
  // One round: work that queues more work (a listener with more queued)
  // leaves it for the next turn, after the set was asked again.
  if (!soon_.empty()) {
    running_.swap(soon_);
    for (Work& work : running_) work();
    running_.clear();
    released_.clear();
  }
  if (!timers_.empty()) RunDue(Clock::now());
  released_.clear();
  if (!later_.empty()) {
    Work work = std::move(later_.front());
    later_.pop_front();
    work();
    released_.clear();
  }
}

void EventLoop::RunPosted() {
  {
    std::lock_guard lock(mutex_);
    running_.swap(posted_);
    wakeSent_ = false;
  }
  for (Work& work : running_) work();
  running_.clear();
  released_.clear();
}

void EventLoop::RunDue(Clock::time_point now) {
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto first = timers_.begin();
    // Taken out of the map first, so work may cancel its own id or add timers while it runs.
    Work work = std::move(first->second);
    timers_.erase(first);
    work();
  }
}

}  // namespace host
