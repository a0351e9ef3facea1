// The host run as a service manager runs it: readiness and stop notices on
// a notify socket, a socket passed in, log reopening on the signals
// logrotate sends, two instances on one port, a proxy's X-Forwarded-For,
// health, drain delay, metrics, the descriptor limit, a restart under load
// and the error lines on standard error.

#include "tests/support/HostProcess.h"

#include "tests/support/RawClient.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TestCa.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::HostProcess;
using testsupport::HttpReply;
using testsupport::Lines;
using testsupport::ProcessResult;
using testsupport::TempFolder;
using testsupport::TestCa;

// Sends the request on a connection of its own and parses the bytes that came back. A status of 0
// means no HTTP reply arrived: the activation tests poll on it, and the TLS test expects it when
// plain HTTP meets the TLS port.
HttpReply Exchange(std::uint16_t port, const std::string& request) {
  return testsupport::ParseHttpReply(testsupport::RawExchange(port, request).bytes);
}

std::string Get(const std::string& target, const std::string& extraHeaders = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders +
         "\r\n";
}

// Puts the test extension at /echo ahead of the caller's flags. There is no --listen here, since
// some callers test that flag or a fixed port themselves.
std::vector<std::string> HostArgs(std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--extension", std::string("/echo=") + TEST_EXTENSION_PATH};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Port 0 lets the kernel pick a free port, so callers learn the address afterwards from Port() or
// Url(). The variables in env are handed to the new process, as the notify test does with
// NOTIFY_SOCKET.
std::unique_ptr<HostProcess> StartHost(std::vector<std::string> extra,
                                       std::vector<std::string> env = {}) {
  std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto host = std::make_unique<HostProcess>(ISAPIHOST_PATH, HostArgs(args), env);
  // ASSERT_TRUE works only in a function returning void, so a failed start is recorded here and
  // the host object is still returned.
  EXPECT_TRUE(host->WaitUntilListening()) << host->Output();
  return host;
}

// Reads until the stream ends instead of asking for a size, which matters for /proc files, as they
// report a size of 0. A file that can't be opened gives "", the same as an empty one.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A notify socket as the service manager has one: datagrams, read by the test.
class NotifySocket {
 public:
  // name: a file path, or "@name" for the abstract namespace.
  explicit NotifySocket(const std::string& name) : name_(name) {
    // Close-on-exec keeps the receiving end out of the host processes started while the socket is
    // open.
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The name must not be empty and must fit in sun_path. The structure was zeroed above, so a
    // shorter name is followed by NUL bytes.
    std::memcpy(address.sun_path, name.data(), name.size());
    // An abstract name is marked by a leading NUL byte; the '@' is just the printable way to write
    // it in NOTIFY_SOCKET.
    if (name[0] == '@') address.sun_path[0] = '\0';
    // The length covers exactly the name's bytes. In the abstract namespace trailing NULs are part
    // of the name, so binding with sizeof address would create another name than the one the host
    // sends to. With sun_path at offset 2, "@ab" gives 2 + 3 = 5.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
      ADD_FAILURE() << "cannot bind the notify socket " << name;
    }
    // Without a receive timeout a host that sends no notice would hang the test; with it recv
    // fails after 10 s and Next returns "".
    timeval wait{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~NotifySocket() {
    close(fd_);
    // A bound path stays in the file system after the close, while an abstract name goes away with
    // its last descriptor.
    if (name_[0] == '/') unlink(name_.c_str());
  }
  // The next datagram, or "" after 10 s without one.
  std::string Next() {
    char buffer[4096];
    // A datagram arrives whole in one recv, so callers can compare a complete notice, with its
    // line breaks, against one string.
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string name_;
  int fd_ = -1;
};

TEST(ServiceTest, NotifiesReadyWithItsAddressThenStopping) {
  TempFolder folder("isapihost-service");
  // Abstract names are shared by the processes of a network namespace, so the pid keeps test runs
  // side by side from binding the same one.
  const std::string cases[] = {(folder.Path() / "notify").string(),
                               "@isapihost-test-" + std::to_string(getpid())};
  for (const std::string& name : cases) {
    SCOPED_TRACE(name);
    // Bound before the host starts, so that the readiness notice finds a receiver.
    NotifySocket notify(name);
    auto host = StartHost({}, {"NOTIFY_SOCKET=" + name});
    // READY and STATUS must come in a single datagram: Next returns one per call, and the
    // following call already expects the stopping notice.
    EXPECT_EQ(notify.Next(), "READY=1\nSTATUS=listening on " + host->Url());
    host->Signal(SIGTERM);
    EXPECT_EQ(notify.Next(), "STOPPING=1\nSTATUS=stopping");
    EXPECT_EQ(host->Wait().exitCode, 0);
  }
}

TEST(ServiceTest, ServesOnASocketPassedBySocketActivation) {
  // The port has to be known before the activator starts, because the test's own first connection
  // is what makes it run the host.
  const std::uint16_t port = testsupport::FindFreeLoopbackPort();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  // systemd-socket-activate listens, waits for the first connection, then
  // starts the host with the socket as fd 3.
  HostProcess activator(SOCKET_ACTIVATE_PATH, {"-l", listen, ISAPIHOST_PATH, "--extension",
                                               std::string("/echo=") + TEST_EXTENSION_PATH});
  HttpReply reply;
  // The first attempts may come before the activator listens and give status 0. The loop sleeps
  // for up to 200 x 20 ms = 4 s in all before it gives up.
  for (int attempt = 0; attempt < 200 && reply.status == 0; ++attempt) {
    reply = Exchange(port, Get("/echo?var=SERVER_PORT&var=SERVER_NAME"));
    if (reply.status == 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(reply.status, 200) << reply.head;
  // The host got no --listen flag, so a right SERVER_PORT shows that the port was taken from the
  // passed socket.
  EXPECT_NE(reply.body.find("SERVER_PORT=" + std::to_string(port) + "\n"), std::string::npos)
      << reply.body;
  // Waiting for the listening line makes sense only after the first request, since no host runs
  // until a connection comes.
  ASSERT_TRUE(activator.WaitUntilListening());
  EXPECT_EQ(activator.Url(), "http://" + listen);
  EXPECT_EQ(Exchange(port, Get("/echo")).status, 200);
  // The activator replaces itself with the host by exec, so stopping it stops the host and the
  // exit code is the host's.
  ProcessResult end = activator.Stop();
  EXPECT_EQ(end.exitCode, 0) << end.err;
}

TEST(ServiceTest, ServesEverySocketPassed) {
  const std::uint16_t first = testsupport::FindFreeLoopbackPort();
  std::uint16_t second = testsupport::FindFreeLoopbackPort();
  // Nothing holds the first port while the second is looked up, so the same number can come back.
  // Up to 20 more tries get a different one.
  for (int i = 0; i < 20 && second == first; ++i) second = testsupport::FindFreeLoopbackPort();
  ASSERT_NE(first, second);
  HostProcess activator(
      SOCKET_ACTIVATE_PATH,
      {"-l", "127.0.0.1:" + std::to_string(first), "-l", "127.0.0.1:" + std::to_string(second),
       ISAPIHOST_PATH, "--extension", std::string("/echo=") + TEST_EXTENSION_PATH});
  // The second socket first: the host starts on it and serves it too.
  HttpReply reply;
  for (int attempt = 0; attempt < 200 && reply.status == 0; ++attempt) {
    // The request that starts the host goes to the second socket, so a host that served just
    // descriptor 3 would leave it without a reply.
    reply = Exchange(second, Get("/echo?var=SERVER_PORT"));
    if (reply.status == 0) std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(reply.status, 200) << reply.head;
  EXPECT_NE(reply.body.find("SERVER_PORT=" + std::to_string(second) + "\n"), std::string::npos);
  ASSERT_TRUE(activator.WaitUntilListening());
  // Alternating between the ports shows that both go on being served, and that SERVER_PORT is the
  // port of the connection at hand and not that of the first socket.
  for (int i = 0; i < 10; ++i) {
    for (std::uint16_t port : {first, second}) {
      reply = Exchange(port, Get("/echo?var=SERVER_PORT"));
      ASSERT_EQ(reply.status, 200) << "port " << port << ", call " << i;
      EXPECT_NE(reply.body.find("SERVER_PORT=" + std::to_string(port) + "\n"), std::string::npos);
    }
  }
  ProcessResult end = activator.Stop();
  EXPECT_EQ(end.exitCode, 0) << end.err;
}

TEST(ServiceTest, ListenBesidePassedSocketsIsAUsageError) {
  // The shell's own pid is the host's after exec, as LISTEN_PID needs; fd 3
  // need not even be a socket: the flags are refused first.
  const std::string script =
      "exec 3</dev/null; LISTEN_FDS=1 LISTEN_PID=$$ exec \"$0\" --listen 127.0.0.1:0 --extension "
      "\"$1\"";
  // The shell takes the arguments after the script as $0 and $1, here the host's path and the
  // extension mapping, so neither has to be quoted into the script.
  ProcessResult result = HostProcess::Run(
      "/bin/sh", {"-c", script, ISAPIHOST_PATH, std::string("/echo=") + TEST_EXTENSION_PATH});
  // 64 is EX_USAGE of sysexits.h. It tells wrong flags apart from a start that failed, which gives
  // 1 in the tests below.
  EXPECT_EQ(result.exitCode, 64);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(Lines(result.err).size(), 1u) << result.err;
  // rfind with position 0 can match at the very beginning only, so a result of 0 means "starts
  // with". The same idiom is used throughout these tests.
  EXPECT_EQ(result.err.rfind("isapihost: --listen: ", 0), 0u) << result.err;
}

// With a listener of their own, health and metrics are served there and
// nowhere else; the service's port serves the extensions only.
TEST(ServiceTest, MetricsListenServesTheHostsPathsOnItsOwnPort) {
  // The metrics port is chosen in advance because Port() gives the service's port, and the test
  // must know where to find the other listener.
  const std::uint16_t own = testsupport::FindFreeLoopbackPort();
  auto host = StartHost({"--metrics", "/metrics", "--health", "/healthz", "--metrics-listen",
                         "127.0.0.1:" + std::to_string(own)});
  EXPECT_NE(host->Output().find("health and metrics on http://127.0.0.1:" + std::to_string(own)),
            std::string::npos)
      << host->Output();
  // This is the one successful /echo call, and the counter line checked further down expects
  // exactly 1. Another call that succeeds would change that number.
  ASSERT_EQ(Exchange(host->Port(), Get("/echo")).status, 200);
  EXPECT_EQ(Exchange(host->Port(), Get("/metrics")).status, 404);
  EXPECT_EQ(Exchange(host->Port(), Get("/healthz")).status, 404);
  EXPECT_EQ(Exchange(own, Get("/healthz")).status, 200);
  EXPECT_EQ(Exchange(own, Get("/echo")).status, 404) << "no extension on the metrics port";
  HttpReply metrics = Exchange(own, Get("/metrics"));
  EXPECT_EQ(metrics.status, 200);
  // The line break in the searched text ends the value, so a count of 10 or 12 would not pass as
  // 1.
  EXPECT_NE(metrics.body.find("isapihost_requests_total{extension=\"/echo\",code=\"200\"} 1\n"),
            std::string::npos)
      << metrics.body;
  EXPECT_EQ(host->Stop().exitCode, 0);
}

TEST(ServiceTest, PassedDescriptorThatIsNoListeningSocketIsOneLineAndExitOne) {
  struct Case {
    const char* name;
    const char* redirect;  // what the shell opens as fd 3
    const char* errPart;
  } cases[] = {
      {"a file", "3</dev/null", "descriptor 3 is not a socket"},
      {"nothing", "3<&-", "descriptor 3 is not open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The shell's own pid is the host's after exec, as LISTEN_PID needs.
    const std::string script = std::string("exec ") + c.redirect +
                               "; LISTEN_FDS=1 LISTEN_PID=$$ exec \"$0\" --extension \"$1\"";
    // "3</dev/null" leaves an open descriptor that is no socket, while "3<&-" closes 3, so
    // LISTEN_FDS=1 promises a descriptor that isn't there. The two have to be told apart in the
    // message.
    ProcessResult result = HostProcess::Run(
        "/bin/sh", {"-c", script, ISAPIHOST_PATH, std::string("/echo=") + TEST_EXTENSION_PATH});
    // The flags are right and the environment is not, hence 1 and not the usage error's 64.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("isapihost: socket activation: " + std::string(c.errPart) + "\n"),
              std::string::npos)
        << result.err;
  }
}

TEST(ServiceTest, BothSignalsReopenTheAccessLogAndTheHostServesOn) {
  TempFolder folder("isapihost-service");
  const auto log = folder.Path() / "access.log";
  auto host = StartHost({"--access-log", log.string()});
  // Counts each request sent to the host, to be compared at the end with the lines in the old and
  // new logs together.
  int requests = 0;
  ASSERT_EQ(Exchange(host->Port(), Get("/echo?before")).status, 200);
  ++requests;
  for (int signal : {SIGHUP, SIGUSR1}) {
    SCOPED_TRACE(signal);
    const auto rotated = folder.Path() / ("access.log." + std::to_string(signal));
    // A rename leaves the host's open descriptor on the same file, so lines go on arriving there
    // until the signal is handled. Logrotate works the same way.
    std::filesystem::rename(log, rotated);
    host->Signal(signal);
    // Lines go to the renamed file until the host has reopened; then to a
    // new file under the old name.
    bool reopened = false;
    // The signal is handled at some moment after it is sent, so the test sends requests until one
    // shows up in a new file, sleeping at most 500 x 10 ms = 5 s.
    for (int i = 0; i < 500 && !reopened; ++i) {
      ASSERT_EQ(Exchange(host->Port(), Get("/echo?after=" + std::to_string(signal))).status, 200);
      ++requests;
      // The new file may exist before its first line is written, so it must also have content
      // before it counts as reopened.
      reopened = std::filesystem::exists(log) && !ReadFile(log).empty();
      if (!reopened) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(reopened);
    EXPECT_NE(ReadFile(log).find("GET /echo?after=" + std::to_string(signal)), std::string::npos);
  }
  // The host is stopped before the files are counted, so that no line is still on its way to a
  // log.
  EXPECT_EQ(host->Stop().exitCode, 0);
  // Every request is in exactly one file.
  std::size_t lines = 0;
  // The folder holds access.log and the two renamed files and nothing else. A line lost or written
  // twice during a reopening would make the sum differ from the number of requests.
  for (const auto& entry : std::filesystem::directory_iterator(folder.Path())) {
    lines += Lines(ReadFile(entry.path())).size();
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(requests));
}

TEST(ServiceTest, TwoInstancesShareAPortWithReusePort) {
  // The first host needs the flag too: the kernel shares a port only among sockets that all set
  // SO_REUSEPORT before they were bound.
  auto first = StartHost({"--reuse-port", "--access-log", "-"});
  const std::string port = std::to_string(first->Port());
  {
    SCOPED_TRACE("without --reuse-port the port is busy");
    // Run waits for the process to end, which happens here because the bind fails and the host
    // exits by itself.
    ProcessResult busy =
        HostProcess::Run(ISAPIHOST_PATH, HostArgs({"--listen", "127.0.0.1:" + port}));
    EXPECT_EQ(busy.exitCode, 1);
    EXPECT_NE(busy.err.find("cannot listen on 127.0.0.1:" + port), std::string::npos) << busy.err;
  }
  auto second = std::make_unique<HostProcess>(
      ISAPIHOST_PATH,
      HostArgs({"--listen", "127.0.0.1:" + port, "--reuse-port", "--access-log", "-"}));
  ASSERT_TRUE(second->WaitUntilListening()) << second->Output();
  EXPECT_EQ(second->Port(), first->Port());
  // The system spreads new connections over both: each logs some of them.
  bool firstServed = false;
  bool secondServed = false;
  // The kernel picks a listener by hashing the connection's addresses and ports, and the client's
  // port changes from one connection to the next. That one host gets none of 400 is practically
  // impossible, and the loop ends as soon as both have logged.
  for (int i = 0; i < 400 && !(firstServed && secondServed); ++i) {
    ASSERT_EQ(Exchange(first->Port(), Get("/echo")).status, 200);
    // Once the flag is set, || skips the read. A line that takes longer than 1 ms to arrive is
    // picked up in a later round.
    firstServed = firstServed || first->ReadLine(1ms).has_value();
    secondServed = secondServed || second->ReadLine(1ms).has_value();
  }
  EXPECT_TRUE(firstServed && secondServed);
  // Once the first has stopped, the second serves every connection.
  EXPECT_EQ(first->Stop().exitCode, 0);
  // A connection still directed to the stopped host's socket would fail here. Fifty in a row make
  // it unlikely that such a failure stays hidden.
  for (int i = 0; i < 50; ++i) {
    HttpReply reply = Exchange(second->Port(), Get("/echo"));
    ASSERT_EQ(reply.status, 200) << "request " << i;
  }
  EXPECT_EQ(second->Stop().exitCode, 0);
}

TEST(ServiceTest, AccessLogShowsTheClientBehindTrustedProxies) {
  auto trusting = StartHost(
      {"--real-ip-from", "127.0.0.0/8", "--real-ip-from", "10.1.0.0/16", "--access-log", "-"});
  auto plain = StartHost({"--access-log", "-"});
  struct Case {
    const char* name;
    std::string headers;
    const char* trustedLogs;  // what the trusting host's log shows
  } cases[] = {
      {"no header", "", "127.0.0.1"},
      {"one client", "X-Forwarded-For: 203.0.113.7\r\n", "203.0.113.7"},
      {"rightmost untrusted past trusted hops",
       "X-Forwarded-For: 198.51.100.1, 203.0.113.9, 10.1.2.3\r\n", "203.0.113.9"},
      {"two header lines read as one list",
       "X-Forwarded-For: 198.51.100.1\r\nX-Forwarded-For: 10.1.0.9\r\n", "198.51.100.1"},
      {"trusted only gives the leftmost", "X-Forwarded-For: 10.1.0.1, 127.0.0.9\r\n", "10.1.0.1"},
      {"IPv6 client", "X-Forwarded-For: 2001:db8::1\r\n", "2001:db8::1"},
      {"no address ends the walk", "X-Forwarded-For: 203.0.113.7, \"><script>\r\n", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply reply = Exchange(trusting->Port(), Get("/echo?var=REMOTE_ADDR", c.headers));
    ASSERT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("REMOTE_ADDR=127.0.0.1\n"), std::string::npos)
        << "the extension still sees the peer";
    // One line is read from each log for each request, which keeps requests and lines in step. A
    // further request without its ReadLine would shift the later cases.
    auto line = trusting->ReadLine(10s);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->substr(0, line->find(' ')), c.trustedLogs) << *line;
    ASSERT_EQ(Exchange(plain->Port(), Get("/echo", c.headers)).status, 200);
    auto plainLine = plain->ReadLine(10s);
    ASSERT_TRUE(plainLine);
    EXPECT_EQ(plainLine->substr(0, plainLine->find(' ')), "127.0.0.1") << "header not believed";
  }
  EXPECT_EQ(trusting->Stop().exitCode, 0);
  EXPECT_EQ(plain->Stop().exitCode, 0);
}

TEST(ServiceTest, HealthFailsDuringTheDrainDelayWhileCallsAreServed) {
  // The delay of 30 s is far longer than the steps below take, so the host is still draining while
  // they run.
  auto host = StartHost({"--health", "/healthz", "--drain-delay", "30"});
  HttpReply healthy = Exchange(host->Port(), Get("/healthz"));
  EXPECT_EQ(healthy.status, 200);
  EXPECT_EQ(healthy.body, "ok\n");
  // Unlike an extension's path, the health path does not also match what follows it after a slash.
  EXPECT_EQ(Exchange(host->Port(), Get("/healthz/below")).status, 404) << "the path exactly";
  host->Signal(SIGTERM);
  HttpReply draining;
  // The signal takes effect a little after it is sent, so a few "ok" replies may still come first.
  for (int i = 0; i < 500 && draining.status != 503; ++i) {
    draining = Exchange(host->Port(), Get("/healthz"));
    if (draining.status != 503) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(draining.status, 503);
  EXPECT_EQ(draining.body, "stopping\n");
  // New connections are still accepted and served while the delay runs.
  for (int i = 0; i < 20; ++i) {
    // A failing health check is meant to turn a load balancer away while calls that still arrive
    // get their normal reply.
    HttpReply call = Exchange(host->Port(), Get("/echo"));
    ASSERT_EQ(call.status, 200) << "call " << i;
  }
  // A second stop signal ends the delay.
  host->Signal(SIGTERM);
  ProcessResult end = host->Wait();
  EXPECT_EQ(end.exitCode, 0) << end.err;
}

// An exposition's samples as the stock client library's parser reads them,
// by "name{label=value,...}"; the test fails when it does not parse.
// The user and system CPU seconds the kernel counts for a process, all its
// threads together.
double KernelCpuSeconds(int pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // Past the command name, which may hold spaces: the state is field 3, utime 14, stime 15.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::string skipped;
  // The text starts behind the command name, so the first token is field 3. Skipping fields 3 to
  // 13 leaves the stream at field 14, the user time, with the system time next.
  for (int field = 3; field < 14; ++field) fields >> skipped;
  double user = -1, system = -1;
  fields >> user >> system;
  // The kernel counts in clock ticks. With 100 ticks a second, 7 user and 3 system ticks give 0.1
  // s.
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Has the Python script parse the exposition, then reads the script's output, one "name{labels}
// value" on each line. Callers look samples up by the part before the value, with labels written
// without quotes.
std::map<std::string, double> Samples(const std::string& exposition,
                                      const std::filesystem::path& folder) {
  const auto file = folder / "metrics.txt";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the parser opens it.
  std::ofstream(file) << exposition;
  ProcessResult parsed = HostProcess::Run("/usr/bin/python3", {PARSE_METRICS_PATH, file});
  EXPECT_EQ(parsed.exitCode, 0) << parsed.err;
  std::map<std::string, double> samples;
  for (const std::string& line : Lines(parsed.out)) {
    // The last blank separates the value, so a blank inside a label's value stays part of the
    // name.
    auto blank = line.rfind(' ');
    samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  return samples;
}

TEST(ServiceTest, MetricsCountTheCallsMade) {
  TempFolder folder("isapihost-service");
  auto host = StartHost({"--metrics", "/metrics", "--health", "/healthz"});
  // Its 7 bytes match the Content-Length written out in the request below; change both together.
  // They also give the received total of 5 x 7 = 35.
  const std::string body = "<call/>";
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(Exchange(host->Port(),
                       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Connection: close\r\nContent-Length: 7\r\n\r\n" +
                           body)
                  .status,
              200);
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Exchange(host->Port(), Get("/echo?status=error")).status, 500);
  }
  ASSERT_EQ(Exchange(host->Port(), Get("/nowhere")).status, 404);
  ASSERT_EQ(Exchange(host->Port(), Get("/healthz")).status, 200);
  // A request is counted once its reply is sent, which its client may see
  // first: scraped until the last of the calls is in and its connection gone.
  HttpReply metrics;
  // Waits for 9 finished requests, which are 5 good calls, 3 failing ones and the 404. The one
  // open connection left is the scrape's own, and the scrape is not counted as in flight.
  auto settled = [&metrics] {
    for (const char* line :
         {"isapihost_request_duration_seconds_count 9\n", "isapihost_open_connections 1\n",
          "isapihost_requests_in_flight 0\n"}) {
      if (metrics.body.find(line) == std::string::npos) return false;
    }
    return true;
  };
  // metrics starts empty, so settled() is false and the first scrape is made without a sleep.
  // Scrapes do not add to the request count, so polling does not move the number it waits for.
  for (int i = 0; i < 500 && !settled(); ++i) {
    if (i > 0) std::this_thread::sleep_for(10ms);
    metrics = Exchange(host->Port(), Get("/metrics"));
  }
  ASSERT_EQ(metrics.status, 200);
  ASSERT_TRUE(settled()) << metrics.body;
  EXPECT_EQ(metrics.Header("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
  std::map<std::string, double> samples = Samples(metrics.body, folder.Path());
  // operator[] yields 0 for a sample that is missing, so an absent counter shows here as 0 against
  // 5. Where absence itself is the point, the test uses count().
  EXPECT_EQ(samples["isapihost_requests_total{code=200,extension=/echo}"], 5);
  EXPECT_EQ(samples["isapihost_requests_total{code=500,extension=/echo}"], 3);
  // A request that no route matches is counted under the extension "none".
  EXPECT_EQ(samples["isapihost_requests_total{code=404,extension=none}"], 1);
  EXPECT_EQ(samples.count("isapihost_requests_total{code=200,extension=none}"), 0u)
      << "health and metrics reach no extension and are not counted";
  EXPECT_EQ(samples["isapihost_request_duration_seconds_count{}"], 9);
  EXPECT_EQ(samples["isapihost_request_duration_seconds_bucket{le=+Inf}"], 9);
  // Request bodies make up this total; request lines and headers are not in it.
  EXPECT_EQ(samples["isapihost_received_bytes_total{}"], 5 * body.size());
  EXPECT_GT(samples["isapihost_sent_bytes_total{}"], 0);
  EXPECT_EQ(samples["isapihost_requests_in_flight{}"], 0) << "not the scrape itself";
  EXPECT_EQ(samples["isapihost_open_connections{}"], 1) << "the scrape's";
  EXPECT_EQ(samples["isapihost_build_info{version=" TARVO_VERSION "}"], 1);
  // The process, as Prometheus client libraries export it.
  for (const char* name : {"process_cpu_seconds_total{}", "process_resident_memory_bytes{}",
                           "process_virtual_memory_bytes{}", "process_open_fds{}",
                           "process_max_fds{}", "process_start_time_seconds{}"}) {
    EXPECT_EQ(samples.count(name), 1u) << name;
  }
  const double now = static_cast<double>(std::time(nullptr));
  // The extra second allows for rounding between the two clocks. The lower bound of 120 s rejects
  // values that are no recent time, such as an uptime or 0.
  EXPECT_LE(samples["process_start_time_seconds{}"], now + 1);
  EXPECT_GT(samples["process_start_time_seconds{}"], now - 120) << "started by this test";
  {
    SCOPED_TRACE("CPU time is the kernel's count for the whole process");
    // CPU time can only grow, so the reported value must lie between a reading taken before the
    // scrape and one taken after it. The 0.001 s absorbs rounding in the printed number.
    const double before = KernelCpuSeconds(host->Pid());
    const double reported = Samples(Exchange(host->Port(), Get("/metrics")).body,
                                    folder.Path())["process_cpu_seconds_total{}"];
    const double after = KernelCpuSeconds(host->Pid());
    EXPECT_GE(reported, before - 0.001);
    EXPECT_LE(reported, after + 0.001);
  }
  EXPECT_GT(samples["process_resident_memory_bytes{}"], 0);
  EXPECT_GE(samples["process_virtual_memory_bytes{}"], samples["process_resident_memory_bytes{}"]);
  // Standard streams, the listener, the scrape's connection at least.
  EXPECT_GE(samples["process_open_fds{}"], 5);
  EXPECT_GT(samples["process_max_fds{}"], samples["process_open_fds{}"]);
  EXPECT_EQ(host->Stop().exitCode, 0);
}

// Service managers give a soft limit of 1024 and a far higher hard one: the
// host takes what its connections need, and only a short hard limit lowers
// the connection limit, with a warning.
TEST(ServiceTest, RaisesItsSoftDescriptorLimitWarningOnlyWhenTheHardOneIsShort) {
  // The host inherits the test's hard limit, so that limit decides whether the case without a
  // warning can be run here.
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  struct Case {
    const char* name;
    const char* limits;  // for the shell's ulimit
    bool warns;
  } cases[] = {
      {"the hard limit is enough", "-Sn 256", false},
      {"the hard limit is short", "-n 256", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The host is expected to end up above 3000 and below 3200 descriptors, so a hard limit under
    // 4000 leaves no clear room for the check.
    if (!c.warns && files.rlim_max != RLIM_INFINITY && files.rlim_max < 4000) {
      GTEST_SKIP() << "the hard descriptor limit here is " << files.rlim_max;
    }
    TempFolder folder("isapihost-service");
    // "ulimit -Sn" lowers the soft limit alone, which the host may raise again up to the hard one;
    // "ulimit -n" lowers both. The limits survive the exec, so they apply to the host itself.
    const std::string script = std::string("ulimit ") + c.limits +
                               " && exec \"$0\" --listen 127.0.0.1:0 --threads 2"
                               " --max-connections 3000 --metrics /metrics --extension \"$1\"";
    HostProcess host("/bin/sh",
                     {"-c", script, ISAPIHOST_PATH, std::string("/echo=") + TEST_EXTENSION_PATH});
    ASSERT_TRUE(host.WaitUntilListening()) << host.Output();
    HttpReply metrics = Exchange(host.Port(), Get("/metrics"));
    ASSERT_EQ(metrics.status, 200);
    const double maxFds = Samples(metrics.body, folder.Path())["process_max_fds{}"];
    ProcessResult end = host.Stop();
    EXPECT_EQ(end.exitCode, 0);
    if (c.warns) {
      // The limit stays at 256 although 3000 connections were asked for, so the host has to say
      // that it serves fewer.
      EXPECT_EQ(maxFds, 256);
      EXPECT_NE(end.err.find("isapihost: serving at most "), std::string::npos) << end.err;
    } else {
      EXPECT_GT(maxFds, 3000);
      EXPECT_LT(maxFds, 3000 + 200) << "what the table needs, not all there is";
      EXPECT_EQ(end.err.find("isapihost:"), std::string::npos) << end.err;
    }
  }
}

// A listening socket the test holds as a socket unit does, passed to each
// host it starts as descriptor 3 (LISTEN_FDS).
class HeldSocket {
 public:
  // The address is zeroed, so the port bound is 0 and the kernel chooses one. getsockname then
  // writes the real port back into the same structure, from which port_ is read.
  HeldSocket() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The steps run in order and stop at the first failure, so one message covers them all.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    // Inherited by the hosts (no close-on-exec), at a number the script knows.
    fd_ = fcntl(fd, F_DUPFD, kNumber);
    close(fd);
    if (fd_ != kNumber) ADD_FAILURE() << "descriptor " << kNumber << " is taken";
    port_ = ntohs(address.sin_port);
  }
  // Until here the test keeps its own descriptor, so the socket goes on listening and queueing
  // connections while no host runs. The restart test rests on that.
  ~HeldSocket() { close(fd_); }
  std::uint16_t Port() const { return port_; }

  // Starts a host on the socket; it serves once it prints its line.
  std::unique_ptr<HostProcess> StartHost(std::vector<std::string> extra = {}) const {
    // With kNumber 100 the redirections read "exec 3<&100 100<&-": the socket is copied to 3 and
    // the inherited number closed, so the host has it as descriptor 3 alone. "${@:2}" passes the
    // extra flags on as separate words.
    const std::string script =
        "exec 3<&" + std::to_string(kNumber) + " " + std::to_string(kNumber) +
        "<&-; LISTEN_FDS=1 LISTEN_PID=$$ exec \"$0\" --extension \"$1\" \"${@:2}\"";
    std::vector<std::string> args = {"-c", script, ISAPIHOST_PATH,
                                     std::string("/echo=") + TEST_EXTENSION_PATH};
    args.insert(args.end(), extra.begin(), extra.end());
    // It has to be bash: a plain sh need not accept descriptor numbers of more than one digit, nor
    // the "${@:2}" expansion.
    auto host = std::make_unique<HostProcess>("/bin/bash", args);
    EXPECT_TRUE(host->WaitUntilListening()) << host->Output();
    return host;
  }

 private:
  // High enough that the test process is unlikely to have it in use; the constructor reports it if
  // it is.
  static constexpr int kNumber = 100;
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A socket unit passes its socket blocking, as HeldSocket does. Every
// thread is woken for each new connection; those that find it taken must
// go on serving their own connections, not wait in accept for the next.
TEST(ServiceTest, EveryThreadServesOnAPassedBlockingSocket) {
  HeldSocket socket;
  auto host = socket.StartHost({"--threads", "2"});
  // Without a Connection: close header the connection stays open after the reply, so it can carry
  // the second request below.
  const std::string request = "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<testsupport::RawConnection>> held;
  // Eight connections for two threads, held open together, so that both threads are likely to own
  // some.
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<testsupport::RawConnection>(socket.Port()));
    ASSERT_TRUE(held.back()->Send(request));
    // "Not Found\n" ends the reply's body. Reading up to it leaves nothing of the first reply to
    // be mistaken for the second.
    EXPECT_NE(held.back()->ReadUntil("Not Found\n", 5s).find("HTTP/1.1 404"), std::string::npos)
        << "connection " << i;
  }
  // Each connection again, once no new one comes to wake a waiting thread.
  for (std::size_t i = 0; i < held.size(); ++i) {
    // A thread stuck in accept would leave its connections unanswered, and ReadUntil would run out
    // its 5 s without the status line.
    ASSERT_TRUE(held[i]->Send(request));
    EXPECT_NE(held[i]->ReadUntil("Not Found\n", 5s).find("HTTP/1.1 404"), std::string::npos)
        << "connection " << i;
  }
  EXPECT_EQ(host->Stop().exitCode, 0);
}

// "systemctl restart" of a socket-activated service: the old host stops,
// the new one starts on the same socket; connections made between wait in
// its queue, so no request fails.
TEST(ServiceTest, RestartThroughAPassedSocketUnderLoadLosesNoRequest) {
  HeldSocket socket;
  const std::uint16_t port = socket.Port();
  auto first = socket.StartHost();
  // These three are shared by the client threads and the test's own thread, hence atomics.
  std::atomic<bool> done{false};
  std::atomic<int> served{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    // The threads refer to the test's local variables, so they must be joined before it returns.
    // The checks up to the join are EXPECTs for that reason: an ASSERT would leave early and
    // destroy running threads, which ends the process.
    clients.emplace_back([&] {
      for (int i = 0; i < 5000 && !done.load(); ++i) {
        testsupport::RawConnection connection(port);
        const bool sent =
            connection.Connected() && connection.Send(
                                          "POST /echo?sleep=5 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                          "Connection: close\r\nContent-Length: 7\r\n\r\n<load/>");
        // A connection made while no host runs sits in the socket's queue until the second host
        // accepts it. The 30 s must cover that gap, or the wait would count as a failure.
        HttpReply reply = testsupport::ParseHttpReply(connection.ReadUntilClose(30s).bytes);
        // A reply cut off in the middle counts as failed even if its status line said 200.
        if (sent && reply.complete && reply.status == 200) {
          ++served;
        } else {
          ++failed;
        }
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Waits for the count to be reached, but gives up at the first failed request or at the
  // deadline, which both calls share. The result tells whether the count was reached.
  auto servedAtLeast = [&](int count) {
    while (served.load() < count && failed.load() == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return served.load() >= count;
  };
  // Makes sure the load is really running before the first host is told to stop.
  EXPECT_TRUE(servedAtLeast(100));
  ProcessResult firstEnd = first->Stop();
  EXPECT_EQ(firstEnd.exitCode, 0) << firstEnd.err;
  // Taken once the first host has ended. At most 8 of its replies, one for each client, can still
  // be uncounted then, so 100 more must include requests served by the second host.
  const int beforeSecond = served.load();
  auto second = socket.StartHost();
  EXPECT_TRUE(servedAtLeast(beforeSecond + 100));
  // Clients look at this flag between requests, so each one finishes the request it is on before
  // it ends.
  done = true;
  for (auto& client : clients) client.join();
  EXPECT_EQ(failed.load(), 0) << served.load() << " served";
  ProcessResult secondEnd = second->Stop();
  EXPECT_EQ(secondEnd.exitCode, 0) << secondEnd.err;
}

TEST(ServiceTest, ErrorsAfterStartUpAreLinesWithPrioritiesInTheJournal) {
  struct Case {
    const char* name;
    bool journal;
    const char* rejected;  // the line's beginning for a 413
    const char* failed;    // and for an extension failure
  } cases[] = {
      {"plain standard error", false, "isapihost: rejected POST /echo from 127.0.0.1: 413",
       "isapihost: extension at /echo failed (status 4) for GET /echo?status=error"},
      {"the journal's stream", true, "<6>rejected POST /echo from 127.0.0.1: 413",
       "<4>extension at /echo failed (status 4) for GET /echo?status=error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The journal names its stream by device and inode; the shell gives
    // the host's standard error's own.
    const std::string script =
        std::string(c.journal ? "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) " : "") +
        "exec \"$0\" --listen 127.0.0.1:0 --max-body 4 --extension \"$1\"";
    // With the journal case, stat runs with the same standard error as the host will have, so
    // JOURNAL_STREAM matches the host's descriptor 2. In the other case the variable is not set by
    // the script.
    HostProcess host("/bin/sh",
                     {"-c", script, ISAPIHOST_PATH, std::string("/echo=") + TEST_EXTENSION_PATH});
    ASSERT_TRUE(host.WaitUntilListening());
    // The body of 5 bytes is one more than --max-body 4 allows, which makes it a 413 before the
    // extension is called.
    EXPECT_EQ(Exchange(host.Port(),
                       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Length: 5\r\n\r\n12345")
                  .status,
              413);
    EXPECT_EQ(Exchange(host.Port(), Get("/echo?status=error")).status, 500);
    ProcessResult end = host.Stop();
    EXPECT_EQ(end.exitCode, 0);
    auto lines = Lines(end.err);
    // More than two lines are fine, as the test extension writes to standard error too. The check
    // is an ASSERT because the two lines are indexed below.
    ASSERT_GE(lines.size(), 2u) << end.err;
    // In the journal a line begins with its syslog priority, 6 for information and 4 for a
    // warning, and the "isapihost: " prefix is left out. The order of the lines follows that of
    // the two requests.
    EXPECT_EQ(lines[0].rfind(c.rejected, 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind(c.failed, 0), 0u) << lines[1];
  }
}

// tls_client.py's output: its first line, and the reply after it.
std::pair<std::string, HttpReply> TlsCall(std::uint16_t port, const TestCa& ca,
                                          const std::string& target,
                                          std::vector<std::string> extra = {}) {
  // The client script is given the CA's certificate to check the host's against; extra flags go at
  // the end.
  std::vector<std::string> args = {TLS_CLIENT_PATH, std::to_string(port), ca.Path("ca.pem"),
                                   target};
  args.insert(args.end(), extra.begin(), extra.end());
  ProcessResult result = HostProcess::Run("/usr/bin/python3", args);
  const std::size_t newline = result.out.find('\n');
  // When the handshake fails there may be no reply after the first line. The parser then gets an
  // empty string, and the caller sees status 0 next to the script's message.
  return {result.out.substr(0, newline),
          testsupport::ParseHttpReply(
              newline == std::string::npos ? std::string() : result.out.substr(newline + 1))};
}

// An HTTPS client that sends a request and never reads the reply: the
// reply's send is given up once it made no progress for the idle timeout.
TEST(ServiceTest, AnHttpsReplyTheClientDoesNotTakeIsGivenUpAndCounted) {
  TempFolder folder("isapihost-service");
  TestCa ca(folder.Path(), "isapihost test CA");
  ASSERT_TRUE(ca.Issue("one")) << ca.Error();
  // The limit of 67108864 bytes (64 MiB) lets the 16777216 bytes (16 MiB) sent below through, and
  // the timeout of 1 s keeps the wait short.
  auto host =
      StartHost({"--tls-cert", ca.Path("one.pem"), "--tls-key", ca.Path("one.key"), "--timeout",
                 "1", "--threads", "1", "--max-body", "67108864", "--metrics", "/metrics"});
  // The object lives until the end of the test, so the client stays connected without reading. If
  // it went away, the send would end with a closed connection and not with a timeout.
  HostProcess stalled("/usr/bin/python3", {TLS_CLIENT_PATH, std::to_string(host->Port()),
                                           ca.Path("ca.pem"), "/echo", "--stall", "16777216"});
  ASSERT_TRUE(stalled.ReadLine(20s)) << stalled.Output();  // the session
  // The second line tells that the request has been sent in full, so the time waited below is
  // spent on the reply.
  const auto sent = stalled.ReadLine(20s);
  ASSERT_TRUE(sent && *sent == "sent") << stalled.Output();
  std::string metrics;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    metrics = TlsCall(host->Port(), ca, "/metrics").second.body;
    // The line breaks on both sides make this a match of the whole line: neither a comment line
    // naming the metric nor a value such as 10 fits.
    if (metrics.find("\nisapihost_send_timeouts_total 1\n") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(metrics.find("\nisapihost_send_timeouts_total 1\n"), std::string::npos) << metrics;
  EXPECT_EQ(host->Stop().exitCode, 0);
}

TEST(ServiceTest, ServesHttpsWithRenewalOnSighup) {
  TempFolder folder("isapihost-service");
  TestCa ca(folder.Path(), "isapihost test CA");
  ASSERT_TRUE(ca.Issue("one") && ca.Issue("two")) << ca.Error();
  // The host is given these two names for its whole run. A renewal replaces the files' contents
  // under the same names, as a certificate tool would.
  const auto cert = folder.Path() / "server.pem";
  const auto key = folder.Path() / "server.key";
  std::filesystem::copy_file(ca.Path("one.pem"), cert);
  std::filesystem::copy_file(ca.Path("one.key"), key);
  auto host = StartHost({"--tls-cert", cert.string(), "--tls-key", key.string()});
  EXPECT_EQ(host->Url().rfind("https://127.0.0.1:", 0), 0u) << host->Url();
  {
    SCOPED_TRACE("a call through the test CA");
    auto [session, reply] = TlsCall(host->Port(), ca, "/echo?var=HTTPS&var=SERVER_PORT");
    // The first word of the session line is the protocol version; "TLSv1." takes 1.2 as well as
    // 1.3.
    EXPECT_EQ(session.substr(0, session.find(' ')).rfind("TLSv1.", 0), 0u) << session;
    EXPECT_NE(session.find(" http/1.1 one"), std::string::npos) << "ALPN and certificate";
    ASSERT_EQ(reply.status, 200) << session;
    EXPECT_NE(reply.body.find("HTTPS=on\n"), std::string::npos) << reply.body;
  }
  {
    SCOPED_TRACE("TLS 1.1 is refused");
    auto [session, reply] = TlsCall(host->Port(), ca, "/echo", {"--tls1.1"});
    EXPECT_EQ(session.rfind("handshake failed:", 0), 0u) << session;
    EXPECT_EQ(reply.status, 0);
  }
  {
    SCOPED_TRACE("plain HTTP on the TLS port gets no reply");
    EXPECT_EQ(Exchange(host->Port(), Get("/echo")).status, 0);
  }
  {
    SCOPED_TRACE("a renewal is loaded on SIGHUP for new connections");
    // Certificate and key are both replaced before the signal. A reload in between would find a
    // key that does not belong to the certificate.
    std::filesystem::copy_file(ca.Path("two.pem"), cert,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(ca.Path("two.key"), key,
                               std::filesystem::copy_options::overwrite_existing);
    host->Signal(SIGHUP);
    std::string session;
    // The reload happens some time after the signal, so new connections are made until one is
    // given the certificate "two".
    for (int i = 0; i < 100 && session.find(" two") == std::string::npos; ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      session = TlsCall(host->Port(), ca, "/echo").first;
    }
    EXPECT_NE(session.find(" http/1.1 two"), std::string::npos) << session;
  }
  {
    SCOPED_TRACE("a bad renewal keeps the pair in use");
    std::ofstream(cert, std::ios::trunc) << "not a certificate\n";
    host->Signal(SIGHUP);
    // When the pair is kept, nothing changes that a client could wait for, so the test gives the
    // reload a fixed time. The refusal line checked at the end shows that it was tried.
    std::this_thread::sleep_for(300ms);
    auto [session, reply] = TlsCall(host->Port(), ca, "/echo");
    EXPECT_NE(session.find(" two"), std::string::npos) << session;
    EXPECT_EQ(reply.status, 200);
  }
  ProcessResult end = host->Stop();
  EXPECT_EQ(end.exitCode, 0);
  auto lines = Lines(end.err);
  // Takes out the line the test extension writes at shutdown, so that just the host's own lines
  // are counted.
  std::erase(lines, "test extension: TerminateExtension(2)");
  // One line for each load, naming the certificate; one for the refusal.
  ASSERT_EQ(lines.size(), 3u) << end.err;
  const std::string loaded = "isapihost: TLS certificate " + cert.string() + ": subject CN=";
  EXPECT_EQ(lines[0].rfind(loaded + "one, serial ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind(loaded + "two, serial ", 0), 0u) << lines[1];
  // The serial is in upper-case hex and the expiry in UTC; [0-9:]{8} covers the time of day as
  // HH:MM:SS. The $ rules out more text behind it.
  EXPECT_TRUE(
      std::regex_search(lines[1], std::regex(", serial [0-9A-F]+, expires "
                                             "20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-9:]{8}Z$")))
      << lines[1];
  EXPECT_EQ(lines[2], "isapihost: cannot load --tls-cert " + cert.string() +
                          ": no PEM certificate in it; the certificate in use stays");
}

TEST(ServiceTest, TlsFilesThatDoNotLoadAreOneLineAndExitOne) {
  TempFolder folder("isapihost-service");
  TestCa ca(folder.Path(), "isapihost test CA");
  ASSERT_TRUE(ca.Issue("one") && ca.Issue("two")) << ca.Error();
  // A copy of the right key without read permission for anybody, so the file mode is the sole
  // reason it can't be loaded.
  const std::string locked = ca.Path("locked.key");
  std::filesystem::copy_file(ca.Path("one.key"), locked);
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string line;  // after "isapihost: "
  } cases[] = {
      {"a key that is not the certificate's", ca.Path("one.pem"), ca.Path("two.key"),
       "cannot load --tls-key " + ca.Path("two.key") +
           ": it is not the key of the certificate in " + ca.Path("one.pem")},
      {"a missing certificate", ca.Path("missing.pem"), ca.Path("one.key"),
       "cannot load --tls-cert " + ca.Path("missing.pem") + ": No such file or directory"},
      {"a missing key", ca.Path("one.pem"), ca.Path("missing.key"),
       "cannot load --tls-key " + ca.Path("missing.key") + ": No such file or directory"},
      {"an unreadable key", ca.Path("one.pem"), locked,
       "cannot load --tls-key " + locked + ": Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // --check-config has to find the same faults as a real start, with the same line and exit
    // code.
    for (const char* how : {"a start", "--check-config"}) {
      SCOPED_TRACE(how);
      std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--tls-cert",
                                       c.cert,     "--tls-key",   c.key};
      if (std::string(how) == "--check-config") args.insert(args.begin(), how);
      args = HostArgs(args);
      std::string program = ISAPIHOST_PATH;
      // For root the command becomes "setpriv --bounding-set ... isapihost --extension ...". The
      // host's path moves into the arguments, and setpriv executes it with the two capabilities
      // gone.
      if (::geteuid() == 0) {
        // Root reads any file; without the capabilities that let it, the
        // host meets the file's mode as any other user does.
        args.insert(args.begin(), {"--bounding-set", "-dac_override,-dac_read_search", program});
        program = "/usr/bin/setpriv";
      }
      ProcessResult result = HostProcess::Run(program, args);
      EXPECT_EQ(result.exitCode, 1);
      EXPECT_EQ(result.out, "");
      // Comparing the whole output proves that the error is one line and that nothing else was
      // printed, for instance by the TLS library.
      EXPECT_EQ(result.err, "isapihost: " + c.line + "\n");
    }
  }
}

// HTTPS is what the client spoke: to the host, or to a trusted proxy that
// says so in X-Forwarded-Proto; an untrusted peer's word changes nothing.
TEST(ServiceTest, HttpsVariableFollowsTheSchemeTheClientUsed) {
  // The test's connections come from loopback, so this host takes its peer for a trusted proxy and
  // the other one does not.
  auto trusting = StartHost({"--real-ip-from", "127.0.0.0/8"});
  auto plain = StartHost({});
  struct Case {
    const char* name;
    std::string headers;
    const char* trusted;
    const char* untrusted;
  } cases[] = {
      {"no header", "", "off", "off"},
      {"https", "X-Forwarded-Proto: https\r\n", "on", "off"},
      {"in capitals", "X-Forwarded-Proto: HTTPS\r\n", "on", "off"},
      {"http", "X-Forwarded-Proto: http\r\n", "off", "off"},
      {"the first hop's scheme counts", "X-Forwarded-Proto: https, http\r\n", "on", "off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both hosts are reached over plain HTTP, so "on" can come from the header alone. In "https,
    // http" the first entry is the client's own hop, which makes the result "on".
    HttpReply reply = Exchange(trusting->Port(), Get("/echo?var=HTTPS", c.headers));
    EXPECT_NE(reply.body.find("HTTPS=" + std::string(c.trusted) + "\n"), std::string::npos)
        << reply.body;
    reply = Exchange(plain->Port(), Get("/echo?var=HTTPS", c.headers));
    EXPECT_NE(reply.body.find("HTTPS=" + std::string(c.untrusted) + "\n"), std::string::npos)
        << reply.body;
  }
  EXPECT_EQ(trusting->Stop().exitCode, 0);
  EXPECT_EQ(plain->Stop().exitCode, 0);
}
}  // namespace
