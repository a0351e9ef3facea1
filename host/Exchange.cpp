/*
 * Turns each request of one connection into reply bytes and accounts for it afterwards. Begin
 * takes the times, OnHead picks the target and says whether the body is wanted, Reply or Refuse
 * fills the output through Write, and Finish logs and counts. The target, route, client, status
 * and size are members carried from step to step, so Finish must come after Write and before the
 * next request. Large strings are borrowed from the thread's ThreadRooms and handed back, which
 * saves allocations and needs no lock as long as one thread uses them.
 */
#include "host/Exchange.h"

#include "host/ServerState.h"
#include "host/http/RealIp.h"
#include "host/http/Reply.h"
#include "host/http/Routes.h"
#include "host/telemetry/ErrorLog.h"
#include "platform/isapi/ControlBlock.h"
#include "platform/win32/Ascii.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace host {
namespace {

// number's decimal digits, written into room.
template <std::size_t N>
std::string_view Digits(std::uint64_t number, char (&room)[N]) {
  // The view points into room, which must outlive it and be big enough, as the error of to_chars
  // is not looked at. 64 bits need at most 20 digits.
  return std::string_view(room, std::to_chars(room, room + N, number).ptr - room);
}

// Keeps a string's room for the thread's next request, unless a large
// request grew it.
constexpr std::size_t kKeptRoom = 64 * 1024;
void KeepRoom(std::string& room, std::string&& text) {
  // Only the capacity matters; the old contents come along, so whoever takes the room must clear
  // or overwrite it.
  if (text.capacity() <= kKeptRoom) room = std::move(text);
}

// The spare request rooms a thread keeps: as many as its connections
// usually have in a request at once, which is a few (a request mostly
// arrives whole and is answered in the same turn); more come and go.
constexpr std::size_t kSpareRequestRooms = 16;
// The reply's room a spare keeps.
constexpr std::size_t kKeptReplyRoom = 16 * 1024;

}  // namespace

// maxBody reaches only a newly built room; a spare is handed out without comparing it.
std::unique_ptr<RequestRoom> ThreadRooms::TakeRequestRoom(std::uint64_t maxBody) {
  if (spareRooms_.empty()) return std::make_unique<RequestRoom>(maxBody);
  std::unique_ptr<RequestRoom> room = std::move(spareRooms_.back());
  spareRooms_.pop_back();
  return room;
}

void ThreadRooms::GiveBack(std::unique_ptr<RequestRoom> room) {
  if (spareRooms_.size() >= kSpareRequestRooms) return;
  room->reply.clear();
  // clear() keeps the capacity, so an outsized buffer is released by swapping it with an empty
  // string.
  if (room->reply.capacity() > kKeptReplyRoom) std::string().swap(room->reply);
  spareRooms_.push_back(std::move(room));
}

// Formats at most once per second and thread. Comparing with != also renews the text when the
// system clock is set back. The reference shows the new text after the next call, so use it up
// before then.
const std::string& ThreadRooms::Date() {
  const std::time_t now = std::time(nullptr);
  if (now != dateOf) {
    char text[64];
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    date = text;
    dateOf = now;
  }
  return date;
}

Exchange::Exchange(const ServerState& state, const Listener& listener, std::string peer)
    : state_(state),
      listener_(listener),
      peer_(std::move(peer)),
      peerTrusted_(IsTrusted(peer_, state.options.realIpFrom)) {}

void Exchange::Begin(Clock::time_point now) {
  // Wall time is only for the access log; durations come from the steady clock in began_, which
  // clock changes do not disturb.
  if (state_.log != nullptr) when_ = std::time(nullptr);
  began_ = now;
}

// The host's own paths are tried before the mounts, so the health path wins over an extension
// mounted there. With no body to follow the answer is kRead whatever the target, even for a path
// nobody serves.
Exchange::AfterHead Exchange::OnHead(ReadRequest& request, ThreadRooms& rooms) {
  const std::string& path = request.path;
  target_ = Target::None;
  const HostOptions& options = state_.options;
  const ListenerRole& role = listener_.role;
  client_ = ClientOf(request);
  if (role.ownPaths && !options.healthPath.empty() && path == options.healthPath) {
    target_ = Target::Health;
  } else if (role.ownPaths && state_.metrics && path == options.metricsPath) {
    target_ = Target::Metrics;
  } else if (role.services) {
    if (auto route = MatchRoute(path, state_.urlPaths)) {
      target_ = Target::Extension;
      route_ = route->index;
      pathInfo_ = DecodePath(route->pathInfo);
    }
  }
  if (!request.bodyFollows) return AfterHead::kRead;
  // Anything but an extension is answered before the body.
  if (target_ != Target::Extension) return AfterHead::kReply;
  // Lends the request the thread's body buffer, capacity included; Answer returns it through
  // KeepRoom.
  request.body.swap(rooms.body);
  request.body.clear();
  return request.expectContinue ? AfterHead::kContinue : AfterHead::kRead;
}

