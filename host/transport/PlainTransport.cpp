/*
 * Moves bytes with recv and send and turns errno into an Io answer, repeating calls that a signal
 * interrupted.
 */
#include "host/transport/PlainTransport.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace host {

PlainTransport::~PlainTransport() {
  if (fd_ >= 0) close(fd_);
}

IoResult PlainTransport::Read(std::span<char> into) {
  for (;;) {
    const ssize_t n = recv(fd_, into.data(), into.size(), 0);
    if (n > 0) {
      // A read short of the room took all there was: the next bytes bring
      // an edge.
      return {Io::kDone, static_cast<std::size_t>(n), static_cast<std::size_t>(n) < into.size()};
    }
    // The peer's FIN. An empty into would also get 0 here and read as kClosed, so callers pass
    // room.
    if (n == 0) return {Io::kClosed};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::kWantRead};
    return {Io::kFailed};
  }
}

IoResult PlainTransport::Write(std::span<const char> from) {
  for (;;) {
    // With MSG_NOSIGNAL, sending to a closed connection gives EPIPE, hence kFailed, where SIGPIPE
    // could end the process.
    const ssize_t n = send(fd_, from.data(), from.size(), MSG_NOSIGNAL);
    if (n >= 0) return {Io::kDone, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {Io::kWantWrite};
    return {Io::kFailed};
  }
}

Io PlainTransport::Shutdown() { return shutdown(fd_, SHUT_WR) == 0 ? Io::kDone : Io::kFailed; }

}  // namespace host
