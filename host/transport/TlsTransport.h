#pragma once
// TLS on the connection's non-blocking socket: OpenSSL reads and writes the
// socket itself, through a BIO that sends without SIGPIPE and notes when
// the socket refuses, so that kWantRead and kWantWrite are only answered
// after a refusal (the completion rule in Transport.h).
//
// An idle connection keeps no buffer: OpenSSL's record buffers are given
// back once empty (SSL_MODE_RELEASE_BUFFERS), and Read decrypts straight
// into the caller's (thread-shared) buffer. The records of one edge come
// off the socket in one read (read-ahead); Read hands out what is already
// decrypted or buffered before it reads the socket again, and says the
// socket is drained when the last recv was short and nothing is left
// buffered, which saves a recv that would find nothing.
//
// What the caller keeps to:
// - after Handshake's kDone, Read at once: a client's first request often
//   arrives with its last handshake message and is already taken off the
//   socket;
// - after Write's kWantWrite, call Write again with the same bytes (at
//   least as many): OpenSSL may have made a record of them already;
// - Shutdown after the last Write has been sent out.
//
// A peer that ends the stream without close_notify (a bare FIN) reads as
// kClosed, as many HTTP clients end: whether a message was cut short is
// the framing's to tell. A reset or a TLS alert is kFailed.

#include "host/transport/Transport.h"

#include <openssl/types.h>

#include <memory>
#include <string>

namespace host {

class TlsTransport {
 public:
  static constexpr bool kEndsInBand = true;  // close_notify
  static constexpr bool kCostlyHandshake = true;

  // A server's side of TLS on fd (connected, non-blocking), which the
  // transport owns and closes, with the settings of context (its SSL
  // keeps a reference). A transport that could not be made (no memory)
  // answers kFailed.
  TlsTransport(int fd, SSL_CTX& context);
  ~TlsTransport();
  TlsTransport(TlsTransport&& other) noexcept;
  TlsTransport& operator=(TlsTransport&&) = delete;
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  int Fd() const { return fd_; }
  Io Handshake();
  IoResult Read(std::span<char> into);
  IoResult Write(std::span<const char> from);
  Io Shutdown();

  // Whether the session was resumed (a ticket or a cached session); the
  // protocol ("TLSv1.3") and the ALPN protocol chosen ("" for none).
  bool Resumed() const;
  std::string Protocol() const;
  std::string Alpn() const;
  // Why the last kFailed came: the system's or OpenSSL's reason, one line.
  const std::string& Failure() const { return failure_; }

  // The socket's refusals the BIO notes, per direction.
  enum Refusal : unsigned char { kReadRefused = 1, kWriteRefused = 2 };
  struct Wire;  // the BIO's side, in the .cpp

 private:
  // The answer to an SSL call that returned done (> 0 or 1) or not, with
  // error SSL_get_error's; kDone is not an answer here.
  Io Verdict(int error);
  // Read's and Write's loop of SSL calls (TlsTransport.cpp).
  template <class Step>
  IoResult Transfer(std::size_t size, const char* what, Step step);

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  unsigned char refused_ = 0;  // Refusal bits since the current call began
  bool peerEnded_ = false;     // the socket read 0 (FIN)
  bool emptied_ = false;       // Read's last recv was short of its room
  bool shutdownPending_ = false;
  std::string failure_;
};

static_assert(Transport<TlsTransport>);

}  // namespace host