// Names the direct peer, not the forwarded client that the access log shows. With neither method
// nor target the text is just "rejected from", the peer and the status.
void Exchange::Note(const ReadRequest& request, unsigned status) const {
  // A request line that did not parse has no method or target to name.
  std::string what = "rejected ";
  for (const std::string* part : {&request.method, &request.target}) {
    if (!part->empty()) what.append(*part).append(" ");
  }
  NoteClientFault(what + "from " + peer_ + ": " + std::to_string(status) + " " +
                  std::string(ReasonPhrase(status)));
}

std::pair<unsigned, std::string> Exchange::OwnReply(const ConnectionRecord& record) const {
  switch (target_) {
    case Target::Health:
      // Health fails from Draining on, while connections are still accepted, so that whoever polls
      // it can turn away before the host stops accepting.
      if (state_.table->CurrentStopPhase() == StopPhase::Serving) return {200, "ok\n"};
      return {503, "stopping\n"};
    case Target::Metrics: {
      // The scrape is no request in flight of its own.
      const TableCounts counts = state_.table->Counts(&record);
      // counts.open still includes the scrape's own connection; only the in-flight figure leaves
      // it out.
      return {200, state_.metrics->Render({counts.inFlight, counts.open})};
    }
    default: return {404, std::string(StatusBody(404))};
  }
}

// Returns whether the connection must close after the reply. `early` means the body was not read,
// so the bytes still to come could not be told from a next request.
bool Exchange::Reply(ReadRequest& request, const ConnectionRecord& record, ThreadRooms& rooms,
                     bool early, std::string& out) {
  if (target_ != Target::Extension) {
    auto [status, body] = OwnReply(record);
    return Write(request, status, std::move(body),
                 target_ == Target::Metrics ? kMetricsContentType : std::string_view(), early,
                 rooms, out);
  }
  unsigned status = 0;
  std::string body;
  Answer(request, rooms, status, body);
  return Write(request, status, std::move(body), {}, early, rooms, out);
}

// Lends the request's headers, body and path info to the control block by moving them, runs the
// extension on this thread, then takes the buffers back. Method, protocol and target are copied or
// only read, because Write and Finish need them later.
void Exchange::Answer(ReadRequest& request, ThreadRooms& rooms, unsigned& status,
                      std::string& body) {
  isapi::RequestInfo info;
  info.method = request.method;
  info.protocol = request.protocol;
  info.scriptName = state_.urlPaths[route_];
  info.pathInfo = std::move(pathInfo_);
  const auto question = request.target.find('?');
  // "/a.dll?x=1&y=2" gives "x=1&y=2"; without a question mark the query string stays empty.
  if (question != std::string::npos) info.queryString = request.target.substr(question + 1);
  info.https = listener_.role.tls || ForwardedHttps(request.headers);
  info.headers = std::move(request.headers);
  info.remoteAddr = peer_;
  info.serverName = listener_.host;
  info.serverPort = listener_.port;
  info.body = std::move(request.body);
  isapi::ControlBlock block(std::move(info), std::move(rooms.reply));
  const Mount& mount = state_.mounts[route_];
  const DWORD result = mount.extension->HttpExtensionProc(block.Ecb());
  // A failure is logged but still answered, with the status ReplyStatus maps it to and whatever
  // body the block holds.
  if (result != HSE_STATUS_SUCCESS) {
    LogLine(Priority::Warning, "extension at " + mount.urlPath + " failed (status " +
                                   std::to_string(result) + ") for " + request.method + " " +
                                   request.target + " from " + peer_);
  }
  // Finish looks for Referer and User-Agent in these headers, so they have to return to the
  // request.
  request.headers = block.TakeHeaders();
  KeepRoom(rooms.body, block.TakeBody());
  status = ReplyStatus(result);
  body = block.TakeReply();
}

