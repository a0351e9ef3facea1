#pragma once
// The sockets a server accepts on: each opened here on an address, or
// passed in by the service manager, and what it serves.

#include "host/setup/Options.h"

#include <optional>
#include <string>

namespace host {

// What a listener serves.
struct ListenerRole {
  bool tls = false;      // HTTPS
  bool services = true;  // the extensions (and, without a listener of their own, the host's paths)
  bool ownPaths = true;  // health and metrics
};

// Where a listener comes from: an address to open, or a socket passed in.
struct ListenerSource {
  std::optional<ListenAddress> address;
  bool reusePort = false;  // with address: SO_REUSEPORT
  int passedFd = -1;       // without address: a listening socket, borrowed
};

struct Listener {
  int fd = -1;
  bool owned = false;  // opened here (closed at the stop), or passed in (left listening)
  std::string host;    // the numeric address bound
  unsigned port = 0;
  bool ipv6 = false;
  ListenerRole role;
};

// The one way to make a listener: null with error set to one line when the
// address cannot be listened on or the passed socket has no address. The
// socket is non-blocking with TCP_NODELAY, which accepted sockets inherit.
std::optional<Listener> MakeListener(const ListenerSource& source, const ListenerRole& role,
                                     std::string& error);

}  // namespace host
