/*
 * Checks the access log from the text of one line up to the file and the thread behind it. The
 * format cases call FormatAccessLine directly and need no file, while the others open a log or a
 * bare LineSink on a temporary file or a pipe, write to it and read the bytes back. A sink's own
 * thread does the writing, so a test has to destroy the log or flush it before it looks at the
 * result. The pipe case also captures standard error, where drops are reported, and checks that
 * kept and dropped lines add up to those written.
 */
#include "host/telemetry/AccessLog.h"

#include "host/telemetry/ErrorLog.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

namespace host {
namespace {

class AccessLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected stamps all end in +0000, so the zone is fixed here instead of taken from the
    // machine; tzset makes the C library read the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

// The common format, and the combined one: the common line, then the
// Referer and User-Agent, escaped the same way, "-" for one not sent (the
// common line never shows them).
TEST_F(AccessLogTest, CommonAndCombinedFormatLines) {
  constexpr std::time_t when = 971185536;  // 10 Oct 2000 13:45:36 UTC
  const std::string get = "127.0.0.1 - - [10/Oct/2000:13:45:36 +0000] \"GET / HTTP/1.1\" 200 5";
  // Differs from the request behind get only in the last two fields, so those cases can share one
  // expected common line and state just their tail.
  const auto sent = [](std::string referer, std::string userAgent) {
    return AccessRecord{"127.0.0.1", when, "GET / HTTP/1.1", 200, 5, referer, userAgent};
  };
  struct Case {
    const char* name;
    AccessRecord record;
    std::string line;
    // What the combined format adds for a record that sets neither field; the cases that give only
    // five values rely on this default.
    std::string combinedTail = " \"-\" \"-\"";
  } cases[] = {
      {"a SOAP call",
       {"127.0.0.1", when, "POST /TarvoSoap/TarvoSoapExtension.dll HTTP/1.1", 200, 352},
       "127.0.0.1 - - [10/Oct/2000:13:45:36 +0000] "
       "\"POST /TarvoSoap/TarvoSoapExtension.dll HTTP/1.1\" 200 352"},
      {"no body shows a dash",
       {"::1", when, "GET /x?a=1 HTTP/1.0", 500, 0},
       "::1 - - [10/Oct/2000:13:45:36 +0000] \"GET /x?a=1 HTTP/1.0\" 500 -"},
      {"quotes, backslashes and control bytes cannot forge a line",
       {"127.0.0.1", when, "GET /\"\\\n\x7f\xc3\xa9 HTTP/1.1", 404, 10},
       "127.0.0.1 - - [10/Oct/2000:13:45:36 +0000] "
       "\"GET /\\\"\\\\\\x0A\\x7F\\xC3\\xA9 HTTP/1.1\" 404 10"},
      {"unknown client", {"", when, "", 413, 18}, "- - - [10/Oct/2000:13:45:36 +0000] \"\" 413 18"},
      {"Referer and User-Agent", sent("http://a.example/", "curl/8.0"), get,
       " \"http://a.example/\" \"curl/8.0\""},
      {"a forged Referer or User-Agent", sent("x\"\n", "a\\b"), get, " \"x\\\"\\x0A\" \"a\\\\b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatAccessLine(c.record), c.line);
    EXPECT_EQ(FormatAccessLine(c.record, true), c.line + c.combinedTail);
  }
}

TEST_F(AccessLogTest, FileGetsWholeLinesFromManyThreads) {
  const testsupport::TempFolder folder("isapihost-access");
  ASSERT_FALSE(folder.Path().empty());
  const auto path = folder.Path() / "access.log";
  {
    std::string error;
    auto log = AccessLog::Open(path.string(), error);
    ASSERT_TRUE(log) << error;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&log] {
        // Every record is the same and carries time 0, so a line torn or mixed by two threads
        // cannot match the one expected text. Eight threads of 100 lines make the 800 counted
        // below.
        for (int i = 0; i < 100; ++i) log->Write({"127.0.0.1", 0, "GET / HTTP/1.1", 200, 1});
      });
    }
    // The threads use log by reference, so they have to end before the block does. Leaving the
    // block destroys the log, and only then is the file complete for reading.
    for (auto& thread : threads) thread.join();
  }
  std::ifstream in(path);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_EQ(line, "127.0.0.1 - - [01/Jan/1970:00:00:00 +0000] \"GET / HTTP/1.1\" 200 1");
  }
  EXPECT_EQ(lines, 800);

  std::string error;
  EXPECT_FALSE(AccessLog::Open("/nonexistent-dir/access.log", error));
  EXPECT_NE(error.find("cannot open '/nonexistent-dir/access.log'"), std::string::npos) << error;
}

