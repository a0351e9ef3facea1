#pragma once
// soap-time's command line: its options, the table they are read from and
// --help made from the same table.

#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace soaptime {

enum class Mode { kOnce, kWatch, kOffset, kCheck };

// Exit codes, as --help and the man page give them.
inline constexpr int kExitTime = 0;
inline constexpr int kExitFault = 1;
inline constexpr int kExitFailure = 2;
inline constexpr int kExitUnknown = 3;  // a check that measured nothing
inline constexpr int kExitUsage = 64;   // EX_USAGE

// -t without a value given: one call's budget, and a measurement's.
inline constexpr double kCallTimeoutS = 30;
inline constexpr double kMeasureTimeoutS = 10;
inline constexpr int kDefaultSamples = 16;
inline constexpr int kDefaultParallel = 8;

struct Options {
  Mode mode = Mode::kOnce;
  // In the order given, --targets' after the command line's, each once; the
  // default service's URL when none is given.
  std::vector<std::string> urls;
  bool watch = false;
  bool offset = false;
  bool check = false;
  bool help = false;
  bool version = false;
  int samples = kDefaultSamples;
  int parallel = kDefaultParallel;
  std::string format = "text";
  std::string targets;  // --targets FILE, "" for none
  std::optional<double> warnS;
  std::optional<double> critS;
  std::optional<double> timeoutS;  // see TimeoutS
  std::string caFile;              // "" for the system's authorities only

  // -t, or the mode's default: one call's in kOnce and kWatch, one URL's
  // whole measurement in kOffset and kCheck.
  double TimeoutS() const;
};

// The options, or the one line that says why they are unusable.
struct Parsed {
  Options options;
  std::string problem;  // "" when usable
};

// Parses the arguments after the program's name; reads --targets' file.
Parsed ParseOptions(const std::vector<std::string>& args);

void PrintUsage(std::ostream& out);

// The URLs of a targets file: one a line, blanks around it ignored, empty
// lines and lines whose first non-blank is "#" skipped, and a " #" after a
// URL starts a comment. "" in problem when the file was read.
std::vector<std::string> ReadTargets(std::istream& in);

}  // namespace soaptime
