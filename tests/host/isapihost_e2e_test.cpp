// The real isapihost as a child process with the echoing test extension,
// over real HTTP on loopback.

#include "tests/support/HostProcess.h"

#include "tests/support/RawClient.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using testsupport::HostProcess;
using testsupport::ProcessResult;

using Reply = testsupport::HttpReply;
using testsupport::ParseHttpReply;

// Sends one request and parses whatever bytes came back. Nothing fails in here when the reply is
// missing or cut short; the caller sees that in complete and status. Get and Post ask for
// "Connection: close", so the host's close marks the end of the reply.
Reply Exchange(std::uint16_t port, const std::string& request) {
  return ParseHttpReply(testsupport::RawExchange(port, request).bytes);
}

// The extra headers are pasted in as they are, so each must be a whole line with its own CR LF.
// Content-Length is counted from the body and comes last. A test that wants the connection kept
// has to replace the "Connection: close" text in the result.
std::string Post(const std::string& target, const std::string& body,
                 const std::string& extraHeaders = "") {
  return "POST " + target +
         " HTTP/1.1\r\n"
         "Host: 127.0.0.1\r\n"
         "Connection: close\r\n"
         "Content-Type: text/xml\r\n" +
         extraHeaders + "Content-Length: " + std::to_string(body.size()) +
         "\r\n"
         "\r\n" +
         body;
}

std::string Get(const std::string& target) {
  return "GET " + target +
         " HTTP/1.1\r\n"
         "Host: 127.0.0.1\r\n"
         "Connection: close\r\n"
         "\r\n";
}

// Builds a chunked request with the given number of data bytes, in chunks of 4096 and a shorter
// last one. For 65537 bytes that is sixteen chunks of size "1000" and one of size "1", then the
// closing chunk "0". Zero bytes give the closing chunk alone.
std::string Chunked(const std::string& target, std::size_t bytes) {
  std::string request = "POST " + target +
                        " HTTP/1.1\r\n"
                        "Host: 127.0.0.1\r\n"
                        "Connection: close\r\n"
                        "Transfer-Encoding: chunked\r\n"
                        "\r\n";
  const std::size_t chunk = 4096;
  for (std::size_t sent = 0; sent < bytes; sent += chunk) {
    std::size_t n = std::min(chunk, bytes - sent);
    char size[16];
    // Chunk sizes are written in hexadecimal, so 4096 goes out as "1000".
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    request += size + std::string(n, 'c') + "\r\n";
  }
  return request + "0\r\n\r\n";
}

// Port 0 lets the system choose a free port, so hosts of tests that run side by side do not
// collide; the test learns the number from the host's listening line. The echoing extension is
// mapped at /echo, and the options a test adds go last.
std::vector<std::string> HostArgs(std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--extension",
                                   std::string("/echo=") + TEST_EXTENSION_PATH};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Starts the host and waits for its line; the test fails when it never comes.
std::unique_ptr<HostProcess> StartHost(std::vector<std::string> extra = {}) {
  auto host = std::make_unique<HostProcess>(ISAPIHOST_PATH, HostArgs(std::move(extra)));
  // An ASSERT needs a function that returns nothing, so this can only note the failure. The host
  // object is returned even when it never listened, and the calling test goes on with it.
  EXPECT_TRUE(host->WaitUntilListening()) << host->Output();
  return host;
}

