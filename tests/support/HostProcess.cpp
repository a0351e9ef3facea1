/*
 * Starts a program as a child process with its standard output and error on pipes, and lets a test
 * read lines, send signals and collect the exit status. Output gathers in out_ and err_, which
 * only grow, and outPos_ marks how much of out_ has been handed out. ReadLine and
 * WaitUntilListening pull data through FillOut, while Wait drains both pipes to their end before
 * it reaps the child. After that pid_ is -1, so Signal and the destructor leave the old process id
 * alone.
 */
#include "tests/support/HostProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative, because poll takes a negative timeout as no limit. With 0, poll still reports
// data that is already there.
int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Reads what is there from fd into text; false at end of stream.
bool ReadSome(int& fd, std::string& text) {
  char buffer[4096];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    text.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  // Neither error ends the stream: true with text unchanged sends the caller back to poll.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  close(fd);
  // fd refers to the caller's member, so -1 ends the loops in FillOut and Wait and keeps the
  // destructor from closing the number again.
  fd = -1;
  return false;
}

}  // namespace

HostProcess::HostProcess(const std::string& binary, const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the pipes' own descriptors out of the started program; the copies dup2
  // makes in the child lack the flag and stay open.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("HostProcess: pipe failed");
  }
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> argvText{binary};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of argvText, so it must not change between here and execve.
  for (auto& text : argvText) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    for (const auto& extra : env) {
      // "NAME=" of the given entry; an entry without "=" replaces nothing.
      const std::size_t name = extra.find('=');
      if (name == std::string::npos) continue;
      // The "=" is compared too: for "PATH=/x" five characters must match, so an inherited
      // "PATHEXT=1" stays.
      replaced = replaced || text.compare(0, name + 1, extra, 0, name + 1) == 0;
    }
    if (!replaced) envText.push_back(text);
  }
  envText.insert(envText.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  pid_t parent = getpid();

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("HostProcess: fork failed");
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after prctl. If it died earlier, the child
    // already has another parent and leaves here.
    if (getppid() != parent) _exit(127);
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    sigset_t none;
    sigemptyset(&none);
    // A signal mask survives execve; a SIGTERM blocked in the test's thread would otherwise stay
    // blocked in the program and Stop would run into its timeout.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails, which the caller sees as exit code 127, not as an exception.
    _exit(127);
  }
  // While the parent held a write end, its reads would never reach end of stream.
  close(outPipe[1]);
  close(errPipe[1]);
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
}

HostProcess::~HostProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

// Waits for output on either pipe until deadline; stderr is drained too so
// the child never blocks on a full pipe. False when stdout has ended or the
// deadline passed without new stdout bytes.
bool HostProcess::FillOut(Clock::time_point deadline) {
  std::size_t before = out_.size();
  while (outFd_ >= 0 && out_.size() == before) {
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    int count = errFd_ >= 0 ? 2 : 1;
    int ready = poll(fds, static_cast<nfds_t>(count), MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if (count == 2 && fds[1].revents != 0) ReadSome(errFd_, err_);
    if (fds[0].revents != 0 && !ReadSome(outFd_, out_)) break;
  }
  return out_.size() > before;
}

// Lines already buffered return without touching the pipe: with "ab\ncd" the first call returns
// "ab" and sets outPos_ to 3. The unfinished "cd" is not returned at end of stream but left for
// Wait.
std::optional<std::string> HostProcess::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto newline = out_.find('\n', outPos_);
    if (newline != std::string::npos) {
      std::string line = out_.substr(outPos_, newline - outPos_);
      outPos_ = newline + 1;
      return line;
    }
    if (!FillOut(deadline)) return std::nullopt;
  }
}

bool HostProcess::WaitUntilListening(std::chrono::milliseconds timeout) {
  const std::string prefix = "listening on ";
  auto deadline = Clock::now() + timeout;
  // Each line gets only what remains of the one timeout, so other output before the awaited line
  // cannot extend it.
  while (auto line = ReadLine(
             std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
    if (line->rfind(prefix, 0) != 0) continue;
    url_ = line->substr(prefix.size());
    auto colon = url_.rfind(':');
    if (colon == std::string::npos) return false;
    port_ = static_cast<std::uint16_t>(std::stoul(url_.substr(colon + 1)));
    return true;
  }
  return false;
}

void HostProcess::Signal(int signal) {
  if (pid_ > 0) kill(pid_, signal);
}

ProcessResult HostProcess::Wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  auto deadline = Clock::now() + timeout;
  // Both pipes reach end of stream when the process ends (or closes them).
  while (outFd_ >= 0 || errFd_ >= 0) {
    pollfd fds[2];
    int count = 0;
    if (outFd_ >= 0) fds[count++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[count++] = {errFd_, POLLIN, 0};
    int ready = poll(fds, static_cast<nfds_t>(count), MillisecondsLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout kills the child but does not return: the loop goes on until the pipes end, so
    // output written before the kill is still collected.
    if (ready == 0) {
      kill(pid_, SIGKILL);
      deadline = Clock::now() + std::chrono::seconds(5);
      continue;
    }
    for (int i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == outFd_) {
        ReadSome(outFd_, out_);
      } else {
        ReadSome(errFd_, err_);
      }
    }
  }
  int status = 0;
  if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  pid_ = -1;
  result.out = out_.substr(outPos_);
  outPos_ = out_.size();
  result.err = err_;
  return result;
}

ProcessResult HostProcess::Stop(std::chrono::milliseconds timeout) {
  Signal(SIGTERM);
  return Wait(timeout);
}

ProcessResult HostProcess::Run(const std::string& binary, const std::vector<std::string>& args,
                               std::chrono::milliseconds timeout,
                               const std::vector<std::string>& env) {
  HostProcess process(binary, args, env);
  return process.Wait(timeout);
}

// A final line feed adds no empty line, but empty lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace testsupport
