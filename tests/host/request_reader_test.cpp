#include "host/RequestReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host {
namespace {

// Reads input as a connection does, in reads of piece bytes: the targets
// of the requests read whole, then the refusal's status (or 0).
std::pair<std::vector<std::string>, unsigned> Read(const std::string& input, std::size_t piece) {
  RequestReader reader(64);
  std::vector<std::string> targets;
  std::string pending;
  std::size_t offset = 0;
  std::size_t fed = 0;
  for (;;) {
    std::size_t used = 0;
    const auto progress = reader.Read(std::string_view(pending).substr(offset), used);
    offset += used;
    switch (progress) {
      case RequestReader::Progress::kMore:
        if (fed == input.size()) return {targets, 0};
        pending.append(input.substr(fed, piece));
        fed = std::min(input.size(), fed + piece);
        break;
      case RequestReader::Progress::kHead: break;
      case RequestReader::Progress::kDone:
        targets.push_back(reader.Request().target + " " + reader.Request().body);
        reader.Next();
        break;
      case RequestReader::Progress::kRefused: return {targets, reader.RefusalStatus()};
    }
  }
}

TEST(RequestReaderTest, TheSameWhateverTheReadsAreCutInto) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> targets;
    unsigned status;
  } cases[] = {
      {"two pipelined requests",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi"
       "GET /b HTTP/1.1\r\nHost: h\r\n\r\n",
       {"/a hi", "/b "},
       0},
      {"a chunked body with extensions and a trailer",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2;x=1\r\nab\r\n1\r\nc\r\n0\r\nT: v\r\n\r\n",
       {"/c abc"},
       0},
      {"an empty chunked body, then the next request",
       "POST /e HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
       "GET /f HTTP/1.1\r\nHost: h\r\n\r\n",
       {"/e ", "/f "},
       0},
      {"a folded line, also once the line before it is read",
       "GET /a HTTP/1.1\r\nHost: h\r\nX-A: one\r\n two\r\n\r\n",
       {},
       400},
      {"a folded line right after the request line",
       "GET /a HTTP/1.1\r\n\tHost: h\r\n\r\n",
       {},
       400},
      {"a body whose first byte is a blank",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n x",
       {"/a  x"},
       0},
      {"another version", "GET /a HTTP/2.0\r\nHost: h\r\n\r\n", {}, 505},
      {"a body past the limit",
       "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 65\r\n\r\n",
       {},
       413},
      {"a chunk past the limit",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n41\r\n",
       {},
       413},
      {"a head past its limit",
       "GET /a HTTP/1.1\r\nHost: h\r\nX-A: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n",
       {},
       431},
      {"after a refusal nothing more is read",
       "GET /a HTTP/1.1\r\nHost: a b\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n",
       {},
       400},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, c.input.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(piece));
      const auto [targets, status] = Read(c.input, piece);
      EXPECT_EQ(targets, c.targets);
      EXPECT_EQ(status, c.status);
    }
  }
}

}  // namespace
}  // namespace host
