/*
 * Turns records of answered requests into log lines and hands them to a LineSink, which writes
 * them on its own thread. Formatting happens on the caller's thread, and Reopen swaps the file
 * beneath the sink.
 */
#include "host/telemetry/AccessLog.h"

#include "host/telemetry/LogText.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace host {

std::string FormatAccessLine(const AccessRecord& record) {
  std::tm local{};
  localtime_r(&record.when, &local);
  char when[64];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &local);

  std::string request;
  AppendLogText(request, record.requestLine, LogEscape::kQuoted);
  // Without an address, and for status 204 with no body, the line starts "- - - [" and ends "204
  // -".
  std::string line = (record.remoteAddr.empty() ? "-" : record.remoteAddr) + " - - [" + when +
                     "] \"" + request + "\" " + std::to_string(record.status) + " " +
                     (record.bytes == 0 ? "-" : std::to_string(record.bytes));
  return line;
}

std::unique_ptr<AccessLog> AccessLog::Open(const std::string& target, std::string& error) {
  // Standard output is not owned, so the sink does not close it and Reopen leaves it alone.
  if (target == "-") return std::unique_ptr<AccessLog>(new AccessLog(target, stdout, false));
  std::FILE* file = std::fopen(target.c_str(), "a");
  if (file == nullptr) {
    error = "--access-log: cannot open '" + target + "': " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<AccessLog>(new AccessLog(target, file, true));
}

AccessLog::AccessLog(std::string target, std::FILE* file, bool owned)
    : target_(std::move(target)), owned_(owned), sink_(file, owned, "access log") {}

AccessLog::~AccessLog() = default;

// The break goes in with its line in one call, so lines from different threads cannot mix.
void AccessLog::Write(const AccessRecord& record) { sink_.Write(FormatAccessLine(record) + "\n"); }

std::uint64_t AccessLog::Dropped() const { return sink_.Dropped(); }

bool AccessLog::Flush(std::chrono::milliseconds timeout) { return sink_.Flush(timeout); }

bool AccessLog::Reopen(std::string& error) {
  if (!owned_) return true;
  std::FILE* file = std::fopen(target_.c_str(), "a");
  if (file == nullptr) {
    error = "access log: cannot reopen '" + target_ + "': " + std::strerror(errno);
    return false;
  }
  // May wait up to kSinkDrainGrace for the old file; from here on the sink closes the new one.
  sink_.Reopen(file, true);
  return true;
}

}  // namespace host
