#include "host/Server.h"

#include "host/Reply.h"
#include "host/Routes.h"
#include "platform/isapi/ControlBlock.h"
#include "platform/win32/Ascii.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string_view>

namespace host {
namespace {

struct Request;

// What the host knows of one TCP connection.
struct ConnectionState {
  bool requestSeen = false;
  // The request between its request line and its completion. The library
  // does not report every request it drops (a client that sends its head
  // and closes at once), so the connection's end releases what is left.
  Request* current = nullptr;
};

// One HTTP request, from its request line until MHD reports it complete.
struct Request {
  std::string rawTarget;  // the request target as sent, query included
  std::string remoteAddr;
  std::time_t when = 0;
  bool started = false;
  bool tooLarge = false;
  bool answering = false;  // read whole (or refused): the host owes the reply
  std::string method;
  std::string protocol;
  const Extension* extension = nullptr;
  std::string scriptName;
  std::string pathInfo;
  std::string body;
  unsigned status = 0;
  std::size_t bytes = 0;
};

std::string NumericAddress(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address == nullptr) return "";
  if (address->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
              sizeof text);
  } else if (address->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

void FreeBody(void* body) { delete static_cast<std::string*>(body); }

MHD_Result CollectHeader(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value) {
  auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  headers->emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

// How a request names its host and frames its body.
struct Framing {
  int hosts = 0;
  int contentLengths = 0;
  bool lengthsDiffer = false;
  std::string firstLength;
  bool transferEncoding = false;
};

MHD_Result CountFraming(void* cls, MHD_ValueKind /*kind*/, const char* key, const char* value) {
  auto* framing = static_cast<Framing*>(cls);
  const std::string_view name = key ? key : "";
  const std::string_view text = value ? value : "";
  if (ascii::EqualsIgnoringCase(name, MHD_HTTP_HEADER_HOST)) {
    ++framing->hosts;
  } else if (ascii::EqualsIgnoringCase(name, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
    if (framing->contentLengths++ == 0) {
      framing->firstLength = text;
    } else if (text != framing->firstLength) {
      framing->lengthsDiffer = true;
    }
  } else if (ascii::EqualsIgnoringCase(name, MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
    framing->transferEncoding = true;
  }
  return MHD_YES;
}

// RFC 9112: an HTTP/1.1 request names its host exactly once (section 3.2),
// and a body framed both by Content-Length and Transfer-Encoding, or by
// Content-Lengths that differ, is an error (section 6.3): two servers could
// read such a body differently.
bool FramedAmbiguously(MHD_Connection* connection, std::string_view version) {
  Framing framing;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &CountFraming, &framing);
  if (version == MHD_HTTP_VERSION_1_1 && framing.hosts != 1) return true;
  if (framing.lengthsDiffer) return true;
  return framing.contentLengths > 0 && framing.transferEncoding;
}

}  // namespace

struct Server::Impl {
  HostOptions options;
  std::vector<Mount> mounts;
  std::vector<std::string> urlPaths;
  AccessLog* log = nullptr;
  MHD_Daemon* daemon = nullptr;
  unsigned port = 0;

  std::mutex mutex;
  std::condition_variable idle;
  unsigned inFlight = 0;          // requests between request line and completion
  unsigned answering = 0;         // of those, the ones no longer waiting for the client
  unsigned freshConnections = 0;  // accepted, no request line yet
  std::set<int> handedOver;       // sockets given to the library, not yet taken up
  bool stopping = false;
  bool started = false;
  std::string startupLog;  // what the library said while starting

  ~Impl() {
    if (daemon != nullptr) MHD_stop_daemon(daemon);
  }

  bool Stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  void MarkAnswering(Request& request) {
    if (request.answering) return;
    std::lock_guard lock(mutex);
    request.answering = true;
    ++answering;
  }

  // Counts a request done; the caller holds the mutex.
  void ForgetLocked(Request* request, ConnectionState* state) {
    if (state != nullptr && state->current == request) state->current = nullptr;
    if (request->answering) --answering;
    --inFlight;
    idle.notify_all();
  }

  MHD_Result Reply(MHD_Connection* connection, Request& request, unsigned status,
                   std::string body) {
    MarkAnswering(request);
    const std::size_t size = body.size();
    const std::string contentType(ReplyContentType(body));
    // The response owns the body from here, so it is never copied.
    auto* owned = new (std::nothrow) std::string(std::move(body));
    if (owned == nullptr) return MHD_NO;
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        size, owned->data(), &FreeBody, owned);
    if (response == nullptr) {
      delete owned;
      return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType.c_str());
    // While stopping, keep-alive clients are told to go rather than cut off.
    if (Stopping()) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    request.status = status;
    request.bytes = size;
    return queued;
  }

  MHD_Result Handle(MHD_Connection* connection, const char* url, const char* method,
                    const char* version, const char* upload, std::size_t* uploadSize,
                    Request& request) {
    if (!request.started) {
      request.started = true;
      request.method = method;
      request.protocol = version;
      if (FramedAmbiguously(connection, version)) {
        return Reply(connection, request, MHD_HTTP_BAD_REQUEST, "Bad Request\n");
      }
      auto route = MatchRoute(url, urlPaths);
      if (!route) return Reply(connection, request, MHD_HTTP_NOT_FOUND, "Not Found\n");
      request.extension = mounts[route->index].extension;
      request.scriptName = urlPaths[route->index];
      request.pathInfo = std::move(route->pathInfo);
      // Answered before the body is read; the library then closes the connection.
      if (const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                           MHD_HTTP_HEADER_CONTENT_LENGTH)) {
        std::uint64_t declared = 0;
        auto end = length + std::strlen(length);
        auto [stop, ec] = std::from_chars(length, end, declared);
        if (ec != std::errc{} || stop != end || declared > options.maxBody) {
          return Reply(connection, request, MHD_HTTP_CONTENT_TOO_LARGE, "Content Too Large\n");
        }
        request.body.reserve(static_cast<std::size_t>(declared));
      }
      return MHD_YES;
    }
    if (*uploadSize != 0) {
      // A chunked body has no declared length: it is counted as it comes and
      // the excess discarded, so memory stays bounded by the limit.
      if (!request.tooLarge && request.body.size() + *uploadSize > options.maxBody) {
        request.tooLarge = true;
        std::string().swap(request.body);
      }
      if (!request.tooLarge) request.body.append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    if (request.tooLarge) {
      return Reply(connection, request, MHD_HTTP_CONTENT_TOO_LARGE, "Content Too Large\n");
    }

    MarkAnswering(request);
    isapi::RequestInfo info;
    info.method = request.method;
    info.protocol = request.protocol;
    info.scriptName = request.scriptName;
    info.pathInfo = request.pathInfo;
    auto question = request.rawTarget.find('?');
    if (question != std::string::npos) info.queryString = request.rawTarget.substr(question + 1);
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader, &info.headers);
    info.remoteAddr = request.remoteAddr;
    info.serverName = options.listen.host;
    info.serverPort = port;
    info.body = std::move(request.body);
    isapi::ControlBlock block(std::move(info));
    DWORD status = request.extension->HttpExtensionProc(block.Ecb());
    return Reply(connection, request, ReplyStatus(status), block.TakeReply());
  }

  // Library callbacks; cls is always the Impl.
  static MHD_Result OnAccess(void* cls, MHD_Connection* connection, const char* url,
                             const char* method, const char* version, const char* upload,
                             std::size_t* uploadSize, void** context) {
    auto* request = static_cast<Request*>(*context);
    if (request == nullptr) return MHD_NO;
    return static_cast<Impl*>(cls)->Handle(connection, url, method, version, upload, uploadSize,
                                           *request);
  }

  static void* OnRequestLine(void* cls, const char* uri, MHD_Connection* connection) {
    auto* self = static_cast<Impl*>(cls);
    auto* request = new Request;
    request->rawTarget = uri ? uri : "";
    request->when = std::time(nullptr);
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info != nullptr) request->remoteAddr = NumericAddress(info->client_addr);
    info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* state = info != nullptr ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
    std::lock_guard lock(self->mutex);
    ++self->inFlight;
    if (state != nullptr) {
      if (!state->requestSeen) --self->freshConnections;
      state->requestSeen = true;
      state->current = request;
    }
    return request;
  }

