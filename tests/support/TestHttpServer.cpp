/*
 * Serves scripted HTTP replies on a loopback port that the kernel picks. One accept thread gives
 * each connection a thread of its own, which loops in Serve: read a request, record it, choose a
 * reply, send it, until one step says the connection is over. A handler takes precedence over the
 * queue, and the queue over the default reply; mu guards these together with the recorded requests
 * and the connection count. The sockets are non-blocking and waiting happens in WaitFor, which
 * also watches the wake pipe, so one byte written by Stop releases every thread before it is
 * joined.
 */
#include "tests/support/TestHttpServer.h"

#include "platform/win32/Ascii.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace testsupport {
namespace {

// Heads and bodies larger than these are refused, so a runaway client cannot
// make a test eat the machine's memory.
constexpr std::size_t kMaxHeadBytes = 1 << 20;
constexpr std::size_t kMaxBodyBytes = 64u << 20;
// A huge body is sent in pieces of this size, so it never has to exist in memory as a whole.
constexpr std::size_t kSendChunk = 64 * 1024;

// Compares whole comma-separated items after trimming: "keep-alive, Close" contains "close", but
// "closed" does not.
bool ContainsTokenNoCase(std::string_view list, std::string_view token) {
  std::size_t start = 0;
  // start equals the size for an empty list or after a trailing comma; substr accepts that
  // position and yields an empty last item.
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    std::string_view item = ascii::Trim(
        list.substr(start, comma == std::string_view::npos ? list.npos : comma - start));
    if (ascii::EqualsIgnoringCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

std::string_view ReasonFor(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    // Codes not listed still get a non-empty reason, so a test may script any number.
    default: return "Status";
  }
}

// Returns the first match, or null, which lets callers tell a missing header from an empty one.
// The pointer leads into headers and is valid only while that vector is unchanged.
const std::string* FindHeader(const std::vector<std::pair<std::string, std::string>>& headers,
                              std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (ascii::EqualsIgnoringCase(n, name)) return &v;
  }
  return nullptr;
}

// kWoken means the server is stopping; callers treat it like kError and give up the connection or
// the loop.
enum class Wait { kReady, kWoken, kError };

// Waits until fd is ready for events or the server is told to stop.
Wait WaitFor(int fd, short events, int wakeFd) {
  pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::kError;
    }
    // The wake pipe is tested first, so a stop wins even when a busy client keeps fd ready.
    if (fds[1].revents != 0) return Wait::kWoken;
    // A hang-up or socket error counts as ready: the recv or send that follows then reports it,
    // and the caller has one place to handle failure.
    if (fds[0].revents & (events | POLLHUP | POLLERR)) return Wait::kReady;
  }
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  const std::string* v = FindHeader(headers, name);
  return v ? *v : std::string();
}

std::size_t RecordedRequest::HeaderCount(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return ascii::EqualsIgnoringCase(h.first, name);
  }));
}

