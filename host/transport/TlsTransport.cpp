#include "host/transport/TlsTransport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

namespace host {

TlsTransport::TlsTransport(int fd, SSL_CTX* settings, std::shared_ptr<void> context)
    : fd_(fd), context_(std::move(context)), ssl_(SSL_new(settings)) {
  if (ssl_ != nullptr) {
    SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                           SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (SSL_set_fd(ssl_, fd_) != 1) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    } else {
      SSL_set_accept_state(ssl_);
    }
  }
}

TlsTransport::~TlsTransport() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) close(fd_);
}

Io TlsTransport::Failure(int result) {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ: return Io::kWantRead;
    case SSL_ERROR_WANT_WRITE: return Io::kWantWrite;
    case SSL_ERROR_ZERO_RETURN: return Io::kClosed;
    default:
      // What failed is this connection's alone: the thread's error queue
      // must not carry it into the next connection's calls.
      ERR_clear_error();
      return Io::kFailed;
  }
}

Io TlsTransport::Handshake() {
  if (ssl_ == nullptr) return Io::kFailed;
  const int result = SSL_do_handshake(ssl_);
  return result == 1 ? Io::kDone : Failure(result);
}

IoResult TlsTransport::Read(std::span<char> into) {
  std::size_t n = 0;
  const int result = SSL_read_ex(ssl_, into.data(), into.size(), &n);
  if (result == 1) return {Io::kDone, n};
  return {Failure(result)};
}

IoResult TlsTransport::Write(std::span<const char> from) {
  std::size_t n = 0;
  const int result = SSL_write_ex(ssl_, from.data(), from.size(), &n);
  if (result == 1) return {Io::kDone, n};
  return {Failure(result)};
}

Io TlsTransport::Shutdown() {
  const int result = SSL_shutdown(ssl_);
  // 0: close_notify is sent; the peer's comes as the read's end.
  if (result >= 0) return Io::kDone;
  return Failure(result);
}

}  // namespace host
