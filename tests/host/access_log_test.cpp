#include "host/AccessLog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace host {
namespace {

class AccessLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(AccessLogTest, CommonLogFormatLines) {
  const std::time_t when = 971185536;  // 10 Oct 2000 13:45:36 UTC
  struct Case {
    const char* name;
    AccessRecord record;
    const char* line;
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
      {"unknown client", {"", when, "", 413, 18},
       "- - - [10/Oct/2000:13:45:36 +0000] \"\" 413 18"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatAccessLine(c.record), c.line);
  }
}

TEST_F(AccessLogTest, FileGetsWholeLinesFromManyThreads) {
  auto path = std::filesystem::temp_directory_path() /
              ("isapihost-access-" + std::to_string(::getpid()) + ".log");
  std::filesystem::remove(path);
  {
    std::string error;
    auto log = AccessLog::Open(path.string(), error);
    ASSERT_TRUE(log) << error;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&log] {
        for (int i = 0; i < 100; ++i) log->Write({"127.0.0.1", 0, "GET / HTTP/1.1", 200, 1});
      });
    }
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
  std::filesystem::remove(path);

  std::string error;
  EXPECT_FALSE(AccessLog::Open("/nonexistent-dir/access.log", error));
  EXPECT_NE(error.find("cannot open '/nonexistent-dir/access.log'"), std::string::npos) << error;
}

TEST_F(AccessLogTest, ReopenWritesANewFileAfterARename) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("isapihost-reopen-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto path = dir / "access.log";
  std::string error;
  auto log = AccessLog::Open(path.string(), error);
  ASSERT_TRUE(log) << error;
  const auto line = [](const char* target) {
    return AccessRecord{"127.0.0.1", 0, std::string("GET ") + target + " HTTP/1.1", 200, 1};
  };
  log->Write(line("/one"));
  std::filesystem::rename(path, dir / "access.log.1");
  log->Write(line("/two"));  // still the renamed file, as logrotate expects
  ASSERT_TRUE(log->Reopen(error)) << error;
  log->Write(line("/three"));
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

}  // namespace
}  // namespace host
