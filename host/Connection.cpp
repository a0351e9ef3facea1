// One connection from its accept to its close, and one request's road on
// it: read and checked (RequestReader), routed, answered by an extension or
// by the host itself, logged and counted.

#include "host/Connection.h"

#include "host/Server.h"
#include "host/http/RealIp.h"
#include "host/http/Reply.h"
#include "host/http/RequestReader.h"
#include "host/http/Routes.h"
#include "host/telemetry/ErrorLog.h"
#include "platform/isapi/ControlBlock.h"
#include "platform/win32/Ascii.h"

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

namespace host {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const std::string& Worker::Date() {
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

// What every connection is to its worker: an entry in its list, and the
// clocks the sweep looks at.
class ConnectionBase : public std::enable_shared_from_this<ConnectionBase> {
 public:
  explicit ConnectionBase(Worker& worker) : worker_(worker) {
    next_ = worker.first;
    if (next_ != nullptr) next_->prev_ = this;
    worker.first = this;
    worker.connections.fetch_add(1, std::memory_order_relaxed);
  }
  virtual ~ConnectionBase() {
    worker_.connections.fetch_sub(1, std::memory_order_relaxed);
    if (prev_ != nullptr) prev_->next_ = next_;
    if (next_ != nullptr) next_->prev_ = prev_;
    if (worker_.first == this) worker_.first = next_;
  }
  ConnectionBase(const ConnectionBase&) = delete;
  ConnectionBase& operator=(const ConnectionBase&) = delete;

  // Closes the socket now; the operations under way end with it.
  virtual void End() = 0;
  // What the transport delivers: the bytes of a read (none, with ec, at
  // the end) and the end of a write.
  virtual void OnBytes(error_code ec, std::string_view bytes) = 0;
  virtual void OnSent(error_code ec) = 0;

  ConnectionBase* Next() const { return next_; }
  const ConnectionRecord& Record() const { return record_; }
  Clock::time_point LastActivity() const { return lastActivity_; }

 protected:
  Worker& worker_;
  ConnectionRecord record_;
  Clock::time_point lastActivity_ = Clock::now();

 private:
  ConnectionBase* prev_ = nullptr;
  ConnectionBase* next_ = nullptr;
};

namespace {

// Where a request goes: an extension, or one of the host's own paths.
enum class Target { None, Extension, Health, Metrics };

// A plain TCP connection in the thread's own epoll set, registered on its
// first wait. Bytes are read into the worker's buffer, so that a
// connection waiting for its client holds no buffer of its own, and only
// once the set said the socket is ready, in the order the connections
// became ready: a read ahead lets the busiest connections go first, which
// at 10,000 connections made the slowest hundredth wait five times as long.
// A read or write that cannot go on waits with its connection held; Close
// ends it through a post, never inside the call.
class PlainTransport final : public Pollable {
 public:
  // fd has TCP_NODELAY from its listener.
  PlainTransport(Worker& worker, int fd, const Listening&, std::shared_ptr<asio::ssl::context>)
      : worker_(worker), fd_(fd), readable_(worker.site.NearlyFull()) {}
  ~PlainTransport() {
    if (fd_ >= 0) ::close(fd_);
  }
  PlainTransport(const PlainTransport&) = delete;
  PlainTransport& operator=(const PlainTransport&) = delete;

