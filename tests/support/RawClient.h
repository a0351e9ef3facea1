#pragma once
// Raw loopback sockets for tests that need to see or send bytes no HTTP
// library would: a free port finder, a one-shot exchange and a connection
// that is driven step by step.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

// A port on 127.0.0.1 that nothing listened on at the moment of the call
// (bound and released again); throws std::runtime_error when none is found.
std::uint16_t FindFreeLoopbackPort();
// True when nothing listens on 127.0.0.1:port and it can be bound.
bool IsLoopbackPortFree(std::uint16_t port);

// What a raw exchange got back.
struct RawReply {
  // False when the connection was refused or failed; the rest is then empty.
  bool connected = false;
  // Every byte received, in order.
  std::string bytes;
  // True when the peer closed (or reset) the connection.
  bool closedByPeer = false;
  // True when the wait ended by the timeout with the connection still open.
  bool timedOut = false;
};

// An HTTP reply as the raw bytes of one connection show it.
struct HttpReply {
  // The status code; 0 when no whole head arrived (the connection closed
  // without a reply), -1 when the head is not an HTTP/1.x status line.
  int status = 0;
  // The status line and the header lines, each ending in "\r\n".
  std::string head;
  // Everything after the empty line.
  std::string body;
  // True when there is a status and the body holds exactly the bytes its
  // Content-Length declares.
  bool complete = false;

  // The value of the first header with this name (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

// Splits the bytes received on one connection into status, head and body.
HttpReply ParseHttpReply(std::string_view bytes);

// Connects to 127.0.0.1:port, sends request (when halfClose, then shuts
// down the sending side) and reads until the peer closes or timeout passes.
RawReply RawExchange(std::uint16_t port, std::string_view request,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     bool halfClose = false);

// One TCP connection to 127.0.0.1, driven by the test.
class RawConnection {
 public:
  // Connects at once; Connected() tells whether it worked.
  explicit RawConnection(std::uint16_t port);
  // Connects from sourceAddress, another loopback address ("127.0.0.5"), so
  // that the host sees a client of its own.
  RawConnection(std::uint16_t port, const std::string& sourceAddress);
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  // Closes the socket when still open.
  ~RawConnection();

  // True while the socket is connected (and not closed by Close).
  bool Connected() const;
  // Sends all bytes; false when the connection fails.
  bool Send(std::string_view bytes);
  // Shuts down the sending side, so the peer reads end of stream.
  void ShutdownWrite();
  // Reads until the peer closes or timeout passes; the reply tells which.
  RawReply ReadUntilClose(std::chrono::milliseconds timeout);
  // Reads until the bytes received so far contain marker, the peer closes or
  // timeout passes; returns what arrived in this call.
  std::string ReadUntil(std::string_view marker, std::chrono::milliseconds timeout);
  // True when the peer has closed the connection within timeout (data that
  // arrives in the meantime is read and dropped).
  bool WaitForPeerClose(std::chrono::milliseconds timeout);
  // Closes the socket now.
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace testsupport
