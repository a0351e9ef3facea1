#pragma once
// The access log: one line per answered request, in the Common Log Format
// or the combined one (nginx's default).

#include "host/telemetry/LineSink.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

namespace host {

struct AccessRecord {
  std::string remoteAddr;
  std::time_t when = 0;     // when the request arrived
  std::string requestLine;  // "POST /path?query HTTP/1.1", as sent
  unsigned status = 0;
  std::size_t bytes = 0;    // body bytes of the reply
  std::string referer{};    // the request's Referer and User-Agent, for the
  std::string userAgent{};  // combined format ("" when not sent)
};

// One line without its line break:
//   127.0.0.1 - - [10/Oct/2000:13:55:36 -0700] "GET / HTTP/1.1" 200 2326
// in local time. Quotes, backslashes and control bytes of the request line
// are written as \" \\ and \xHH, so a client cannot forge log lines; a
// reply without body shows its size as "-". combined appends
//   "REFERER" "USER-AGENT"
// written the same way, "-" for one not sent.
std::string FormatAccessLine(const AccessRecord& record, bool combined = false);

class AccessLog {
 public:
  // Opens target for appending ("-" is standard output), for lines in the
  // combined format or the common one. Null with error set when the file
  // cannot be opened.
  static std::unique_ptr<AccessLog> Open(const std::string& target, std::string& error,
                                         bool combined = false);
  // Whether lines carry the Referer and User-Agent.
  bool Combined() const { return combined_; }
  // Writes what waits (up to kSinkDrainGrace), then closes.
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  // Queues one line; safe from many threads at once and never waits for the
  // sink: a line the sink cannot take is dropped and counted (LineSink), and
  // the requests go on.
  void Write(const AccessRecord& record);

  // Lines dropped so far.
  std::uint64_t Dropped() const;
  // Waits until the lines written so far are out (or dropped), up to
  // timeout; false when the sink is still behind.
  bool Flush(std::chrono::milliseconds timeout);

  // Opens the file by its name again (after logrotate renamed it), so the
  // next line goes to a new file; the lines before it go to the old one, and
  // lines never go to neither. False with error set when the new file
  // cannot be opened: the old one stays in use. Nothing for standard output.
  bool Reopen(std::string& error);

 private:
  AccessLog(std::string target, std::FILE* file, bool owned, bool combined);

  const std::string target_;
  const bool owned_;
  const bool combined_;
  LineSink sink_;
};

}  // namespace host