  template <class Handler>
  void Start(Handler&& handler) {
    handler(error_code());
  }
  // Calls owner->OnBytes with what arrives.
  void Read(std::shared_ptr<ConnectionBase> owner) {
    reader_ = std::move(owner);
    if (!servicing_) Service();
  }
  // Sends bytes (kept by the caller until then) and calls owner->OnSent.
  void Write(const std::string& bytes, std::shared_ptr<ConnectionBase> owner) {
    out_ = bytes.data();
    outLeft_ = bytes.size();
    writer_ = std::move(owner);
    Send();
  }
  template <class Handler>
  void FinishSending(Handler&& handler) {
    if (fd_ >= 0) shutdown(fd_, SHUT_WR);
    handler();
  }
  // No byte waits unread in the system's buffer.
  bool NothingUnread() {
    int unread = 0;
    return fd_ >= 0 && ioctl(fd_, FIONREAD, &unread) == 0 && unread == 0;
  }
  void Close() {
    if (fd_ < 0) return;
    ::close(fd_);  // leaves the set with it
    fd_ = -1;
    if (reader_) {
      asio::post(worker_.io, [owner = std::move(reader_)] {
        owner->OnBytes(asio::error::operation_aborted, std::string_view());
      });
    }
    if (writer_) {
      asio::post(worker_.io,
                 [owner = std::move(writer_)] { owner->OnSent(asio::error::operation_aborted); });
    }
  }

  void OnReady(std::uint32_t events) override {
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) readable_ = true;
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) peerDone_ = true;
    if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) writable_ = true;
    if (!servicing_) Service();
  }

 private:
  static error_code LastError() { return error_code(errno, asio::error::get_system_category()); }

  // Goes on with what waits for the socket's readiness.
  void Service() {
    // One of the callbacks may end the connection: it lasts until the end.
    const std::shared_ptr<ConnectionBase> keep = reader_ ? reader_ : writer_;
    if (!keep) return;
    servicing_ = true;
    if (writer_ && writable_) Send();
    while (reader_ && readable_ && fd_ >= 0) {
      const ssize_t n = recv(fd_, worker_.buffer.data(), worker_.buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        readable_ = false;
        break;
      }
      // A read short of the buffer took all there was: the next bytes
      // bring an edge. The peer's close brings none, so it is read to the
      // end.
      if (n >= 0 && static_cast<std::size_t>(n) < worker_.buffer.size() && !peerDone_) {
        readable_ = false;
      }
      const error_code ec = n < 0 ? LastError() : n == 0 ? asio::error::eof : error_code();
      const std::shared_ptr<ConnectionBase> owner = std::move(reader_);
      owner->OnBytes(ec, std::string_view(worker_.buffer.data(), n < 0 ? 0 : n));
    }
    servicing_ = false;
    if (fd_ >= 0 && (reader_ || writer_) && !registered_) Register();
  }

  void Send() {
    error_code ec;
    while (outLeft_ > 0) {
      if (fd_ < 0) {
        ec = asio::error::operation_aborted;
        break;
      }
      const ssize_t n = send(fd_, out_, outLeft_, MSG_NOSIGNAL);
      if (n >= 0) {
        out_ += n;
        outLeft_ -= static_cast<std::size_t>(n);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        writable_ = false;
        if (!registered_) Register();
        return;
      } else if (errno != EINTR) {
        ec = LastError();
        break;
      }
    }
    outLeft_ = 0;
    const std::shared_ptr<ConnectionBase> owner = std::move(writer_);
    owner->OnSent(ec);
  }

  // Into the set: from now on its edges say when to go on.
  void Register() {
    registered_ = true;
    if (!worker_.poller.Watch(fd_, *this)) {
      LogLine(Priority::Warning,
              std::string("a connection cannot be watched: ") + std::strerror(errno));
      Close();
    }
  }

  Worker& worker_;
  int fd_;
  bool registered_ = false;
  bool servicing_ = false;
  // Bytes or the peer's close may wait unread. A new connection's first
  // read mostly finds nothing yet, so it waits for the set's word; near a
  // full table it comes at once: a request already there is then read
  // before the connection counts as one without a head, which a full table
  // ends first.
  bool readable_;
  bool peerDone_ = false;  // the peer closed or failed: read until the read says so
  bool writable_ = true;
  std::shared_ptr<ConnectionBase> reader_;  // a read waiting for bytes
  std::shared_ptr<ConnectionBase> writer_;  // a write waiting for room
  const char* out_ = nullptr;
  std::size_t outLeft_ = 0;
};

