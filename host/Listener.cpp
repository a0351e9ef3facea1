#include "host/Listener.h"

#include "host/setup/Systemd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace host {
namespace {

// The listen queue asked for; the system caps it at net.core.somaxconn.
constexpr int kListenBacklog = 4096;

// A listening TCP socket on address, or -1 with error set.
int OpenOn(const ListenAddress& address, bool reusePort, std::string& error) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (address.ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(address.port);
    inet_pton(AF_INET6, address.host.c_str(), &in6->sin6_addr);
    length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(address.port);
    inet_pton(AF_INET, address.host.c_str(), &in4->sin_addr);
    length = sizeof *in4;
  }
  const int fd = socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (reusePort) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (address.ipv6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      listen(fd, kListenBacklog) != 0) {
    error = std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<Listener> MakeListener(const ListenerSource& source, const ListenerRole& role,
                                     std::string& error) {
  Listener listener;
  listener.role = role;
  if (source.address) {
    const ListenAddress& address = *source.address;
    listener.fd = OpenOn(address, source.reusePort, error);
    if (listener.fd < 0) {
      error = "cannot listen on " + FormatHostPort(address.host, address.ipv6, address.port) +
              ": " + error;
      return std::nullopt;
    }
    listener.owned = true;
  } else {
    listener.fd = source.passedFd;  // made non-blocking where it was taken over
  }
  if (!BoundAddress(listener.fd, listener.host, listener.port, listener.ipv6)) {
    error = source.address
                ? "cannot listen on " + FormatHostPort(source.address->host, source.address->ipv6,
                                                       source.address->port)
                : "socket activation: the passed socket " + std::to_string(source.passedFd) +
                      " has no address";
    if (listener.owned) close(listener.fd);
    return std::nullopt;
  }
  // Replies go out whole at once: no connection waits for an ACK before
  // sending. Accepted sockets take the option from their listener, which
  // saves a system call per connection.
  const int on = 1;
  setsockopt(listener.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return listener;
}

}  // namespace host
