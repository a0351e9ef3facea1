// soap-time: the dialog's GetRemoteTime call for terminals and scripts.
//   soap-time [--watch] [URL]            the time field's text per call
//   soap-time --offset [URL]             how far the remote clock is from ours
//   soap-time --check --warn S --crit S  the same as a monitoring check
// A fault goes to stderr with exit 1, any other failure with exit 2;
// unusable arguments exit 64 (a check answers every failure with UNKNOWN, 3).

#include "client/ClockOffset.h"
#include "client/RemoteTimeCall.h"
#include "client/SoapTimeText.h"
#include "platform/com/Guards.h"
#include "platform/com/Runtime.h"
#include "xmlservices/XmlServices.h"

#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#ifndef TARVO_VERSION
#define TARVO_VERSION "unknown"
#endif

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kExitTime = 0;
constexpr int kExitFault = 1;
constexpr int kExitFailure = 2;
constexpr int kExitUnknown = 3;  // a check that measured nothing
constexpr int kExitUsage = 64;   // EX_USAGE
constexpr auto kWatchPause = std::chrono::milliseconds(250);

constexpr double kDefaultTimeoutS = 30;
constexpr double kMaxTimeoutS = 24 * 3600;
constexpr LONG kConnectTimeoutMs = 10'000;
constexpr int kDefaultSamples = 16;
constexpr int kMaxSamples = 64;
// A measurement waits for at most this many ticks of the remote second, and
// ends within this budget (and a stuck call's grace) whatever the server does:
// well under 10 s.
constexpr int kMeasureRounds = 3;
// A busy machine (slow calls, late wake-ups) leaves a wider window; while it
// is wider than this, the run waits through up to this many more ticks.
constexpr std::int64_t kWideWindowUs = 3'000;
constexpr int kExtraRounds = 4;
constexpr auto kMeasureBudget = std::chrono::seconds(9);
// No call starts later than this before the budget ends, nor later than
// this many of the slowest call so far: a call that starts should finish.
constexpr auto kLastCallMargin = std::chrono::seconds(1);
constexpr int kLastCallTrips = 2;
// A call stuck past its timeout (in parsing, which the transport's timeout
// does not cover) is ended this much later than the transport would end it.
constexpr auto kStuckGrace = std::chrono::milliseconds(250);

constexpr char kNeitherText[] = "The reply holds neither a time nor a SOAP fault";

enum class Mode { kOnce, kWatch, kOffset, kCheck };

struct Options {
  Mode mode = Mode::kOnce;
  std::string url = std::string(tarvo::kDefaultServiceUrl);
  int samples = kDefaultSamples;
  bool json = false;
  std::optional<double> warnS;
  std::optional<double> critS;
  double timeoutS = kDefaultTimeoutS;
  std::string caFile;  // "" for the system's authorities only
};

void PrintUsage(std::ostream& out) {
  out << "usage: soap-time [--watch] [URL]\n"
         "       soap-time --offset [--samples N] [--format text|json] [URL]\n"
         "       soap-time --check --warn SECONDS --crit SECONDS [--samples N] [URL]\n"
         "Asks the GetRemoteTime service at URL (default "
      << tarvo::kDefaultServiceUrl
      << ") for its time and prints it.\n"
         "  --watch            ask again 250 ms after each answer, until a call fails\n"
         "  --offset           measure the remote clock's offset from this one (remote minus\n"
         "                     local) with its error bound, over one kept-alive connection\n"
         "  --samples N        calls of a measurement, 1 to 64 (default 16)\n"
         "  --format FORMAT    text (default) or json, one line either way\n"
         "  --check            measure as a monitoring check: OK, WARNING or CRITICAL by\n"
         "                     |offset| against --warn and --crit, exit 0, 1 or 2; UNKNOWN, 3\n"
         "  --timeout SECONDS  for each call, parsing the reply included (default 30)\n"
         "  --cacert FILE      trust the certificate authorities in FILE (PEM) for https;\n"
         "                     without it CURL_CA_BUNDLE, then SSL_CERT_FILE, name one\n"
         "  --version          show the version\n"
         "  --help             show this text\n"
         "Exit status: 0 a time was printed or measured, 1 a SOAP fault, 2 any other failure,\n"
         "64 bad usage.\n";
}

