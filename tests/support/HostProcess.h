#pragma once
// The real isapihost as a child process for end-to-end tests: started with
// the flags under test, waited for until it prints its "listening on" line,
// signalled and reaped. Output is read through pipes, never by sleeping.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// How a child process ended.
struct ProcessResult {
  // The exit code, or -1 when a signal ended it.
  int exitCode = -1;
  // The signal that ended it, or 0.
  int signal = 0;
  // Everything it wrote after what the test already read.
  std::string out;
  std::string err;
};

// A process's output split at its line feeds, without them.
std::vector<std::string> Lines(const std::string& text);

class HostProcess {
 public:
  // Starts binary with args (no shell) and the test's environment, with env
  // ("NAME=VALUE" each) set on top. It is killed when this object goes away
  // while it still runs, and also when the test process dies.
  HostProcess(const std::string& binary, const std::vector<std::string>& args,
              const std::vector<std::string>& env = {});
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;
  ~HostProcess();

  // Reads standard output until the line "listening on http://ADDR:PORT".
  // False when the process ends or timeout passes first (the lines read so
  // far are in Output()).
  bool WaitUntilListening(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The port and URL of the "listening on" line (0 and "" before it).
  std::uint16_t Port() const { return port_; }
  const std::string& Url() const { return url_; }

  // The next line of standard output without its line break, or nullopt
  // when the process closes it or timeout passes.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Standard output read so far.
  const std::string& Output() const { return out_; }

  // Sends a signal to the process.
  void Signal(int signal);
  // Waits for the process to end and collects the rest of its output; after
  // timeout it is killed (the result then shows SIGKILL).
  ProcessResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends SIGTERM and waits.
  ProcessResult Stop(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // Runs binary to its end: for start-up failures.
  static ProcessResult Run(const std::string& binary, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout = std::chrono::seconds(30),
                           const std::vector<std::string>& env = {});
  // The process id, or -1 once it has been waited for.
  int Pid() const { return pid_; }

 private:
  bool FillOut(std::chrono::steady_clock::time_point deadline);

  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;         // standard output read so far
  std::size_t outPos_ = 0;  // where ReadLine continues
  std::string err_;
  std::uint16_t port_ = 0;
  std::string url_;
};

}  // namespace testsupport
