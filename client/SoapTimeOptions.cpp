/*
 * Turns the command line, an optional targets file and two environment variables into Options plus
 * the first problem found. One table, kOptionTable, drives the parser's flags, the storing of
 * values, the mode rules and the --help text. ParseOptions reads the words first, then settles the
 * mode, checks which options fit it, completes the URL list and finally checks thresholds and the
 * CA file. Problems are returned as text and nothing is printed, so the caller decides how to
 * report them.
 */
#include "client/SoapTimeOptions.h"

#include "cli/CommandLine.h"
#include "client/RemoteTimeCall.h"
#include "client/SoapTimeText.h"
#include "platform/win32/Ascii.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <istream>
#include <limits>
#include <ostream>
#include <string_view>
#include <variant>

namespace soaptime {
namespace {

constexpr double kMaxTimeoutS = 24 * 3600;
// The help texts of --samples and --parallel spell these limits out, so a change here needs one
// there.
constexpr int kMaxSamples = 64;
constexpr int kMaxParallel = 256;

// The modes an option goes with; 0 for every mode.
constexpr unsigned kWithOffset = 1;
// Bits, so a row may allow both modes: --samples carries 3, and 3 & 2 is nonzero under --check.
constexpr unsigned kWithCheck = 2;

// One option: its names, where its value goes and what it allows, and its
// lines in --help (the man page documents the same names).
struct OptionRow {
  std::string_view name;
  char letter;             // the short form, or 0
  std::string_view value;  // the value's name in --help; "" for a flag
  // The member's type selects the overload in Store, and so how the value is read and checked.
  std::variant<bool Options::*, int Options::*, std::optional<double> Options::*,
               std::string Options::*>
      field;
  // Read only for int and seconds fields; the 0, 0 in flag and text rows means nothing.
  double low;                // numbers: the least allowed
  double high;               // numbers: the most allowed
  std::string_view choices;  // words: the ones allowed, "|" between them
  unsigned with;
  std::string_view help;  // lines of at most kHelpWidth columns, "\n" between them
};

// Store compares high with this to word its message as "or more" instead of a range.
constexpr double kNoLimit = std::numeric_limits<double>::infinity();
constexpr std::size_t kHelpColumn = 25;
constexpr std::size_t kHelpWidth = 80 - kHelpColumn;

// A row's position is its identity: ReadWords hands the flags to the parser in this order and uses
// the index it gets back. An empty value name also tells the parser that the option takes no
// value, so bool fields need it empty and the others need it filled.
constexpr OptionRow kOptionTable[] = {
    {"--watch", 0, "", &Options::watch, 0, 0, "", 0,
     "ask again 250 ms after each answer, until a call fails"},
    {"--offset", 0, "", &Options::offset, 0, 0, "", 0,
     "measure the remote clock's offset from this one\n"
     "(remote minus local) with its error bound, over one\n"
     "kept-alive connection a URL"},
    {"--check", 0, "", &Options::check, 0, 0, "", 0,
     "measure as a monitoring check: OK, WARNING or\n"
     "CRITICAL by |offset| + error, exit 0, 1 or 2; a host\n"
     "that does not answer is CRITICAL; UNKNOWN, 3"},
    {"--warn", 'w', "SECONDS", &Options::warnS, 0, kNoLimit, "", kWithCheck,
     "WARNING beyond this |offset| + error (at most --crit)"},
    {"--crit", 'c', "SECONDS", &Options::critS, 0, kNoLimit, "", kWithCheck,
     "CRITICAL beyond this |offset| + error"},
    {"--samples", 0, "N", &Options::samples, 1, kMaxSamples, "", kWithOffset | kWithCheck,
     "calls of a measurement, 1 to 64 (default 16)"},
    {"--parallel", 0, "N", &Options::parallel, 1, kMaxParallel, "", kWithOffset | kWithCheck,
     "URLs measured at once, 1 to 256 (default 8)"},
    {"--targets", 0, "FILE", &Options::targets, 0, 0, "", kWithOffset | kWithCheck,
     "measure the URLs in FILE too, one a line, # comments"},
    {"--format", 0, "FORMAT", &Options::format, 0, 0, "text|json|prometheus", kWithOffset,
     "text (default), json or prometheus: one line, or\n"
     "for several URLs a table, an array or metrics"},
    {"--timeout", 't', "SECONDS", &Options::timeoutS, 0.001, kMaxTimeoutS, "", 0,
     "for each call, reading the reply included (default\n"
     "30); with --offset or --check for each URL's whole\n"
     "measurement (default 10)"},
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
    // 6 is the indent of two plus the four columns of "-w, ", and 1 the blank before the value.
    // "--timeout SECONDS" comes to 6 + 9 + 1 + 7 = 23, under 25, which leaves a blank before the
    // help text.
    if (6 + row.name.size() + 1 + row.value.size() >= kHelpColumn) return false;
    std::string_view help = row.help;
    while (!help.empty()) {
      // The last line has no newline, so find returns npos and the minimum brings it back to the
      // length. The minimum two lines down likewise keeps remove_prefix from passing the end.
      const std::size_t cut = std::min(help.find('\n'), help.size());
      if (cut > kHelpWidth) return false;
      help.remove_prefix(std::min(cut + 1, help.size()));
    }
  }
  return true;
}
static_assert(HelpFits(), "an option's --help line is wider than 80 columns");

// Gives "-w/--warn", or just "--samples" for a row without a letter.
std::string NameOf(const OptionRow& row) {
  std::string name;
  if (row.letter != 0) name.append(1, '-').append(1, row.letter).append(1, '/');
  return name.append(row.name);
}

std::optional<double> Seconds(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  // The whole text must be one number: "1.5" passes, while "", "1.5s" and " 2" do not. from_chars
  // also accepts "inf" and "nan", hence the isfinite test.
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
      // Stopping before the end refuses "16x", and a number too large for int sets ec. With
      // --samples, 64 is stored and 65 refused.
      if (r.ec != std::errc() || r.ptr != end || n < row.low || n > row.high) {
        return std::string(row.name) + " needs a whole number from " + tarvo::Shortest(row.low) +
               " to " + tarvo::Shortest(row.high);
      }
      o.*field = n;
      return "";
    }
    std::string operator()(std::optional<double> Options::*field) const {
      const auto s = Seconds(value);
      // Both bounds are inclusive: --timeout accepts 0.001 but not 0.
      if (!s || *s < row.low || *s > row.high) {
        return std::string(row.name) + " needs a number of seconds" +
               (row.high == kNoLimit
                    ? ", " + tarvo::Shortest(row.low) + " or more"
                    : " from " + tarvo::Shortest(row.low) + " to " + tarvo::Shortest(row.high));
      }
      o.*field = *s;
      return "";
    }
    std::string operator()(std::string Options::*field) const {
      if (!row.choices.empty()) {
        std::string_view words = row.choices;
        // Takes one word a turn. For "json" the first turn compares "text" and drops five
        // characters, and the second matches. After the last word bar is npos, so bar + 1 wraps to
        // 0, remove_prefix does nothing and the loop ends.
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
      // Without choices any text is stored; file names are tested later, in ParseOptions.
      o.*field = value;
      return "";
    }
  };
  return std::visit(Visitor{row, value, o}, row.field);
}

