#include "host/transport/TlsTransport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace host {
namespace {

// An SSL call that answered "want" without the socket refusing (OpenSSL
// handled a record of its own and stopped) is made again, so often at most.
constexpr int kRetriesWithoutRefusal = 64;

// What the verdict of a failed SSL call calls for besides the transport's
// answers: the same call again, at once.
constexpr Io kAgain = Io::kDone;

// SSL_get_error reads the thread's error queue, so an SSL call begins with
// it empty. It mostly is: a look at it costs less than clearing its every
// slot, which ERR_clear_error does whether or not they hold anything.
void ClearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

// The BIO between OpenSSL and the socket: send and recv on the transport's
// descriptor, each refusal noted on the transport.
struct TlsTransport::Wire {
  static TlsTransport& Of(BIO* bio) { return *static_cast<TlsTransport*>(BIO_get_data(bio)); }

  static int Write(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    TlsTransport& t = Of(bio);
    BIO_clear_retry_flags(bio);
    for (;;) {
      const ssize_t sent = ::send(t.fd_, data, size, MSG_NOSIGNAL);
      if (sent >= 0) {
        *written = static_cast<std::size_t>(sent);
        return 1;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        t.refused_ |= kWriteRefused;
        BIO_set_retry_write(bio);
      } else {
        t.failure_ = std::strerror(errno);
      }
      return 0;
    }
  }

  static int Read(BIO* bio, char* data, std::size_t size, std::size_t* got) {
    TlsTransport& t = Of(bio);
    BIO_clear_retry_flags(bio);
    for (;;) {
      const ssize_t received = ::recv(t.fd_, data, size, 0);
      if (received > 0) {
        *got = static_cast<std::size_t>(received);
        t.emptied_ = static_cast<std::size_t>(received) < size;
        return 1;
      }
      if (received == 0) {
        t.peerEnded_ = true;
      } else if (errno == EINTR) {
        continue;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        t.refused_ |= kReadRefused;
        BIO_set_retry_read(bio);
      } else {
        t.failure_ = std::strerror(errno);
      }
      return 0;
    }
  }

  static long Control(BIO* bio, int command, long, void* argument) {
    switch (command) {
      case BIO_CTRL_FLUSH: return 1;  // nothing is held back
      case BIO_CTRL_EOF: return Of(bio).peerEnded_ ? 1 : 0;
      case BIO_C_GET_FD:
        if (argument != nullptr) *static_cast<int*>(argument) = Of(bio).fd_;
        return Of(bio).fd_;
      default: return 0;
    }
  }

  static int Create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  // Made once, for every transport of the process.
  static BIO_METHOD* Method() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "host socket");
      if (m != nullptr) {
        BIO_meth_set_write_ex(m, &Write);
        BIO_meth_set_read_ex(m, &Read);
        BIO_meth_set_ctrl(m, &Control);
        BIO_meth_set_create(m, &Create);
      }
      return m;
    }();
    return method;
  }
};

TlsTransport::TlsTransport(int fd, SSL_CTX& context) : fd_(fd) {
  ssl_ = SSL_new(&context);
  BIO* wire = ssl_ != nullptr && Wire::Method() != nullptr ? BIO_new(Wire::Method()) : nullptr;
  if (wire == nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    failure_ = "no memory for TLS";
    ERR_clear_error();
    return;
  }
  BIO_set_data(wire, this);
  SSL_set_bio(ssl_, wire, wire);  // one reference, both ways
  SSL_set_accept_state(ssl_);
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                         SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One recv takes what the socket has, up to a whole record buffer.
  SSL_set_read_ahead(ssl_, 1);
}

