/*
 * Builds the process metrics afresh for each scrape from /proc/self, sysconf and getrlimit.
 * ProcessMetricsText reads the stat file, has ParseProcStat split it into numbers, and converts
 * ticks and pages into seconds and bytes. Each source is checked on its own, so a failure drops
 * the families that depend on it and the others are still written. Only the start time is kept
 * between calls.
 */
#include "host/telemetry/ProcessMetrics.h"

#include "exposition/Exposition.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace host {
namespace {

// When the process started, in seconds since the epoch: the kernel counts
// it in ticks after boot, and boot is now on the real-time clock less the
// boot-time clock. Worked out once, so scrapes agree.
std::optional<double> StartTimeSeconds(std::uint64_t startTicks, long ticksPerSecond) {
  // The first call's arguments and clock readings decide the value for the life of the process; a
  // nullopt is kept as well.
  static const std::optional<double> start = [&]() -> std::optional<double> {
    timespec real{};
    timespec sinceBoot{};
    if (ticksPerSecond <= 0 || clock_gettime(CLOCK_REALTIME, &real) != 0 ||
        clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0) {
      return std::nullopt;
    }
    // The nanosecond difference may be negative, and the sum still holds: 1000.2 s less 100.7 s is
    // 900 - 0.5 = 899.5. With 250 start ticks at 100 a second, the start is 902.
    const double boot = static_cast<double>(real.tv_sec - sinceBoot.tv_sec) +
                        static_cast<double>(real.tv_nsec - sinceBoot.tv_nsec) / 1e9;
    return boot + static_cast<double>(startTicks) / static_cast<double>(ticksPerSecond);
  }();
  return start;
}

std::optional<std::uint64_t> OpenDescriptors() {
  std::error_code ec;
  std::filesystem::directory_iterator entries("/proc/self/fd", ec);
  if (ec) return std::nullopt;
  std::uint64_t count = 0;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++count;
  }
  // The listing's own descriptor is not counted.
  return count > 0 ? count - 1 : 0;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  const auto close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Field 3 (the state) follows the name; utime is field 14.
  std::vector<std::string_view> fields;
  for (std::size_t at = close + 1; at < text.size();) {
    const std::size_t start = text.find_first_not_of(" \n", at);
    if (start == std::string_view::npos) break;
    // The last field may end with the text instead of a separator; find_first_of then gives npos,
    // which min brings back to the size.
    const std::size_t end = std::min(text.find_first_of(" \n", start), text.size());
    fields.push_back(text.substr(start, end - start));
    at = end;
  }
  // Takes the field numbers of the stat format: fields[0] is field 3, so field 14 is fields[11].
  // The whole field must be an unsigned number, so "-1" or "12x" is refused.
  auto field = [&fields](std::size_t number, std::uint64_t& out) {
    if (number < 3 || number - 3 >= fields.size()) return false;
    const std::string_view f = fields[number - 3];
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), out);
    return ec == std::errc{} && end == f.data() + f.size();
  };
  ProcStat stat;
  // One missing or malformed field rejects the whole text, so a caller never gets a partly filled
  // ProcStat.
  if (!field(14, stat.userTicks) || !field(15, stat.systemTicks) || !field(22, stat.startTicks) ||
      !field(23, stat.virtualBytes) || !field(24, stat.residentPages)) {
    return std::nullopt;
  }
  return stat;
}

std::string ProcessMetricsText() {
  std::string out;
  exposition::Exposition text(out);
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  std::ifstream file("/proc/self/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A file that could not be opened leaves stat empty; without a ")" it parses to nullopt, and the
  // CPU, memory and start time families are skipped.
  if (const std::optional<ProcStat> fields = ParseProcStat(stat); fields && ticks > 0 && page > 0) {
    text.One(
        "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
        static_cast<double>(fields->userTicks + fields->systemTicks) / static_cast<double>(ticks));
    text.One("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
             fields->virtualBytes);
    text.One("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
             fields->residentPages * static_cast<std::uint64_t>(page));
    if (auto start = StartTimeSeconds(fields->startTicks, ticks)) {
      text.One("process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.", *start);
    }
  }
  if (auto open = OpenDescriptors()) {
    text.One("process_open_fds", "gauge", "Number of open file descriptors.", *open);
  }
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    const char* name = "process_max_fds";
    const char* help = "Maximum number of open file descriptors.";
    // No limit is written as infinity, not as the large integer that RLIM_INFINITY stands for.
    if (files.rlim_cur == RLIM_INFINITY) {
      text.One(name, "gauge", help, HUGE_VAL);
    } else {
      text.One(name, "gauge", help, std::uint64_t{files.rlim_cur});
    }
  }
  return out;
}

}  // namespace host
