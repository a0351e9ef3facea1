#include "host/Connection.h"

#include "host/Exchange.h"
#include "host/ServerState.h"
#include "host/ServingThread.h"
#include "host/http/Reply.h"
#include "host/telemetry/ErrorLog.h"
#include "host/transport/PlainTransport.h"
#include "host/transport/TlsTransport.h"

#include <sys/epoll.h>
#include <sys/ioctl.h>

#include <cstring>
#include <memory>
#include <optional>

namespace host {
namespace {

// A connection over transport T, driven by the readiness its thread's set
// reports. Bytes are read into the thread's room, so that a connection
// waiting for its client holds no buffer of its own, and only once the
// set said the socket is ready, in the order the connections became ready:
// a read ahead lets the busiest connections go first, which at 10,000
// connections made the slowest hundredth wait five times as long.
template <Transport T>
class Connection final : public ConnectionBase {
 public:
  template <class... TransportArgs>
  Connection(ServingThread& thread, const Listener& listener, std::string peer,
             TransportArgs&&... transportArgs)
      : thread_(thread),
        state_(thread.State()),
        transport_(std::in_place, std::forward<TransportArgs>(transportArgs)...),
        exchange_(state_, listener, std::move(peer)),
        // A new connection's first read mostly finds nothing yet, so it
        // waits for the set's word; near a full table it comes at once: a
        // request already there is then read before the connection counts
        // as one without a head, which a full table ends first.
        readable_(thread.TableNearlyFull()) {}

  ~Connection() override {
    if (inTable_) state_.table->Close(record_);
  }

  // Serves the connection from now on; self owns it until it ends.
  void Begin(std::shared_ptr<Connection> self) {
    self_ = std::move(self);
    thread_.Link(*this);
    std::weak_ptr<Connection> weak = self_;
    EventLoop& loop = thread_.Loop();
    const auto admission = state_.table->Open(record_, exchange_.Peer(), [weak, &loop] {
      loop.Post([weak] {
        if (auto self = weak.lock()) self->End();
      });
    });
    if (admission != ConnectionTable::Admission::kOpened) {
      NoteClientFault("refused a connection from " + exchange_.Peer() +
                      (admission == ConnectionTable::Admission::kAddressFull
                           ? ": the address holds --max-connections-per-address already"
                           : ": every one of --max-connections is busy"));
      return End();
    }
    inTable_ = true;
    if (!thread_.Loop().Watch(transport_->Fd(), *this)) {
      LogLine(Priority::Warning,
              std::string("a connection cannot be watched: ") + std::strerror(errno));
      return End();
    }
    Drive();
  }

  void End() override {
    if (closed_) return;
    closed_ = true;
    // A reply cut off is still the request's end.
    if (inRequest_ && step_ == Step::kWrite && !interim_) exchange_.Finish(room_->reader.Request());
    room_.reset();
    transport_.reset();  // the close leaves the set with it
    if (inTable_) state_.table->Close(record_);
    inTable_ = false;
    thread_.Unlink(*this);
    // Events for it may wait in the batch under way: it lasts until then.
    thread_.Loop().Release(std::move(self_));
  }

