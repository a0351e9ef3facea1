/*
 * Formats access records as text lines and appends them to a file or standard output. Write builds
 * its line before taking the mutex, then writes and flushes under it, so lines from several
 * threads do not mix. Reopen swaps the stream under the same mutex while writers go on.
 */
#include "host/AccessLog.h"

#include <cerrno>
#include <cstring>

namespace host {

std::string FormatAccessLine(const AccessRecord& record) {
  std::tm local{};
  localtime_r(&record.when, &local);
  char when[64];
  std::strftime(when, sizeof when, "%d/%b/%Y:%H:%M:%S %z", &local);

  std::string request;
  for (unsigned char c : record.requestLine) {
    // Escaping keeps the request inside its quotes and on one line: a quote gains a backslash, a
    // line feed becomes \x0A.
    if (c == '"' || c == '\\') {
      request += '\\';
      request += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      request += hex;
    } else {
      request += static_cast<char>(c);
    }
  }
  std::string line = (record.remoteAddr.empty() ? "-" : record.remoteAddr) + " - - [" + when +
                     "] \"" + request + "\" " + std::to_string(record.status) + " " +
                     (record.bytes == 0 ? "-" : std::to_string(record.bytes));
  return line;
}

std::unique_ptr<AccessLog> AccessLog::Open(const std::string& target, std::string& error) {
  if (target == "-") return std::unique_ptr<AccessLog>(new AccessLog(target, stdout, false));
  std::FILE* file = std::fopen(target.c_str(), "a");
  if (file == nullptr) {
    error = "--access-log: cannot open '" + target + "': " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<AccessLog>(new AccessLog(target, file, true));
}

AccessLog::~AccessLog() {
  if (owned_) std::fclose(file_);
}

void AccessLog::Write(const AccessRecord& record) {
  std::string line = FormatAccessLine(record) + "\n";
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

bool AccessLog::Reopen(std::string& error) {
  if (!owned_) return true;
  // Opened before the swap, so on failure the old stream stays in use.
  std::FILE* file = std::fopen(target_.c_str(), "a");
  if (file == nullptr) {
    error = "access log: cannot reopen '" + target_ + "': " + std::strerror(errno);
    return false;
  }
  std::FILE* old = nullptr;
  {
    std::lock_guard lock(mutex_);
    old = file_;
    file_ = file;
  }
  // Writers use file_ only under the mutex, so after the swap none still holds the old stream.
  std::fclose(old);
  return true;
}

}  // namespace host
