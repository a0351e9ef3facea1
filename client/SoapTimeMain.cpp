// soap-time: the dialog's GetRemoteTime call for terminals and scripts.
//   soap-time [--watch] [URL]            the time field's text per call
//   soap-time --offset [URL]             how far the remote clock is from ours
//   soap-time --check -w S -c S          the same as a monitoring check
// A fault goes to stderr with exit 1, any other failure with exit 2;
// unusable arguments exit 64 (a check answers every failure with UNKNOWN, 3).

#include "client/ClockOffset.h"
#include "client/RemoteTimeCall.h"
#include "client/SoapTimeText.h"
#include "client/TimeDisplay.h"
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
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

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
  bool watch = false;
  bool offset = false;
  bool check = false;
  bool help = false;
  bool version = false;
  int samples = kDefaultSamples;
  std::string format = "text";
  std::optional<double> warnS;
  std::optional<double> critS;
  double timeoutS = kDefaultTimeoutS;
  std::string caFile;  // "" for the system's authorities only
};

// The modes an option goes with; 0 for every mode.
constexpr unsigned kWithOffset = 1;
constexpr unsigned kWithCheck = 2;

// One option: its names, where its value goes and what it allows, and its
// lines in --help (the man page documents the same names).
struct OptionRow {
  std::string_view name;
  char letter;             // the short form, or 0
  std::string_view value;  // the value's name in --help; "" for a flag
  std::variant<bool Options::*, int Options::*, double Options::*, std::optional<double> Options::*,
               std::string Options::*>
      field;
  double low;                // numbers: the least allowed
  double high;               // numbers: the most allowed
  std::string_view choices;  // words: the ones allowed, "|" between them
  unsigned with;
  std::string_view help;  // lines of at most kHelpWidth columns, "\n" between them
};

constexpr double kNoLimit = std::numeric_limits<double>::infinity();
constexpr std::size_t kHelpColumn = 25;
constexpr std::size_t kHelpWidth = 80 - kHelpColumn;

constexpr OptionRow kOptionTable[] = {
    {"--watch", 0, "", &Options::watch, 0, 0, "", 0,
     "ask again 250 ms after each answer, until a call fails"},
    {"--offset", 0, "", &Options::offset, 0, 0, "", 0,
     "measure the remote clock's offset from this one\n"
     "(remote minus local) with its error bound, over one\n"
     "kept-alive connection"},
    {"--check", 0, "", &Options::check, 0, 0, "", 0,
     "measure as a monitoring check: OK, WARNING or\n"
     "CRITICAL by |offset|, exit 0, 1 or 2; UNKNOWN, 3"},
    {"--warn", 'w', "SECONDS", &Options::warnS, 0, kNoLimit, "", kWithCheck,
     "WARNING beyond this |offset| (at most --crit)"},
    {"--crit", 'c', "SECONDS", &Options::critS, 0, kNoLimit, "", kWithCheck,
     "CRITICAL beyond this |offset|"},
    {"--samples", 0, "N", &Options::samples, 1, kMaxSamples, "", kWithOffset | kWithCheck,
     "calls of a measurement, 1 to 64 (default 16)"},
    {"--format", 0, "FORMAT", &Options::format, 0, 0, "text|json", kWithOffset,
     "text (default) or json, one line either way"},
    {"--timeout", 't', "SECONDS", &Options::timeoutS, 0.001, kMaxTimeoutS, "", 0,
     "for each call, reading the reply included\n"
     "(default 30)"},
    {"--cacert", 0, "FILE", &Options::caFile, 0, 0, "", 0,
     "trust the certificate authorities in FILE (PEM) for\n"
     "https; without it CURL_CA_BUNDLE, then SSL_CERT_FILE"},
    {"--version", 'V', "", &Options::version, 0, 0, "", 0, "show the version"},
    {"--help", 'h', "", &Options::help, 0, 0, "", 0, "show this text"},
};

// --help stays within 80 columns: every name fits the left column and
// every help line the right one.
constexpr bool HelpFits() {
  for (const OptionRow& row : kOptionTable) {
    if (6 + row.name.size() + 1 + row.value.size() >= kHelpColumn) return false;
    std::string_view help = row.help;
    while (!help.empty()) {
      const std::size_t cut = std::min(help.find('\n'), help.size());
      if (cut > kHelpWidth) return false;
      help.remove_prefix(std::min(cut + 1, help.size()));
    }
  }
  return true;
}
static_assert(HelpFits(), "an option's --help line is wider than 80 columns");

