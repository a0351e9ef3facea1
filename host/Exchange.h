#pragma once
// One request's exchange on a connection, once its bytes are read: where
// it goes (an extension or the host's own paths), the host's own replies,
// the extension's control block, the forwarded headers a trusted proxy
// sends, the reply's bytes, and the access log's line and the metrics.
// The connection (Connection.cpp) moves the bytes; this decides them.

#include "host/ConnectionTable.h"
#include "host/Listener.h"
#include "host/http/RequestReader.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace host {

struct ServerState;

// What a connection borrows from its thread from a request's first byte
// until its reply is sent and nothing of a next request waits read: the
// request's reader (its bytes, strings, header lines and parser) and the
// reply's bytes. A kept-alive connection between requests holds none of
// it, and one that waits for the rest of a head holds only this.
struct RequestRoom {
  explicit RequestRoom(std::uint64_t maxBody) : reader(maxBody) {}
  RequestReader reader;
  std::string reply;
};

// What one thread lends from request to request: room for a request body
// and for an extension's reply (it answers one at a time), the request
// rooms its connections borrow, and the Date header's text, made once a
// second.
struct ThreadRooms {
  std::string body;
  std::string reply;
  std::time_t dateOf = 0;
  std::string date;
  const std::string& Date();

  // A request room, a spare one with its strings' room when there is one;
  // maxBody is the same for every connection of the server.
  std::unique_ptr<RequestRoom> TakeRequestRoom(std::uint64_t maxBody);
  // Takes back a room whose reader is between requests with nothing
  // unread; it keeps a few, each string's room bounded, for the thread's
  // next requests, so that a request costs no allocation of its own.
  void GiveBack(std::unique_ptr<RequestRoom> room);

 private:
  std::vector<std::unique_ptr<RequestRoom>> spareRooms_;
};

class Exchange {
 public:
  Exchange(const ServerState& state, const Listener& listener, std::string peer);

  const std::string& Peer() const { return peer_; }

  // The first byte of a request arrived at now.
  void Begin(Clock::time_point now);

  // What follows a head that was read and checked.
  enum class AfterHead {
    kRead,      // read on (a body may follow)
    kContinue,  // send "100 Continue", then read the body
    kReply,     // answered before its body (which is read and dropped): Reply
  };
  AfterHead OnHead(ReadRequest& request, ThreadRooms& rooms);

  // The reply's bytes into out; true when the connection closes after it.
  // early: the request is not read whole (or was refused): the connection
  // lingers after it. record: the connection's own (a scrape leaves it out).
  bool Reply(ReadRequest& request, const ConnectionRecord& record, ThreadRooms& rooms, bool early,
             std::string& out);
  // A refusal's reply into out (the connection closes after it, lingering).
  void Refuse(const ReadRequest& request, unsigned status, ThreadRooms& rooms, std::string& out);

  // The reply is sent (or the connection ended under it): logged and counted.
  void Finish(const ReadRequest& request);

 private:
  // Where a request goes: an extension, or one of the host's own paths.
  enum class Target { None, Extension, Health, Metrics };

  std::pair<unsigned, std::string> OwnReply(const ConnectionRecord& record) const;
  void Answer(ReadRequest& request, ThreadRooms& rooms, unsigned& status, std::string& body);
  bool Write(const ReadRequest& request, unsigned status, std::string body,
             std::string_view contentType, bool early, ThreadRooms& rooms, std::string& out);
  void Note(const ReadRequest& request, unsigned status) const;
  bool ForwardedHttps(const HeaderList& headers) const;
  std::string ClientOf(const ReadRequest& request) const;

  const ServerState& state_;
  const Listener& listener_;
  const std::string peer_;
  const bool peerTrusted_;  // a --real-ip-from proxy: its forwarding headers count
  Target target_ = Target::None;
  std::size_t route_ = 0;
  std::string pathInfo_;
  std::string client_;  // as the access log shows it, known at the head
  std::time_t when_ = 0;
  Clock::time_point began_{};
  unsigned status_ = 0;
  std::size_t bytesOut_ = 0;
};

}  // namespace host
