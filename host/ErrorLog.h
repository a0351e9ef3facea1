#pragma once
// Lines about the host's work after start-up (the HTTP library's messages,
// rejected requests, extension failures), one per event on standard error.
// When standard error is the journal's stream (JOURNAL_STREAM names its
// device and inode), each line starts with its syslog priority, "<3>" and
// the like (sd-daemon(3)), and the journal files it at that level.

#include <chrono>
#include <string>
#include <string_view>

namespace host {

enum class Priority { Error = 3, Warning = 4, Info = 6 };

// Looks once whether standard error is the journal's stream.
void DetectJournalStream();

// "isapihost: " (or "<N>") and text, with control bytes written as \xHH, as
// one line on standard error; safe from many threads, and never waits for
// standard error (a line it cannot take is dropped and counted, LineSink).
void LogLine(Priority priority, std::string_view text);

// Waits until the lines logged so far are written out (or dropped), up to
// timeout; false when standard error is still behind.
bool FlushLog(std::chrono::milliseconds timeout);

// The line LogLine writes, with its line break; journal says whether the
// priority prefix is used.
std::string FormatLogLine(Priority priority, std::string_view text, bool journal);

}  // namespace host