// What a run of the program ends with: lines for stdout and stderr, and the code.
struct Ending {
  int code = 0;
  std::string out;
  std::string err;
};

int Finish(const Ending& ending) {
  if (!ending.out.empty()) std::cout << ending.out << '\n';
  std::cout.flush();
  if (!ending.err.empty()) std::cerr << ending.err << '\n';
  return ending.code;
}

std::optional<double> Seconds(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  if (result.ec != std::errc() || result.ptr != end || !std::isfinite(value) || value < 0) {
    return std::nullopt;
  }
  return value;
}

// The options, or the one line that says why they are unusable.
struct Parsed {
  Options options;
  std::string problem;  // "" when usable
  bool help = false;
  bool version = false;
};

Parsed ParseOptions(int argc, char** argv) {
  Parsed parsed;
  Options& o = parsed.options;
  bool haveUrl = false;
  std::optional<std::string> format;
  std::optional<std::string> samples;
  std::optional<std::string> timeout;
  std::optional<std::string> cacert;
  std::optional<std::string> warn;
  std::optional<std::string> crit;
  bool watch = false, offset = false, check = false;
  auto fail = [&parsed](std::string problem) {
    if (parsed.problem.empty()) parsed.problem = std::move(problem);
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inlineValue;
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      inlineValue = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    }
    auto value = [&](std::optional<std::string>& into) {
      if (inlineValue) {
        into = *inlineValue;
      } else if (i + 1 < argc) {
        into = argv[++i];
      } else {
        fail(arg + " needs a value");
      }
    };
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
    } else if (arg == "--version") {
      parsed.version = true;
    } else if (arg == "--watch") {
      watch = true;
    } else if (arg == "--offset") {
      offset = true;
    } else if (arg == "--check") {
      check = true;
    } else if (arg == "--samples") {
      value(samples);
    } else if (arg == "--format") {
      value(format);
    } else if (arg == "--timeout") {
      value(timeout);
    } else if (arg == "--cacert") {
      value(cacert);
    } else if (arg == "--warn") {
      value(warn);
    } else if (arg == "--crit") {
      value(crit);
    } else if (arg == "--") {
      if (i + 2 == argc && !haveUrl) {
        o.url = argv[++i];
        haveUrl = true;
      } else if (i + 1 != argc) {
        fail("one URL at most");
      }
    } else if (!arg.empty() && arg[0] == '-') {
      fail("unknown option " + arg);
    } else if (haveUrl) {
      fail("more than one URL");
    } else {
      o.url = arg;
      haveUrl = true;
    }
  }

  if (watch + offset + check > 1) fail("--watch, --offset and --check go one at a time");
  o.mode = check ? Mode::kCheck : offset ? Mode::kOffset : watch ? Mode::kWatch : Mode::kOnce;
  const bool measures = offset || check;
  if (samples) {
    int n = 0;
    const auto r = std::from_chars(samples->data(), samples->data() + samples->size(), n);
    if (!measures) {
      fail("--samples goes with --offset or --check");
    } else if (r.ec != std::errc() || r.ptr != samples->data() + samples->size() || n < 1 ||
               n > kMaxSamples) {
      fail("--samples needs a whole number from 1 to " + std::to_string(kMaxSamples));
    } else {
      o.samples = n;
    }
  }
  if (format) {
    if (!offset) {
      fail("--format goes with --offset");
    } else if (*format == "json" || *format == "text") {
      o.json = *format == "json";
    } else {
      fail("--format is text or json");
    }
  }
  if (timeout) {
    const auto s = Seconds(*timeout);
    if (!s || *s * 1000 < 1 || *s > kMaxTimeoutS) {
      fail("--timeout needs a number of seconds from 0.001 to 86400");
    } else {
      o.timeoutS = *s;
    }
  }
  for (auto [flag, text, into] :
       {std::tuple{"--warn", &warn, &o.warnS}, std::tuple{"--crit", &crit, &o.critS}}) {
    if (!*text) {
      if (check) fail(std::string("--check needs ") + flag + " SECONDS");
      continue;
    }
    if (!check) {
      fail(std::string(flag) + " goes with --check");
    } else if (const auto s = Seconds(**text)) {
      *into = *s;
    } else {
      fail(std::string(flag) + " needs a number of seconds, 0 or more");
    }
  }
  // As curl does: the flag, else CURL_CA_BUNDLE, else SSL_CERT_FILE.
  if (cacert) {
    if (cacert->empty() || access(cacert->c_str(), R_OK) != 0) {
      fail("--cacert " + *cacert + " is not a readable file");
    } else {
      o.caFile = *cacert;
    }
  } else {
    for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
      if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
        o.caFile = v;
        break;
      }
    }
  }
  return parsed;
}

