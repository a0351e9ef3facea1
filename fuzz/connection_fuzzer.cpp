// Drives one connection of the host's event loop with raw bytes from its
// client: the bytes go in through a socket pair, in pieces the first byte
// picks, the loop turning between them and every reply read as it comes;
// then the client ends its side. The host's own paths answer (no
// extension is mounted), so requests, refusals, interim replies, lingering
// and pipelining all run the connection's steps. Whatever the bytes, the
// connection must end once its client has closed, and nothing it held may
// outlive it (the sanitizers see the rest).

#include "fuzz/FuzzCheck.h"
#include "host/Connection.h"
#include "host/ServerState.h"
#include "host/ServingThread.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One serving thread whose loop the fuzzer turns itself, with the host's
// defaults but its own paths and a small body limit.
struct Host {
  Host() {
    host::ParseOutcome parsed = host::ParseOptions(
        {"--metrics", "/metrics", "--health", "/healthz", "--max-body", "4096"}, "", 1);
    state.options = parsed.options;
    state.metrics = std::make_unique<host::Metrics>(state.urlPaths, "fuzz");
    state.limits = host::DeadlineLimits{20s, 0, host::kLingerTime, 60s};
    state.table = std::make_unique<host::ConnectionTable>(host::TableLimits{64, 0},
                                                          host::StopGraces{1s, 1s, 1s});
    threads.push_back(std::make_unique<host::ServingThread>(state, listeners, threads, 0));
  }

  host::ServingThread& Thread() { return *threads.front(); }

  host::ServerState state;
  std::vector<host::Listener> listeners;
  host::ServingThread::Threads threads;
  host::Listener listener;  // plain, serving the host's paths
};

// Reads and drops what the host sent; false once the host closed.
bool Drain(int fd) {
  char bytes[16384];
  for (;;) {
    const ssize_t n = recv(fd, bytes, sizeof bytes, 0);
    if (n > 0) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Host* const hostState = new Host();  // lives for the process
  if (size == 0) return 0;
  host::ServingThread& thread = hostState->Thread();
  host::EventLoop& loop = thread.Loop();
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  const int client = pair[1];
  host::ServeConnection(thread, pair[0], "127.0.0.1", hostState->listener);

  bool open = true;
  for (std::size_t at = 0; at < input.size() && open;) {
    const std::string_view next = input.substr(at, piece);
    const ssize_t sent = send(client, next.data(), next.size(), MSG_NOSIGNAL);
    if (sent > 0) at += static_cast<std::size_t>(sent);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    loop.Turn(0ms);
    open = Drain(client);
  }
  shutdown(client, SHUT_WR);
  for (int turn = 0; turn < 64 && thread.Connections() != 0; ++turn) {
    loop.Turn(0ms);
    Drain(client);
  }
  // The connection ends once its client has closed.
  FUZZ_CHECK(thread.Connections() == 0);
  close(client);
  loop.Turn(0ms);
  return 0;
}