std::vector<std::string> RecordedRequest::HeadLines() const {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = head.find("\r\n", start);
    // An empty line ends the head. For "A\r\n\r\n" the first pass stores "A" and moves start to 3,
    // where the next line break is found at once.
    if (end == std::string::npos || end == start) break;
    lines.push_back(head.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

ScriptedReply ScriptedReply::Ok(std::string body, std::string contentType) {
  return Status(200, std::move(body), std::move(contentType));
}

ScriptedReply ScriptedReply::Status(int status, std::string body, std::string contentType) {
  ScriptedReply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return r;
}

ScriptedReply ScriptedReply::Hold() {
  ScriptedReply r;
  r.mode = ReplyMode::kHold;
  return r;
}

ScriptedReply ScriptedReply::CloseOnAccept() {
  ScriptedReply r;
  r.mode = ReplyMode::kCloseOnAccept;
  return r;
}

ScriptedReply ScriptedReply::CloseNoReply() {
  ScriptedReply r;
  r.mode = ReplyMode::kCloseNoReply;
  return r;
}

// Only the bytes sent are cut short. The body stays whole, so that Answer can declare its full
// length and the client sees the shortfall.
ScriptedReply ScriptedReply::CloseMidBody(std::string body, std::size_t sentBytes) {
  ScriptedReply r = Ok(std::move(body));
  r.mode = ReplyMode::kCloseMidBody;
  r.partialBytes = std::min(sentBytes, r.body.size());
  return r;
}

// Only the size is stored; Answer generates the bytes while sending.
ScriptedReply ScriptedReply::Huge(std::size_t bytes) {
  ScriptedReply r;
  r.mode = ReplyMode::kHugeBody;
  r.headers.emplace_back("Content-Type", "text/xml");
  r.hugeBytes = bytes;
  return r;
}

ScriptedReply ScriptedReply::Raw(std::string bytes) {
  ScriptedReply r;
  r.mode = ReplyMode::kRaw;
  r.raw = std::move(bytes);
  return r;
}

// The threads capture a pointer to this object, so it must stay at one address and outlive them;
// Stop has to finish before it is destroyed.
struct TestHttpServer::State {
  int listenFd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::deque<ScriptedReply> queue;
  ScriptedReply defaultReply = ScriptedReply::Ok("");
  ReplyHandler handler;
  std::vector<RecordedRequest> requests;
  std::size_t connections = 0;

  struct Connection {
    std::thread thread;
    // Shared between the list entry and the thread, which sets it as its last act, so a true value
    // means that a join will hardly wait.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Connection> running;  // touched by the accept thread and the destructor only
  std::thread acceptThread;

  // Also cleans up when Start throws: the server's own destructor does not run then, but this one
  // does and closes whatever had been opened by that time.
  ~State() {
    for (int fd : {listenFd, wakeRead, wakeWrite}) {
      if (fd >= 0) ::close(fd);
    }
  }

  void Start();
  void Stop();
  void AcceptLoop();
  void Serve(int fd);
  bool TakeCloseOnAccept();
  ScriptedReply ReplyFor(const RecordedRequest& request);
  bool SendAll(int fd, std::string_view data) const;
  // Reads one request; nullopt when the peer went away, the server stops or
  // the request was unusable (then an error reply has been sent).
  std::optional<RecordedRequest> ReadRequest(int fd, std::string& buffer) const;
  // Sends reply; true when the connection may carry another request.
  bool Answer(int fd, const RecordedRequest& request, const ScriptedReply& reply) const;
};

void TestHttpServer::State::Start() {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("test server: pipe failed: " + std::string(std::strerror(errno)));
  }
  wakeRead = pipeFds[0];
  wakeWrite = pipeFds[1];

  // The listening socket is non-blocking because a connection reported by poll can vanish before
  // accept, which would otherwise block and no longer notice the wake pipe.
  listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listenFd < 0) {
    throw std::runtime_error("test server: socket failed: " + std::string(std::strerror(errno)));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 asks the kernel for a free port, so servers in parallel tests do not collide;
  // getsockname reads it back below.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd, SOMAXCONN) != 0 ||
      ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test server: bind/listen failed: " +
                             std::string(std::strerror(errno)));
  }
  port = ntohs(addr.sin_port);
  // Connections queue in the backlog from here on, so the server is ready
  // before the thread runs.
  acceptThread = std::thread([this] { AcceptLoop(); });
}

void TestHttpServer::State::Stop() {
  // The byte is never read: the pipe stays readable and wakes every poll.
  char byte = 1;
  (void)!::write(wakeWrite, &byte, 1);
  // The accept thread goes first: once it has ended, nothing can add to running, and the list can
  // be walked without a lock.
  if (acceptThread.joinable()) acceptThread.join();
  for (auto& c : running) c.thread.join();
  running.clear();
}

