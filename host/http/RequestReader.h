#pragma once
// One connection's request reading: Beast's parser over the bytes that
// arrived, with the host's own head checks where the parser is lenient.
// The host frames each request exactly as the parser framed it, or
// refuses it: a refusal carries its status, and the bytes after it are
// never read as a request of their own.

#include "host/http/RequestHead.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace host {

// The longest request head read; a longer one gets 431.
inline constexpr std::size_t kMaxHeadBytes = 32 * 1024;

// A request as read.
struct ReadRequest {
  std::string method;
  std::string target;    // as sent, query included
  std::string path;      // the target's path as routes match it (NormalizeTargetPath)
  std::string protocol;  // "HTTP/1.1" or "HTTP/1.0"
  HeaderList headers;    // in order, as sent
  std::string body;
  std::uint64_t bodyBytes = 0;  // body bytes received
  bool keepAlive = false;       // the connection may carry another request after this one
  bool expectContinue = false;  // the client waits for "100 Continue" before its body
  bool bodyFollows = false;     // at the head: a body is still to be read
};

// Feed it the bytes as they arrive, then Read until it wants more:
//
//   reader.Feed(bytes);
//   for (;;) switch (reader.Read()) {
//     case kMore: wait for bytes, Feed them; case kHead: route, go on;
//     case kDone: answer Request(), then Next(); case kRefused: answer, close;
//   }
//
// The reader keeps what is fed and not yet read (a request's rest, the
// next requests behind it), and lets a large buffer go once it is read.
class RequestReader {
 public:
  enum class Progress {
    kMore,     // every byte fed is read: Feed more
    kHead,     // the head is read and checked (once per request); the body may follow
    kDone,     // the request is read whole
    kRefused,  // the request is refused: RefusalStatus(); nothing more is read
  };

  explicit RequestReader(std::uint64_t maxBody);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes bytes received; they are kept until read.
  void Feed(std::string_view bytes);
  // Reads on in the bytes fed. Call again after kHead.
  Progress Read();
  // Forgets the request read, for the next one on the connection; the
  // bytes fed after it stay.
  void Next();
  // Bytes fed and not read wait: after kDone, the next request's.
  bool HasUnread() const { return offset_ < pending_.size(); }

  ReadRequest& Request() { return request_; }
  unsigned RefusalStatus() const { return status_; }

  struct Parser;

 private:
  // Drops the last request's header lines beyond this one's.
  void EndHeaderLines();
  // Drops the bytes read; a buffer grown by a large request is let go.
  void Compact();
  // kMore once every byte fed is read (or a head waits for more), unless
  // what waits shows the head malformed.
  Progress More();

  // What a reader between requests keeps of its last head for the next
  // (the host's readers are its threads' spares, lent to one connection
  // for one request at a time: ThreadRooms): the room of this many lines,
  // each name and value up to kKeptLineRoom bytes.
  static constexpr std::size_t kKeptLines = 16;
  static constexpr std::size_t kKeptLineRoom = 256;
  // The buffer's room a reader between requests keeps.
  static constexpr std::size_t kKeptBufferRoom = 4096;

  std::uint64_t maxBody_;
  ReadRequest request_;
  unsigned status_ = 0;
  // The header lines of this request so far: request_.headers holds the
  // last request's beyond them, whose strings the next lines reuse, until
  // the head ends.
  std::size_t lines_ = 0;
  bool headReported_ = false;
  bool lineStart_ = false;  // the head's bytes read so far end with a line end
  std::string pending_;     // bytes fed, read up to offset_
  std::size_t offset_ = 0;
  std::unique_ptr<Parser> parser_;
};

}  // namespace host
