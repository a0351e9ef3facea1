/*
 * Formats log lines and queues them on one process-wide sink for standard error, built at first
 * use. The prefix depends on the journal flag, so DetectJournalStream must run before the first
 * line that should carry a priority. Lines about clients pass a one-per-second gate, whose state
 * NoteClientFault and SummarizeClientFaults share under a mutex.
 */
#include "host/telemetry/ErrorLog.h"

#include "host/telemetry/LineSink.h"
#include "host/telemetry/LogText.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace host {
namespace {

std::atomic<bool> journal{false};

// Standard error may be a pipe that nobody reads for a while: lines go out
// through a sink that never makes a request or the serving threads
// wait. Its own drop reports go straight to standard error, from its
// reporting thread only.
LineSink& ErrorSink() {
  // With the default report function, drop reports would queue behind the very backlog that caused
  // the drops.
  static LineSink sink(stderr, false, "error log", [](const std::string& report) {
    const std::string line = FormatLogLine(Priority::Warning, report, journal.load());
    ssize_t ignored = write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
  });
  return sink;
}

}  // namespace

void DetectJournalStream() {
  const char* value = std::getenv("JOURNAL_STREAM");
  struct stat err {};
  unsigned long long device = 0;
  unsigned long long inode = 0;
  // The variable alone is not enough, as a child inherits it even when its standard error goes
  // elsewhere. Both numbers, as in "8:1234", must match the open descriptor.
  bool same = value != nullptr && std::sscanf(value, "%llu:%llu", &device, &inode) == 2 &&
              fstat(STDERR_FILENO, &err) == 0 && err.st_dev == device && err.st_ino == inode;
  journal.store(same);
}

std::string FormatLogLine(Priority priority, std::string_view text, bool journalStream) {
  std::string line = journalStream ? "<" + std::to_string(static_cast<int>(priority)) + ">"
                                   : std::string("isapihost: ");
  AppendLogText(line, text, LogEscape::kControls);
  // Added after the escaping, which is meant for breaks inside text.
  line += '\n';
  return line;
}

void LogLine(Priority priority, std::string_view text) {
  ErrorSink().Write(FormatLogLine(priority, text, journal.load()));
}

namespace {

struct ClientFaults {
  std::mutex mutex;
  // The zero value means no line yet and lets the first one through.
  std::chrono::steady_clock::time_point lastLine{};
  std::uint64_t held = 0;  // lines not written since lastLine
};

ClientFaults& Faults() {
  static ClientFaults faults;
  return faults;
}

std::string HeldLine(std::uint64_t held) {
  return std::to_string(held) + " more line" + (held == 1 ? "" : "s") +
         " about clients (refused requests or connections) held back in the last second";
}

}  // namespace

// With faults at 0, 0.3, 0.6 and 1.2 seconds and no summary between, the first is written, two are
// held, and the fourth writes "2 more lines" and then itself.
void NoteClientFault(std::string_view text) {
  ClientFaults& faults = Faults();
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t held = 0;
  {
    std::lock_guard lock(faults.mutex);
    if (faults.lastLine != std::chrono::steady_clock::time_point{} &&
        now - faults.lastLine < std::chrono::seconds(1)) {
      ++faults.held;
      return;
    }
    held = std::exchange(faults.held, 0);
    faults.lastLine = now;
  }
  if (held != 0) LogLine(Priority::Info, HeldLine(held));
  LogLine(Priority::Info, text);
}

void SummarizeClientFaults(bool now) {
  ClientFaults& faults = Faults();
  std::uint64_t held = 0;
  {
    std::lock_guard lock(faults.mutex);
    if (faults.held == 0) return;
    const auto at = std::chrono::steady_clock::now();
    if (!now && at - faults.lastLine < std::chrono::seconds(1)) return;
    held = std::exchange(faults.held, 0);
    // The summary counts as a line, so a fault within the next second is held again.
    faults.lastLine = at;
  }
  LogLine(Priority::Info, HeldLine(held));
}

bool FlushLog(std::chrono::milliseconds timeout) { return ErrorSink().Flush(timeout); }

}  // namespace host