// What the words of the command line say, read into o; the first problem.
std::string ReadWords(const std::vector<std::string>& args, Options& o,
                      std::vector<const OptionRow*>& seen) {
  // Built in table order, which is what makes word.row below a valid index into kOptionTable.
  std::vector<cli::Flag> flags;
  for (const OptionRow& row : kOptionTable)
    flags.push_back({row.name, row.letter, !row.value.empty()});
  std::string problem;
  // Keeps the first problem but lets reading go on, so a later --help or --check still takes
  // effect: main looks at help and version before the problem, and at the mode to choose how to
  // report it.
  auto fail = [&problem](std::string why) {
    if (problem.empty()) problem = std::move(why);
  };
  for (const cli::Word& word : cli::Parse(args, flags, {.shortValues = true, .endOfFlags = true})) {
    const OptionRow& row = kOptionTable[word.row];
    switch (word.kind) {
      case cli::Word::Kind::kOperand: o.urls.push_back(word.text); break;
      case cli::Word::Kind::kUnknown: fail("unknown option " + word.text); break;
      // "-hV" is not read as two flags: one flag per word.
      case cli::Word::Kind::kValueRefused: fail(std::string(row.name) + " takes no value"); break;
      case cli::Word::Kind::kValueMissing:
        // Reads, for example, "-w/--warn needs SECONDS".
        fail(NameOf(row) + " needs " + std::string(row.value));
        break;
      case cli::Word::Kind::kFlag:
        // Recorded before the value is checked, so seen tells which options were given, even with
        // a bad value. An option given twice is stored twice and the last good value stands.
        seen.push_back(&row);
        if (std::string why = Store(row, word.text, o); !why.empty()) fail(why);
        break;
    }
  }
  return problem;
}