// Counts line ends, so a last line without one is not counted. The checks for a single line
// thereby also require that it was finished.
int LineCount(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Each row is one request on its own connection to the same host. The rows after the throwing one
// therefore also show that an exception in the extension costs that request its reply text but not
// the process.
TEST(IsapihostTest, StatusesAndContentTypes) {
  auto host = StartHost();
  ASSERT_NE(host->Port(), 0);
  EXPECT_EQ(host->Url(), "http://127.0.0.1:" + std::to_string(host->Port()));
  struct Case {
    const char* name;
    std::string target;
    int status;
    const char* type;
    const char* bodyPart;
  } cases[] = {
      {"echo as text", "/echo", 200, "text/plain; charset=utf-8", "method=GET\n"},
      {"echo as XML", "/echo?format=xml", 200, "text/xml; charset=utf-8", "<echo>\n"},
      {"HSE_STATUS_ERROR", "/echo?status=error", 500, "text/plain; charset=utf-8",
       "extension failed\n"},
      {"another status value", "/echo?status=7", 500, "text/plain; charset=utf-8", "method="},
      {"keep-connection status", "/echo?status=2", 500, "text/plain; charset=utf-8", "method="},
      {"an exception out of the extension", "/echo?throw=1", 500, "text/plain; charset=utf-8", ""},
      {"nothing written", "/echo?empty=1", 200, "text/plain; charset=utf-8", ""},
      {"unmapped path", "/other", 404, "text/plain; charset=utf-8", "Not Found"},
      {"prefix of a longer name", "/echoes", 404, "text/plain; charset=utf-8", "Not Found"},
      {"root", "/", 404, "text/plain; charset=utf-8", "Not Found"},
      // A path that climbs above the root is refused before any route.
      {"a URL never names a file", "/../../etc/passwd", 400, "text/plain; charset=utf-8",
       "Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = Exchange(host->Port(), Get(c.target));
    ASSERT_TRUE(reply.complete) << reply.head;
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.Header("Content-Type"), c.type);
    EXPECT_NE(reply.body.find(c.bodyPart), std::string::npos) << reply.body;
    // An empty bodyPart is found in any text, so the search above proves nothing for it. When such
    // a row expects a 500, the body is compared as a whole.
    if (std::string(c.bodyPart).empty() && c.status == 500) {
      EXPECT_EQ(reply.body, "");
    }
  }
  ProcessResult result = host->Stop();
  EXPECT_EQ(result.exitCode, 0) << result.err;
}

// The path needs each step of normalising: "/other/.." cancels out, "/./" vanishes, "x/%2E%2E"
// cancels once its dots are decoded, and "%66" is an f. What is left is /echo/more/info, so the
// route is /echo and PATH_INFO is /more/info.
TEST(IsapihostTest, ExtensionSeesTheWholeRequest) {
  auto host = StartHost();
  const std::string body = "<SOAP-ENV:Envelope>\r\n\0 all bytes</SOAP-ENV:Envelope>";
  // PATH_INFO is the rest of the normalised path (RFC 3986 section 5.2.4).
  const std::string target =
      "/other/../echo/more/./x/%2E%2E/in%66o"
      "?var=REQUEST_METHOD&var=QUERY_STRING&var=PATH_INFO&var=CONTENT_TYPE"
      "&var=CONTENT_LENGTH&var=REMOTE_ADDR&var=SERVER_NAME&var=SERVER_PORT"
      "&var=SERVER_PROTOCOL&var=HTTP_SOAPACTION&var=HTTP_X_DASHED_NAME&var=HTTP_NOT_SENT"
      "&x=%41+b";
  Reply reply = Exchange(host->Port(), Post(target, body,
                                            "SOAPAction: urn:tarvo#GetRemoteTime\r\n"
                                            "X-Dashed-Name: one\r\n"
                                            "X-Dashed-Name: two\r\n"));
  ASSERT_TRUE(reply.complete);
  ASSERT_EQ(reply.status, 200);
  // Unlike the path, the query has to arrive exactly as it was sent: "%41" and "+" stay undecoded,
  // so the expected text is cut from the target itself.
  const std::string query = target.substr(target.find('?') + 1);
  const std::string size = std::to_string(body.size());
  // The echo lists its fixed fields first, then each variable in the order the query asked for it,
  // and the body last. The header sent twice is expected as one value, "one, two". The available
  // count equals the total, so the extension is handed the whole body at once and has no need to
  // read more.
  const std::string expected =
      "method=POST\n"
      "query=" +
      query +
      "\n"
      "path_info=/more/info\n"
      "content_type=text/xml\n"
      "total=" +
      size +
      "\n"
      "available=" +
      size +
      "\n"
      "read_client=0\n"
      "REQUEST_METHOD=POST\n"
      "QUERY_STRING=" +
      query +
      "\n"
      "PATH_INFO=/more/info\n"
      "CONTENT_TYPE=text/xml\n"
      "CONTENT_LENGTH=" +
      size +
      "\n"
      "REMOTE_ADDR=127.0.0.1\n"
      "SERVER_NAME=127.0.0.1\n"
      "SERVER_PORT=" +
      std::to_string(host->Port()) +
      "\n"
      "SERVER_PROTOCOL=HTTP/1.1\n"
      "HTTP_SOAPACTION=urn:tarvo#GetRemoteTime\n"
      "HTTP_X_DASHED_NAME=one, two\n"
      "HTTP_NOT_SENT=<unknown>\n"
      "body=" +
      body;
  EXPECT_EQ(reply.body, expected);
  EXPECT_EQ(host->Stop().exitCode, 0);
}

TEST(IsapihostTest, BodyLimitAtTheEdgeAndOnePast) {
  auto host = StartHost();
  // The host is started without --max-body, so this is its default limit: 65536 bytes.
  const std::size_t limit = 64 * 1024;
  {
    SCOPED_TRACE("Content-Length at the limit");
    // A body of exactly the limit is still accepted; the first length refused is 65537.
    Reply reply = Exchange(host->Port(), Post("/echo", std::string(limit, 'b')));
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("available=65536\n"), std::string::npos);
  }
  {
    SCOPED_TRACE("Content-Length one past: answered before any body byte is sent");
    testsupport::RawConnection connection(host->Port());
    ASSERT_TRUE(connection.Connected());
    ASSERT_TRUE(
        connection.Send("POST /echo HTTP/1.1\r\n"
                        "Host: 127.0.0.1\r\n"
                        "Content-Length: 65537\r\n"
                        "\r\n"));
    // The client never sends the 65537 bytes it announced, so the host has to answer from the head
    // alone and then close. A host that waited for the body would leave this read to run into its
    // ten seconds.
    Reply reply = ParseHttpReply(connection.ReadUntilClose(10s).bytes);
    ASSERT_TRUE(reply.complete) << reply.head;
    EXPECT_EQ(reply.status, 413);
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  {
    SCOPED_TRACE("a length beyond any number is no length: a bad request, not a large one");
    testsupport::RawConnection connection(host->Port());
    ASSERT_TRUE(
        connection.Send("POST /echo HTTP/1.1\r\n"
                        "Host: 127.0.0.1\r\n"
                        "Content-Length: 99999999999999999999999999\r\n"
                        "\r\n"));
    // The length has 26 digits, more than a 64-bit integer can hold. It has to fail as a malformed
    // number and give 400; if it were cut to the largest value, the reply would be a 413.
    Reply reply = ParseHttpReply(connection.ReadUntilClose(10s).bytes);
    ASSERT_TRUE(reply.complete) << reply.head;
    EXPECT_EQ(reply.status, 400);
  }
  {
    SCOPED_TRACE("chunked at the limit");
    // A chunked body announces no length, so the host has to add up the chunks as they arrive.
    // Only data counts towards the limit: the request is longer than 65536 bytes with its chunk
    // sizes and line ends, and still passes.
    Reply reply = Exchange(host->Port(), Chunked("/echo", limit));
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("total=65536\n"), std::string::npos);
  }
  {
    SCOPED_TRACE("chunked one past");
    // Sixteen full chunks reach the limit exactly, and the seventeenth, with its single byte, goes
    // over it.
    Reply reply = Exchange(host->Port(), Chunked("/echo", limit + 1));
    ASSERT_TRUE(reply.complete);
    EXPECT_EQ(reply.status, 413);
  }
  {
    SCOPED_TRACE("the host still serves after refusing");
    EXPECT_EQ(Exchange(host->Port(), Post("/echo", "x")).status, 200);
  }
  EXPECT_EQ(host->Stop().exitCode, 0);
}

TEST(IsapihostTest, MaxBodyFlagMovesTheLimit) {
  // Eight bytes pass and nine do not, whether the nine are announced by Content-Length or come as
  // one chunk, so the flag governs both ways of framing.
  auto host = StartHost({"--max-body", "8"});
  EXPECT_EQ(Exchange(host->Port(), Post("/echo", "12345678")).status, 200);
  EXPECT_EQ(Exchange(host->Port(), Post("/echo", "123456789")).status, 413);
  EXPECT_EQ(Exchange(host->Port(), Chunked("/echo", 9)).status, 413);
  EXPECT_EQ(host->Stop().exitCode, 0);
}

