#include "host/Server.h"

#include "host/Deadlines.h"
#include "host/ErrorLog.h"
#include "host/Metrics.h"
#include "host/RealIp.h"
#include "host/Reply.h"
#include "host/RequestHead.h"
#include "host/Routes.h"
#include "host/Systemd.h"
#include "platform/isapi/ControlBlock.h"
#include "platform/win32/Ascii.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>

namespace host {
namespace {

using Clock = std::chrono::steady_clock;

// The most connections a stop takes from the listening socket's queue
// itself: the longest queue the system keeps (net.core.somaxconn's default).
constexpr unsigned kMaxTakenAtStop = 4096;

// Where a request goes: an extension, or one of the host's own paths.
enum class Target { None, Extension, Health, Metrics };

// One HTTP request, from its request line until the library reports it
// complete or its connection closes.
struct Request {
  std::string rawTarget;  // the request target as sent, query included
  std::string peer;       // the connection's numeric address
  std::string client;     // what the access log shows (the peer, or X-Forwarded-For's)
  std::time_t when = 0;
  Clock::time_point began{};
  bool started = false;
  std::string method;
  std::string protocol;
  Target target = Target::None;
  std::size_t route = 0;  // the mount's index, for Target::Extension
  std::string scriptName;
  std::string pathInfo;
  HeaderList headers;          // as the library parsed them, from the head on
  bool refused = false;        // answered on the socket from its request line
  bool lingering = false;      // answered early: the rest of the body is dropped
  std::uint64_t lingered = 0;  // bytes dropped so far
  std::string body;
  std::size_t bodyBytes = 0;  // received, also those dropped past the limit
  unsigned status = 0;
  std::size_t bytes = 0;
};

// Everything the host keeps of one TCP connection. The library holds it as
// the connection's socket context from its start to its close
// notification, which deletes it; callbacks for one connection run one at
// a time, so its fields need no lock.
struct ConnectionState {
  ConnectionRecord record;  // changed by the ledger only
  // The open request, owned here: the library's request context borrows
  // it. The library does not report every request it drops (a client that
  // sends its head and closes at once), so the connection's end releases
  // what is left.
  std::unique_ptr<Request> request;
  // Its phase, for the deadlines and for yielding when the table is full;
  // registered from the start to the close report (the library closes the
  // socket only after that report).
  DeadlineTable::Entry deadline;
  std::string peer;  // its numeric address, made at its first request
};

ConnectionState* StateOf(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
}

void FreeBody(void* body) { delete static_cast<std::string*>(body); }

std::string NumericAddress(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address == nullptr) return "";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

MHD_Result CollectHeader(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  headers->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

// Answers on the socket itself, before the library parses further: for a
// request line the library would choke on. The write side is shut after it,
// so the client reads the reply and its end, whatever the library does next
// (it finds the socket closed for writing and drops the connection).
void AnswerOnSocket(MHD_Connection* connection, const HeadVerdict& verdict) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  const char* reason = MHD_get_reason_phrase_for(verdict.status);
  char date[64];
  std::tm utc{};
  const std::time_t now = std::time(nullptr);
  gmtime_r(&now, &utc);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  std::string reply = "HTTP/1.1 " + std::to_string(verdict.status) + " " + reason + "\r\n" +
                      "Date: " + date + "\r\n" +
                      "Connection: close\r\n"
                      "Content-Type: " +
                      std::string(ReplyContentType(verdict.body)) + "\r\n" +
                      "Content-Length: " + std::to_string(verdict.body.size()) +
                      "\r\n"
                      "\r\n" +
                      std::string(verdict.body);
  // A fresh socket's send buffer takes this small reply whole.
  (void)send(info->connect_fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(info->connect_fd, SHUT_WR);
}

}  // namespace

struct Server::Impl {
  HostOptions options;
  std::vector<Mount> mounts;
  std::vector<std::string> urlPaths;
  AccessLog* log = nullptr;
  std::unique_ptr<Metrics> metrics;  // only with --metrics
  MHD_Daemon* daemon = nullptr;
  int passedSocket = -1;
  std::string serverHost;  // the numeric address listened on
  // Known before the start, except for port 0 (which no client knows until
  // the start has ended); requests may read it from the first moment.
  std::atomic<unsigned> port{0};
  ConnectionLedger ledger{StopGraces{kFreshConnectionGrace, kIdleConnectionGrace, kStopGrace}};
  // Every open connection's phase: its deadlines, and who yields when the
  // table is full.
  std::unique_ptr<DeadlineTable> deadlines;