// A TLS connection: the handshake first, then records read into a buffer
// of its own.
struct TlsTransport {
  TlsTransport(Worker& worker, int fd, const Listening& listening,
               std::shared_ptr<asio::ssl::context> context)
      : context(std::move(context)), stream(tcp::socket(worker.io), *this->context) {
    error_code ec;
    stream.next_layer().assign(listening.ipv6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) ::close(fd);
  }

  template <class Handler>
  void Start(Handler&& handler) {
    stream.async_handshake(asio::ssl::stream_base::server, std::forward<Handler>(handler));
  }
  void Read(std::shared_ptr<ConnectionBase> owner) {
    if (!buffer) buffer = std::make_unique<std::array<char, 16 * 1024>>();
    stream.async_read_some(asio::buffer(*buffer),
                           [this, owner = std::move(owner)](error_code ec, std::size_t n) {
                             owner->OnBytes(ec, std::string_view(buffer->data(), n));
                           });
  }
  void Write(const std::string& bytes, std::shared_ptr<ConnectionBase> owner) {
    asio::async_write(
        stream, asio::buffer(bytes),
        [owner = std::move(owner)](error_code ec, std::size_t) { owner->OnSent(ec); });
  }
  template <class Handler>
  void FinishSending(Handler&& handler) {
    stream.async_shutdown([handler](error_code) mutable { handler(); });
  }
  // Records may be on their way: a TLS connection always lingers (and so
  // ends with its close_notify).
  bool NothingUnread() { return false; }
  void Close() {
    error_code ignored;
    stream.next_layer().close(ignored);
  }

  std::shared_ptr<asio::ssl::context> context;  // kept while the stream uses it
  asio::ssl::stream<tcp::socket> stream;
  std::unique_ptr<std::array<char, 16 * 1024>> buffer;
};

// number's decimal digits, written into room.
template <std::size_t N>
std::string_view Digits(std::uint64_t number, char (&room)[N]) {
  return std::string_view(room, std::to_chars(room, room + N, number).ptr - room);
}

template <class Transport>
class Connection final : public ConnectionBase {
 public:
  Connection(Worker& worker, int fd, std::shared_ptr<asio::ssl::context> tls,
             const Listening& listening, std::string peer)
      : ConnectionBase(worker),
        site_(worker.site),
        listening_(listening),
        transport_(worker, fd, listening, std::move(tls)),
        peer_(std::move(peer)),
        peerTrusted_(IsTrusted(peer_, site_.options.realIpFrom)),
        reader_(site_.options.maxBody) {}

  ~Connection() override {
    if (registered_) site_.table->Close(record_);
  }

  void Begin() {
    std::weak_ptr<ConnectionBase> weak = weak_from_this();
    asio::io_context& io = worker_.io;
    registered_ = site_.table->Open(record_, peer_, [weak, &io] {
      asio::post(io, [weak] {
        if (auto self = weak.lock()) self->End();
      });
    });
    if (!registered_) {
      NoteClientFault("refused a connection from " + peer_ +
                      ": the address holds --max-connections-per-address already");
      transport_.Close();
      return;
    }
    auto self = Self();
    transport_.Start([self](error_code ec) {
      if (ec) return self->End();
      self->Touch();
      self->StartRead();
    });
  }

  void End() override {
    if (ended_) return;
    ended_ = true;
    transport_.Close();
  }

 private:
  std::shared_ptr<Connection> Self() {
    return std::static_pointer_cast<Connection>(shared_from_this());
  }

  // The connection moved: the time every step of this event is stamped with.
  void Touch() { lastActivity_ = Clock::now(); }

  void StartRead() {
    if (ended_) return;
    transport_.Read(shared_from_this());
  }