TEST_F(AccessLogTest, ReopenWritesANewFileAfterARename) {
  const testsupport::TempFolder folder("isapihost-reopen");
  ASSERT_FALSE(folder.Path().empty());
  const std::filesystem::path& dir = folder.Path();
  const auto path = dir / "access.log";
  std::string error;
  auto log = AccessLog::Open(path.string(), error);
  ASSERT_TRUE(log) << error;
  const auto line = [](const char* target) {
    return AccessRecord{"127.0.0.1", 0, std::string("GET ") + target + " HTTP/1.1", 200, 1};
  };
  log->Write(line("/one"));
  // A rename changes the name but not the open file, so the log's handle goes on pointing at what
  // is now access.log.1 until Reopen opens the path afresh.
  std::filesystem::rename(path, dir / "access.log.1");
  log->Write(line("/two"));  // still the renamed file, as logrotate expects
  ASSERT_TRUE(log->Reopen(error)) << error;
  log->Write(line("/three"));
  ASSERT_TRUE(log->Flush(std::chrono::seconds(30)));  // lines are written by the sink's thread
  const auto read = [](const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
  };
  EXPECT_EQ(read(dir / "access.log.1"),
            "127.0.0.1 - - [01/Jan/1970:00:00:00 +0000] \"GET /one HTTP/1.1\" 200 1\n"
            "127.0.0.1 - - [01/Jan/1970:00:00:00 +0000] \"GET /two HTTP/1.1\" 200 1\n");
  EXPECT_EQ(read(path),
            "127.0.0.1 - - [01/Jan/1970:00:00:00 +0000] \"GET /three HTTP/1.1\" 200 1\n");

  // A file that cannot be opened again keeps the old one in use.
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(log->Reopen(error));
  EXPECT_NE(error.find("cannot reopen"), std::string::npos) << error;
  log->Write(line("/four"));  // no crash, no lost handle

  auto out = AccessLog::Open("-", error);
  EXPECT_TRUE(out->Reopen(error)) << "standard output stays as it is";
}

TEST_F(AccessLogTest, SinkNobodyReadsDropsLinesAndNeverBlocksTheWriters) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string expected =
      "127.0.0.1 - - [01/Jan/1970:00:00:00 +0000] \"GET / HTTP/1.1\" 200 1";
  // A line is 65 characters and a line end, so 40,000 of them come to 2,640,000 bytes.
  constexpr int kLines = 40'000;  // some 3 MB: past the pipe and the backlog
  ::testing::internal::CaptureStderr();
  std::uint64_t dropped = 0;
  std::string got;
  {
    std::string error;
    // Opening the descriptor through /proc gives the log a write end of its own. The test can then
    // close its copy, which leaves the log as the only writer, and the reader sees the end of the
    // pipe when the log closes.
    auto log = AccessLog::Open("/proc/self/fd/" + std::to_string(fds[1]), error);
    ASSERT_TRUE(log) << error;
    ::close(fds[1]);
    // The writers finish although nobody reads; the budget only keeps a
    // regression from hanging the suite.
    auto writers = std::async(std::launch::async, [&log] {
      for (int i = 0; i < kLines; ++i) log->Write({"127.0.0.1", 0, "GET / HTTP/1.1", 200, 1});
    });
    ASSERT_EQ(writers.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Taken after the last Write has returned and before anybody reads, so this number can be held
    // against the lines that arrive later.
    dropped = log->Dropped();
    EXPECT_GT(dropped, 0u);
    // Once read again, what was kept arrives; closing the log ends the pipe.
    auto reader = std::async(std::launch::async, [&] {
      char buffer[65536];
      for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) got.append(buffer, n);
    });
    // The reader has to be running by now: the pipe is full, and the lines still held have nowhere
    // to go until somebody empties it.
    log.reset();
    reader.get();
  }
  ::close(fds[0]);
  EXPECT_TRUE(FlushLog(std::chrono::seconds(30)));  // the reports go out on their own thread
  const std::string reports = ::testing::internal::GetCapturedStderr();

  std::istringstream lines(got);
  std::uint64_t kept = 0;
  for (std::string line; std::getline(lines, line); ++kept) ASSERT_EQ(line, expected);
  EXPECT_EQ(kept + dropped, static_cast<std::uint64_t>(kLines));
  // Every drop is told, in few lines.
  std::uint64_t told = 0;
  std::istringstream reportLines(reports);
  for (std::string line; std::getline(reportLines, line);) {
    unsigned long long count = 0;
    // A result of 1 means the prefix matched and a number followed it. Any other text on standard
    // error fails the test here.
    ASSERT_EQ(std::sscanf(line.c_str(), "isapihost: access log: %llu lines dropped", &count), 1)
        << line;
    told += count;
  }
  EXPECT_EQ(told, dropped);
}

TEST(LineSinkTest, ReopenSendsTheNextLinesToTheNewFileAndLosesNone) {
  const testsupport::TempFolder folder("isapihost-sink");
  ASSERT_FALSE(folder.Path().empty());
  const auto first = folder.Path() / "one.log";
  const auto second = folder.Path() / "two.log";
  constexpr int kLines = 2000;
  {
    LineSink sink(std::fopen(first.c_str(), "a"), true, "test log");
    std::thread writer([&] {
      for (int i = 0; i < kLines; ++i) sink.Write("line " + std::to_string(i) + "\n");
    });
    // Runs while the writer is still busy, so the switch may fall between any two lines. That is
    // why the check below takes both files together and does not ask which line went where.
    sink.Reopen(std::fopen(second.c_str(), "a"), true);
    writer.join();
  }
  // One flag for each number written: a flag already set shows a line written twice, and one still
  // unset at the end shows a lost line.
  std::vector<bool> seen(kLines, false);
  for (const auto& path : {first, second}) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
      int n = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "line %d", &n), 1) << line;
      // The range is checked before n is used, because indexing the vector does no check of its
      // own.
      ASSERT_GE(n, 0);
      ASSERT_LT(n, kLines);
      EXPECT_FALSE(seen[n]) << n;
      seen[n] = true;
    }
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kLines);
}

}  // namespace
}  // namespace host
