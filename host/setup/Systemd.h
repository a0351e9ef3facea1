#pragma once
// The service manager's two protocols, without a library: readiness and
// stop notices as datagrams to $NOTIFY_SOCKET, and a listening socket
// passed in as fd 3 (LISTEN_FDS, LISTEN_PID). See sd_notify(3) and
// sd_listen_fds(3).

#include <string>
#include <string_view>
#include <vector>

namespace host {

// The first passed descriptor (sd_listen_fds: SD_LISTEN_FDS_START).
inline constexpr int kListenFdsStart = 3;

// Sends state ("READY=1", "STOPPING=1", "STATUS=...", lines joined with
// "\n") to the socket $NOTIFY_SOCKET names; a leading "@" is the abstract
// namespace. Nothing when the variable is unset; false when sending fails.
bool NotifyServiceManager(std::string_view state);

// What the environment passes of socket activation.
struct PassedSocket {
  bool passed = false;   // LISTEN_PID is this process and LISTEN_FDS >= 1
  std::vector<int> fds;  // kListenFdsStart and on, LISTEN_FDS of them, when passed
  std::string error;     // set when passed and one of them is no listening TCP socket
};

// Reads LISTEN_PID and LISTEN_FDS and checks every passed descriptor: a
// stream socket of family AF_INET or AF_INET6 that listens. Unsets both
// variables, so extensions and children do not take the sockets for theirs.
PassedSocket TakePassedSocket();

// The numeric address and port a socket is bound to; false when it has none.
bool BoundAddress(int fd, std::string& host, unsigned& port, bool& ipv6);

}  // namespace host