  static void OnCompleted(void* cls, MHD_Connection* connection, void** context,
                          MHD_RequestTerminationCode /*why*/) {
    auto* self = static_cast<Impl*>(cls);
    auto* request = static_cast<Request*>(*context);
    if (request == nullptr) return;
    *context = nullptr;
    if (self->log != nullptr && request->status != 0) {
      self->log->Write({request->remoteAddr, request->when,
                        request->method + " " + request->rawTarget + " " + request->protocol,
                        request->status, request->bytes});
    }
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    auto* state = info != nullptr ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
    self->Finish(request, state);
  }

  // Releases a request and counts it done.
  void Finish(Request* request, ConnectionState* state) {
    {
      std::lock_guard lock(mutex);
      ForgetLocked(request, state);
    }
    delete request;
  }

  static void OnConnection(void* cls, MHD_Connection* connection, void** socketContext,
                           MHD_ConnectionNotificationCode what) {
    auto* self = static_cast<Impl*>(cls);
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    std::lock_guard lock(self->mutex);
    if (what == MHD_CONNECTION_NOTIFY_STARTED) {
      *socketContext = new ConnectionState;
      ++self->freshConnections;
      if (info != nullptr) self->handedOver.erase(info->connect_fd);
      self->idle.notify_all();
      return;
    }
    auto* state = static_cast<ConnectionState*>(*socketContext);
    *socketContext = nullptr;
    if (state == nullptr) return;
    if (!state->requestSeen) --self->freshConnections;
    if (Request* left = state->current) {
      self->ForgetLocked(left, state);
      delete left;
    }
    delete state;
    self->idle.notify_all();
  }

