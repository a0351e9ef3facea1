#pragma once
// Ends the process with a prepared line when a call runs past its deadline:
// the transport's timeout does not cover parsing the reply, and a reply that
// is costly to parse must not hold the terminal beyond it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace soaptime {

class Watchdog {
 public:
  Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog();

  // From deadline on, writes line to fd and exits with code, unless disarmed first.
  void Arm(std::chrono::steady_clock::time_point deadline, std::string line, int fd, int code);
  void Disarm();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool armed_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::string line_;
  int fd_ = 2;
  int code_ = 2;
  std::thread thread_;
};

}  // namespace soaptime
