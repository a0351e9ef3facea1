#pragma once
// Plain TCP on a non-blocking socket: each call one system call.

#include "host/transport/Transport.h"

namespace host {

class PlainTransport {
 public:
  static constexpr bool kEndsInBand = false;
  static constexpr bool kCostlyHandshake = false;

  // Owns fd (closed with the transport).
  explicit PlainTransport(int fd) : fd_(fd) {}
  ~PlainTransport();
  PlainTransport(const PlainTransport&) = delete;
  PlainTransport& operator=(const PlainTransport&) = delete;

  int Fd() const { return fd_; }
  Io Handshake() { return Io::kDone; }
  IoResult Read(std::span<char> into);
  IoResult Write(std::span<const char> from);
  Io Shutdown();

 private:
  int fd_;
};

static_assert(Transport<PlainTransport>);

}  // namespace host
