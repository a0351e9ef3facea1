#pragma once
// The process_* metrics every Prometheus client library exports (CPU time,
// memory, descriptors, start time), read from /proc/self when scraped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host {

// The fields of /proc/<pid>/stat the metrics use, in the kernel's units.
struct ProcStat {
  std::uint64_t userTicks = 0;    // utime
  std::uint64_t systemTicks = 0;  // stime
  std::uint64_t startTicks = 0;   // starttime: clock ticks after boot
  std::uint64_t virtualBytes = 0;
  std::uint64_t residentPages = 0;
};

// Reads the text of /proc/<pid>/stat; nullopt when it is not one. The
// command name may hold blanks and parentheses, so fields count from the
// last ")".
std::optional<ProcStat> ParseProcStat(std::string_view text);

// The exposition lines of the process_* metrics; a value that cannot be
// read is left out with its family.
std::string ProcessMetricsText();

}  // namespace host