std::string ReadTargetsFile(Options& o) {
  std::ifstream in(o.targets);
  if (!in) return "--targets " + o.targets + " cannot be read: " + std::strerror(errno);
  const std::vector<std::string> urls = ReadTargets(in);
  // The end of the file also stops getline but does not set badbit; only a failed read does, and
  // the URLs gathered until then are dropped.
  if (in.bad()) return "--targets " + o.targets + " cannot be read: " + std::strerror(errno);
  // Reported as a problem, because an empty list would otherwise fall back to the default URL and
  // measure a host nobody named.
  if (urls.empty()) return "--targets " + o.targets + " names no URL";
  o.urls.insert(o.urls.end(), urls.begin(), urls.end());
  return "";
}

}  // namespace

double Options::TimeoutS() const {
  // A given --timeout wins in every mode. The defaults depend on mode, so this is meaningful only
  // once ParseOptions has set it.
  if (timeoutS) return *timeoutS;
  return mode == Mode::kOffset || mode == Mode::kCheck ? kMeasureTimeoutS : kCallTimeoutS;
}

std::vector<std::string> ReadTargets(std::istream& in) {
  std::vector<std::string> urls;
  for (std::string line; std::getline(in, line);) {
    // The carriage return is included so that files with CRLF line ends work.
    constexpr std::string_view kBlanks = " \t\r";
    // A "#" starts a comment only at the start of the line or after a blank, so a URL's fragment
    // survives. In "host/a#b # note" the first one follows "a" and is passed over, the second
    // follows a blank, and "host/a#b" is left after trimming.
    for (std::size_t at = line.find('#'); at != std::string::npos; at = line.find('#', at + 1)) {
      if (at == 0 || kBlanks.find(line[at - 1]) != std::string_view::npos) {
        line.resize(at);
        break;
      }
    }
    const std::string_view url = ascii::Trim(line, kBlanks);
    // Blank and comment-only lines add nothing. Duplicates stay in; ParseOptions removes them.
    if (!url.empty()) urls.emplace_back(url);
  }
  return urls;
}

void PrintUsage(std::ostream& out) {
  out << "usage: soap-time [--watch] [URL]\n"
         "       soap-time --offset [--samples N] [--format text|json|prometheus]\n"
         "                 [--parallel N] [--targets FILE] [URL]...\n"
         "       soap-time --check -w SECONDS -c SECONDS [--samples N] [URL]...\n"
         "Asks the GetRemoteTime service at URL for its time and prints it; the default\n"
         "URL is "
      << tarvo::kDefaultServiceUrl << "\n";
  for (const OptionRow& row : kOptionTable) {
    std::string left = "  ";
    if (row.letter == 0) {
      // Stands in for "-w, " so that the long names line up.
      left += "    ";
    } else {
      left.append(1, '-').append(1, row.letter).append(", ");
    }
    left += row.name;
    if (!row.value.empty()) left.append(1, ' ').append(row.value);
    // At least one blank follows the names even if they outgrow the column, which HelpFits rules
    // out for this table.
    left.resize(std::max(left.size() + 1, kHelpColumn), ' ');
    std::string_view help = row.help;
    for (bool first = true; !help.empty(); first = false) {
      const std::size_t cut = std::min(help.find('\n'), help.size());
      // Only the first help line carries the names; the following ones are indented to the same
      // column.
      out << (first ? left : std::string(kHelpColumn, ' ')) << help.substr(0, cut) << '\n';
      help.remove_prefix(std::min(cut + 1, help.size()));
    }
  }
  out << "Exit status: 0 a time was printed or measured, 1 a SOAP fault, 2 any other\n"
         "failure, 64 bad usage; with --check 0 to 3 as above.\n";
}