  std::mutex startMutex;
  bool started = false;
  std::string startupLog;  // what the library said while starting

  ~Impl() {
    if (daemon != nullptr) MHD_stop_daemon(daemon);
  }

  MHD_Result Reply(MHD_Connection* connection, Request& request, unsigned status, std::string body,
                   std::string_view contentType = {}) {
    if (ConnectionState* state = StateOf(connection)) ledger.Answering(state->record);
    const std::size_t size = body.size();
    const std::string type(contentType.empty() ? ReplyContentType(body) : contentType);
    // The response owns the body from here, so it is never copied.
    auto* owned = new (std::nothrow) std::string(std::move(body));
    if (owned == nullptr) return MHD_NO;
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        size, owned->data(), &FreeBody, owned);
    if (response == nullptr) {
      delete owned;
      return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type.c_str());
    // Once the host no longer listens, keep-alive clients are told to go
    // rather than cut off (RFC 9112, section 9.6).
    if (ledger.Phase() == StopPhase::Closing) {
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    }
    MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    request.status = status;
    request.bytes = size;
    return queued;
  }

  // Puts a connection into a phase; its clock starts again, after delay.
  void EnterPhase(MHD_Connection* connection, Phase phase,
                  std::chrono::seconds delay = std::chrono::seconds(0)) {
    if (ConnectionState* state = StateOf(connection)) {
      deadlines->Enter(state->deadline, phase, delay);
    }
  }

  // Answers before the body is read, then reads and drops what the client
  // still sends (up to kLingerBytes and kLingerTime) before the connection
  // closes: closing with unread bytes resets the connection, and a proxy
  // still writing the body would lose the reply with it.
  MHD_Result RefuseEarly(MHD_Connection* connection, Request& request, unsigned status,
                         std::string_view body) {
    AnswerOnSocket(connection, {status, body});
    request.status = status;
    request.bytes = body.size();
    request.lingering = true;
    std::string().swap(request.body);
    EnterPhase(connection, Phase::kLingering);
    return MHD_YES;
  }

  // Refuses a request at its head: on the socket, lingering, when a body may
  // follow; else as a normal reply, which keeps the connection.
  MHD_Result RefuseHead(MHD_Connection* connection, Request& request, unsigned status,
                        std::string_view body) {
    const bool bodyMayFollow =
        std::any_of(request.headers.begin(), request.headers.end(), [](const auto& header) {
          return ascii::EqualsIgnoringCase(header.first, MHD_HTTP_HEADER_TRANSFER_ENCODING) ||
                 (ascii::EqualsIgnoringCase(header.first, MHD_HTTP_HEADER_CONTENT_LENGTH) &&
                  header.second != "0");
        });
    if (bodyMayFollow) return RefuseEarly(connection, request, status, body);
    return Reply(connection, request, status, std::string(body));
  }

  // Rejected requests are the client's fault: noted, not errors.
  void NoteRejected(const Request& request, unsigned status, std::string_view body) {
    LogLine(Priority::Info, "rejected " + request.method + " " + request.rawTarget + " from " +
                                request.peer + ": " + std::to_string(status) + " " +
                                std::string(body.substr(0, body.size() - 1)));
  }

  MHD_Result Reject(MHD_Connection* connection, Request& request, unsigned status,
                    const std::string& body) {
    NoteRejected(request, status, body);
    return RefuseHead(connection, request, status, body);
  }

  MHD_Result ReplyOwn(MHD_Connection* connection, Request& request) {
    if (request.target == Target::Health) {
      if (ledger.Phase() == StopPhase::Serving) {
        return Reply(connection, request, MHD_HTTP_OK, "ok\n");
      }
      return Reply(connection, request, MHD_HTTP_SERVICE_UNAVAILABLE, "stopping\n");
    }
    LedgerCounts counts = ledger.Counts();
    return Reply(connection, request, MHD_HTTP_OK,
                 metrics->Render(GaugesOfScrape(counts.inFlight, counts.open)),
                 kMetricsContentType);
  }