// Ends the process with a prepared line when a call runs past its deadline:
// the transport's timeout does not cover parsing the reply, and a reply that
// is costly to parse must not hold the terminal or the monitor beyond it.
class Watchdog {
 public:
  Watchdog() : thread_([this] { Run(); }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // From deadline on, writes line to fd and exits with code, unless disarmed first.
  void Arm(SteadyClock::time_point deadline, std::string line, int fd, int code) {
    {
      std::lock_guard lock(mutex_);
      armed_ = true;
      deadline_ = deadline;
      line_ = std::move(line) + "\n";
      fd_ = fd;
      code_ = code;
    }
    wake_.notify_all();
  }
  void Disarm() {
    std::lock_guard lock(mutex_);
    armed_ = false;
  }

 private:
  void Run() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (!armed_) {
        wake_.wait(lock);
      } else if (SteadyClock::now() < deadline_) {
        wake_.wait_until(lock, deadline_);
      } else {
        (void)!write(fd_, line_.data(), line_.size());
        _exit(code_);
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool armed_ = false;
  SteadyClock::time_point deadline_;
  std::string line_;
  int fd_ = STDERR_FILENO;
  int code_ = kExitFailure;
  std::thread thread_;
};

// One call's outcome. code 0: a time (text is the time field's text); 1: a
// SOAP fault (text is the fault box's text); 2: any other failure (one line).
struct CallOutcome {
  int code = kExitFailure;
  std::string text;
  std::string timeValue;  // the server's time text
  std::string shownUrl;   // the URL called, without credentials
  std::int64_t sentUs = 0;
  std::int64_t receivedUs = 0;
};

std::string FaultText(const tarvo::RemoteTimeReply& reply) {
  auto safe = [](const std::optional<std::string>& part) -> std::optional<std::string> {
    if (!part) return std::nullopt;
    return tarvo::TerminalSafe(*part);
  };
  return tarvo::FormatFault(safe(reply.faultCode), safe(reply.faultString));
}

CallOutcome CallOnce(const std::string& url, std::chrono::milliseconds timeout, Watchdog& watchdog,
                     bool asCheck) {
  CallOutcome outcome;
  try {
    std::unique_ptr<CSoapHttpPacket> packet;
    if (const UINT number = tarvo::BuildRemoteTimeRequest(url, packet)) {
      outcome.text = tarvo::CallMessageText(number);
      return outcome;
    }
    outcome.shownUrl = xmlservices::UrlForDisplay(packet->m_hostValue);
    const LONG totalMs = static_cast<LONG>(std::max<std::int64_t>(timeout.count(), 1));
    xmlservices::SetDefaultHttpTimeouts(std::min(kConnectTimeoutMs, totalMs), totalMs);
    std::string stuck = "The reply from " + outcome.shownUrl + " could not be read within " +
                        std::to_string(totalMs) + " ms.";
    if (asCheck) stuck = tarvo::UnknownLine(stuck).line;
    watchdog.Arm(SteadyClock::now() + timeout + kStuckGrace, std::move(stuck),
                 asCheck ? STDOUT_FILENO : STDERR_FILENO, asCheck ? kExitUnknown : kExitFailure);
    struct Disarm {
      Watchdog& w;
      ~Disarm() { w.Disarm(); }
    } disarm{watchdog};

    com::Bstr reply;
    std::optional<std::string> report;
    tarvo::ExchangeDetails details;
    if (FAILED(tarvo::ExchangeRemoteTimeRequest(packet.get(), reply.Put(), &report, &details))) {
      // SOAP 1.1 section 6.2: a server answers a fault with status 500.
      tarvo::RemoteTimeReply fault;
      if (details.status == 500 &&
          tarvo::ReadRemoteTimeReply(details.failedBody.Get(), fault) == 0 &&
          fault.kind == tarvo::RemoteTimeReply::Kind::Fault) {
        outcome.code = kExitFault;
        outcome.text = FaultText(fault);
        return outcome;
      }
      // The box may show an empty description; a terminal gets a word it can act on.
      outcome.text = report && !report->empty() ? *report : std::string(tarvo::kExchangeErrorText);
      if (details.status != 0) {
        outcome.text = "HTTP " + std::to_string(details.status) + " from " + outcome.shownUrl +
                       ": " + outcome.text;
      }
      return outcome;
    }
    outcome.sentUs = details.sentUs;
    outcome.receivedUs = details.receivedUs;
    tarvo::RemoteTimeReply answer;
    const UINT status = tarvo::ReadRemoteTimeReply(reply.Get(), answer);
    if (status == tarvo::kCallFailed) {
      outcome.text = tarvo::kCallErrorText;
      return outcome;
    }
    if (status != 0) {
      outcome.text = tarvo::CallMessageText(status);
      return outcome;
    }
    switch (answer.kind) {
      case tarvo::RemoteTimeReply::Kind::Time:
        outcome.code = kExitTime;
        outcome.timeValue = answer.timeValue;
        outcome.text = tarvo::TimeFieldText(tarvo::TerminalSafe(answer.timeValue));
        return outcome;
      case tarvo::RemoteTimeReply::Kind::Fault:
        outcome.code = kExitFault;
        outcome.text = FaultText(answer);
        return outcome;
      case tarvo::RemoteTimeReply::Kind::Neither: break;
    }
    outcome.text = kNeitherText;
    return outcome;
  } catch (...) {
    outcome.code = kExitFailure;
    outcome.text = tarvo::kCallErrorText;
    return outcome;
  }
}

std::int64_t NowUs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * tarvo::kMicrosPerSecond + now.tv_nsec / 1000;
}

void SleepUntilUs(std::int64_t us) {
  const timespec until{static_cast<time_t>(us / tarvo::kMicrosPerSecond),
                       static_cast<long>(us % tarvo::kMicrosPerSecond * 1000)};
  while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

// A measurement, or the first failing call's outcome.
struct Measurement {
  std::optional<CallOutcome> failure;
  tarvo::OffsetEstimate estimate;
  int samples = 0;
  std::int64_t remoteSecond = 0;  // of the last answer
  std::string remoteText;         // the last answer's time field text
  std::string shownUrl;
};

Measurement Measure(const Options& o, Watchdog& watchdog) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  // Sends go out within microseconds of their planned time, not the 50 us
  // the kernel may add by default.
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  const xmlservices::KeptConnectionScope keepOneConnection;
  const SteadyClock::time_point end = SteadyClock::now() + kMeasureBudget;
  const auto timeout = milliseconds(static_cast<std::int64_t>(std::llround(o.timeoutS * 1000)));
  Measurement m;
  tarvo::ProbePlanner planner(o.samples, kMeasureRounds, kExtraRounds, kWideWindowUs);
  for (;;) {
    const std::int64_t nowUs = NowUs();
    const std::optional<tarvo::ProbePlanner::Probe> next = planner.Next(nowUs);
    if (!next) break;
    const tarvo::ProbePlanner::Probe& probe = *next;
    const SteadyClock::time_point sendAt =
        SteadyClock::now() + std::chrono::microseconds(probe.sendUs - nowUs);
    std::int64_t slowestUs = 0;
    for (const tarvo::ClockSample& sample : planner.Samples()) {
      slowestUs = std::max(slowestUs, sample.DelayUs());
    }
    const auto margin = std::max<SteadyClock::duration>(
        kLastCallMargin, std::chrono::microseconds(kLastCallTrips * slowestUs));
    if (!probe.opening && sendAt > end - margin) break;
    SleepUntilUs(probe.sendUs);
    if (!planner.StillUseful(probe, NowUs())) continue;  // woke too late: plan again

    const auto left = duration_cast<milliseconds>(end - SteadyClock::now());
    CallOutcome call = CallOnce(o.url, std::max(milliseconds(1), std::min(timeout, left)), watchdog,
                                o.mode == Mode::kCheck);
    if (call.code != kExitTime) {
      m.failure = std::move(call);
      return m;
    }
    const std::optional<std::int64_t> second = tarvo::ParseRemoteSecond(call.timeValue);
    if (!second) {
      call.code = kExitFailure;
      call.text = "The reply from " + call.shownUrl + " holds the time \"" +
                  tarvo::TerminalSafe(call.timeValue) + "\", which is not a date and time.";
      m.failure = std::move(call);
      return m;
    }
    planner.Record(probe, {call.sentUs, call.receivedUs, *second});
    m.remoteSecond = *second;
    m.remoteText = call.text;
    m.shownUrl = call.shownUrl;
  }
  const auto estimate = tarvo::EstimateOffset(planner.Samples());
  if (!estimate) {
    CallOutcome none;
    none.text = "The local clock went back during every call; nothing was measured.";
    m.failure = std::move(none);
    return m;
  }
  m.estimate = *estimate;
  m.samples = static_cast<int>(planner.Samples().size());
  return m;
}

Ending RunOnceOrWatch(const Options& o, Watchdog& watchdog) {
  const auto timeout =
      std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(o.timeoutS * 1000)));
  for (;;) {
    const CallOutcome call = CallOnce(o.url, timeout, watchdog, false);
    if (call.code != kExitTime) return {call.code, "", call.text};
    // Each time line goes out as it comes: a watching terminal sees it at once.
    std::cout << call.text << std::endl;
    if (o.mode != Mode::kWatch) return {kExitTime, "", ""};
    std::this_thread::sleep_for(kWatchPause);
  }
}

