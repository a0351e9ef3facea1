// How the shared parser splits a command line, in each program's style: the
// two programs' own tests see only what they make of the words.
#include "cli/CommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = cli::Word::Kind;

const cli::Flag kFlags[] = {
    {"--timeout", 't', true},
    {"--help", 'h', false},
    {"--format", 0, true},
};

// A word as "kind row given text", compact enough for a table.
std::string Show(const cli::Word& w) {
  const char* kinds[] = {"flag", "operand", "unknown", "refused", "missing"};
  return std::string(kinds[static_cast<int>(w.kind)]) + " " + std::to_string(w.row) + " " +
         w.given + " " + w.text;
}

std::vector<std::string> Split(std::vector<std::string> args, cli::Style style) {
  std::vector<std::string> shown;
  for (const cli::Word& w : cli::Parse(args, kFlags, style)) shown.push_back(Show(w));
  return shown;
}

TEST(Cli, SplitsTheWordsOfEachStyle) {
  const cli::Style host{};
  const cli::Style getopt{.shortValues = true, .endOfFlags = true};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    cli::Style style;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"a value as the next word or after =",
       {"--timeout", "5", "--format=json"},
       host,
       {"flag 0 --timeout 5", "flag 2 --format json"}},
      {"a value that begins with a dash is still the value",
       {"--timeout", "-1"},
       host,
       {"flag 0 --timeout -1"}},
      {"an empty value after = is a value", {"--format="}, host, {"flag 2 --format "}},
      {"a short switch; operands in between keep their place",
       {"a", "-h", "b"},
       host,
       {"operand 0  a", "flag 1 -h ", "operand 0  b"}},
      {"without short values -t is a switch that needs its long form",
       {"-t", "5"},
       host,
       {"flag 0 -t ", "operand 0  5"}},
      {"without short values -t5 is no flag", {"-t5"}, host, {"unknown 0  -t5"}},
      {"a switch given a value", {"--help=1"}, host, {"refused 1 --help "}},
      {"the last word needs a value", {"--timeout"}, host, {"missing 0 --timeout "}},
      {"without end of flags -- is an unknown flag",
       {"--", "x"},
       host,
       {"unknown 0  --", "operand 0  x"}},
      {"a lone dash is an operand", {"-"}, host, {"operand 0  -"}},
      {"getopt: -t takes the next word or the rest of its own",
       {"-t", "5", "-t0.5"},
       getopt,
       {"flag 0 -t 5", "flag 0 -t 0.5"}},
      {"getopt: -hV is one word for -h, not two switches", {"-hV"}, getopt, {"refused 1 -h "}},
      {"getopt: after -- every word is an operand",
       {"--", "--help", "-t"},
       getopt,
       {"operand 0  --help", "operand 0  -t"}},
      {"getopt: an unknown word does not stop the reading",
       {"--bogus", "--timeout", "1"},
       getopt,
       {"unknown 0  --bogus", "flag 0 --timeout 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Split(c.args, c.style), c.words);
  }
}

}  // namespace
