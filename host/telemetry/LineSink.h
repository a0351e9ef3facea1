#pragma once
// Lines written to a file, a pipe or a terminal without ever making the
// writer wait: a thread of its own writes them out, and when the sink does
// not keep up (a pipe nobody reads), new lines are dropped and counted, and
// stderr hears of the drops at most once per kDropReportInterval.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace host {

// Lines that wait for a slow sink; past this, new lines are dropped.
inline constexpr std::size_t kSinkBacklogBytes = 1 << 20;
// The shortest time between two reports of dropped lines on stderr.
inline constexpr std::chrono::seconds kDropReportInterval{1};
// How long closing a sink waits for a blocked one to take what is left.
inline constexpr std::chrono::seconds kSinkDrainGrace{2};

class LineSink {
 public:
  // Says, once a second at most, how many lines were dropped.
  using ReportFunction = std::function<void(const std::string& line)>;

  // Writes to file (closed at the end when owned). name says in drop
  // reports whose lines were lost ("access log"); report tells them
  // (LogLine by default).
  LineSink(std::FILE* file, bool owned, std::string name, ReportFunction report = nullptr);
  // Writes what waits (up to kSinkDrainGrace), then closes.
  ~LineSink();
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;

  // Queues line (with its line break); safe from many threads at once.
  void Write(std::string line);
  // Lines dropped so far.
  std::uint64_t Dropped() const;
  // Waits until every line queued so far is written (or dropped), up to
  // timeout; false when the sink is still behind then.
  bool Flush(std::chrono::milliseconds timeout);
  // Writes the lines queued so far to the old file (up to kSinkDrainGrace),
  // then to file; the old file is closed, when owned, once nothing is
  // written to it any more.
  void Reopen(std::FILE* file, bool owned);

 private:
  void WriterLoop();
  void ReporterLoop();
  // Writes text whole to fd unless it fails or a stop gives up first.
  bool WriteOut(const std::string& text, int fd, bool pipeLike);

  const std::string name_;
  ReportFunction report_;

  mutable std::mutex mutex_;
  std::FILE* file_;
  bool owned_;
  int fd_;
  bool pipeLike_;                    // a pipe or socket: waited for in slices, never blocked on
  std::vector<std::FILE*> retired_;  // given up by Reopen, still to close
  std::condition_variable wake_;
  std::condition_variable reporterWake_;
  std::condition_variable drained_;  // settled_ has grown
  std::uint64_t queued_ = 0;         // bytes taken by Write, in all
  std::uint64_t settled_ = 0;        // of those, written out or dropped
  std::string pending_;              // lines not yet written
  std::uint64_t dropped_ = 0;        // in all
  std::uint64_t reported_ = 0;       // of those, told on stderr
  bool stopping_ = false;
  bool writerDone_ = false;
  std::chrono::steady_clock::time_point giveUpAt_{};  // set when stopping
  std::thread writer_;
  std::thread reporter_;
};

}  // namespace host