TEST(IsapihostTest, BadRequestsAreRefusedAndTheHostKeepsServing) {
  auto host = StartHost();
  struct Case {
    const char* name;
    std::string request;
    int status;  // 0: the connection ends without a reply
  } cases[] = {
      {"header line without colon",
       "GET /echo HTTP/1.1\r\n"
       "Host: 127.0.0.1\r\n"
       "NoColonHere\r\n"
       "\r\n",
       400},
      {"Content-Length that is no number",
       "POST /echo HTTP/1.1\r\n"
       "Host: 127.0.0.1\r\n"
       "Content-Length: ten\r\n"
       "\r\n",
       400},
      {"body cut short by the client",
       "POST /echo HTTP/1.1\r\n"
       "Host: 127.0.0.1\r\n"
       "Content-Length: 100\r\n"
       "\r\n"
       "only ten b",
       0},
      {"unmapped path with a body",
       "POST /nowhere HTTP/1.1\r\n"
       "Host: 127.0.0.1\r\n"
       "Content-Length: 3\r\n"
       "\r\n"
       "abc",
       404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RawConnection connection(host->Port());
    ASSERT_TRUE(connection.Send(c.request));
    if (c.status == 0) {
      // Closing after 10 of the 100 announced bytes leaves the host with half a request. There is
      // no reply to check, so what counts is that the next request is served and the exit code
      // stays 0.
      connection.Close();
    } else {
      // Only the head is awaited, not the close, because the host may keep the connection after a
      // reply such as the 404 here.
      std::string bytes = connection.ReadUntil("\r\n\r\n", 10s);
      ASSERT_GE(bytes.size(), 12u) << bytes;
      // "HTTP/1.1 " has nine characters and the status three, so the first twelve hold all that is
      // compared.
      EXPECT_EQ(bytes.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << bytes;
    }
    // Runs after each case on a fresh connection, so a host that broke is caught at the request
    // that broke it.
    Reply after = Exchange(host->Port(), Get("/echo"));
    EXPECT_EQ(after.status, 200);
  }
  // Under the sanitizers a request state left behind fails the exit code.
  ProcessResult result = host->Stop();
  EXPECT_EQ(result.exitCode, 0) << result.err;
}

// A thread lends one room for request bodies and one for replies from
// request to request. Two connections on one thread, one body waiting
// half-read while the other request is answered, and bodies that shrink and
// grow on one connection: each reply echoes exactly its own body.
TEST(IsapihostTest, BodiesOfInterleavedRequestsOnOneThreadStayApart) {
  // A single thread forces both connections to share its rooms. With more threads they could land
  // on different ones, and a mix-up would stay hidden.
  auto host = StartHost({"--threads", "1"});
  testsupport::RawConnection slow(host->Port());
  testsupport::RawConnection quick(host->Port());
  ASSERT_TRUE(slow.Connected() && quick.Connected());
  auto head = [](std::size_t length) {
    return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  // The body the extension was handed, as its echo ends with it.
  auto echoed = [](const std::string& bytes) {
    const Reply reply = ParseHttpReply(bytes);
    const std::size_t at = reply.body.find("body=");
    return at == std::string::npos ? "(no body line)" : reply.body.substr(at + 5);
  };
  const std::string big = std::string(20000, 'a') + "<slow end>";
  // The body is 20010 bytes long. The first 7000 go out with the head, and the other 13010 wait
  // until the quick connection is done.
  ASSERT_TRUE(slow.Send(head(big.size()) + big.substr(0, 7000)));
  std::this_thread::sleep_for(100ms);  // the slow body is in the thread's hands, half read

  const struct {
    const char* name;
    std::string body;
  } quickCases[] = {
      {"short while the other waits", "<q1/>"},
      {"longer", std::string(3000, 'b') + "<q2/>"},
      {"shorter than the one before", "<q3/>"},
      {"empty", ""},
  };
  for (const auto& c : quickCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(quick.Send(head(c.body.size()) + c.body));
    // The connection stays open, so the end of the reply is known by its text: the echo puts the
    // body last, and the read stops once the expected one has come. A wrong body makes the read
    // run out and then fails the comparison.
    EXPECT_EQ(echoed(quick.ReadUntil("body=" + c.body, 10s)), c.body);
  }
  ASSERT_TRUE(slow.Send(big.substr(7000)));
  EXPECT_EQ(echoed(slow.ReadUntil("<slow end>", 10s)), big);
  // Four bytes follow 20010 on the same connection, so anything left over from the longer body
  // would show up behind them.
  ASSERT_TRUE(slow.Send(head(4) + "<s/>"));
  EXPECT_EQ(echoed(slow.ReadUntil("body=<s/>", 10s)), "<s/>");
}

// A connection borrows its request's reader from its thread for one
// request. Two connections on one thread, one head waiting half-read while
// the other's requests (more header lines, fewer, none of its own) take
// rooms and give them back: each reply echoes its own request line and
// header lines, nothing of the other's.
TEST(IsapihostTest, HeadsOfInterleavedRequestsOnOneThreadStayApart) {
  auto host = StartHost({"--threads", "1"});
  testsupport::RawConnection slow(host->Port());
  testsupport::RawConnection quick(host->Port());
  ASSERT_TRUE(slow.Connected() && quick.Connected());
  // Takes the value of one echoed line, from behind "line=" to the line's end. In
  // "method=POST\nquery=who=slow\n" the query starts at 12 and its line ends at 26, which leaves
  // 26 - 12 - 5 - 1 = 8 characters: "who=slow". A second "=" in the value does no harm.
  auto echoed = [](const std::string& bytes, const std::string& line) {
    const Reply reply = ParseHttpReply(bytes);
    const std::size_t at = reply.body.find(line + "=");
    if (at == std::string::npos) return std::string("(no ") + line + " line)";
    return reply.body.substr(at + line.size() + 1,
                             reply.body.find('\n', at) - at - line.size() - 1);
  };
  // The head is cut inside a field name, after "Content-Ty", so the host has to hold on to an
  // unfinished name while it reads whole heads from the other connection.
  ASSERT_TRUE(slow.Send("POST /echo?who=slow HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Ty"));
  std::this_thread::sleep_for(100ms);  // the slow head is in the thread's hands, half read

  const struct {
    const char* name;
    std::string lines;  // after Host
    const char* query;
    const char* type;
  } quickCases[] = {
      {"more lines while the other waits",
       "Content-Type: text/quick-one\r\nX-A: " + std::string(300, 'a') + "\r\nX-B: b\r\n",
       "who=quick1", "text/quick-one"},
      {"fewer lines", "Content-Type: text/q2\r\n", "who=quick2", "text/q2"},
      {"no type", "", "who=quick3", ""},
  };
  for (const auto& c : quickCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(quick.Send(std::string("POST /echo?") + c.query +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.lines +
                           "Content-Length: 4\r\n\r\n<q/>"));
    const std::string reply = quick.ReadUntil("body=<q/>", 10s);
    EXPECT_EQ(echoed(reply, "query"), c.query);
    // The last quick case sends no Content-Type after two that did, so a value left behind in a
    // reused reader would appear here.
    EXPECT_EQ(echoed(reply, "content_type"), c.type);
  }
  // Starts with the rest of the name, "pe:". Only if the half kept by the host is still intact
  // does this become a Content-Type line.
  ASSERT_TRUE(slow.Send("pe: text/slow\r\nContent-Length: 4\r\n\r\n<s/>"));
  const std::string reply = slow.ReadUntil("body=<s/>", 10s);
  EXPECT_EQ(echoed(reply, "query"), "who=slow");
  EXPECT_EQ(echoed(reply, "content_type"), "text/slow");
}

// A reply larger than the socket takes at once, to a client that reads it
// only later: the rest goes out as the client makes room, whole and in
// order, and the connection then serves the request after it.
TEST(IsapihostTest, AReplyTheSocketCannotTakeAtOnceArrivesWholeWhenTheClientReadsLate) {
  // 67108864 bytes are 64 MiB, which leaves ample room for the 32 MiB body sent below.
  auto host = StartHost({"--max-body", "67108864"});
  std::string body(32 << 20, ' ');
  // The letters repeat with a period of 26, so a piece that was lost or sent twice generally
  // breaks the sequence; with a body of one single letter, only the length could tell.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  testsupport::RawConnection connection(host->Port());
  ASSERT_TRUE(connection.Connected());
  std::string first = Post("/echo", body);
  // 17 is the length of "Connection: close". The first request has to keep the connection, or the
  // second one would never be answered on it.
  first.replace(first.find("Connection: close"), 17, "Connection: keep-alive");
  ASSERT_TRUE(connection.Send(first));
  std::this_thread::sleep_for(300ms);  // the host's writes wait for room meanwhile
  // The second request goes out before any of the first reply has been read, so the host must
  // finish the long reply before it starts the next. This one asks for close, which ends the read
  // below.
  ASSERT_TRUE(connection.Send(Get("/echo?after")));
  const std::string bytes = connection.ReadUntilClose(30s).bytes;
  const Reply reply = ParseHttpReply(bytes);
  ASSERT_EQ(reply.status, 200);
  const std::size_t length = std::stoul(reply.Header("Content-Length"));
  // The parser puts everything behind the first head into body, the second reply included.
  // Content-Length tells where the first one ends, and the rest is parsed again as a reply of its
  // own.
  const std::string echoed = reply.body.substr(0, length);
  EXPECT_EQ(echoed.size(), length);
  EXPECT_NE(echoed.find("body=" + body), std::string::npos);
  const Reply next = ParseHttpReply(reply.body.substr(length));
  EXPECT_EQ(next.status, 200);
  EXPECT_NE(next.body.find("after"), std::string::npos) << next.head;
  EXPECT_EQ(host->Stop().exitCode, 0);
}

TEST(IsapihostTest, ManyParallelRequestsEachGetTheirOwnReply) {
  // Sixteen clients on four threads mean that every thread serves several connections, and the 400
  // requests overlap in changing ways.
  auto host = StartHost({"--threads", "4"});
  constexpr int kThreads = 16;
  constexpr int kRequests = 25;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        // Thread and request number together make each body unique, so a reply that belongs to
        // another client can never pass for the right one.
        std::string body = "<r t='" + std::to_string(t) + "' i='" + std::to_string(i) + "'/>";
        Reply reply = Exchange(host->Port(), Post("/echo?var=CONTENT_LENGTH", body));
        std::string tail = "body=" + body;
        // Only the tail is compared, since the echo ends with the body. The size check comes first
        // because the subtraction behind it would wrap around for a reply shorter than the tail.
        bool own = reply.complete && reply.status == 200 && reply.body.size() >= tail.size() &&
                   reply.body.compare(reply.body.size() - tail.size(), tail.size(), tail) == 0;
        if (!own) ++wrong;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(host->Stop().exitCode, 0);
}

TEST(IsapihostTest, SigtermUnderLoadLosesNoAcceptedRequest) {
  auto host = StartHost({"--threads", "4"});
  const std::uint16_t port = host->Port();
  std::atomic<bool> signalled{false};
  std::atomic<int> served{0};
  std::atomic<int> lostBeforeSignal{0};
  std::atomic<int> brokenAfterSignal{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 12; ++t) {
    clients.emplace_back([&] {
      // A client sends one request after another, each on a new connection, and leaves only when
      // it can no longer connect. The threads thus end through the host's closing of its port.
      for (;;) {
        testsupport::RawConnection connection(port);
        if (!connection.Connected()) return;  // the host has stopped listening
        // Read after connecting: false means the connection was made before
        // the signal was sent, so the host owes it a reply.
        bool afterSignal = signalled.load();
        // The query makes the extension hold each request for a moment. With twelve clients on
        // four threads, the signal then finds some requests running and others waiting.
        bool sent = connection.Send(Post("/echo?sleep=20", "<load/>"));
        Reply reply = ParseHttpReply(connection.ReadUntilClose(30s).bytes);
        // Each try falls into one of four groups: served, lost although the host owed a reply,
        // answered badly after the signal, or left without a reply after the signal. Only the last
        // failure is allowed, and it is not counted.
        bool ok = sent && reply.complete && reply.status == 200;
        if (ok) {
          ++served;
        } else if (!afterSignal) {
          ++lostBeforeSignal;
        } else if (reply.status != 0) {
          ++brokenAfterSignal;  // too late may mean no reply, never a bad one
        }
      }
    });
  }
  // Wait until the load is well under way (by counting replies, not by time).
  while (served.load() < 100) std::this_thread::yield();
  // The flag is set before the signal is sent. The other way round, a client could connect to a
  // host that is already stopping, still read false, and be counted as lost.
  signalled = true;
  host->Signal(SIGTERM);
  for (auto& client : clients) client.join();
  ProcessResult result = host->Wait();

  EXPECT_EQ(lostBeforeSignal.load(), 0);
  EXPECT_EQ(brokenAfterSignal.load(), 0);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // The whole of standard error is compared: the extension was terminated exactly once, and the
  // host had nothing to report about the requests it finished while stopping.
  EXPECT_EQ(result.err, "test extension: TerminateExtension(2)\n");
}

TEST(IsapihostTest, StopLeavesThePortAnswersWithCloseAndClosesIdleConnections) {
  auto host = StartHost({"--threads", "4", "--metrics", "/metrics"});
  // There is no Connection header, and HTTP/1.1 then keeps the connection open. Any close seen in
  // this test is the host's own decision.
  const std::string keepAlive = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  testsupport::RawConnection idle(host->Port());
  ASSERT_TRUE(idle.Send(keepAlive));
  // The reply is read up to the echo's last field before going on, so the connection has been
  // served once and is idle when the signal comes.
  ASSERT_NE(idle.ReadUntil("body=", 10s).find("HTTP/1.1 200"), std::string::npos);
  testsupport::RawConnection running(host->Port());
  ASSERT_TRUE(running.Send("GET /echo?sleep=1500 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Signalled once the host runs that request: a scrape counts the running
  // one, not itself. A scrape that lands on the busy worker waits behind it
  // and is given up.
  const std::string oneInFlight = "isapihost_requests_in_flight 1\n";
  bool inFlight = false;
  // Each scrape gives up after 100 ms, so the 200 tries are bounded at about 20 s. A fixed sleep
  // instead could send the signal before the slow request has reached the extension.
  for (int i = 0; i < 200 && !inFlight; ++i) {
    auto scrape =
        ParseHttpReply(testsupport::RawExchange(host->Port(), Get("/metrics"), 100ms).bytes);
    inFlight = scrape.body.find(oneInFlight) != std::string::npos;
  }
  ASSERT_TRUE(inFlight);
  host->Signal(SIGTERM);

  testsupport::RawReply answered = running.ReadUntilClose(10s);
  Reply reply = ParseHttpReply(answered.bytes);
  EXPECT_EQ(reply.status, 200) << "a request received before the stop is answered";
  // The request did not ask for it; the stopping host adds the header so that the client sends
  // nothing more on this connection.
  EXPECT_EQ(reply.Header("Connection"), "close");
  EXPECT_TRUE(answered.closedByPeer);
  // The port is left while the host still waits for its idle connection.
  EXPECT_FALSE(testsupport::RawConnection(host->Port()).Connected());
  EXPECT_TRUE(idle.WaitForPeerClose(10s)) << "an idle keep-alive connection is closed";
  ProcessResult result = host->Wait();
  EXPECT_EQ(result.exitCode, 0) << result.err;
}

TEST(IsapihostTest, SigintStopsGracefullyToo) {
  auto host = StartHost();
  host->Signal(SIGINT);
  ProcessResult result = host->Wait();
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "test extension: TerminateExtension(2)\n");
}

TEST(IsapihostTest, IdleConnectionsTimeOut) {
  auto host = StartHost({"--timeout", "1"});
  // This client connects and never sends a byte, so nothing but the one-second timeout can end the
  // connection. The ten seconds allowed leave room for a slow machine.
  testsupport::RawConnection idle(host->Port());
  ASSERT_TRUE(idle.Connected());
  EXPECT_TRUE(idle.WaitForPeerClose(10s));
  EXPECT_EQ(host->Stop().exitCode, 0);
}

TEST(IsapihostTest, AccessLogLines) {
  auto host = StartHost({"--access-log", "-"});
  // The requests are made one after the other, each answered before the next, so their log lines
  // can be read in the same order. With "-" the log goes to standard output, behind the listening
  // line that StartHost has already used up.
  ASSERT_EQ(Exchange(host->Port(), Get("/echo?var=PATH_INFO&q=%22")).status, 200);
  ASSERT_EQ(Exchange(host->Port(), Get("/missing")).status, 404);
  auto first = host->ReadLine(10s);
  auto second = host->ReadLine(10s);
  ASSERT_TRUE(first && second) << host->Output();
  // Time and zone are the host's own and differ from run to run, so only their form is checked.
  // The request line is matched as it was sent, with "%22" still escaped.
  const std::regex line(
      R"re(127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] )re"
      R"re("GET /echo\?var=PATH_INFO&q=%22 HTTP/1\.1" 200 \d+)re");
  EXPECT_TRUE(std::regex_match(*first, line)) << *first;
  EXPECT_NE(second->find("\"GET /missing HTTP/1.1\" 404 10"), std::string::npos) << *second;
  EXPECT_EQ(host->Stop().exitCode, 0);
}

// A listening socket on a free loopback port, held for the test.
class BusyPort {
 public:
  // Binds to port 0, so the system picks a free port, and getsockname then tells which. The socket
  // must really listen, because the host has to find the port in use. A constructor cannot use an
  // ASSERT, so a failure is only noted and the test goes on.
  BusyPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot hold a loopback port";
    }
    port_ = ntohs(address.sin_port);
  }
  // The port stays taken for as long as the object lives, so a test has to keep it until the last
  // host it starts has ended.
  ~BusyPort() { close(fd_); }
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Options that can never work exit 64 (EX_USAGE), so a service manager
// stops retrying; a start that fails on what it meets exits 1.
TEST(IsapihostTest, StartUpFailuresAreOneLineWithTheirExitCode) {
  BusyPort busy;
  const std::string busyListen = "127.0.0.1:" + std::to_string(busy.Port());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* errPart;
    bool loaded;  // the extension had loaded, so it is terminated on the way out
  } cases[] = {
      {"missing extension file",
       {"--listen", "127.0.0.1:0", "--extension", "/x=/nonexistent/Missing.so"},
       1,
       "isapihost: cannot load extension: /nonexistent/Missing.so",
       false},
      {"refusing extension",
       {"--listen", "127.0.0.1:0", "--extension", std::string("/x=") + REFUSING_EXTENSION_PATH},
       1,
       "refused to load (GetExtensionVersion returned FALSE)",
       false},
      {"extension without HttpExtensionProc",
       {"--listen", "127.0.0.1:0", "--extension", std::string("/x=") + NO_PROC_EXTENSION_PATH},
       1,
       "does not export HttpExtensionProc",
       false},
      {"busy port",
       {"--listen", busyListen, "--extension", std::string("/x=") + TEST_EXTENSION_PATH},
       1,
       "isapihost: cannot listen on 127.0.0.1:",
       true},
      {"unwritable access log",
       {"--listen", "127.0.0.1:0", "--access-log", "/nonexistent-dir/a.log", "--extension",
        std::string("/x=") + TEST_EXTENSION_PATH},
       1,
       "isapihost: --access-log: cannot open",
       false},
      {"unknown flag",
       {"--bogus"},
       64,
       "isapihost: unknown option '--bogus' (see --help)\n",
       false},
      {"a typo of a flag",
       {"--metric", "/metrics"},
       64,
       "isapihost: unknown option '--metric' (see --help)\n",
       false},
      {"bad number",
       {"--threads", "many"},
       64,
       "isapihost: --threads: 'many' is not a number from 1 to 1024 (see --help)\n",
       false},
      {"health path an extension serves",
       {"--listen", "127.0.0.1:0", "--health", "/x/healthz", "--extension",
        std::string("/x=") + TEST_EXTENSION_PATH},
       64,
       "isapihost: --health: '/x/healthz' is served by the extension at '/x' (see --help)\n",
       false},
      {"bad real-ip range",
       {"--real-ip-from", "10.0.0.0/33"},
       64,
       "isapihost: --real-ip-from: '10.0.0.0/33'",
       false},
  };
  const std::string terminated = "test extension: TerminateExtension(2)\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Run waits for the process to end and needs no listening line, which a start that fails never
    // prints.
    ProcessResult result = HostProcess::Run(ISAPIHOST_PATH, c.args);
    EXPECT_EQ(result.exitCode, c.exitCode);
    std::string hostLines = result.err;
    // The extension writes to the same stream as the host. Its line is taken out first, so that
    // the single line counted below is the host's own.
    if (auto at = hostLines.find(terminated); at != std::string::npos) {
      hostLines.erase(at, terminated.size());
    }
    EXPECT_EQ(LineCount(hostLines), 1) << result.err;
    // rfind with position 0 looks only at the start, so this asks that the line begins with the
    // host's name.
    EXPECT_EQ(hostLines.rfind("isapihost: ", 0), 0u) << result.err;
    EXPECT_NE(hostLines.find(c.errPart), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "") << "no listening line";
    // Looks at the untouched output, not at the copy with the line removed. The rows also pin the
    // order of a start: a log that cannot be opened fails before any extension loads, while a busy
    // port is found after loading, so the extension has to be terminated again.
    EXPECT_EQ(result.err.find(terminated) != std::string::npos, c.loaded) << result.err;
  }
}

TEST(IsapihostTest, HelpAndVersionInBothSpellingsExitZero) {
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    ProcessResult help = HostProcess::Run(ISAPIHOST_PATH, {flag});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("usage: isapihost [--listen ADDR:PORT]", 0), 0u) << help.out;
    EXPECT_EQ(help.err, "");
    std::istringstream lines(help.out);
    // Keeps every line of the help text within 80 columns; a longer line fails with its text
    // shown.
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  }
  for (const char* flag : {"--version", "-V"}) {
    SCOPED_TRACE(flag);
    ProcessResult version = HostProcess::Run(ISAPIHOST_PATH, {flag});
    EXPECT_EQ(version.exitCode, 0);
    // The version is a macro holding a string literal, joined to its neighbours at compile time,
    // so the expected text follows the build and needs no edit for a release.
    EXPECT_EQ(version.out, "isapihost " TARVO_VERSION "\n");
  }
}

