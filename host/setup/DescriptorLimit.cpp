/*
 * Works out how many descriptors the host needs for its connections and raises the process's soft
 * limit toward that number. DescriptorsWanted gives the count that RaiseDescriptorLimit takes;
 * RaisedSoftLimit then picks the value to set.
 */
#include "host/setup/DescriptorLimit.h"

#include "host/Server.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace host {

std::uint64_t DescriptorsWanted(unsigned maxConnections, unsigned threads) {
  // The budget grows with the limit: the least limit is found by halving.
  std::uint64_t low = 0;
  std::uint64_t high = std::uint64_t{1} << 32;
  // A middle that suffices may itself be the least, so high keeps it; one that falls short is
  // ruled out, so low moves past it.
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (ConnectionBudget(middle, threads) >= maxConnections) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return low + kExtensionDescriptors;
}

std::uint64_t RaisedSoftLimit(std::uint64_t soft, std::uint64_t hard, std::uint64_t wanted) {
  // Soft 1024, hard 4096 and wanted 5000 give 4096.
  const std::uint64_t target = wanted < hard ? wanted : hard;
  return soft < target ? target : soft;
}

std::string RaiseDescriptorLimit(std::uint64_t wanted) {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) {
    return std::string("cannot read the descriptor limit (RLIMIT_NOFILE): ") + std::strerror(errno);
  }
  if (files.rlim_cur == RLIM_INFINITY) return {};
  // Without a hard limit nothing caps wanted. A hard limit below wanted is no error: the soft
  // limit rises as far as it can and "" is returned.
  const std::uint64_t hard = files.rlim_max == RLIM_INFINITY ? wanted : files.rlim_max;
  const std::uint64_t soft = RaisedSoftLimit(files.rlim_cur, hard, wanted);
  if (soft == files.rlim_cur) return {};
  files.rlim_cur = static_cast<rlim_t>(soft);
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) {
    return "cannot raise the descriptor limit (RLIMIT_NOFILE) to " + std::to_string(soft) + ": " +
           std::strerror(errno);
  }
  return {};
}

}  // namespace host