Parsed ParseOptions(const std::vector<std::string>& args) {
  Parsed parsed;
  Options& o = parsed.options;
  std::vector<const OptionRow*> seen;
  std::string problem = ReadWords(args, o, seen);
  auto fail = [&problem](std::string why) {
    if (problem.empty()) problem = std::move(why);
  };

  // The bools add up as 0 or 1, so a sum above 1 means at least two modes were asked for.
  if (o.watch + o.offset + o.check > 1) fail("--watch, --offset and --check go one at a time");
  // Set even when modes conflict, with --check first, so that main still answers a mistaken check
  // with a monitoring line.
  o.mode = o.check ? Mode::kCheck : o.offset ? Mode::kOffset : o.watch ? Mode::kWatch : Mode::kOnce;
  const unsigned mode = o.check ? kWithCheck : o.offset ? kWithOffset : 0;
  for (const OptionRow* row : seen) {
    // For example --format (1) under --check (2) gives 1 & 2 = 0 and is refused. In the plain and
    // --watch modes the mask is 0, so each restricted option is refused.
    if (row->with != 0 && (row->with & mode) == 0) {
      fail(std::string(row->name) + " goes with " +
           (row->with == kWithCheck    ? "--check"
            : row->with == kWithOffset ? "--offset"
                                       : "--offset or --check"));
    }
  }
  // Counts the operands before duplicates go, so the same URL given twice is refused here too.
  if (mode == 0 && o.urls.size() > 1) fail("several URLs go with --offset or --check");
  // The file is opened only if all is well so far. Success returns "", which leaves problem empty.
  if (problem.empty() && !o.targets.empty()) fail(ReadTargetsFile(o));
  // Must follow the targets file, or the default would be measured along with the URLs in it.
  if (o.urls.empty()) o.urls.emplace_back(tarvo::kDefaultServiceUrl);
  // A URL named twice (on the command line and in --targets) is measured
  // once, where it first stands: metrics may not repeat a series.
  std::vector<std::string> firsts;
  for (std::string& url : o.urls) {
    // Compares exact text: two spellings of one address remain two URLs.
    if (std::find(firsts.begin(), firsts.end(), url) == firsts.end())
      firsts.push_back(std::move(url));
  }
  o.urls = std::move(firsts);
  if (o.check) {
    // With both missing, --warn is the one reported, since fail keeps the first.
    for (const auto& [flag, value] : {std::pair{"-w/--warn", o.warnS}, {"-c/--crit", o.critS}}) {
      if (!value) fail(std::string("--check needs ") + flag + " SECONDS");
    }
    // Both must be present before they are compared; equal values are accepted.
    if (o.warnS && o.critS && *o.warnS > *o.critS) {
      fail("--warn " + tarvo::Shortest(*o.warnS) + " is above --crit " + tarvo::Shortest(*o.critS) +
           ": WARNING could never show");
    }
  }
  // As curl does: the flag, else CURL_CA_BUNDLE, else SSL_CERT_FILE.
  if (std::find_if(seen.begin(), seen.end(),
                   [](const OptionRow* r) { return r->name == "--cacert"; }) != seen.end()) {
    // Reached whenever the flag was given, so an empty name is a problem here and does not fall
    // through to the environment.
    if (o.caFile.empty() || access(o.caFile.c_str(), R_OK) != 0) {
      fail("--cacert " + o.caFile + " is not a readable file");
    }
  } else {
    for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
      // A variable set to nothing counts as unset, so the next one gets its turn.
      if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
        o.caFile = v;
        break;
      }
    }
  }
  // Moved last, because fail writes to the local string until here.
  parsed.problem = std::move(problem);
  return parsed;
}

}  // namespace soaptime
