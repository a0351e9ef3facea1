/*
 * Reads the arguments in one forward pass: a word is classed by its leading dashes, split into a
 * name and an optional inline value, and looked up in the flag table. A flag that needs a value
 * and has none inline also consumes the next argument. Problems become Words, and reading goes on.
 */
#include "cli/CommandLine.h"

#include <optional>

namespace cli {
namespace {

std::optional<std::size_t> FindFlag(std::string_view name, std::span<const Flag> flags) {
  for (std::size_t i = 0; i < flags.size(); ++i) {
    const Flag& flag = flags[i];
    if (name == flag.name ||
        (flag.letter != 0 && name.size() == 2 && name[0] == '-' && name[1] == flag.letter)) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<Word> Parse(std::span<const std::string> args, std::span<const Flag> flags,
                        Style style) {
  std::vector<Word> words;
  for (std::size_t next = 0; next < args.size();) {
    const std::string& arg = args[next++];
    if (style.endOfFlags && arg == "--") {
      for (; next < args.size(); ++next) words.push_back({Word::Kind::kOperand, 0, "", args[next]});
      break;
    }
    // A lone "-" and an empty argument are operands; past this test arg[1] exists.
    if (arg.size() < 2 || arg[0] != '-') {
      words.push_back({Word::Kind::kOperand, 0, "", arg});
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inlineValue;
    if (arg[1] == '-') {
      // Cuts at the first '=': "--a=b=c" is --a with the value "b=c".
      if (const std::size_t eq = arg.find('='); eq != std::string::npos) {
        inlineValue = arg.substr(eq + 1);
        name.resize(eq);
      }
    } else if (style.shortValues && arg.size() > 2) {
      inlineValue = arg.substr(2);  // "-w0.5"
      name.resize(2);
    }
    const std::optional<std::size_t> row = FindFlag(name, flags);
    if (!row) {
      words.push_back({Word::Kind::kUnknown, 0, "", arg});
      continue;
    }
    const Flag& flag = flags[*row];
    // A short switch takes the next word only when the style says it may.
    const bool takesValue = flag.takesValue && (style.shortValues || name[1] == '-');
    if (!takesValue) {
      // "-hV" is not read as two switches: one flag a word.
      words.push_back(
          {inlineValue ? Word::Kind::kValueRefused : Word::Kind::kFlag, *row, name, ""});
    } else if (inlineValue) {
      // An empty inline value still counts: "--name=" gives "" and leaves the next word alone.
      words.push_back({Word::Kind::kFlag, *row, name, *inlineValue});
    } else if (next < args.size()) {
      // Taken whatever it looks like: in "--timeout --help", "--help" becomes the value.
      words.push_back({Word::Kind::kFlag, *row, name, args[next++]});
    } else {
      words.push_back({Word::Kind::kValueMissing, *row, name, ""});
    }
  }
  return words;
}

}  // namespace cli
