/*
 * Appends metric families and their samples to a string owned by the caller, which must outlive
 * the Exposition. Family writes the two header lines, and both Sample overloads format their
 * number and pass it to SampleText, which alone writes sample lines. Call Family before its
 * samples, as One does.
 */
#include "exposition/Exposition.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace exposition {

std::string ExpositionNumber(double value) {
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[32];
  // Fifteen digits hide binary noise: 0.1 + 0.2 prints as 0.3.
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void Exposition::SampleText(std::string_view name, std::initializer_list<Label> labels,
                            std::string_view value) {
  out_.append(name);
  // Also records whether a label was written: it turns into a comma after the first, so with no
  // labels neither brace appears.
  char separator = '{';
  for (const Label& label : labels) {
    out_.append(1, separator).append(label.name).append("=\"");
    // Backslash, quote and line break escaped.
    for (char c : label.value) {
      if (c == '\\' || c == '"') {
        out_.append(1, '\\').append(1, c);
      } else if (c == '\n') {
        out_.append("\\n");
      } else {
        out_.append(1, c);
      }
    }
    out_.append("\"");
    separator = ',';
  }
  if (separator == ',') out_.append("}");
  out_.append(" ").append(value).append("\n");
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels,
                        std::uint64_t value) {
  char text[24];
  // to_chars adds no terminating zero, so the length is taken from its end pointer; the largest
  // value has 20 digits and fits.
  SampleText(name, labels,
             std::string_view(text, std::to_chars(text, text + sizeof text, value).ptr - text));
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  SampleText(name, labels, ExpositionNumber(value));
}

void Exposition::One(std::string_view name, std::string_view type, std::string_view help,
                     std::uint64_t value) {
  Family(name, type, help);
  Sample(name, {}, value);
}

void Exposition::One(std::string_view name, std::string_view type, std::string_view help,
                     double value) {
  Family(name, type, help);
  Sample(name, {}, value);
}

}  // namespace exposition