Ending RunOffset(const Options& o, Watchdog& watchdog) {
  const Measurement m = Measure(o, watchdog);
  if (m.failure) return {m.failure->code, "", m.failure->text};
  if (o.json) {
    return {kExitTime, tarvo::OffsetJson(m.shownUrl, m.remoteSecond, m.estimate, m.samples), ""};
  }
  return {kExitTime, tarvo::OffsetLine(m.estimate, m.samples, m.remoteText), ""};
}

Ending RunCheck(const Options& o, Watchdog& watchdog) {
  const Measurement m = Measure(o, watchdog);
  const tarvo::CheckResult result = m.failure ? tarvo::UnknownLine(m.failure->text)
                                              : tarvo::CheckLine(m.estimate, *o.warnS, *o.critS);
  return {result.exitCode, result.line, ""};
}

}  // namespace

int main(int argc, char** argv) {
  const Parsed parsed = ParseOptions(argc, argv);
  const Options& options = parsed.options;
  if (parsed.help) {
    PrintUsage(std::cout);
    return 0;
  }
  if (parsed.version) {
    std::cout << "soap-time " << TARVO_VERSION << '\n';
    return 0;
  }
  if (!parsed.problem.empty()) {
    if (options.mode == Mode::kCheck) {
      return Finish({kExitUnknown, tarvo::UnknownLine(parsed.problem).line, ""});
    }
    std::cerr << "soap-time: " << parsed.problem << '\n';
    PrintUsage(std::cerr);
    return kExitUsage;
  }
  xmlservices::SetDefaultHttpCaFile(options.caFile);

  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
    const std::string problem = "Unable to initialize the application";
    if (options.mode == Mode::kCheck) {
      return Finish({kExitUnknown, tarvo::UnknownLine(problem).line, ""});
    }
    return Finish({kExitFailure, "", problem});
  }
  Ending ending;
  {
    Watchdog watchdog;
    switch (options.mode) {
      case Mode::kOnce:
      case Mode::kWatch: ending = RunOnceOrWatch(options, watchdog); break;
      case Mode::kOffset: ending = RunOffset(options, watchdog); break;
      case Mode::kCheck: ending = RunCheck(options, watchdog); break;
    }
  }
  CoUninitialize();
  return Finish(ending);
}
