/*
 * Speaks the service manager's environment-based protocols: it sends state datagrams and takes
 * over listening sockets that were open before the process started. TakePassedSocket sorts the
 * descriptors it has checked into two lists, which RefuseWaitingConnections can later drain. It
 * also consumes the LISTEN_ variables, so a second call finds nothing passed.
 */
#include "host/setup/Systemd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace host {
namespace {

// Takes decimal digits only, over the whole text: from_chars accepts no leading space or sign,
// "12x" stops before the end, and a number too large sets ec.
bool ParseUnsigned(const char* text, unsigned long& value) {
  if (text == nullptr || *text == '\0') return false;
  const char* end = text + std::strlen(text);
  auto [stop, ec] = std::from_chars(text, end, value);
  return ec == std::errc{} && stop == end;
}

}  // namespace

bool NotifyServiceManager(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(path);
  // Refusing a length equal to sun_path leaves room for the zero byte that ends a file path;
  // address{} has already put it there.
  if ((path[0] != '/' && path[0] != '@') || length >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path, length);
  if (path[0] == '@') address.sun_path[0] = '\0';
  // A file path counts its zero byte, so "/run/n" gives the offset + 6 + 1. An abstract name must
  // not: each byte within the length belongs to the name, and one more would address another
  // socket.
  const auto addressLength =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (path[0] == '/' ? 1 : 0));
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), addressLength);
  close(fd);
  return sent == static_cast<ssize_t>(state.size());
}

PassedSocket TakePassedSocket() {
  PassedSocket result;
  unsigned long pid = 0;
  unsigned long count = 0;
  // The variables may be inherited from a parent and meant for another process, whose descriptors
  // are not these.
  const bool forUs = ParseUnsigned(std::getenv("LISTEN_PID"), pid) &&
                     pid == static_cast<unsigned long>(getpid()) &&
                     ParseUnsigned(std::getenv("LISTEN_FDS"), count) && count >= 1;
  // Names are separated by ":", one per descriptor.
  std::vector<std::string> names;
  if (const char* text = std::getenv("LISTEN_FDNAMES"); text != nullptr) {
    std::string_view rest(text);
    for (;;) {
      const std::size_t colon = rest.find(':');
      // With no colon left, substr takes the rest. Empty names keep their place, so "a::b" gives
      // three names and names[i] still belongs to descriptor 3 + i.
      names.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Comes after the values are parsed and copied, because getenv's pointers may not outlive
  // unsetenv.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (!forUs) return result;
  result.passed = true;
  // More than the descriptor table could hold is no real count.
  if (count > 65536) {
    result.error = "socket activation: LISTEN_FDS is " + std::to_string(count);
    return result;
  }
  for (unsigned long i = 0; i < count; ++i) {
    const int fd = kListenFdsStart + static_cast<int>(i);
    const std::string name = "socket activation: descriptor " + std::to_string(fd);
    int type = 0;
    int listening = 0;
    socklen_t size = sizeof type;
    if (fcntl(fd, F_GETFD) < 0) {
      result.error = name + " is not open";
      return result;
    }
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) {
      result.error = name + " is not a socket";
      return result;
    }
    // The first getsockopt wrote a length back into size, so it is set afresh.
    size = sizeof listening;
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    if (type != SOCK_STREAM || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 ||
        listening == 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0 ||
        (bound.ss_family != AF_INET && bound.ss_family != AF_INET6)) {
      result.error = name + " is not a listening TCP socket";
      return result;
    }
    // The descriptors had to survive exec to get here; from now on a new program must not inherit
    // them.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Accepting never waits on the socket itself.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // A descriptor without a name counts as the service's. With LISTEN_FDS=2 and the names
    // "web:metrics", 3 goes to fds and 4 to metricsFds.
    const bool metrics = i < names.size() && names[i] == kMetricsFdName;
    (metrics ? result.metricsFds : result.fds).push_back(fd);
  }
  if (result.fds.empty()) {
    result.error = "socket activation: every passed socket is named \"" +
                   std::string(kMetricsFdName) + "\": none to serve on";
  }
  return result;
}

// Relies on the listeners being non-blocking, as TakePassedSocket leaves each one it lists:
// accept4 then fails on an empty queue and ends that socket's loop instead of waiting for another
// caller.
void RefuseWaitingConnections(const PassedSocket& passed) {
  for (const std::vector<int>* fds : {&passed.fds, &passed.metricsFds}) {
    for (int fd : *fds) {
      // Bounded: callers that keep coming meet the next start.
      for (int taken = 0; taken < 4096; ++taken) {
        const int connection = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0) break;
        // Lingering for zero seconds makes close send a reset rather than an orderly end.
        const linger reset{1, 0};
        setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(connection);
      }
    }
  }
}

// The outputs are written only on success; another address family leaves all three untouched.
bool BoundAddress(int fd, std::string& host, unsigned& port, bool& ipv6) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return false;
  char text[INET6_ADDRSTRLEN] = "";
  if (bound.ss_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&bound);
    inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
    port = ntohs(in4->sin_port);
    ipv6 = false;
  } else if (bound.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&bound);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
    ipv6 = true;
  } else {
    return false;
  }
  host = text;
  return true;
}

}  // namespace host