  void OnBytes(error_code ec, std::string_view bytes) override {
    if (ended_) return;
    if (ec || bytes.empty()) return End();
    Touch();
    if (lingering_) {
      lingered_ += bytes.size();
      if (lingered_ > kLingerBytes) return End();
      return StartRead();
    }
    if (!inRequest_) BeginRequest();
    if (record_.Clock().phase == Phase::kBody) record_.CountBody(bytes.size());
    reader_.Feed(bytes);
    Advance();
  }

  // The first byte of a request arrived.
  void BeginRequest() {
    inRequest_ = true;
    record_.RequestBegun();
    record_.Enter(Phase::kHead, lastActivity_);
    if (site_.log != nullptr) when_ = std::time(nullptr);
    began_ = lastActivity_;
  }

  void Advance() {
    for (;;) {
      switch (reader_.Read()) {
        case RequestReader::Progress::kMore: return StartRead();
        case RequestReader::Progress::kHead:
          if (!OnHead()) return;
          continue;
        case RequestReader::Progress::kDone: return Answer();
        case RequestReader::Progress::kRefused: return Refuse();
      }
    }
  }

  // Routes a request whose head is read; false when it is answered here
  // already (Advance then stops).
  bool OnHead() {
    ReadRequest& request = reader_.Request();
    const std::string& path = request.path;
    target_ = Target::None;
    const HostOptions& options = site_.options;
    client_ = ClientOf(request);
    if (listening_.ownPaths && !options.healthPath.empty() && path == options.healthPath) {
      target_ = Target::Health;
    } else if (listening_.ownPaths && site_.metrics && path == options.metricsPath) {
      target_ = Target::Metrics;
    } else if (listening_.services) {
      if (auto route = MatchRoute(path, site_.urlPaths)) {
        target_ = Target::Extension;
        route_ = route->index;
        pathInfo_ = DecodePath(route->pathInfo);
      }
    }
    if (target_ != Target::Extension && request.bodyFollows) {
      // Answered before the body, which is read and dropped.
      auto [status, body] = OwnReply();
      Reply(status, std::move(body), {}, true);
      return false;
    }
    if (target_ == Target::Extension && request.bodyFollows) {
      record_.Enter(Phase::kBody, lastActivity_);
      request.body.swap(worker_.bodyRoom);
      request.body.clear();
      if (request.expectContinue) {
        interim_ = "HTTP/1.1 100 Continue\r\n\r\n";
        sendingInterim_ = true;
        transport_.Write(interim_, shared_from_this());
        return false;
      }
    }
    return true;
  }

  void Note(unsigned status) {
    const ReadRequest& request = reader_.Request();
    NoteClientFault("rejected " + request.method + " " + request.target + " from " + peer_ + ": " +
                    std::to_string(status) + " " + std::string(ReasonPhrase(status)));
  }

  // The status and body of a reply the host gives itself.
  std::pair<unsigned, std::string> OwnReply() {
    switch (target_) {
      case Target::Health:
        if (site_.table->Phase() == StopPhase::Serving) return {200, "ok\n"};
        return {503, "stopping\n"};
      case Target::Metrics: {
        // The scrape is no request in flight of its own.
        const TableCounts counts = site_.table->Counts(&record_);
        return {200, site_.metrics->Render({counts.inFlight, counts.open})};
      }
      default: return {404, std::string(StatusBody(404))};
    }
  }

