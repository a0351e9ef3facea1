/*
 * Plain blocking sockets carry the bytes here, with no HTTP knowledge until ParseHttpReply splits
 * what was collected. RawExchange chains the RawConnection steps: connect, send, optionally
 * half-close, then read to the end. The reading methods go through ReadSome and fix one deadline
 * per call, so a peer that trickles bytes cannot stretch the wait. An fd_ of -1 is the one sign of
 * "not connected", and the methods test it before they touch the socket.
 */
#include "tests/support/RawClient.h"

#include "platform/win32/Ascii.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace testsupport {
namespace {

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

using Clock = std::chrono::steady_clock;

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // poll takes a negative timeout as "wait forever", so a passed deadline becomes 0, which still
  // picks up data that has already arrived.
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

enum class Read { kData, kClosed, kTimeout };

// One recv with a deadline; appends to out.
Read ReadSome(int fd, std::string& out, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, MillisLeft(deadline));
    // Going round again recomputes the time left, so signals do not prolong the wait.
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return Read::kTimeout;
    if (n < 0) return Read::kClosed;
    char chunk[16 * 1024];
    ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
    if (got > 0) {
      out.append(chunk, static_cast<std::size_t>(got));
      return Read::kData;
    }
    if (got < 0 && errno == EINTR) continue;
    return Read::kClosed;  // orderly close, or a reset
  }
}

}  // namespace

std::uint16_t FindFreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed: " + std::string(std::strerror(errno)));
  // Port 0 lets the kernel choose a port; getsockname then overwrites addr with the choice.
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("no free loopback port: " + std::string(std::strerror(errno)));
  return ntohs(addr.sin_port);
}

bool IsLoopbackPortFree(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Without SO_REUSEADDR, connections lingering in TIME_WAIT could make the bind fail although
  // nobody listens; a listening socket still makes it fail.
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Loopback(port);
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return free;
}

RawReply RawExchange(std::uint16_t port, std::string_view request,
                     std::chrono::milliseconds timeout, bool halfClose) {
  RawConnection c(port);
  if (!c.Connected()) return {};
  // A peer may close before reading everything; what it answered still counts.
  (void)c.Send(request);
  if (halfClose) c.ShutdownWrite();
  return c.ReadUntilClose(timeout);
}

RawConnection::RawConnection(std::uint16_t port) : RawConnection(port, "") {}

RawConnection::RawConnection(std::uint16_t port, const std::string& sourceAddress) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (!sourceAddress.empty()) {
    // Port 0 leaves the source port to the kernel, and inet_pton replaces only the address.
    sockaddr_in source = Loopback(0);
    if (::inet_pton(AF_INET, sourceAddress.c_str(), &source.sin_addr) != 1 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      Close();
      return;
    }
  }
  sockaddr_in addr = Loopback(port);
  int rc;
  do {
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) Close();
}

RawConnection::~RawConnection() { Close(); }

bool RawConnection::Connected() const { return fd_ >= 0; }

bool RawConnection::Send(std::string_view bytes) {
  if (fd_ < 0) return false;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawConnection::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

RawReply RawConnection::ReadUntilClose(std::chrono::milliseconds timeout) {
  RawReply reply;
  if (fd_ < 0) return reply;
  reply.connected = true;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    switch (ReadSome(fd_, reply.bytes, deadline)) {
      // continue applies to the for loop, not the switch, so reading goes on with the same
      // deadline.
      case Read::kData: continue;
      case Read::kClosed: reply.closedByPeer = true; return reply;
      case Read::kTimeout: reply.timedOut = true; return reply;
    }
  }
}

std::string RawConnection::ReadUntil(std::string_view marker, std::chrono::milliseconds timeout) {
  std::string got;
  if (fd_ < 0) return got;
  const auto deadline = Clock::now() + timeout;
  // The whole text is searched again after each read, so a marker split across two reads is found.
  // Bytes that came in behind the marker are returned too and will not show up in a later call.
  while (got.find(marker) == std::string::npos) {
    if (ReadSome(fd_, got, deadline) != Read::kData) break;
  }
  return got;
}

bool RawConnection::WaitForPeerClose(std::chrono::milliseconds timeout) {
  return ReadUntilClose(timeout).closedByPeer;
}

void RawConnection::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

namespace {

std::string Lowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = ascii::Lower(c);
  return lowered;
}

}  // namespace

std::string HttpReply::Header(std::string_view name) const {
  // Lowering keeps the length, so positions found in lowerHead are valid in head, from which the
  // value is cut in its original case.
  const std::string lowerHead = Lowered(head);
  // The leading line break ties the name to the start of a line: "Length" does not match inside
  // "Content-Length".
  const std::size_t at = lowerHead.find("\r\n" + Lowered(name) + ":");
  if (at == std::string::npos) return "";
  // The 3 covers "\r\n" and the colon. In "HTTP/1.1 200 OK\r\nA: b\r\n" the match for "A" is at
  // 15, the value starts at 19, and after the space "b" runs from 20 to 21.
  const std::size_t valueStart = at + 3 + name.size();
  const std::size_t start = head.find_first_not_of(' ', valueStart);
  const std::size_t end = head.find("\r\n", valueStart);
  // For an empty value the search for a non-space stops at the line break itself, so start equals
  // end.
  if (start == std::string::npos || start >= end) return "";
  return head.substr(start, end - start);
}

HttpReply ParseHttpReply(std::string_view bytes) {
  HttpReply reply;
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return reply;
  // Keeping two of the four bytes leaves the last header line with its own line break, which
  // Header needs to find the end of the value.
  reply.head = std::string(bytes.substr(0, end + 2));
  reply.body = std::string(bytes.substr(end + 4));
  // The starred minor version is read but not counted, so a result of 1 means the status was
  // stored.
  if (std::sscanf(reply.head.c_str(), "HTTP/1.%*d %d", &reply.status) != 1) {
    reply.status = -1;
    return reply;
  }
  const std::string length = reply.Header("Content-Length");
  // The order matters: stoull throws on text without digits, so it runs only after the digit
  // check.
  reply.complete = !length.empty() && length.find_first_not_of("0123456789") == std::string::npos &&
                   reply.body.size() == std::stoull(length);
  return reply;
}

}  // namespace testsupport