void TestHttpServer::State::AcceptLoop() {
  for (;;) {
    if (WaitFor(listenFd, POLLIN, wakeRead) != Wait::kReady) return;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) continue;  // EAGAIN, or a connection reset before accept
    {
      std::lock_guard lock(mu);
      // Counted before the close-on-accept check, so connections dropped at once are included.
      ++connections;
    }
    if (TakeCloseOnAccept()) {
      ::close(fd);
      continue;
    }
    // Finished threads are collected at each new accept, so a long test does not pile them up.
    // Threads still serving are left alone, as joining them would hold up new clients.
    running.remove_if([](Connection& c) {
      if (!c.done->load()) return false;
      c.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Starting a thread can fail for lack of resources. That costs this one connection; the accept
    // loop goes on.
    try {
      running.push_back({std::thread([this, fd, done] {
                           Serve(fd);
                           ::close(fd);
                           done->store(true);
                         }),
                         done});
    } catch (const std::system_error&) {
      ::close(fd);
    }
  }
}

// Decides before anything is read whether to drop the connection. The front of the queue is only
// looked at, and removed only when it is the close, so any other reply remains for the first
// request. With a handler the answer is no, since a handler needs a request to decide on.
bool TestHttpServer::State::TakeCloseOnAccept() {
  std::lock_guard lock(mu);
  if (handler) return false;
  if (!queue.empty()) {
    if (queue.front().mode != ReplyMode::kCloseOnAccept) return false;
    queue.pop_front();
    return true;
  }
  // The default is not used up: while it says close, each connection that finds the queue empty is
  // dropped.
  return defaultReply.mode == ReplyMode::kCloseOnAccept;
}

ScriptedReply TestHttpServer::State::ReplyFor(const RecordedRequest& request) {
  ReplyHandler h;
  {
    std::lock_guard lock(mu);
    if (!handler) {
      // The default reply is copied and stays, while queued replies are moved out and used once.
      if (queue.empty()) return defaultReply;
      ScriptedReply r = std::move(queue.front());
      queue.pop_front();
      return r;
    }
    // The handler is copied so that it can run after the lock is released. It may then call the
    // server's own methods, which take mu, and a slow handler does not block other connections.
    // Handlers can run on several connection threads at the same time.
    h = handler;
  }
  return h(request);
}

bool TestHttpServer::State::SendAll(int fd, std::string_view data) const {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The send buffer is full: wait for room, but give up when the server stops, so a client
      // that never reads cannot block the shutdown.
      if (WaitFor(fd, POLLOUT, wakeRead) != Wait::kReady) return false;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// buffer belongs to the connection and outlives the call, so bytes received beyond this request
// are still there for the next one.
std::optional<RecordedRequest> TestHttpServer::State::ReadRequest(int fd,
                                                                  std::string& buffer) const {
  // Fills buffer until it holds at least want bytes; false on close or stop.
  auto fill = [&](std::size_t want) {
    char chunk[16 * 1024];
    while (buffer.size() < want) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      if (WaitFor(fd, POLLIN, wakeRead) != Wait::kReady) return false;
    }
    return true;
  };
  // Sends an error reply without a body and returns the empty result, on which Serve ends the
  // connection. A refused request is therefore never recorded.
  auto refuse = [&](int status) {
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " " +
                        std::string(ReasonFor(status)) +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)SendAll(fd, reply);
    return std::nullopt;
  };

  std::size_t headEnd;
  while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
    // Checked between reads, so the buffer can exceed the limit by up to one chunk before the
    // refusal.
    if (buffer.size() > kMaxHeadBytes) return refuse(431);
    // Asking for one byte more than is there forces a read; the loop then looks for the end of the
    // head again.
    if (!fill(buffer.size() + 1)) return std::nullopt;
  }

  RecordedRequest req;
  req.head = buffer.substr(0, headEnd + 4);
  std::vector<std::string> lines = req.HeadLines();
  // Happens when the input starts with an empty line.
  if (lines.empty()) return refuse(400);
  req.requestLine = lines[0];
  std::size_t sp1 = req.requestLine.find(' ');
  // A missing first space carries over into sp2, so one test covers both. "GET /a HTTP/1.1" gives
  // sp1 3 and sp2 6, hence the target "/a" and the version from 7 on.
  std::size_t sp2 = sp1 == std::string::npos ? sp1 : req.requestLine.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) return refuse(400);
  req.method = req.requestLine.substr(0, sp1);
  req.target = req.requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = req.requestLine.substr(sp2 + 1);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return refuse(400);
    // The value is trimmed, but the name keeps the case it was sent in; lookups ignore case.
    const std::string_view value = ascii::Trim(std::string_view(line).substr(colon + 1));
    req.headers.emplace_back(line.substr(0, colon), std::string(value));
  }

  // Stays 0 without a Content-Length, in which case the request has no body.
  std::size_t length = 0;
  if (const std::string* cl = FindHeader(req.headers, "Content-Length")) {
    // At most 18 digits always fit in 64 bits, so stoull cannot overflow. A longer number is
    // answered with 400, while 67108865, one byte over the body limit, gets 413.
    if (cl->empty() || cl->size() > 18 ||
        !std::all_of(cl->begin(), cl->end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return refuse(400);
    }
    length = std::stoull(*cl);
    if (length > kMaxBodyBytes) return refuse(413);
  }
  buffer.erase(0, headEnd + 4);
  // The interim reply is sent only while body bytes are still outstanding; a client that has
  // already sent everything is not waiting for it.
  if (length > buffer.size() && ContainsTokenNoCase(req.Header("Expect"), "100-continue")) {
    if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
  }
  if (!fill(length)) return std::nullopt;
  req.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return req;
}

