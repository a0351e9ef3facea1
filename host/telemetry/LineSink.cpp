/*
 * Moves text from many callers to one descriptor through a bounded buffer. Write appends to
 * pending_; the writer thread swaps that out and writes it with the mutex released, while the
 * reporter thread tells of drops. queued_ and settled_ are running byte totals that Flush
 * compares, so bytes once queued must be settled whether written or dropped. On destruction the
 * writer ends before the reporter, so that late drops can still be told.
 */
#include "host/telemetry/LineSink.h"

#include "host/telemetry/ErrorLog.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace host {

namespace {

bool IsPipeLike(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode));
}

}  // namespace

LineSink::LineSink(std::FILE* file, bool owned, std::string name, ReportFunction report)
    : name_(std::move(name)),
      report_(std::move(report)),
      file_(file),
      owned_(owned),
      fd_(fileno(file)),
      pipeLike_(IsPipeLike(fd_)) {
  // Must be set before the threads start, since the reporter calls report_ without the lock.
  if (!report_) report_ = [](const std::string& line) { LogLine(Priority::Warning, line); };
  writer_ = std::thread([this] { WriterLoop(); });
  reporter_ = std::thread([this] { ReporterLoop(); });
}

LineSink::~LineSink() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Set under the same lock as stopping_, because WriteOut reads the deadline as soon as it sees
    // the flag.
    giveUpAt_ = std::chrono::steady_clock::now() + kSinkDrainGrace;
  }
  wake_.notify_all();
  writer_.join();
  {
    std::lock_guard lock(mutex_);
    writerDone_ = true;
  }
  reporterWake_.notify_all();
  reporter_.join();
  for (std::FILE* old : retired_) std::fclose(old);
  if (owned_) std::fclose(file_);
}

bool LineSink::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The target is fixed here, so lines queued during the wait do not prolong it.
  const std::uint64_t target = queued_;
  return drained_.wait_for(lock, timeout, [&] { return settled_ >= target; });
}

void LineSink::Reopen(std::FILE* file, bool owned) {
  (void)Flush(kSinkDrainGrace);  // what was written before goes to the old file
  {
    std::lock_guard lock(mutex_);
    // Closing is left to the writer, which may still be using the old descriptor if the Flush
    // timed out.
    if (owned_) retired_.push_back(file_);
    file_ = file;
    owned_ = owned;
    fd_ = fileno(file);
    pipeLike_ = IsPipeLike(fd_);
  }
  wake_.notify_all();
}

void LineSink::Write(std::string line) {
  {
    std::lock_guard lock(mutex_);
    // A batch the writer has already swapped out does not count here. A refused line adds nothing
    // to queued_, so Flush does not wait for it.
    if (pending_.size() + line.size() > kSinkBacklogBytes) {
      ++dropped_;
      return;
    }
    pending_ += line;
    queued_ += line.size();
  }
  wake_.notify_all();
}

std::uint64_t LineSink::Dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

bool LineSink::WriteOut(const std::string& text, int fd, bool pipeLike) {
  std::size_t at = 0;
  while (at < text.size()) {
    if (pipeLike) {
      // Waits in slices, so that a stop is noticed while nobody reads.
      pollfd ready{fd, POLLOUT, 0};
      const int polled = poll(&ready, 1, 100);
      if (polled < 0 && errno != EINTR) return false;
      // A timeout and an interrupted poll both lead to the deadline check, so a pipe nobody reads
      // delays a stop by about one slice past giveUpAt_.
      if (polled <= 0) {
        std::lock_guard lock(mutex_);
        if (stopping_ && std::chrono::steady_clock::now() >= giveUpAt_) return false;
        continue;
      }
      if ((ready.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    }
    // A pipe's free space, when poll says there is some, takes PIPE_BUF
    // bytes at once without blocking.
    std::size_t piece = text.size() - at;
    if (pipeLike && piece > PIPE_BUF) piece = PIPE_BUF;
    const ssize_t written = ::write(fd, text.data() + at, piece);
    if (written < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    at += static_cast<std::size_t>(written);
  }
  return true;
}

void LineSink::WriterLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !pending_.empty() || !retired_.empty(); });
    // Files given up by Reopen are closed once nothing is written to them.
    for (std::FILE* old : retired_) std::fclose(old);
    retired_.clear();
    if (pending_.empty()) {
      if (stopping_) return;  // all written
      continue;
    }
    std::string batch;
    batch.swap(pending_);
    // Copied under the lock, because Reopen may change the members while the batch is being
    // written.
    const int fd = fd_;
    const bool pipeLike = pipeLike_;
    lock.unlock();
    const bool whole = WriteOut(batch, fd, pipeLike);
    lock.lock();
    // Settled in full even when cut short, as the rest of the batch is not retried.
    settled_ += batch.size();
    drained_.notify_all();
    if (!whole) {
      // The sink failed or a stop gave up on it: what is left is dropped.
      auto lines = static_cast<std::uint64_t>(std::count(batch.begin(), batch.end(), '\n'));
      dropped_ +=
          lines + static_cast<std::uint64_t>(std::count(pending_.begin(), pending_.end(), '\n'));
      // Lines queued during the failed write are given up too; settling them lets a waiting Flush
      // return. Without a stop, the loop goes on and later lines get their own attempt.
      settled_ += pending_.size();
      pending_.clear();
      drained_.notify_all();
      if (stopping_) return;
    }
  }
}

void LineSink::ReporterLoop() {
  std::unique_lock lock(mutex_);
  auto report = [&] {
    const std::uint64_t count = dropped_ - reported_;
    if (count == 0) return;
    // Marked as told before the lock is released, so drops during report_ fall into the next
    // report. Releasing it keeps a slow report from holding up Write or the writer.
    reported_ = dropped_;
    lock.unlock();
    report_(name_ + ": " + std::to_string(count) + " lines dropped, its sink does not keep up");
    lock.lock();
  };
  while (!writerDone_) {
    // Only the stop wakes this wait early, so reports are a second apart.
    reporterWake_.wait_for(lock, kDropReportInterval, [&] { return writerDone_; });
    // Also runs when writerDone_ ends the wait, which covers drops from the writer's last batch.
    report();
  }
}

}  // namespace host