  void Answer() {
    record_.Enter(Phase::kAnswering, lastActivity_);
    ReadRequest& request = reader_.Request();
    if (target_ != Target::Extension) {
      auto [status, body] = OwnReply();
      return Reply(status, std::move(body),
                   target_ == Target::Metrics ? kMetricsContentType : std::string_view(), false);
    }
    isapi::RequestInfo info;
    info.method = request.method;
    info.protocol = request.protocol;
    info.scriptName = site_.urlPaths[route_];
    info.pathInfo = std::move(pathInfo_);
    const auto question = request.target.find('?');
    if (question != std::string::npos) info.queryString = request.target.substr(question + 1);
    info.https = listening_.tls || ForwardedHttps(request.headers);
    info.headers = std::move(request.headers);
    info.remoteAddr = peer_;
    info.serverName = listening_.host;
    info.serverPort = listening_.port;
    info.body = std::move(request.body);
    isapi::ControlBlock block(std::move(info), std::move(worker_.replyRoom));
    const Mount& mount = site_.mounts[route_];
    const DWORD status = mount.extension->HttpExtensionProc(block.Ecb());
    if (status != HSE_STATUS_SUCCESS) {
      LogLine(Priority::Warning, "extension at " + mount.urlPath + " failed (status " +
                                     std::to_string(status) + ") for " + request.method + " " +
                                     request.target + " from " + peer_);
    }
    request.headers = block.TakeHeaders();
    KeepRoom(worker_.bodyRoom, block.TakeBody());
    Reply(ReplyStatus(status), block.TakeReply(), {}, false);
  }

  // Keeps a string's room for the thread's next request, unless a large
  // request grew it.
  static void KeepRoom(std::string& room, std::string&& text) {
    if (text.capacity() <= kKeptRoom) room = std::move(text);
  }
  static constexpr std::size_t kKeptRoom = 64 * 1024;