// The result tells Serve whether to read another request. Only a normal reply can keep the
// connection open; the other modes end it whatever the headers say.
bool TestHttpServer::State::Answer(int fd, const RecordedRequest& request,
                                   const ScriptedReply& reply) const {
  auto head = [&](std::size_t bodyLength) {
    std::string text =
        "HTTP/1.1 " + std::to_string(reply.status) + " " +
        (reply.reason.empty() ? std::string(ReasonFor(reply.status)) : reply.reason) + "\r\n";
    for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
    // Added only when the script sets neither header, so a test can declare a wrong length or
    // frame the body itself.
    if (!FindHeader(reply.headers, "Content-Length") &&
        !FindHeader(reply.headers, "Transfer-Encoding")) {
      text += "Content-Length: " + std::to_string(bodyLength) + "\r\n";
    }
    return text + "\r\n";
  };

  switch (reply.mode) {
    case ReplyMode::kHold: {
      // Drain whatever else arrives until the peer gives up or the server stops.
      char chunk[4096];
      for (;;) {
        if (WaitFor(fd, POLLIN, wakeRead) != Wait::kReady) return false;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return false;
      }
    }
    // A close-on-accept reply gets here when a handler returns it or when it reaches the front of
    // the queue during a kept-alive connection. It is too late to skip the request then, so it
    // acts like closing without a reply.
    case ReplyMode::kCloseOnAccept:
    case ReplyMode::kCloseNoReply: return false;
    case ReplyMode::kCloseMidBody:
      (void)SendAll(fd, head(reply.body.size()) +
                            reply.body.substr(0, std::min(reply.partialBytes, reply.body.size())));
      return false;
    case ReplyMode::kHugeBody: {
      if (!SendAll(fd, head(reply.hugeBytes))) return false;
      const std::string chunk(kSendChunk, 'x');
      // The last piece may be shorter: 3145735 bytes go out as 48 pieces of 65536 and one of 7.
      for (std::size_t left = reply.hugeBytes; left > 0;) {
        std::size_t n = std::min(left, chunk.size());
        if (!SendAll(fd, std::string_view(chunk).substr(0, n))) return false;
        left -= n;
      }
      return false;
    }
    // The bytes are the entire reply; no head is put in front.
    case ReplyMode::kRaw: (void)SendAll(fd, reply.raw); return false;
    case ReplyMode::kNormal: break;
  }

  // The length is that of the full body even for HEAD, which gets the same head but no body.
  std::string text = head(reply.body.size());
  if (request.method != "HEAD") text += reply.body;
  if (!SendAll(fd, text)) return false;

  // HTTP/1.1 connections persist unless either side says close (RFC 9112 9.3).
  const std::string connection = request.Header("Connection");
  if (ContainsTokenNoCase(connection, "close")) return false;
  // HTTP/1.0 is the reverse case: the connection closes unless the client asks to keep it.
  if (request.version == "HTTP/1.0" && !ContainsTokenNoCase(connection, "keep-alive")) {
    return false;
  }
  if (const std::string* c = FindHeader(reply.headers, "Connection")) {
    if (ContainsTokenNoCase(*c, "close")) return false;
  }
  return true;
}

void TestHttpServer::State::Serve(int fd) {
  std::string buffer;
  for (;;) {
    std::optional<RecordedRequest> request = ReadRequest(fd, buffer);
    if (!request) break;
    {
      std::lock_guard lock(mu);
      // Recorded before the answer is sent, so a client that has its reply can rely on finding the
      // request in Requests().
      requests.push_back(*request);
    }
    arrived.notify_all();
    if (!Answer(fd, *request, ReplyFor(*request))) break;
  }
  ::shutdown(fd, SHUT_WR);
}

TestHttpServer::TestHttpServer() : state_(std::make_unique<State>()) { state_->Start(); }

TestHttpServer::TestHttpServer(ReplyHandler handler) : state_(std::make_unique<State>()) {
  // No lock is needed, as no other thread exists before Start.
  state_->handler = std::move(handler);
  state_->Start();
}

TestHttpServer::~TestHttpServer() { state_->Stop(); }

std::uint16_t TestHttpServer::Port() const { return state_->port; }

std::string TestHttpServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

void TestHttpServer::Enqueue(ScriptedReply reply) {
  std::lock_guard lock(state_->mu);
  state_->queue.push_back(std::move(reply));
}

void TestHttpServer::SetDefaultReply(ScriptedReply reply) {
  std::lock_guard lock(state_->mu);
  state_->defaultReply = std::move(reply);
}

// An empty handler brings the queue and the default reply back into use. A handler call already
// running finishes with its own copy.
void TestHttpServer::SetHandler(ReplyHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->handler = std::move(handler);
}

// Returns a copy, so the caller can look through it while connection threads keep adding.
std::vector<RecordedRequest> TestHttpServer::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::size_t TestHttpServer::RequestCount() const {
  std::lock_guard lock(state_->mu);
  return state_->requests.size();
}

std::size_t TestHttpServer::ConnectionCount() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

// count is the total since the server started, not the number of new arrivals; when that many are
// already recorded it returns at once.
bool TestHttpServer::WaitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->arrived.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

}  // namespace testsupport
