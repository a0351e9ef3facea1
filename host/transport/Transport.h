#pragma once
// What a connection needs of the carrier of its bytes: plain TCP, or TLS
// over the same non-blocking socket, which the thread's event loop watches
// edge-triggered. One transport a file beside this one.
//
// The completion rule: every call does what it can at once and never
// blocks. A call that answers Io::kWantRead or Io::kWantWrite has seen the
// socket itself refuse (EAGAIN) in that direction, so the next readiness
// edge of that direction is the one to wait for; after any other answer
// the next call may follow at once. TLS may want the other direction than
// the call's own (a handshake reads and writes, a read may have to write)
// and says which. Nothing a transport keeps may need a wake-up to be read:
// bytes it took off the socket are handed out before it answers kWantRead.
// A Read that answers kDone with drained set has also seen the socket
// empty (a short read of plain TCP), so the caller may wait for the next
// edge without asking again; a transport that cannot tell leaves it unset.

#include <concepts>
#include <cstddef>
#include <span>

namespace host {

enum class Io {
  kDone,       // the call did its work (for Read and Write: bytes > 0)
  kWantRead,   // wait for the socket to be readable, then call again
  kWantWrite,  // wait for the socket to be writable, then call again
  kClosed,     // the peer ended the stream in order
  kFailed,     // the stream is broken (reset, a TLS alert): close it
};

struct IoResult {
  Io io;
  std::size_t bytes = 0;
  bool drained = false;  // kDone from Read: the socket held no more
};

template <class T>
concept Transport = requires(T t, std::span<char> into, std::span<const char> from) {
  { t.Fd() } -> std::same_as<int>;
  // Until kDone, nothing else is called; plain TCP answers kDone at once.
  { t.Handshake() } -> std::same_as<Io>;
  // Whether the handshake costs work of its own (TLS: the key exchange),
  // which a connection does not let run ahead of requests already there.
  { T::kCostlyHandshake } -> std::convertible_to<bool>;
  // Into into, at most its size.
  { t.Read(into) } -> std::same_as<IoResult>;
  // From from; kDone may have written fewer bytes than from holds.
  { t.Write(from) } -> std::same_as<IoResult>;
  // The orderly end of the sending side (TLS: close_notify; TCP: FIN);
  // kDone once sent.
  { t.Shutdown() } -> std::same_as<Io>;
  // Whether the stream's end is a message of the transport's own (TLS
  // close_notify) that a bare close would not send: such a connection
  // always ends through Shutdown, then waits for the peer's end.
  { T::kEndsInBand } -> std::convertible_to<bool>;
};

}  // namespace host