  static void OnLog(void* cls, const char* format, va_list args) {
    auto* self = static_cast<Impl*>(cls);
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::lock_guard lock(self->mutex);
    // Once serving, the library's notes on single connections are not errors
    // of the host.
    if (!self->started && self->startupLog.empty()) self->startupLog = line;
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

std::unique_ptr<Server> Server::Start(const HostOptions& options, std::vector<Mount> mounts,
                                      AccessLog* log, std::string& error) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->mounts = std::move(mounts);
  for (const Mount& mount : impl->mounts) impl->urlPaths.push_back(mount.urlPath);
  impl->log = log;

  sockaddr_storage address{};
  const ListenAddress& listen = options.listen;
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC |
                   MHD_USE_ERROR_LOG;
  if (listen.ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(listen.port);
    inet_pton(AF_INET6, listen.host.c_str(), &in6->sin6_addr);
    flags |= MHD_USE_IPv6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(listen.port);
    inet_pton(AF_INET, listen.host.c_str(), &in4->sin_addr);
  }

  Impl* self = impl.get();
  impl->daemon = MHD_start_daemon(
      flags, listen.port, nullptr, nullptr, &Impl::OnAccess, static_cast<void*>(self),
      // The logger comes first, so that it hears every complaint.
      MHD_OPTION_EXTERNAL_LOGGER, static_cast<MHD_LogCallback>(&Impl::OnLog),
      static_cast<void*>(self), MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr*>(&address),
      MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned int>(options.threads),
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned int>(options.timeoutSeconds),
      MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned int>(options.maxConnections),
      MHD_OPTION_URI_LOG_CALLBACK,
      static_cast<void* (*)(void*, const char*, MHD_Connection*)>(&Impl::OnRequestLine),
      static_cast<void*>(self), MHD_OPTION_NOTIFY_COMPLETED,
      static_cast<MHD_RequestCompletedCallback>(&Impl::OnCompleted), static_cast<void*>(self),
      MHD_OPTION_NOTIFY_CONNECTION,
      static_cast<MHD_NotifyConnectionCallback>(&Impl::OnConnection), static_cast<void*>(self),
      MHD_OPTION_END);
  if (impl->daemon == nullptr) {
    std::lock_guard lock(impl->mutex);
    error = "cannot listen on " + FormatHostPort(listen.host, listen.ipv6, listen.port);
    if (!impl->startupLog.empty()) error += ": " + impl->startupLog;
    return nullptr;
  }
  const MHD_DaemonInfo* info = MHD_get_daemon_info(impl->daemon, MHD_DAEMON_INFO_BIND_PORT);
  impl->port = info != nullptr ? info->port : listen.port;
  {
    std::lock_guard lock(impl->mutex);
    impl->started = true;
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

unsigned Server::Port() const { return impl_->port; }

std::string Server::Url() const {
  return "http://" + FormatHostPort(impl_->options.listen.host, impl_->options.listen.ipv6,
                                    impl_->port);
}

void Server::Stop() {
  Impl& impl = *impl_;
  if (impl.daemon == nullptr) return;
  {
    std::lock_guard lock(impl.mutex);
    impl.stopping = true;
  }
  MHD_socket listener = MHD_quiesce_daemon(impl.daemon);
  if (listener != MHD_INVALID_SOCKET) {
    // Connections the system completed before the stop are served too.
    fcntl(listener, F_SETFL, fcntl(listener, F_GETFL) | O_NONBLOCK);
    for (;;) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      int client = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (client < 0) break;
      // The library takes an added socket up later, on a worker thread; until
      // then only this set knows of it.
      {
        std::lock_guard lock(impl.mutex);
        impl.handedOver.insert(client);
      }
      if (MHD_add_connection(impl.daemon, client, reinterpret_cast<sockaddr*>(&peer), length) !=
          MHD_YES) {
        std::lock_guard lock(impl.mutex);
        impl.handedOver.erase(client);
      }
    }
  }
  {
    auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(impl.mutex);
    impl.idle.wait_until(lock, start + kFreshConnectionGrace,
                         [&] {
                           return impl.inFlight == 0 && impl.freshConnections == 0 &&
                                  impl.handedOver.empty();
                         });
    // A request still waiting for its client's bytes is given up after the
    // first grace: the library does not always notice such a client leave.
    impl.idle.wait_until(lock, start + kStopGrace, [&] { return impl.answering == 0; });
  }
  MHD_stop_daemon(impl.daemon);
  impl.daemon = nullptr;
  if (listener != MHD_INVALID_SOCKET) close(listener);
}

}  // namespace host
