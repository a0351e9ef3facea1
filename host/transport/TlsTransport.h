#pragma once
// TLS on the same non-blocking socket: OpenSSL reads and writes the socket
// itself, with its buffers given back whenever they are empty, so that an
// idle connection keeps none.

#include "host/transport/Transport.h"

#include <memory>

struct ssl_st;
struct ssl_ctx_st;

namespace host {

class TlsTransport {
 public:
  static constexpr bool kEndsInBand = true;

  // Owns fd; keeps context (which owns settings) alive while it lasts.
  TlsTransport(int fd, ssl_ctx_st* settings, std::shared_ptr<void> context);
  ~TlsTransport();
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  int Fd() const { return fd_; }
  Io Handshake();
  IoResult Read(std::span<char> into);
  IoResult Write(std::span<const char> from);
  Io Shutdown();

 private:
  Io Failure(int result);

  int fd_;
  std::shared_ptr<void> context_;
  ssl_st* ssl_;
};

static_assert(Transport<TlsTransport>);

}  // namespace host
