#pragma once
// The Prometheus text exposition format (version 0.0.4), written line by
// line: every family's HELP and TYPE, its samples, label values escaped
// and numbers written one way.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace exposition {

// One label of a sample: name="value".
struct Label {
  std::string_view name;
  std::string_view value;
};

class Exposition {
 public:
  // Appends to out.
  explicit Exposition(std::string& out) : out_(out) {}

  // A family's HELP and TYPE lines; type is "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // One sample of the family begun last.
  void Sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  // One sample whose value the caller wrote already (a fixed number of decimals).
  void SampleText(std::string_view name, std::initializer_list<Label> labels,
                  std::string_view value);
  // A family of one sample without labels.
  void One(std::string_view name, std::string_view type, std::string_view help,
           std::uint64_t value);
  void One(std::string_view name, std::string_view type, std::string_view help, double value);

 private:
  std::string& out_;
};

// A number as the exposition writes it, also as a label value ("le"): up
// to 15 significant digits, "+Inf" and "-Inf" for the infinities.
std::string ExpositionNumber(double value);

}  // namespace exposition