  // A trusted proxy's word that its client spoke https.
  bool ForwardedHttps(const HeaderList& headers) const {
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

  void Refuse() {
    const unsigned status = reader_.RefusalStatus();
    Note(status);
    Reply(status, std::string(StatusBody(status)), {}, true);
  }

  // Writes one reply. early: the request is not read whole (or was
  // refused): the connection closes after it, lingering.
  void Reply(unsigned status, std::string body, std::string_view contentType, bool early) {
    const ReadRequest& request = reader_.Request();
    closeAfter_ = early || !request.keepAlive || site_.table->Phase() == StopPhase::Closing;
    const std::string_view type = contentType.empty() ? ReplyContentType(body) : contentType;
    char statusText[8];
    char lengthText[24];
    const std::string_view parts[] = {
        "HTTP/1.1 ",
        Digits(status, statusText),
        " ",
        ReasonPhrase(status),
        "\r\nDate: ",
        worker_.Date(),
        "\r\nContent-Type: ",
        type,
        "\r\nContent-Length: ",
        Digits(body.size(), lengthText),
        closeAfter_                      ? "\r\nConnection: close"
        : request.protocol == "HTTP/1.0" ? "\r\nConnection: keep-alive"
                                         : "",
        "\r\n\r\n",
        // A reply to HEAD says what GET would send, without the body.
        request.method == "HEAD" ? std::string_view() : std::string_view(body),
    };
    std::size_t size = 0;
    for (std::string_view part : parts) size += part.size();
    out_.resize(size);
    char* at = out_.data();
    for (std::string_view part : parts) at = std::copy(part.begin(), part.end(), at);
    status_ = status;
    bytesOut_ = body.size();
    KeepRoom(worker_.replyRoom, std::move(body));
    if (early) {
      lingering_ = true;
      record_.Enter(Phase::kLingering, lastActivity_);
    }
    transport_.Write(out_, shared_from_this());
  }

  void OnSent(error_code ec) override {
    if (!sendingInterim_) return Written(ec);
    sendingInterim_ = false;
    if (ec) return End();
    Advance();
  }

  void Written(error_code ec) {
    Touch();
    Finish();
    if (ec) return End();
    if (closeAfter_) {
      // A request read whole with nothing after it: nothing to reset the
      // reply with, so the connection closes at once (the close sends the
      // FIN; a shutdown before it would be one more system call).
      if (!lingering_ && !reader_.HasUnread() && transport_.NothingUnread()) return End();
      if (!lingering_) {
        lingering_ = true;
        record_.Enter(Phase::kLingering, lastActivity_);
      }
      // Read and drop what the client still sends until it closes (or the
      // linger bounds end it): closing with unread bytes would reset the
      // connection, and the reply with it.
      auto self = Self();
      transport_.FinishSending([self] { self->StartRead(); });
      return;
    }
    reader_.Next();
    record_.Enter(Phase::kIdle, lastActivity_);
    if (out_.capacity() > 4096) std::string().swap(out_);
    if (reader_.HasUnread()) {
      // The next request is read already: answered in a turn of its own,
      // so that a run of pipelined requests does not nest a call each.
      asio::post(worker_.io, [self = Self()] {
        if (self->ended_) return;
        self->BeginRequest();
        self->Advance();
      });
      return;
    }
    StartRead();
  }

  // The request is over: logged and counted.
  void Finish() {
    inRequest_ = false;
    const ReadRequest& request = reader_.Request();
    if (site_.log != nullptr) {
      std::string line = request.method;
      if (!request.target.empty()) line += " " + request.target;
      if (!request.protocol.empty()) line += " " + request.protocol;
      site_.log->Write(
          {client_.empty() ? peer_ : client_, when_, std::move(line), status_, bytesOut_});
    }
    if (site_.metrics && target_ != Target::Health && target_ != Target::Metrics) {
      site_.metrics->Count(target_ == Target::Extension ? route_ : site_.mounts.size(), status_,
                           Clock::now() - began_, request.bodyBytes, bytesOut_);
    }
    target_ = Target::None;
    client_.clear();
  }

  // The access log's client: the peer, or behind a trusted proxy the
  // address X-Forwarded-For names.
  std::string ClientOf(const ReadRequest& request) const {
    if (!peerTrusted_) return peer_;
    std::vector<std::string> forwarded;
    for (const auto& [name, value] : request.headers) {
      if (ascii::EqualsIgnoringCase(name, "X-Forwarded-For")) forwarded.push_back(value);
    }
    return ClientAddress(peer_, forwarded, site_.options.realIpFrom);
  }

  Site& site_;
  const Listening& listening_;
  Transport transport_;
  const std::string peer_;
  const bool peerTrusted_;  // a --real-ip-from proxy: its forwarding headers count
  RequestReader reader_;
  bool registered_ = false;
  bool ended_ = false;
  bool inRequest_ = false;
  bool lingering_ = false;
  bool closeAfter_ = false;
  bool sendingInterim_ = false;
  std::uint64_t lingered_ = 0;
  std::string out_;      // the reply being written
  std::string interim_;  // a "100 Continue" being written
  Target target_ = Target::None;
  std::size_t route_ = 0;
  std::string pathInfo_;
  std::string client_;  // as the access log shows it, known at the head
  std::time_t when_ = 0;
  Clock::time_point began_{};
  unsigned status_ = 0;
  std::size_t bytesOut_ = 0;
};

}  // namespace

void ServeConnection(Worker& worker, int fd, std::string peer, const Listening& listening) {
  if (worker.halted) {  // the stop is over
    ::close(fd);
    return;
  }
  if (listening.tls) {
    std::make_shared<Connection<TlsTransport>>(worker, fd, worker.site.tls->Current(), listening,
                                               std::move(peer))
        ->Begin();
  } else {
    std::make_shared<Connection<PlainTransport>>(worker, fd, nullptr, listening, std::move(peer))
        ->Begin();
  }
}

void SweepConnections(Worker& worker, Clock::time_point now) {
  const Site& site = worker.site;
  const auto idle = std::chrono::seconds(site.options.timeoutSeconds);
  // Ending a connection only closes its socket: the list stays as it is
  // until the handlers run, after the sweep.
  for (ConnectionBase* c = worker.first; c != nullptr; c = c->Next()) {
    const ConnectionClock clock = c->Record().Clock();
    if (Overdue(clock, now, site.limits) ||
        (clock.phase != Phase::kAnswering && now - c->LastActivity() >= idle)) {
      c->End();
    }
  }
}

void EndAllConnections(Worker& worker) {
  for (ConnectionBase* c = worker.first; c != nullptr; c = c->Next()) c->End();
}

}  // namespace host
