#pragma once
// Lines about the host's work after start-up (accepting that pauses,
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
// What DetectJournalStream found.
bool JournalStream();

// "isapihost: " (or "<N>") and text, with control bytes written as \xHH, as
// one line on standard error; safe from many threads, and never waits for
// standard error (a line it cannot take is dropped and counted, LineSink).
void LogLine(Priority priority, std::string_view text);

// A line about something a client did (a refused request, a refused
// connection), at Info: at most one such line a second is written; the
// others are counted, and the count is told in one line once that second
// is over (SummarizeClientFaults), so that clients never fill the log.
void NoteClientFault(std::string_view text);
// Writes the count of client lines held back, once their second is over;
// now: at once. Called a few times a second.
void SummarizeClientFaults(bool now = false);

// Waits until the lines logged so far are written out (or dropped), up to
// timeout; false when standard error is still behind.
bool FlushLog(std::chrono::milliseconds timeout);

// The line LogLine writes, with its line break; journal says whether the
// priority prefix is used.
std::string FormatLogLine(Priority priority, std::string_view text, bool journal);

}  // namespace host
