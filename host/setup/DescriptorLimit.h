#pragma once
// The descriptor limit (RLIMIT_NOFILE) the connection table needs. Service
// managers start daemons with a low soft limit and a high hard one, and
// leave raising the soft limit to the daemon that needs more.

#include <cstdint>
#include <string>

namespace host {

// Descriptors kept beyond the connection table for what extensions open
// (their files, their own sockets).
inline constexpr unsigned kExtensionDescriptors = 64;

// The soft limit a host serving maxConnections with threads workers asks
// for: the least that ConnectionBudget leaves maxConnections in, plus
// kExtensionDescriptors.
std::uint64_t DescriptorsWanted(unsigned maxConnections, unsigned threads);

// The soft limit to set: wanted, capped at hard; soft when that is already
// as much (a limit is never lowered).
std::uint64_t RaisedSoftLimit(std::uint64_t soft, std::uint64_t hard, std::uint64_t wanted);

// Raises this process's soft RLIMIT_NOFILE toward wanted. "" when it is
// done or was not needed, else one line saying why not.
std::string RaiseDescriptorLimit(std::uint64_t wanted);

}  // namespace host
