/*
 * A thread sleeps until armed, then until the deadline, and ends the process if nobody disarms it
 * first; one mutex guards all it shares with the callers.
 */
#include "client/SoapTimeWatchdog.h"

#include <unistd.h>

namespace soaptime {

// thread_ is declared last, so the members Run uses exist before it starts.
Watchdog::Watchdog() : thread_([this] { Run(); }) {}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void Watchdog::Arm(std::chrono::steady_clock::time_point deadline, std::string line, int fd,
                   int code) {
  {
    std::lock_guard lock(mutex_);
    armed_ = true;
    deadline_ = deadline;
    line_ = std::move(line) + "\n";
    fd_ = fd;
    code_ = code;
  }
  wake_.notify_all();
}

void Watchdog::Disarm() {
  std::lock_guard lock(mutex_);
  // Needs no wake-up: the thread finds armed_ false at the old deadline and waits again.
  armed_ = false;
}

void Watchdog::Run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (!armed_) {
      wake_.wait(lock);
    } else if (std::chrono::steady_clock::now() < deadline_) {
      wake_.wait_until(lock, deadline_);
    } else {
      (void)!write(fd_, line_.data(), line_.size());
      // Skips destructors and stream flushing, which the stuck call could block.
      _exit(code_);
    }
  }
}

}  // namespace soaptime
