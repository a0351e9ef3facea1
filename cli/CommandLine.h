#pragma once
// The command-line parser isapihost and soap-time share: words read against
// a table of flags, "--name value", "--name=value" and "-x" forms alike.
// Each program keeps its own table of what a flag does and how it is shown;
// this reads the words and says which row each one is, so the two programs
// never disagree on how a command line splits.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// One flag as the parser sees it.
struct Flag {
  std::string_view name;    // "--timeout"
  char letter = 0;          // 't' for "-t", 0 for none
  bool takesValue = false;  // false: a switch
};

// The forms a program accepts besides "--name value" and "--name=value".
struct Style {
  // "-t5" is -t with the value 5, and "-t" takes the next word, as getopt
  // reads them; otherwise a short flag is a switch and "-x=1" is unknown.
  bool shortValues = false;
  // "--" ends the flags: every later word is an operand.
  bool endOfFlags = false;
};

// One thing the words say, in the order they say it.
struct Word {
  enum class Kind {
    kFlag,          // row's flag, with value (empty for a switch)
    kOperand,       // text: a word that is no flag
    kUnknown,       // text: a word that looks like a flag and is none
    kValueRefused,  // a switch given a value ("--help=1")
    kValueMissing,  // the last word is a flag that needs a value
  };
  Kind kind = Kind::kOperand;
  std::size_t row = 0;  // kFlag, kValueRefused, kValueMissing: the table row
  std::string given;    // the flag's name as written ("-t", "--timeout")
  std::string text;     // kFlag: the value; kOperand, kUnknown: the word
};

// Reads args (without the program's name) against flags. Never fails: what
// is wrong comes back as a word of that kind, and the words after it are
// read as well, so a program may report the first problem or look further.
std::vector<Word> Parse(std::span<const std::string> args, std::span<const Flag> flags,
                        Style style = {});

}  // namespace cli
