#pragma once
// soap-time's modes: what each prints and the code it exits with.

#include "client/SoapTimeOptions.h"

#include <string>

namespace soaptime {

// What a run of the program ends with: lines for stdout and stderr, and the code.
struct Ending {
  int code = 0;
  std::string out;
  std::string err;
  // A measurement was given up while its thread still ran: end with _exit.
  bool abandoned = false;
};

// Plain and --watch: the time line of each call, printed as it comes.
Ending RunOnceOrWatch(const Options& o);
// --offset: one line for one URL; a table, an array or metrics for several.
Ending RunOffset(const Options& o);
// --check: one monitoring result, for one URL or all of them.
Ending RunCheck(const Options& o);

}  // namespace soaptime