  // The access log's client: the peer, or behind a trusted proxy the
  // address X-Forwarded-For names.
  std::string ClientOf(MHD_Connection* connection, const std::string& peer) {
    if (options.realIpFrom.empty()) return peer;
    std::vector<std::pair<std::string, std::string>> headers;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &headers);
    std::vector<std::string> forwarded;
    for (auto& [name, value] : headers) {
      if (ascii::EqualsIgnoringCase(name, "X-Forwarded-For")) forwarded.push_back(std::move(value));
    }
    return ClientAddress(peer, forwarded, options.realIpFrom);
  }

  MHD_Result Begin(MHD_Connection* connection, const char* method, const char* version,
                   Request& request) {
    request.started = true;
    request.method = method;
    request.protocol = version;
    request.client = ClientOf(connection, request.peer);
    // Counted first, so the list is sized once.
    const int count = MHD_get_connection_values(connection, MHD_HEADER_KIND, nullptr, nullptr);
    if (count > 0) request.headers.reserve(static_cast<std::size_t>(count));
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &request.headers);
    if (HeadVerdict verdict = CheckHead(version, request.headers, options.maxBody)) {
      return Reject(connection, request, verdict.status, std::string(verdict.body));
    }
    // Routes match the normalised path; the library's own decoding of the
    // URL would turn "%2F" into a separator.
    const std::optional<std::string> normalized = NormalizeTargetPath(request.rawTarget);
    if (!normalized) return Reject(connection, request, MHD_HTTP_BAD_REQUEST, "Bad Request\n");
    const std::string_view path = *normalized;
    if (!options.healthPath.empty() && path == options.healthPath) {
      request.target = Target::Health;
      return ReplyOwn(connection, request);
    }
    if (metrics && path == options.metricsPath) {
      request.target = Target::Metrics;
      return ReplyOwn(connection, request);
    }
    auto route = MatchRoute(path, urlPaths);
    if (!route) return RefuseHead(connection, request, MHD_HTTP_NOT_FOUND, "Not Found\n");
    request.target = Target::Extension;
    request.route = route->index;
    request.scriptName = urlPaths[route->index];
    request.pathInfo = DecodePath(route->pathInfo);
    if (const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                         MHD_HTTP_HEADER_CONTENT_LENGTH)) {
      // Checked and within the limit: the head passed.
      request.body.reserve(static_cast<std::size_t>(ParseContentLength(length).value_or(0)));
    }
    EnterPhase(connection, Phase::kBody);
    return MHD_YES;
  }

  MHD_Result Handle(MHD_Connection* connection, const char* method, const char* version,
                    const char* upload, std::size_t* uploadSize, Request& request) {
    if (request.refused) return MHD_NO;
    if (!request.started) return Begin(connection, method, version, request);
    request.bodyBytes += *uploadSize;
    if (request.lingering) {
      // Dropped as it comes; past the bound, or at the body's end, the
      // connection closes.
      request.lingered += *uploadSize;
      const bool done = *uploadSize == 0 || request.lingered > kLingerBytes;
      *uploadSize = 0;
      return done ? MHD_NO : MHD_YES;
    }
    if (*uploadSize != 0) {
      if (ConnectionState* state = StateOf(connection)) {
        deadlines->CountBody(state->deadline, *uploadSize);
      }
      // A chunked body has no declared length: it is counted as it comes,
      // and refused as soon as it passes the limit.
      if (request.body.size() + *uploadSize > options.maxBody) {
        *uploadSize = 0;
        NoteRejected(request, MHD_HTTP_CONTENT_TOO_LARGE, "Content Too Large\n");
        return RefuseEarly(connection, request, MHD_HTTP_CONTENT_TOO_LARGE, "Content Too Large\n");
      }
      request.body.append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    if (request.target != Target::Extension) return MHD_YES;  // answered at its head

    EnterPhase(connection, Phase::kAnswering);
    if (ConnectionState* state = StateOf(connection)) ledger.Answering(state->record);
    isapi::RequestInfo info;
    info.method = request.method;
    info.protocol = request.protocol;
    info.scriptName = request.scriptName;
    info.pathInfo = request.pathInfo;
    auto question = request.rawTarget.find('?');
    if (question != std::string::npos) info.queryString = request.rawTarget.substr(question + 1);
    info.headers = std::move(request.headers);
    info.remoteAddr = request.peer;
    info.serverName = serverHost;
    info.serverPort = port;
    info.body = std::move(request.body);
    isapi::ControlBlock block(std::move(info));
    const Mount& mount = mounts[request.route];
    DWORD status = mount.extension->HttpExtensionProc(block.Ecb());
    if (status != HSE_STATUS_SUCCESS) {
      LogLine(Priority::Warning, "extension at " + mount.urlPath + " failed (status " +
                                     std::to_string(status) + ") for " + request.method + " " +
                                     request.rawTarget + " from " + request.peer);
    }
    return Reply(connection, request, ReplyStatus(status), block.TakeReply());
  }

  // Library callbacks; cls is always the Impl.
  static MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char* /*url*/,
                             const char* method, const char* version, const char* upload,
                             std::size_t* uploadSize, void** context) {
    auto* request = static_cast<Request*>(*context);
    if (request == nullptr) return MHD_NO;
    return static_cast<Impl*>(cls)->Handle(connection, method, version, upload, uploadSize,
                                           *request);
  }

  static void* OnRequestLine(void* cls, const char* uri, MHD_Connection* connection) {
    auto* self = static_cast<Impl*>(cls);
    ConnectionState* state = StateOf(connection);
    // Without its connection's state a request has no owner: OnAccess then
    // refuses it and the library closes the connection.
    if (state == nullptr) return nullptr;
    auto request = std::make_unique<Request>();
    request->rawTarget = uri ? uri : "";
    request->when = std::time(nullptr);
    request->began = Clock::now();
    if (state->peer.empty()) {
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
      if (info != nullptr) state->peer = NumericAddress(info->client_addr);
    }
    request->peer = state->peer;
    request->client = request->peer;
    // Checked before the library splits the query, which a long one
    // exhausts its memory with.
    if (HeadVerdict verdict = CheckTarget(request->rawTarget)) {
      LogLine(Priority::Info, "rejected a request line from " + request->peer + ": " +
                                  std::to_string(verdict.status) + " " +
                                  std::string(verdict.body.substr(0, verdict.body.size() - 1)));
      AnswerOnSocket(connection, verdict);
      request->refused = true;
      request->status = verdict.status;
      request->bytes = verdict.body.size();
    }
    self->ledger.RequestBegun(state->record);
    state->request = std::move(request);
    return state->request.get();
  }

  static void OnCompleted(void* cls, MHD_Connection* connection, void** context,
                          MHD_RequestTerminationCode /*why*/) {
    auto* self = static_cast<Impl*>(cls);
    auto* request = static_cast<Request*>(*context);
    if (request == nullptr) return;
    *context = nullptr;
    if (request->status != 0) {
      if (self->log != nullptr) {
        self->log->Write({request->client, request->when,
                          request->method + " " + request->rawTarget + " " + request->protocol,
                          request->status, request->bytes});
      }
      if (self->metrics &&
          (request->target == Target::Extension || request->target == Target::None)) {
        self->metrics->Count(
            request->target == Target::Extension ? request->route : self->mounts.size(),
            request->status, Clock::now() - request->began, request->bodyBytes, request->bytes);
      }
    }
    ConnectionState* state = StateOf(connection);
    if (state == nullptr || state->request.get() != request) return;
    // Kept alive, the connection waits for its next head. Waiting idle is
    // the idle timeout's matter, so the head's time starts only after it;
    // such a connection is also the last to yield.
    self->deadlines->Enter(state->deadline, Phase::kHead,
                           std::chrono::seconds(self->options.timeoutSeconds));
    self->ledger.RequestEnded(state->record);
    state->request.reset();
  }

  static void OnConnection(void* cls, MHD_Connection* connection, void** socketContext,
                           MHD_ConnectionNotificationCode what) {
    auto* self = static_cast<Impl*>(cls);
    if (what == MHD_CONNECTION_NOTIFY_STARTED) {
      auto state = std::make_unique<ConnectionState>();
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      const int fd = info != nullptr ? info->connect_fd : -1;
      self->ledger.Opened(state->record, fd);
      self->deadlines->Opened(state->deadline, fd, self->options.maxConnections);
      *socketContext = state.release();
      return;
    }
    std::unique_ptr<ConnectionState> state(static_cast<ConnectionState*>(*socketContext));
    *socketContext = nullptr;
    if (!state) return;
    self->deadlines->Closed(state->deadline);
    self->ledger.Closed(state->record);
  }

  static void OnLog(void* cls, const char* format, va_list args) {
    auto* self = static_cast<Impl*>(cls);
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    {
      std::lock_guard lock(self->startMutex);
      if (!self->started) {
        if (self->startupLog.empty()) self->startupLog = line;
        return;
      }
    }
    // A lingering refusal ends with MHD_NO on purpose.
    if (line.rfind("Application reported internal error", 0) == 0) return;
    LogLine(Priority::Warning, line);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

std::unique_ptr<Server> Server::Start(const HostOptions& options, std::vector<Mount> mounts,
                                      AccessLog* log, int passedSocket, std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->mounts = std::move(mounts);
  for (const Mount& mount : impl->mounts) impl->urlPaths.push_back(mount.urlPath);
  impl->log = log;
  impl->passedSocket = passedSocket;
  if (!options.metricsPath.empty()) {
    impl->metrics = std::make_unique<Metrics>(impl->urlPaths, std::string(kHostVersion));
  }

  sockaddr_storage address{};
  const ListenAddress& listen = options.listen;
  // poll(), not epoll: with epoll and worker threads, the library's
  // MHD_quiesce_daemon races a worker to take the listening socket out of
  // the worker's epoll set, and the loser aborts the process ("Failed to
  // remove listen FD from epoll set"), so a stop could end in a crash. With
  // poll() the quiesce only signals the workers. poll() looks at all of a
  // worker's connections at every wake, which measures the same per request
  // as epoll (bench/README.md).
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC | MHD_USE_ERROR_LOG;
  bool ipv6 = listen.ipv6;
  unsigned passedPort = 0;
  if (passedSocket >= 0) {
    if (!BoundAddress(passedSocket, impl->serverHost, passedPort, ipv6)) {
      error = "socket activation: the passed socket has no address";
      return nullptr;
    }
    if (ipv6) flags |= MHD_USE_IPv6;
    impl->port = passedPort;
  } else if (listen.ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(listen.port);
    inet_pton(AF_INET6, listen.host.c_str(), &in6->sin6_addr);
    flags |= MHD_USE_IPv6;
    impl->serverHost = listen.host;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(listen.port);
    inet_pton(AF_INET, listen.host.c_str(), &in4->sin_addr);
    impl->serverHost = listen.host;
  }
  impl->options.listen.ipv6 = ipv6;
  if (passedSocket < 0) impl->port = listen.port;

  // Each connection is a descriptor: more than the limit leaves make accept
  // fail over and over.
  unsigned maxConnections = options.maxConnections;
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    const unsigned budget = ConnectionBudget(files.rlim_cur, options.threads);
    if (budget < maxConnections) {
      LogLine(Priority::Warning, "serving at most " + std::to_string(budget) +
                                     " connections, not " + std::to_string(maxConnections) +
                                     ": the descriptor limit (RLIMIT_NOFILE) is " +
                                     std::to_string(files.rlim_cur));
      maxConnections = budget;
    }
  }
  impl->options.maxConnections = maxConnections;
  impl->deadlines = std::make_unique<DeadlineTable>(DeadlineLimits{
      std::chrono::seconds(options.headerTimeoutSeconds), options.minBodyRate, kLingerTime});
  impl->deadlines->Watch(std::chrono::milliseconds(250));

  Impl* self = impl.get();
  // Where to listen: the passed socket, or the address with or without
  // SO_REUSEPORT.
  MHD_OptionItem where[] = {
      passedSocket >= 0
          ? MHD_OptionItem{MHD_OPTION_LISTEN_SOCKET, static_cast<intptr_t>(passedSocket), nullptr}
          : MHD_OptionItem{MHD_OPTION_SOCK_ADDR, 0, &address},
      options.reusePort && passedSocket < 0
          ? MHD_OptionItem{MHD_OPTION_LISTENING_ADDRESS_REUSE, 1, nullptr}
          : MHD_OptionItem{MHD_OPTION_END, 0, nullptr},
      {MHD_OPTION_END, 0, nullptr},
  };
  impl->daemon = MHD_start_daemon(
      flags, listen.port, nullptr, nullptr, &Impl::OnAccess, static_cast<void*>(self),
      // The logger comes first, so that it hears every complaint.
      MHD_OPTION_EXTERNAL_LOGGER, static_cast<MHD_LogCallback>(&Impl::OnLog),
      static_cast<void*>(self), MHD_OPTION_ARRAY, where, MHD_OPTION_THREAD_POOL_SIZE,
      static_cast<unsigned int>(options.threads), MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned int>(options.timeoutSeconds), MHD_OPTION_CONNECTION_LIMIT,
      static_cast<unsigned int>(maxConnections + kYieldSlack), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      static_cast<unsigned int>(options.maxConnectionsPerAddress), MHD_OPTION_URI_LOG_CALLBACK,
      static_cast<void* (*)(void*, const char*, MHD_Connection*)>(&Impl::OnRequestLine),
      static_cast<void*>(self), MHD_OPTION_NOTIFY_COMPLETED,
      static_cast<MHD_RequestCompletedCallback>(&Impl::OnCompleted), static_cast<void*>(self),
      MHD_OPTION_NOTIFY_CONNECTION, static_cast<MHD_NotifyConnectionCallback>(&Impl::OnConnection),
      static_cast<void*>(self), MHD_OPTION_END);
  if (impl->daemon == nullptr) {
    std::lock_guard lock(impl->startMutex);
    error = passedSocket >= 0
                ? std::string("cannot serve on the passed socket")
                : "cannot listen on " + FormatHostPort(listen.host, listen.ipv6, listen.port);
    if (!impl->startupLog.empty()) error += ": " + impl->startupLog;
    return nullptr;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(impl->daemon, MHD_DAEMON_INFO_BIND_PORT);
  if (passedSocket < 0 && info != nullptr && info->port != 0) impl->port = info->port;
  {
    std::lock_guard lock(impl->startMutex);
    impl->started = true;
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

unsigned ConnectionBudget(std::uint64_t descriptorLimit, unsigned threads) {
  const std::uint64_t reserved = 8 + 2 * std::uint64_t{threads} + kYieldSlack;
  if (descriptorLimit <= reserved) return 1;
  const std::uint64_t budget = descriptorLimit - reserved;
  return budget > kMaxMaxConnections ? kMaxMaxConnections : static_cast<unsigned>(budget);
}

unsigned Server::Port() const { return impl_->port; }

std::string Server::Url() const {
  return "http://" + FormatHostPort(impl_->serverHost, impl_->options.listen.ipv6, impl_->port);
}

void Server::BeginStop() { impl_->ledger.Enter(StopPhase::Draining); }

void Server::Stop() {
  Impl& impl = *impl_;
  if (impl.daemon == nullptr) return;
  impl.ledger.Enter(StopPhase::Draining);
  MHD_socket listener = MHD_quiesce_daemon(impl.daemon);
  if (listener != MHD_INVALID_SOCKET) {
    // Connections the system completed before the stop are served too.
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
    // At most a full queue: on a socket that others keep connecting to (a
    // passed one stays listening) the loop must end.
    for (unsigned taken = 0; taken < kMaxTakenAtStop; ++taken) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      int client = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) break;
      // The library takes an added socket up later, on a worker thread; until
      // then only the ledger knows of it.
      impl.ledger.HandingOver(client);
      if (MHD_add_connection(impl.daemon, client, reinterpret_cast<sockaddr*>(&peer), length) !=
          MHD_YES) {
        impl.ledger.Refused(client);
      }
    }
    // The port is left at once, so the system gives new connections to
    // another instance on it (SO_REUSEPORT) or refuses them, instead of
    // queueing them here. The descriptor stays open: the library's threads
    // may still use its number. A passed socket is the service manager's and
    // keeps listening for the next instance.
    if (impl.passedSocket < 0) shutdown(listener, SHUT_RD);
  }
  // Only now are replies told to close their connections: a client sent
  // away earlier could have reconnected to this port.
  impl.ledger.Enter(StopPhase::Closing);
  impl.ledger.WaitUntilQuiet();
  MHD_stop_daemon(impl.daemon);
  impl.daemon = nullptr;
  if (listener != MHD_INVALID_SOCKET && impl.passedSocket < 0) close(listener);
}

}  // namespace host