// Believes the header only from a trusted peer, as any client can send one. The first such header
// decides: "https, http" counts as https, "http, https" does not.
bool Exchange::ForwardedHttps(const HeaderList& headers) const {
  if (!peerTrusted_) return false;
  for (const auto& [name, value] : headers) {
    if (ascii::EqualsIgnoringCase(name, "X-Forwarded-Proto")) {
      // The first hop's scheme is the client's.
      const std::string_view first =
          ascii::Trim(std::string_view(value).substr(0, value.find(',')));
      return ascii::EqualsIgnoringCase(first, "https");
    }
  }
  return false;
}

// Passes early as true, so a refusal closes the connection whatever the client asked for.
void Exchange::Refuse(const ReadRequest& request, unsigned status, ThreadRooms& rooms,
                      std::string& out) {
  Note(request, status);
  Write(request, status, std::string(StatusBody(status)), {}, true, rooms, out);
}

bool Exchange::Write(const ReadRequest& request, unsigned status, std::string body,
                     std::string_view contentType, bool early, ThreadRooms& rooms,
                     std::string& out) {
  // HTTP/1.1 keeps connections open by default, so nothing is written for it; HTTP/1.0 has to be
  // told keep-alive.
  const bool closeAfter =
      early || !request.keepAlive || state_.table->CurrentStopPhase() == StopPhase::Closing;
  const std::string_view type = contentType.empty() ? ReplyContentType(body) : contentType;
  char statusText[8];
  char lengthText[24];
  const std::string_view parts[] = {
      "HTTP/1.1 ",
      Digits(status, statusText),
      " ",
      ReasonPhrase(status),
      "\r\nDate: ",
      rooms.Date(),
      "\r\nContent-Type: ",
      type,
      "\r\nContent-Length: ",
      Digits(body.size(), lengthText),
      closeAfter                       ? "\r\nConnection: close"
      : request.protocol == "HTTP/1.0" ? "\r\nConnection: keep-alive"
                                       : "",
      "\r\n\r\n",
      // A reply to HEAD says what GET would send, without the body.
      request.method == "HEAD" ? std::string_view() : std::string_view(body),
  };
  // Sizes first and copies second, so out grows at most once. Whatever out held is overwritten, so
  // an earlier reply must be gone from it.
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  out.resize(size);
  char* at = out.data();
  for (std::string_view part : parts) at = std::copy(part.begin(), part.end(), at);
  status_ = status;
  bytesOut_ = body.size();
  // Must follow the copy: the parts still point into body until then.
  KeepRoom(rooms.reply, std::move(body));
  return closeAfter;
}

// Needs the status_ and bytesOut_ that Write left. Health checks and scrapes reach the access log
// but not the metrics.
void Exchange::Finish(const ReadRequest& request) {
  if (state_.log != nullptr) {
    std::string line = request.method;
    if (!request.target.empty()) line += " " + request.target;
    if (!request.protocol.empty()) line += " " + request.protocol;
    // client_ is empty when the request was refused before OnHead ran; the peer stands in for it.
    AccessRecord record{client_.empty() ? peer_ : client_, when_, std::move(line), status_,
                        bytesOut_};
    if (state_.log->Combined()) {
      for (const auto& [name, value] : request.headers) {
        if (ascii::EqualsIgnoringCase(name, "Referer")) record.referer = value;
        if (ascii::EqualsIgnoringCase(name, "User-Agent")) record.userAgent = value;
      }
    }
    state_.log->Write(record);
  }
  if (state_.metrics && target_ != Target::Health && target_ != Target::Metrics) {
    // Requests without a route share the slot after the last mount: with 3 mounts, indices 0 to 2
    // are extensions and 3 is the rest.
    state_.metrics->Count(target_ == Target::Extension ? route_ : state_.mounts.size(), status_,
                          Clock::now() - began_, request.bodyBytes, bytesOut_);
  }
  // Without this reset, a next request refused before OnHead would be counted and logged under
  // this one's route and client.
  target_ = Target::None;
  client_.clear();
}

// An untrusted peer is itself the client, whatever it forwards. The header may occur several
// times, so all values are gathered in the order they came before one address is chosen.
std::string Exchange::ClientOf(const ReadRequest& request) const {
  if (!peerTrusted_) return peer_;
  std::vector<std::string> forwarded;
  for (const auto& [name, value] : request.headers) {
    if (ascii::EqualsIgnoringCase(name, "X-Forwarded-For")) forwarded.push_back(value);
  }
  return ClientAddress(peer_, forwarded, state_.options.realIpFrom);
}

}  // namespace host
