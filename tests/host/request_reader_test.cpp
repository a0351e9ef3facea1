#include "host/http/RequestReader.h"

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
  std::size_t fed = 0;
  for (;;) {
    switch (reader.Read()) {
      case RequestReader::Progress::kMore:
        if (fed == input.size()) return {targets, 0};
        reader.Feed(std::string_view(input).substr(fed, piece));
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
  const std::string next = "GET /b HTTP/1.1\r\nHost: h\r\n\r\n";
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
      // A target that is no path is refused as the request line is read.
      {"CONNECT's authority", "CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n" + next, {}, 400},
      {"OPTIONS's asterisk", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n" + next, {}, 400},
      {"a bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n" + next, {}, 400},
      {"an escaped NUL", "GET /a%00b HTTP/1.1\r\nHost: h\r\n\r\n" + next, {}, 400},
      {"an absolute-form target is its path",
       "GET http://h/a/./b HTTP/1.1\r\nHost: h\r\n\r\n",
       {"http://h/a/./b "},
       0},
      // Names that only begin with a framing header's are other fields.
      {"Hostname and Content-Length-Extra",
       "POST /a HTTP/1.1\r\nHost: h\r\nHostname: x\r\nContent-Length-Extra: 9\r\n"
       "Transfer-Encoding-Note: gzip\r\nContent-Length: 2\r\n\r\nhi" +
           next,
       {"/a hi", "/b "},
       0},
      // A head whose end has come, malformed, is refused without waiting
      // for more bytes.
      {"the last line ends in CR LF LF", "GET /a HTTP/1.1\r\nHost: h\r\n\n", {}, 400},
      {"every line ends in LF", "GET /a HTTP/1.1\nHost: h\n\n", {}, 400},
      {"the empty line is LF alone after LF", "GET /a HTTP/1.1\r\nHost: h\n\r\n", {}, 400},
      {"the empty line's CR stands alone", "GET /a HTTP/1.1\r\nHost: h\r\n\rX", {}, 400},
      {"the request line ends in LF", "GET /a HTTP/1.1\nHost: h\r\n\r\n", {}, 400},
      {"after a request read whole",
       "GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\n",
       {"/a "},
       400},
      // A line end without its partner inside the head, however the head
      // ends: a reader that takes it for a line end would see another field.
      {"a header line's LF alone, then a whole head",
       "POST /a HTTP/1.1\r\nHost: h\r\nX: a\nTransfer-Encoding: chunked\r\n"
       "Content-Length: 2\r\n\r\nhi" +
           next,
       {},
       400},
      {"a header line's CR alone, then a whole head",
       "POST /a HTTP/1.1\r\nHost: h\r\nX: a\rContent-Length: 9\r\nContent-Length: 2\r\n\r\nhi" +
           next,
       {},
       400},
      {"the request line's LF alone, then a whole head",
       "GET /a HTTP/1.1\nHost: evil\r\nHost: h\r\n\r\n" + next,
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

// A connection's reader keeps the strings of its last head's lines for the
// next head: each request still sees exactly its own lines.
TEST(RequestReaderTest, EachRequestHasItsOwnHeaderLines) {
  RequestReader reader(1024);
  // Reads one whole request (or its refusal) from text.
  auto read = [&](const std::string& text) {
    reader.Feed(text);
    RequestReader::Progress progress = reader.Read();
    if (progress == RequestReader::Progress::kHead) progress = reader.Read();
    return progress;
  };
  const std::string longValue(300, 'v');
  const struct {
    const char* name;
    std::string head;
    HeaderList lines;
  } cases[] = {
      {"four lines, one long",
       "Host: a\r\nX-Long: " + longValue + "\r\nAccept: */*\r\nX-Four: 4\r\n",
       {{"Host", "a"}, {"X-Long", longValue}, {"Accept", "*/*"}, {"X-Four", "4"}}},
      {"one line after four", "Host: b\r\n", {{"Host", "b"}}},
      {"three, longer than the room kept",
       "Host: c\r\nSOAPAction: " + longValue + "\r\nX: y\r\n",
       {{"Host", "c"}, {"SOAPAction", longValue}, {"X", "y"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(read("GET / HTTP/1.1\r\n" + c.head + "\r\n"), RequestReader::Progress::kDone);
    EXPECT_EQ(reader.Request().headers, c.lines);
    reader.Next();
  }
  // A head refused at its third line shows the two lines read before it.
  ASSERT_EQ(read("GET / HTTP/1.1\r\nHost: d\r\nX-A: 1\r\nBad Name: 2\r\n\r\n"),
            RequestReader::Progress::kRefused);
  EXPECT_EQ(reader.Request().headers, (HeaderList{{"Host", "d"}, {"X-A", "1"}}));
}

}  // namespace
}  // namespace host