  void OnReady(std::uint32_t events) override {
    if (closed_) return;
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) readable_ = true;
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) peerDone_ = true;
    if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) writable_ = true;
    Drive();
  }

 private:
  // What the connection does next with its transport.
  enum class Step {
    kHandshake,
    kRead,
    kWrite,     // outgoing_ from sent_
    kShutdown,  // the end of the sending side, then lingering
    kPaused,    // waiting for a turn of its own: the next request, read already, or the handshake
  };

  // Goes to step, which waits for its own direction first.
  void Go(Step step) {
    step_ = step;
    need_ = step == Step::kWrite || step == Step::kShutdown ? Io::kWantWrite : Io::kWantRead;
  }

  // The transport saw the socket refuse: until the next edge of that side.
  void Wait(Io io) {
    if (io == Io::kWantRead) readable_ = false;
    if (io == Io::kWantWrite) writable_ = false;
    need_ = io;
  }

  // Goes on for as long as the socket is ready for what the step needs.
  void Drive() {
    if (driving_) return;
    driving_ = true;
    while (!closed_ && step_ != Step::kPaused && (need_ == Io::kWantRead ? readable_ : writable_)) {
      switch (step_) {
        case Step::kHandshake: Handshake(); break;
        case Step::kRead: ReadSome(); break;
        case Step::kWrite: WriteSome(); break;
        case Step::kShutdown: FinishSending(); break;
        case Step::kPaused: break;
      }
    }
    driving_ = false;
  }

  void Handshake() {
    if (T::kCostlyHandshake && !handshakeBegun_) {
      // The client's first flight came. Its key exchange is the costliest
      // step a connection takes: it waits for a turn of its own, behind
      // the requests other connections have sent already. Not near a full
      // table: there a connection without a head yields to newcomers, and
      // one waiting for its turn would yield before it got it.
      handshakeBegun_ = true;
      if (thread_.TableNearlyFull()) return Handshake();
      Go(Step::kPaused);
      thread_.Loop().Later([self = self_] {
        if (self->closed_) return;
        self->Go(Step::kHandshake);
        self->Drive();
      });
      return;
    }
    const Io io = transport_->Handshake();
    if (io == Io::kWantRead || io == Io::kWantWrite) return Wait(io);
    if (io != Io::kDone) return End();
    Touch();
    Go(Step::kRead);
    // The request may have come with the handshake's last bytes.
    readable_ = true;
  }

  void ReadSome() {
    const std::span<char> room = thread_.ReadRoom();
    const IoResult result = transport_->Read(room);
    if (result.io == Io::kWantRead || result.io == Io::kWantWrite) return Wait(result.io);
    if (result.io != Io::kDone) return End();
    // The peer's close brings no further edge, so it is read to the end.
    if (result.drained && !peerDone_) readable_ = false;
    need_ = Io::kWantRead;
    OnBytes(std::string_view(room.data(), result.bytes));
  }

  void OnBytes(std::string_view bytes) {
    Touch();
    if (lingering_) {
      lingered_ += bytes.size();
      if (lingered_ > kLingerBytes) End();
      return;
    }
    if (!inRequest_) BeginRequest();
    if (record_.Stamp().phase == Phase::kBody) record_.CountBody(bytes.size());
    room_->reader.Feed(bytes);
    Advance();
  }

  // The first byte of a request arrived.
  void BeginRequest() {
    // A pipelined request finds the room of the one before it.
    if (!room_) room_ = thread_.Rooms().TakeRequestRoom(state_.options.maxBody);
    inRequest_ = true;
    record_.RequestBegun();
    record_.Enter(Phase::kHead, lastActivity_);
    exchange_.Begin(lastActivity_);
  }

  // Parses what arrived, as far as it goes.
  void Advance() {
    for (;;) {
      switch (room_->reader.Read()) {
        case RequestReader::Progress::kMore: return;
        case RequestReader::Progress::kHead:
          if (!OnHead()) return;
          continue;
        case RequestReader::Progress::kDone: return Answer();
        case RequestReader::Progress::kRefused: return Refuse();
      }
    }
  }

  // False when the head is answered at once (Advance then stops).
  bool OnHead() {
    ReadRequest& request = room_->reader.Request();
    switch (exchange_.OnHead(request, thread_.Rooms())) {
      case Exchange::AfterHead::kReply:
        Linger();
        closeAfter_ = exchange_.Reply(request, record_, thread_.Rooms(), true, room_->reply);
        Send(room_->reply, false);
        return false;
      case Exchange::AfterHead::kContinue:
        record_.Enter(Phase::kBody, lastActivity_);
        Send(ContinueReply(), true);
        return false;
      case Exchange::AfterHead::kRead:
        if (request.bodyFollows) record_.Enter(Phase::kBody, lastActivity_);
        return true;
    }
    return true;
  }

  void Answer() {
    record_.Enter(Phase::kAnswering, lastActivity_);
    closeAfter_ =
        exchange_.Reply(room_->reader.Request(), record_, thread_.Rooms(), false, room_->reply);
    Send(room_->reply, false);
  }

  void Refuse() {
    Linger();
    RequestReader& reader = room_->reader;
    exchange_.Refuse(reader.Request(), reader.RefusalStatus(), thread_.Rooms(), room_->reply);
    closeAfter_ = true;
    Send(room_->reply, false);
  }

  // From now on what the client sends is read and dropped until it closes
  // (or the linger bounds end it): closing with unread bytes would reset
  // the connection, and the reply with it.
  void Linger() {
    if (lingering_) return;
    lingering_ = true;
    record_.Enter(Phase::kLingering, lastActivity_);
  }

  // Writes bytes (kept until sent); interim: a "100 Continue".
  void Send(std::string_view bytes, bool interim) {
    outgoing_ = bytes;
    sent_ = 0;
    interim_ = interim;
    Go(Step::kWrite);
  }

  void WriteSome() {
    const IoResult result = transport_->Write(outgoing_.substr(sent_));
    if (result.io == Io::kWantRead || result.io == Io::kWantWrite) {
      // The client does not take the reply: from now on each step of it
      // is bounded by the send time.
      if (!blocked_) {
        blocked_ = true;
        phaseBeforeSend_ = record_.Stamp().phase;
        record_.Enter(Phase::kSending);
      }
      return Wait(result.io);
    }
    if (result.io != Io::kDone) return End();
    sent_ += result.bytes;
    if (blocked_ && result.bytes > 0) record_.Enter(Phase::kSending);
    if (sent_ == outgoing_.size()) Sent();
  }

  void Sent() {
    Touch();
    if (blocked_) {
      blocked_ = false;
      record_.Enter(phaseBeforeSend_, lastActivity_);
    }
    if (interim_) {
      interim_ = false;
      Go(Step::kRead);
      return Advance();
    }
    RequestReader& reader = room_->reader;
    exchange_.Finish(reader.Request());
    inRequest_ = false;
    reader.Next();
    if (closeAfter_) {
      // What the client sends from now on is dropped unread.
      const bool unread = reader.HasUnread();
      GiveBackRoom();
      // A request read whole with nothing after it: nothing to reset the
      // reply with, so the connection closes at once (the close sends the
      // FIN; a shutdown before it would be one more system call).
      if (!T::kEndsInBand && !lingering_ && !unread && NothingUnread()) return End();
      Linger();
      return Go(Step::kShutdown);
    }
    record_.Enter(Phase::kIdle, lastActivity_);
    if (reader.HasUnread()) {
      // The next request is read already: answered in a turn of its own,
      // so that a run of pipelined requests does not nest a call each.
      Go(Step::kPaused);
      thread_.Loop().Soon([self = self_] {
        if (self->closed_) return;
        self->Go(Step::kRead);
        self->BeginRequest();
        self->Advance();
        self->Drive();
      });
      return;
    }
    GiveBackRoom();
    Go(Step::kRead);
  }

  // The request is over: its room goes back to the thread, or, with bytes
  // unread (a closing connection drops them), is let go.
  void GiveBackRoom() {
    if (room_->reader.HasUnread()) {
      room_.reset();
    } else {
      thread_.Rooms().GiveBack(std::move(room_));
    }
  }

  void FinishSending() {
    const Io io = transport_->Shutdown();
    if (io == Io::kWantRead || io == Io::kWantWrite) return Wait(io);
    if (io != Io::kDone) return End();
    Go(Step::kRead);  // lingering: until the peer's end
  }

  // No byte waits unread in the system's buffer.
  bool NothingUnread() {
    int unread = 0;
    return ioctl(transport_->Fd(), FIONREAD, &unread) == 0 && unread == 0;
  }

  // The connection moved: the time every step of this event is stamped with.
  void Touch() { lastActivity_ = Clock::now(); }

  ServingThread& thread_;
  ServerState& state_;
  std::shared_ptr<Connection> self_;  // from Begin to End
  std::optional<T> transport_;        // until End
  Exchange exchange_;
  // The request's reader and reply, borrowed from the thread from the
  // request's first byte until the reply is sent (ThreadRooms).
  std::unique_ptr<RequestRoom> room_;
  Step step_ = Step::kHandshake;
  Io need_ = Io::kWantRead;  // the side whose readiness the step waits for
  bool readable_;            // bytes or the peer's close may wait unread
  bool writable_ = true;
  bool peerDone_ = false;  // the peer closed or failed: read until the read says so
  bool driving_ = false;
  bool handshakeBegun_ = false;
  bool closed_ = false;
  bool inTable_ = false;  // in the table
  bool inRequest_ = false;
  bool lingering_ = false;
  bool closeAfter_ = false;
  bool interim_ = false;
  bool blocked_ = false;  // the reply's send waited for the client
  Phase phaseBeforeSend_ = Phase::kAnswering;
  std::uint64_t lingered_ = 0;
  std::string_view outgoing_;
  std::size_t sent_ = 0;
};

}  // namespace

void ServeConnection(ServingThread& thread, int fd, std::string peer, const Listener& listener) {
  if (listener.role.tls) {
    // The connection's SSL keeps its own reference to the settings.
    const TlsContext context = thread.State().tls->Current(thread.Number());
    auto connection =
        std::make_shared<Connection<TlsTransport>>(thread, listener, std::move(peer), fd, *context);
    connection->Begin(connection);
  } else {
    auto connection =
        std::make_shared<Connection<PlainTransport>>(thread, listener, std::move(peer), fd);
    connection->Begin(connection);
  }
}

}  // namespace host