// --check-config runs beside a host that holds the port (as the packaged
// unit's ExecReload= beside the running service): it binds nothing, loads
// and unloads each extension, creates no log, and answers in one line (by
// hand, a second says what it could not see).
TEST(IsapihostTest, CheckConfigTriesWhatAStartNeedsWithoutListening) {
  BusyPort busy;
  const std::string busyListen = "127.0.0.1:" + std::to_string(busy.Port());
  const testsupport::TempFolder temp("isapihost-check");
  ASSERT_FALSE(temp.Path().empty());
  const std::filesystem::path& folder = temp.Path();
  const std::string log = (folder / "access.log").string();
  const std::string echo = std::string("/x=") + TEST_EXTENSION_PATH;
  // Run by hand, the check says what it could not see.
  const passwd* self = getpwuid(geteuid());
  // The host names the user it ran as. The child runs as the same user as this test, so the
  // expected line is built from the test's own effective user, which must have an entry in the
  // user database.
  ASSERT_NE(self, nullptr);
  const std::string byHand = std::string("isapihost: checked as ") + self->pw_name +
                             ", outside any service's sandbox, which may still forbid a log "
                             "folder or a socket of the host's own\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string line;  // on standard output for 0, else on standard error
    // Each --extension counts by itself: the first row maps one library at two paths and expects
    // two calls, and the row with a refusing extension expects one, for the good one loaded before
    // it.
    int terminated;    // TerminateExtension calls seen
  } cases[] = {
      {"all usable, on a port that is taken",
       {"--listen", busyListen, "--access-log", log, "--extension", echo, "--extension",
        std::string("/y=") + TEST_EXTENSION_PATH},
       0,
       "isapihost: configuration ok: options, access log, extensions\n" + byHand,
       2},
      {"the default listen address",
       {"--check-config", "--extension", echo},
       0,
       "isapihost: configuration ok: options, extensions\n" + byHand,
       1},
      {"a typo", {"--metric", "/m"}, 64, "isapihost: unknown option '--metric' (see --help)\n", 0},
      {"a refusing extension after a good one",
       {"--extension", echo, "--extension", std::string("/r=") + REFUSING_EXTENSION_PATH},
       1,
       "refused to load (GetExtensionVersion returned FALSE)\n",
       1},
      {"a missing extension",
       {"--extension", "/x=/nonexistent/Missing.so"},
       1,
       "isapihost: cannot load extension: /nonexistent/Missing.so",
       0},
      {"an access log in a missing folder",
       {"--access-log", (folder / "no" / "a.log").string(), "--extension", echo},
       1,
       "isapihost: --access-log: cannot open",
       0},
      {"an access log that is a folder",
       {"--access-log", folder.string(), "--extension", echo},
       1,
       "isapihost: --access-log: cannot open",
       0},
      {"TLS files that do not load, before any extension",
       {"--tls-cert", (folder / "none.pem").string(), "--tls-key", (folder / "none.key").string(),
        "--extension", echo},
       1,
       "isapihost: cannot load --tls-cert ",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag is put in front of every row's options. The row for the default address brings it
    // along as well, so there it is given twice.
    std::vector<std::string> args = {"--check-config"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult result = HostProcess::Run(ISAPIHOST_PATH, args);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
    // The host's own lines, without what the test extension says.
    std::string hostErr;
    std::istringstream errLines(result.err);
    for (std::string line; std::getline(errLines, line);) {
      if (line.rfind("test extension: ", 0) != 0) hostErr += line + "\n";
    }
    // Success puts all its lines on standard output and leaves the host silent on standard error.
    // Failure does the reverse, with exactly one line, so a caller can show either stream as it
    // is.
    if (c.exitCode == 0) {
      EXPECT_EQ(result.out, c.line);
      EXPECT_EQ(hostErr, "");
    } else {
      EXPECT_EQ(result.out, "");
      EXPECT_EQ(LineCount(hostErr), 1) << hostErr;
      EXPECT_NE(hostErr.find(c.line), std::string::npos) << hostErr;
    }
    int terminated = 0;
    // Searches on from one past the last hit, so each call is counted once.
    for (auto at = result.err.find("TerminateExtension"); at != std::string::npos;
         at = result.err.find("TerminateExtension", at + 1)) {
      ++terminated;
    }
    EXPECT_EQ(terminated, c.terminated) << result.err;
  }
  EXPECT_FALSE(std::filesystem::exists(log)) << "the check creates no log";
}

// The replies one connection carried, in order, each cut by its
// Content-Length.
std::vector<Reply> SplitReplies(std::string bytes) {
  std::vector<Reply> replies;
  while (!bytes.empty()) {
    Reply reply = ParseHttpReply(bytes);
    // Bytes that do not start with a reply end the split and are dropped. The caller notices
    // through the number of replies.
    if (reply.status <= 0) break;
    // A reply without Content-Length counts as one with no body, so an interim reply such as 100
    // is split off as a reply of its own.
    const std::size_t length = std::stoul(
        reply.Header("Content-Length").empty() ? std::string("0") : reply.Header("Content-Length"));
    // The parser gives body everything behind the head, later replies included, so it is cut to
    // the announced length. A body that came shorter keeps what it has.
    reply.body.resize(std::min(length, reply.body.size()));
    replies.push_back(reply);
    // The 2 is the CR LF of the empty line, which head does not include. A head of 100 bytes with
    // a body of 5 uses up 107.
    const std::size_t used = reply.head.size() + 2 + length;
    // A reply cut short is still kept in the list, but nothing can follow it.
    if (used > bytes.size()) break;
    bytes.erase(0, used);
  }
  return replies;
}

// Requests two servers could frame differently, each followed on the same
// connection by a request that must not be taken for its body: the host
// frames each as its parser did and answers it, keeping the connection, or
// refuses it once and closes, never answering the next one as part of it.
TEST(IsapihostTest, FramingIsTheParsersOrARefusal) {
  auto host = StartHost({"--metrics", "/metrics"});
  // Get asks for close, so the host ends the connection after this request and the read below
  // finishes. Its query, "next", tells its echo apart from the first one.
  const std::string next = Get("/echo?next");
  const std::string chunkedBody = "5\r\nhello\r\n0\r\n\r\n";
  // The header lines have to bring their own CR LF; the empty line is added here. No Connection
  // header is sent, so it is up to the host whether the connection is kept. A value with a NUL in
  // it needs the s literal, as a plain one would end there.
  auto post = [](const std::string& lines, const std::string& body = "") {
    return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n" + lines + "\r\n" + body;
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
    bool kept;  // the connection carries the next request
  } cases[] = {
      {"chunked with a parameter", post("Transfer-Encoding: chunked;x=1\r\n", chunkedBody), 200,
       true},
      {"chunked with a spaced parameter", post("Transfer-Encoding: chunked ; x=1\r\n", chunkedBody),
       200, true},
      {"an empty element first", post("Transfer-Encoding: , chunked\r\n", chunkedBody), 200, true},
      {"an empty element last", post("Transfer-Encoding: chunked,\r\n", chunkedBody), 200, true},
      {"two empty elements first", post("Transfer-Encoding: ,,chunked\r\n", chunkedBody), 200,
       true},
      {"a tab after chunked", post("Transfer-Encoding: chunked\t\r\n", chunkedBody), 200, true},
      {"gzip alone", post("Transfer-Encoding: gzip\r\n", "abc"), 400, false},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n", chunkedBody), 400, false},
      {"gzip then chunked", post("Transfer-Encoding: gzip, chunked\r\n", chunkedBody), 501, false},
      {"a length as a list", post("Content-Length: 5, 5\r\n", "hello"), 400, false},
      {"two equal lengths", post("Content-Length: 5\r\nContent-Length: 5\r\n", "hello"), 200, true},
      {"two lengths that differ", post("Content-Length: 5\r\nContent-Length: 4\r\n", "hello"), 400,
       false},
      {"a length beside chunked",
       post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", chunkedBody), 400, false},
      {"a folded line", post("X-A: one\r\n two\r\nContent-Length: 5\r\n", "hello"), 400, false},
      {"a folded Transfer-Encoding", post("Transfer-Encoding: gzip\r\n chunked\r\n", chunkedBody),
       400, false},
      {"a bare CR in a value", post("X-A: one\rtwo\r\nContent-Length: 5\r\n", "hello"), 400, false},
      {"a NUL in a value", post("X-A: one\0two\r\nContent-Length: 5\r\n"s, "hello"), 400, false},
      {"a tab in the request line", "GET\t/echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, false},
      {"HTTP/9.9", "GET /echo HTTP/9.9\r\nHost: 127.0.0.1\r\n\r\n", 505, false},
      {"a Host with a blank", "GET /echo HTTP/1.1\r\nHost: a b\r\n\r\n", 400, false},
      {"a Host with a port past 65535", "GET /echo HTTP/1.1\r\nHost: a:65536\r\n\r\n", 400, false},
      {"a Host with an open bracket", "GET /echo HTTP/1.1\r\nHost: [::1\r\n\r\n", 400, false},
      {"a Host with a bad escape, for the description too",
       "GET /echo?wsdl HTTP/1.1\r\nHost: a%zz\r\n\r\n", 400, false},
      {"CONNECT's authority", "CONNECT a:443 HTTP/1.1\r\nHost: a:443\r\n\r\n", 400, false},
      {"OPTIONS's asterisk", "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, false},
      {"a bad escape in the path", "GET /echo%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400, false},
      {"an escaped NUL in the path", "GET /echo%00b HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400,
       false},
      {"a path that climbs above the root", "GET /../echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400,
       false},
      {"names that only begin with framing ones",
       post("Hostname: a b\r\nContent-Length-Extra: 9\r\nContent-Length: 5\r\n", "hello"), 200,
       true},
      {"a Host of every allowed kind", "GET /echo HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 200, true},
      {"a Host as a name with a port", "GET /echo HTTP/1.1\r\nHost: ex_am-ple.test:65535\r\n\r\n",
       200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RawConnection connection(host->Port());
    // Both requests leave in one send, so the second stands right behind the first when the host
    // frames it. A length read too long would swallow its beginning, and one read too short would
    // put body bytes in front of it.
    ASSERT_TRUE(connection.Send(c.request + next));
    const testsupport::RawReply raw = connection.ReadUntilClose(10s);
    EXPECT_TRUE(raw.closedByPeer) << raw.bytes;
    const std::vector<Reply> replies = SplitReplies(raw.bytes);
    ASSERT_FALSE(replies.empty()) << raw.bytes;
    EXPECT_EQ(replies[0].status, c.status) << raw.bytes;
    if (c.kept) {
      // Exactly two: a body taken for a request would add a reply, and a next request taken for a
      // body would remove one.
      ASSERT_EQ(replies.size(), 2u) << raw.bytes;
      EXPECT_EQ(replies[0].Header("Connection"), "");
      EXPECT_EQ(replies[1].status, 200);
      EXPECT_NE(replies[1].body.find("query=next\n"), std::string::npos) << replies[1].body;
      // Only the POST rows carry a body. The "hello" in the echo shows that the framing ended
      // neither early nor late, which the status alone would not tell.
      if (c.status == 200 && c.request.rfind("POST", 0) == 0) {
        EXPECT_NE(replies[0].body.find("body=hello"), std::string::npos) << replies[0].body;
      }
    } else {
      // One refusal and then the close: after a head it cannot frame, the host cannot know where
      // the next request begins.
      EXPECT_EQ(replies.size(), 1u) << "answered once, the next request never read: " << raw.bytes;
      EXPECT_EQ(replies[0].Header("Connection"), "close");
    }
  }
  EXPECT_EQ(host->Stop().exitCode, 0);
}

// A head whose end has come, malformed, is refused at once: with no byte
// behind it the parser alone would wait for a "\r\n\r\n" that never comes.
TEST(IsapihostTest, AMalformedHeadEndIsRefusedAtOnce) {
  // Both timeouts lie far beyond the 30 s read below, so a close within that time can only come
  // from the refusal and not from a timer.
  auto host = StartHost({"--header-timeout", "120", "--timeout", "120"});
  const std::pair<const char*, std::string> heads[] = {
      {"the last line ends in CR LF LF", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\n"},
      {"every line ends in LF", "GET /echo HTTP/1.1\nHost: 127.0.0.1\n\n"},
      {"the empty line is LF alone", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\n\r\n"},
  };
  for (const auto& [name, head] : heads) {
    SCOPED_TRACE(name);
    testsupport::RawConnection connection(host->Port());
    ASSERT_TRUE(connection.Send(head));
    // Far less than the header timeout, far more than a refusal takes.
    const testsupport::RawReply raw = connection.ReadUntilClose(30s);
    EXPECT_TRUE(raw.closedByPeer) << raw.bytes;
    EXPECT_EQ(ParseHttpReply(raw.bytes).status, 400) << raw.bytes;
  }
  EXPECT_EQ(host->Stop().exitCode, 0);
}

// A header whose name only begins with a framing header's reaches the
// extension as the field it is.
TEST(IsapihostTest, NamesThatOnlyBeginWithAFramingNameArePassedOn) {
  auto host = StartHost();
  const Reply reply =
      Exchange(host->Port(),
               "GET /echo?var=HTTP_HOSTNAME&var=HTTP_CONTENT_LENGTH_EXTRA HTTP/1.1\r\n"
               "Host: 127.0.0.1\r\nHostname: b\r\nContent-Length-Extra: 9\r\n"
               "Connection: close\r\n\r\n");
  EXPECT_EQ(reply.status, 200) << reply.head;
  // The echo writes one line for each variable in the order asked, so a single search covers both
  // names and their values.
  EXPECT_NE(reply.body.find("HTTP_HOSTNAME=b\nHTTP_CONTENT_LENGTH_EXTRA=9\n"), std::string::npos)
      << reply.body;
  EXPECT_EQ(host->Stop().exitCode, 0);
}

// Every refusal is counted under its own status.
TEST(IsapihostTest, MetricsCountEachRefusalByItsCode) {
  auto host = StartHost({"--metrics", "/metrics", "--max-body", "8"});
  // A target of about 5000 bytes is refused as too long a URI with 414, while the 40,000 bytes in
  // a header field below give 431; the two limits answer with different codes.
  const std::string longTarget = "GET /echo?" + std::string(5000, 'a') + " HTTP/1.1\r\n";
  const std::pair<std::string, const char*> refusals[] = {
      {"GET /echo HTTP/1.1\r\nHost: a b\r\n\r\n", "400"},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 9\r\n\r\n123456789", "413"},
      {longTarget + "Host: a\r\n\r\n", "414"},
      {"GET /echo HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(40'000, 'b') + "\r\n\r\n", "431"},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "501"},
      {"GET /echo HTTP/2.0\r\nHost: a\r\n\r\n", "505"},
  };
  for (const auto& [request, code] : refusals) {
    SCOPED_TRACE(code);
    // Each refusal is provoked exactly once, which is what lets the counters below be compared
    // with 1.
    EXPECT_EQ(std::to_string(Exchange(host->Port(), request).status), code);
  }
  const Reply metrics = Exchange(host->Port(), Get("/metrics"));
  for (const auto& [request, code] : refusals) {
    SCOPED_TRACE(code);
    // The extension label may hold anything, since a request can be refused before a route is
    // known. The braces are escaped because they are special in a regular expression.
    const std::regex counted("isapihost_requests_total\\{extension=\"[^\"]*\",code=\"" +
                             std::string(code) + "\"\\} 1\n");
    EXPECT_TRUE(std::regex_search(metrics.body, counted)) << metrics.body;
  }
  EXPECT_EQ(metrics.body.find("code=\"other\""), std::string::npos) << metrics.body;
  EXPECT_EQ(host->Stop().exitCode, 0);
}

// A client that waits for "100 Continue" gets it before it sends its
// body, and the reply after it; an HTTP/1.0 client gets no interim reply.
TEST(IsapihostTest, AClientThatExpectsContinueGetsItFirst) {
  auto host = StartHost();
  const struct {
    const char* protocol;
    std::string interim;
  } cases[] = {
      {"HTTP/1.1", "HTTP/1.1 100 Continue\r\n\r\n"},
      {"HTTP/1.0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    testsupport::RawConnection connection(host->Port());
    ASSERT_TRUE(connection.Send(std::string("POST /echo ") + c.protocol +
                                "\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
                                "Content-Length: 5\r\nConnection: close\r\n\r\n"));
    if (!c.interim.empty()) {
      // No byte of the body has been sent yet, so the interim reply is all that can be waiting,
      // and the text is compared whole.
      EXPECT_EQ(connection.ReadUntil("\r\n\r\n", 10s), c.interim);
    }
    ASSERT_TRUE(connection.Send("hello"));
    const std::vector<Reply> replies = SplitReplies(connection.ReadUntilClose(10s).bytes);
    // For HTTP/1.1 the interim reply has been read already. For HTTP/1.0 it would come out here as
    // a second reply, so the count of one proves that none was sent.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_NE(replies[0].body.find("body=hello"), std::string::npos) << replies[0].body;
  }
  EXPECT_EQ(host->Stop().exitCode, 0);
}

// Replies the host gives itself keep the connection, as the extension's do.
TEST(IsapihostTest, OwnRepliesKeepTheConnection) {
  auto host = StartHost({"--metrics", "/metrics", "--health", "/healthz"});
  testsupport::RawConnection connection(host->Port());
  const std::string keepAlive = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::vector<std::string> targets = {"/nowhere", "/healthz", "/metrics", "/echo"};
  std::string requests;
  for (const std::string& target : targets) requests += "GET " + target + keepAlive;
  // All five requests go out at once, and only the last asks for close. If one of the host's own
  // replies closed the connection, those behind it would be missing from the count.
  ASSERT_TRUE(connection.Send(requests + Get("/echo?last")));
  const std::vector<Reply> replies = SplitReplies(connection.ReadUntilClose(10s).bytes);
  ASSERT_EQ(replies.size(), targets.size() + 1);
  const int statuses[] = {404, 200, 200, 200};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    EXPECT_EQ(replies[i].status, statuses[i]);
    EXPECT_EQ(replies[i].Header("Connection"), "");
  }
  EXPECT_EQ(replies.back().Header("Connection"), "close");
  EXPECT_EQ(host->Stop().exitCode, 0);
}

}  // namespace

namespace {

using Connections = std::vector<std::unique_ptr<testsupport::RawConnection>>;

// Clients that each send a 32 MiB echo and never read its reply, added to
// into; a host for them takes bodies that large.
void StallReaders(std::uint16_t port, int count, Connections& into) {
  // The echo is at least as large as the 32 MiB body, more than the socket buffers are expected to
  // hold, so the host's send comes to a halt while the client does not read.
  const std::string request = Post("/echo", std::string(32 << 20, 'x'));
  for (int i = 0; i < count; ++i) {
    // The connections are kept in the caller's list, because destroying one would close its socket
    // and end the stalled send in another way than the test wants to see.
    into.push_back(std::make_unique<testsupport::RawConnection>(port));
    EXPECT_TRUE(into.back()->Send(request));
  }
}

}  // namespace

// Clients that send a request and never read the reply: the reply's send
// is given up once it made no progress for the idle timeout, which the
// metrics count.
TEST(IsapihostStalledReaders, ASendWithoutProgressEndsTheConnectionAndIsCounted) {
  auto host = StartHost(
      {"--timeout", "1", "--threads", "1", "--max-body", "67108864", "--metrics", "/metrics"});
  Connections stalled;
  StallReaders(host->Port(), 2, stalled);
  const std::regex counted("\nisapihost_send_timeouts_total 2\n");
  std::string metrics;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Asks for the metrics until both sends are counted, for ten seconds at most. The text is kept
  // outside the loop, so a failure shows the last scrape.
  while (std::chrono::steady_clock::now() < deadline) {
    metrics = Exchange(host->Port(), Get("/metrics")).body;
    if (std::regex_search(metrics, counted)) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(std::regex_search(metrics, counted)) << metrics;
  // The one connection left is the scrape's own, so both stalled ones have really been closed and
  // not just counted.
  EXPECT_NE(metrics.find("\nisapihost_open_connections 1\n"), std::string::npos) << metrics;
  EXPECT_EQ(host->Stop().exitCode, 0);
}

// A table full of them makes room for a newcomer, and a stop waits for them
// no longer than for clients that have not sent their request yet.
TEST(IsapihostStalledReaders, AFullTableOfThemYieldsAndAStopDoesNotWaitItsGrace) {
  constexpr int kMaxConnections = 3;
  // With a timeout of 30 s no stalled send gives up by itself during the test, so a quick reply to
  // the newcomer has to come from a connection that yields.
  auto host = StartHost({"--timeout", "30", "--threads", "1", "--max-body", "67108864",
                         "--max-connections", std::to_string(kMaxConnections)});
  Connections stalled;
  StallReaders(host->Port(), kMaxConnections, stalled);
  std::this_thread::sleep_for(300ms);  // every reply is blocked in its send
  const auto start = std::chrono::steady_clock::now();
  // This is a fourth connection at a table of three, where none of the others is waiting for a
  // head: a stalled reply has to be ended to make room.
  EXPECT_EQ(Exchange(host->Port(), Get("/echo")).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(host->Stop().exitCode, 0);
  // The stop's grace for replies still owed is 10 s.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
}

// Newcomers at a full table beside stalled readers: each yield makes room
// before the newcomer counts, so the gauge never shows more than the limit.
TEST(IsapihostStalledReaders, NewcomersAtAFullTableNeverTakeItPastItsLimit) {
  constexpr int kMaxConnections = 20;
  auto host =
      StartHost({"--timeout", "30", "--threads", "1", "--max-body", "67108864", "--max-connections",
                 std::to_string(kMaxConnections), "--metrics", "/metrics"});
  Connections held;
  StallReaders(host->Port(), 4, held);
  const std::regex gauge("\nisapihost_open_connections (\\d+)\n");
  // Each round leaves one more silent connection open and adds a scrape. Four stalled readers,
  // fifteen silent clients and the scrape fill the table of 20 in the round with i at 14, so from
  // the next round on somebody has to yield.
  for (int i = 0; i < 2 * kMaxConnections; ++i) {
    SCOPED_TRACE(i);
    held.push_back(std::make_unique<testsupport::RawConnection>(host->Port()));
    const Reply scrape = Exchange(host->Port(), Get("/metrics"));
    ASSERT_EQ(scrape.status, 200);
    std::smatch open;
    ASSERT_TRUE(std::regex_search(scrape.body, open, gauge)) << scrape.body;
    // The scrape's own connection counts as open too, so the figure includes the newcomer that had
    // just been let in.
    EXPECT_LE(std::stoi(open[1]), kMaxConnections);
  }
  EXPECT_EQ(host->Stop().exitCode, 0);
}