std::string NameOf(const OptionRow& row) {
  std::string name;
  if (row.letter != 0) name.append(1, '-').append(1, row.letter).append(1, '/');
  return name.append(row.name);
}

void PrintUsage(std::ostream& out) {
  out << "usage: soap-time [--watch] [URL]\n"
         "       soap-time --offset [--samples N] [--format text|json] [URL]\n"
         "       soap-time --check -w SECONDS -c SECONDS [--samples N] [URL]\n"
         "Asks the GetRemoteTime service at URL for its time and prints it; the default\n"
         "URL is "
      << tarvo::kDefaultServiceUrl << "\n";
  for (const OptionRow& row : kOptionTable) {
    std::string left = "  ";
    if (row.letter == 0) {
      left += "    ";
    } else {
      left.append(1, '-').append(1, row.letter).append(", ");
    }
    left += row.name;
    if (!row.value.empty()) left.append(1, ' ').append(row.value);
    left.resize(std::max(left.size() + 1, kHelpColumn), ' ');
    std::string_view help = row.help;
    for (bool first = true; !help.empty(); first = false) {
      const std::size_t cut = std::min(help.find('\n'), help.size());
      out << (first ? left : std::string(kHelpColumn, ' ')) << help.substr(0, cut) << '\n';
      help.remove_prefix(std::min(cut + 1, help.size()));
    }
  }
  out << "Exit status: 0 a time was printed or measured, 1 a SOAP fault, 2 any other\n"
         "failure, 64 bad usage; with --check 0 to 3 as above.\n";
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

// Stores a row's value, or says why it is not one the row allows.
std::string Store(const OptionRow& row, const std::string& value, Options& o) {
  struct Visitor {
    const OptionRow& row;
    const std::string& value;
    Options& o;
    std::string operator()(bool Options::*field) const {
      o.*field = true;
      return "";
    }
    std::string operator()(int Options::*field) const {
      int n = 0;
      const char* end = value.data() + value.size();
      const auto r = std::from_chars(value.data(), end, n);
      if (r.ec != std::errc() || r.ptr != end || n < row.low || n > row.high) {
        return std::string(row.name) + " needs a whole number from " + tarvo::Shortest(row.low) +
               " to " + tarvo::Shortest(row.high);
      }
      o.*field = n;
      return "";
    }
    std::string Range() const {
      return row.high == kNoLimit
                 ? ", " + tarvo::Shortest(row.low) + " or more"
                 : " from " + tarvo::Shortest(row.low) + " to " + tarvo::Shortest(row.high);
    }
    std::string operator()(double Options::*field) const {
      const auto s = Seconds(value);
      if (!s || *s < row.low || *s > row.high) {
        return std::string(row.name) + " needs a number of seconds" + Range();
      }
      o.*field = *s;
      return "";
    }
    std::string operator()(std::optional<double> Options::*field) const {
      const auto s = Seconds(value);
      if (!s || *s < row.low || *s > row.high) {
        return std::string(row.name) + " needs a number of seconds" + Range();
      }
      o.*field = *s;
      return "";
    }
    std::string operator()(std::string Options::*field) const {
      if (!row.choices.empty()) {
        std::string_view words = row.choices;
        for (std::size_t bar = 0; bar != std::string_view::npos; words.remove_prefix(bar + 1)) {
          bar = words.find('|');
          if (words.substr(0, bar) == value) {
            o.*field = value;
            return "";
          }
        }
        std::string list(row.choices);
        std::replace(list.begin(), list.end(), '|', ' ');
        return std::string(row.name) + " is one of: " + list;
      }
      o.*field = value;
      return "";
    }
  };
  return std::visit(Visitor{row, value, o}, row.field);
}

// The options, or the one line that says why they are unusable.
struct Parsed {
  Options options;
  std::string problem;  // "" when usable
};

const OptionRow* FindRow(std::string_view arg) {
  for (const OptionRow& row : kOptionTable) {
    if (arg == row.name ||
        (row.letter != 0 && arg.size() == 2 && arg[0] == '-' && arg[1] == row.letter)) {
      return &row;
    }
  }
  return nullptr;
}

Parsed ParseOptions(int argc, char** argv) {
  Parsed parsed;
  Options& o = parsed.options;
  bool haveUrl = false;
  std::vector<const OptionRow*> seen;
  auto fail = [&parsed](std::string problem) {
    if (parsed.problem.empty()) parsed.problem = std::move(problem);
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inlineValue;
    if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      inlineValue = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    } else if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-') {
      inlineValue = arg.substr(2);  // -w0.5, as getopt reads it
      arg = arg.substr(0, 2);
    }
    if (arg == "--") {
      if (i + 2 == argc && !haveUrl) {
        o.url = argv[++i];
        haveUrl = true;
      } else if (i + 1 != argc) {
        fail("one URL at most");
      }
      continue;
    }
    if (arg.empty() || arg[0] != '-') {
      if (haveUrl) fail("more than one URL");
      o.url = arg;
      haveUrl = true;
      continue;
    }
    const OptionRow* row = FindRow(arg);
    if (row == nullptr) {
      fail("unknown option " + std::string(argv[i]));
      continue;
    }
    std::string value;
    if (row->value.empty()) {
      if (inlineValue) {
        // "-hV" is not read as two flags: one flag per word.
        fail(std::string(row->name) + " takes no value");
        continue;
      }
    } else if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      fail(NameOf(*row) + " needs " + std::string(row->value));
      continue;
    }
    seen.push_back(row);
    if (std::string why = Store(*row, value, o); !why.empty()) fail(why);
  }

  if (o.watch + o.offset + o.check > 1) fail("--watch, --offset and --check go one at a time");
  o.mode = o.check ? Mode::kCheck : o.offset ? Mode::kOffset : o.watch ? Mode::kWatch : Mode::kOnce;
  const unsigned mode = o.check ? kWithCheck : o.offset ? kWithOffset : 0;
  for (const OptionRow* row : seen) {
    if (row->with != 0 && (row->with & mode) == 0) {
      fail(std::string(row->name) + " goes with " +
           (row->with == kWithCheck    ? "--check"
            : row->with == kWithOffset ? "--offset"
                                       : "--offset or --check"));
    }
  }
  if (o.check) {
    for (const auto& [flag, value] : {std::pair{"-w/--warn", o.warnS}, {"-c/--crit", o.critS}}) {
      if (!value) fail(std::string("--check needs ") + flag + " SECONDS");
    }
    if (o.warnS && o.critS && *o.warnS > *o.critS) {
      fail("--warn " + tarvo::Shortest(*o.warnS) + " is above --crit " + tarvo::Shortest(*o.critS) +
           ": WARNING could never show");
    }
  }
  // As curl does: the flag, else CURL_CA_BUNDLE, else SSL_CERT_FILE.
  if (!o.caFile.empty() || std::find_if(seen.begin(), seen.end(), [](const OptionRow* r) {
                             return r->name == "--cacert";
                           }) != seen.end()) {
    if (o.caFile.empty() || access(o.caFile.c_str(), R_OK) != 0) {
      fail("--cacert " + o.caFile + " is not a readable file");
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
        // The server's reason phrase says more than the box's text.
        const std::string reason = tarvo::TerminalSafe(details.statusText);
        outcome.text = "HTTP " + std::to_string(details.status) + " from " + outcome.shownUrl +
                       ": " + (reason.empty() ? outcome.text : reason);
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
  std::string_view fewerBecause;  // see tarvo::SampleCount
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
    if (!next) {
      m.fewerBecause = "ticks";
      break;
    }
    const tarvo::ProbePlanner::Probe& probe = *next;
    const SteadyClock::time_point sendAt =
        SteadyClock::now() + std::chrono::microseconds(probe.sendUs - nowUs);
    std::int64_t slowestUs = 0;
    for (const tarvo::ClockSample& sample : planner.Samples()) {
      slowestUs = std::max(slowestUs, sample.DelayUs());
    }
    const auto margin = std::max<SteadyClock::duration>(
        kLastCallMargin, std::chrono::microseconds(kLastCallTrips * slowestUs));
    if (!probe.opening && sendAt > end - margin) {
      m.fewerBecause = "budget";
      break;
    }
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
  if (m.samples == o.samples) m.fewerBecause = {};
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
  if (o.format == "json") {
    return {kExitTime,
            tarvo::OffsetJson(m.shownUrl, m.remoteSecond, m.estimate,
                              {o.samples, m.samples, m.fewerBecause}),
            ""};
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
  if (options.help) {
    PrintUsage(std::cout);
    return 0;
  }
  if (options.version) {
    std::cout << "soap-time " << TARVO_VERSION << '\n';
    return 0;
  }
  if (!parsed.problem.empty()) {
    // A monitor reads one line on stdout, whatever went wrong.
    const std::string line = parsed.problem + " (see soap-time --help)";
    if (options.mode == Mode::kCheck) {
      return Finish({kExitUnknown, tarvo::UnknownLine(line).line, ""});
    }
    std::cerr << "soap-time: " << line << '\n';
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
