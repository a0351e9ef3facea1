#pragma once
// The service manager's two protocols, without a library: readiness and
// stop notices as datagrams to $NOTIFY_SOCKET, and listening sockets
// passed in from fd 3 on (LISTEN_FDS, LISTEN_PID, LISTEN_FDNAMES). See
// sd_notify(3) and sd_listen_fds(3).

#include <string>
#include <string_view>
#include <vector>

namespace host {

// The first passed descriptor (sd_listen_fds: SD_LISTEN_FDS_START).
inline constexpr int kListenFdsStart = 3;
// The name (FileDescriptorName=) of a passed socket that serves only the
// health and metrics paths, as --metrics-listen would.
inline constexpr std::string_view kMetricsFdName = "metrics";

// Sends state ("READY=1", "STOPPING=1", "STATUS=...", lines joined with
// "\n") to the socket $NOTIFY_SOCKET names; a leading "@" is the abstract
// namespace. Nothing when the variable is unset; false when sending fails.
bool NotifyServiceManager(std::string_view state);

// What the environment passes of socket activation.
struct PassedSocket {
  bool passed = false;          // LISTEN_PID is this process and LISTEN_FDS >= 1
  std::vector<int> fds;         // the service's, from kListenFdsStart on, when passed
  std::vector<int> metricsFds;  // those named kMetricsFdName in LISTEN_FDNAMES
  std::string error;            // set when passed and one of them is no listening TCP socket
};

// Reads LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES and checks every passed
// descriptor: a stream socket of family AF_INET or AF_INET6 that listens.
// Unsets the variables, so extensions and children do not take the
// sockets for theirs.
PassedSocket TakePassedSocket();

// Accepts the connections waiting on the passed sockets and resets them: a
// host that cannot start refuses its callers at once rather than leaving
// them queued for a service that will not come.
void RefuseWaitingConnections(const PassedSocket& passed);

// The numeric address and port a socket is bound to; false when it has none.
bool BoundAddress(int fd, std::string& host, unsigned& port, bool& ipv6);

}  // namespace host