TlsTransport::~TlsTransport() {
  SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

TlsTransport::TlsTransport(TlsTransport&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      refused_(other.refused_),
      peerEnded_(other.peerEnded_),
      emptied_(other.emptied_),
      shutdownPending_(other.shutdownPending_),
      failure_(std::move(other.failure_)) {
  if (ssl_ != nullptr) BIO_set_data(SSL_get_rbio(ssl_), this);
}

Io TlsTransport::Verdict(int error) {
  switch (error) {
    case SSL_ERROR_WANT_READ: return (refused_ & kReadRefused) != 0 ? Io::kWantRead : kAgain;
    case SSL_ERROR_WANT_WRITE: return (refused_ & kWriteRefused) != 0 ? Io::kWantWrite : kAgain;
    case SSL_ERROR_ZERO_RETURN: ERR_clear_error(); return Io::kClosed;
    default: break;
  }
  if (peerEnded_ && failure_.empty()) {
    ERR_clear_error();
    return Io::kClosed;
  }
  if (failure_.empty()) {
    const unsigned long code = ERR_peek_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    failure_ = reason != nullptr ? reason : "TLS failed";
  }
  ERR_clear_error();
  return Io::kFailed;
}

Io TlsTransport::Handshake() {
  if (ssl_ == nullptr) return Io::kFailed;
  for (int tries = 0; tries < kRetriesWithoutRefusal; ++tries) {
    refused_ = 0;
    ClearErrors();
    const int done = SSL_do_handshake(ssl_);
    if (done == 1) return Io::kDone;
    const Io io = Verdict(SSL_get_error(ssl_, done));
    if (io != kAgain) return io;
  }
  failure_ = "TLS handshake made no progress";
  return Io::kFailed;
}

// Makes one SSL transfer call after another over size bytes, each moving
// what it can from total on: step(total, moved) answers whether the call
// succeeded (moved set) and, through more, whether another may follow.
// A want without a refusal is asked again; what moved before a refusal,
// the end or a failure is handed out first, and the next call meets the
// same answer again.
template <class Step>
IoResult TlsTransport::Transfer(std::size_t size, const char* what, Step step) {
  std::size_t total = 0;
  for (int tries = 0; tries < kRetriesWithoutRefusal && total < size;) {
    refused_ = 0;
    ClearErrors();
    std::size_t moved = 0;
    bool more = true;
    if (step(total, moved, more)) {
      total += moved;
      if (!more) break;
      continue;
    }
    const Io io = Verdict(SSL_get_error(ssl_, 0));
    if (io == kAgain) {
      ++tries;
      continue;
    }
    if (total > 0) break;
    return {io};
  }
  if (total == 0) {
    failure_ = std::string("TLS ") + what + " made no progress";
    return {Io::kFailed};
  }
  return {Io::kDone, total};
}

IoResult TlsTransport::Read(std::span<char> into) {
  if (ssl_ == nullptr) return {Io::kFailed};
  if (into.empty()) return {Io::kDone};
  bool drained = false;
  emptied_ = false;
  IoResult result =
      Transfer(into.size(), "read", [&](std::size_t total, std::size_t& got, bool& more) {
        if (SSL_read_ex(ssl_, into.data() + total, into.size() - total, &got) != 1) return false;
        // More records of the same edge are decrypted while there is room;
        // none is waited for.
        more = SSL_has_pending(ssl_) == 1;
        // A short recv during this call took all the socket had; with
        // nothing left in OpenSSL's buffer either, the next bytes bring an
        // edge. Bytes handed out of the buffer alone tell nothing of the
        // socket.
        if (!more) drained = emptied_;
        return true;
      });
  // Not drained after an answer kept for the next call (the peer's
  // close_notify): that call must come without an edge.
  if (result.io == Io::kDone) result.drained = drained;
  return result;
}

IoResult TlsTransport::Write(std::span<const char> from) {
  if (ssl_ == nullptr) return {Io::kFailed};
  if (from.empty()) return {Io::kDone};
  // One record a call (partial writes), as many as the socket takes.
  return Transfer(from.size(), "write", [&](std::size_t total, std::size_t& sent, bool&) {
    return SSL_write_ex(ssl_, from.data() + total, from.size() - total, &sent) == 1;
  });
}

Io TlsTransport::Shutdown() {
  if (ssl_ == nullptr) return Io::kFailed;
  // Before the handshake ends there is no session to close in order.
  if (!SSL_is_init_finished(ssl_)) return Io::kDone;
  // Sent already: a second SSL_shutdown would wait for the peer's.
  if ((SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) != 0 && !shutdownPending_) return Io::kDone;
  for (int tries = 0; tries < kRetriesWithoutRefusal; ++tries) {
    refused_ = 0;
    ClearErrors();
    const int done = SSL_shutdown(ssl_);
    if (done >= 0) {
      shutdownPending_ = false;
      return Io::kDone;
    }
    const int error = SSL_get_error(ssl_, done);
    if (error == SSL_ERROR_WANT_READ) {
      // The alert is out; only the peer's is missing, which nobody waits for.
      shutdownPending_ = false;
      ERR_clear_error();
      return Io::kDone;
    }
    const Io io = Verdict(error);
    if (io == Io::kWantWrite) shutdownPending_ = true;
    if (io == Io::kClosed) return Io::kDone;
    if (io != kAgain) return io;
  }
  failure_ = "TLS shutdown made no progress";
  return Io::kFailed;
}

bool TlsTransport::Resumed() const { return ssl_ != nullptr && SSL_session_reused(ssl_) == 1; }

std::string TlsTransport::Protocol() const {
  return ssl_ != nullptr ? SSL_get_version(ssl_) : std::string();
}

std::string TlsTransport::Alpn() const {
  const unsigned char* name = nullptr;
  unsigned int length = 0;
  if (ssl_ != nullptr) SSL_get0_alpn_selected(ssl_, &name, &length);
  return name != nullptr ? std::string(reinterpret_cast<const char*>(name), length) : std::string();
}

}  // namespace host
