/*
 * Runs the scripted server and the raw client against each other over real loopback connections,
 * so each checks the other. A test, or a table case, builds its own server, which keeps the counts
 * exact and the queues separate. Most tests read until the server closes, so they either send
 * "Connection: close" or script a mode that ends the connection; otherwise the read would last
 * until its timeout.
 */
#include "tests/support/TestHttpServer.h"

#include "tests/support/RawClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

TEST(TestHttpServer, RecordsRequestAndSendsScriptedReply) {
  TestHttpServer server;
  ScriptedReply reply = ScriptedReply::Status(404, "none", "text/plain");
  reply.headers.emplace_back("X-Extra", "1");
  server.Enqueue(reply);

  // The repeated header differs in case and spacing, which checks that lookup ignores case, takes
  // the first match and trims, while the raw lines stay as sent.
  const std::string request =
      "POST /a/b?q=1 HTTP/1.1\r\n"
      "Host: example\r\n"
      "X-First:   spaced value  \r\n"
      "x-first: again\r\n"
      "Content-Length: 5\r\n"
      "Connection: close\r\n"
      "\r\n"
      "hello";
  RawReply got = RawExchange(server.Port(), request);

  EXPECT_TRUE(got.closedByPeer);
  // Compared byte for byte: the scripted headers keep their order, and the computed length, 4 for
  // "none", comes last.
  EXPECT_EQ(got.bytes,
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/plain\r\n"
            "X-Extra: 1\r\n"
            "Content-Length: 4\r\n"
            "\r\n"
            "none");
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.requestLine, "POST /a/b?q=1 HTTP/1.1");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/a/b?q=1");
  EXPECT_EQ(r.version, "HTTP/1.1");
  ASSERT_EQ(r.headers.size(), 5u);
  EXPECT_EQ(r.headers[1].first, "X-First");
  EXPECT_EQ(r.headers[1].second, "spaced value");
  EXPECT_EQ(r.headers[2].first, "x-first");
  EXPECT_EQ(r.Header("X-FIRST"), "spaced value");
  EXPECT_EQ(r.HeaderCount("x-first"), 2u);
  EXPECT_EQ(r.Header("Missing"), "");
  // Index 0 is the request line, so this is the second header, with its spaces intact.
  EXPECT_EQ(r.HeadLines().at(2), "X-First:   spaced value  ");
  EXPECT_EQ(r.body, "hello");
}

TEST(TestHttpServer, QueueThenDefaultOnOneKeptAliveConnection) {
  TestHttpServer server;
  server.Enqueue(ScriptedReply::Ok("first"));
  server.SetDefaultReply(ScriptedReply::Ok("default"));

  RawConnection c(server.Port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The first reply has to be read before the next request goes out, or its bytes could mix with
  // the reply checked next.
  EXPECT_NE(c.ReadUntil("first", 5s).find("first"), std::string::npos);
  ASSERT_TRUE(c.Send("GET /2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(c.ReadUntil("default", 5s).find("default"), std::string::npos);
  // Asking for a close lets ReadUntilClose end on the peer's close instead of the timeout.
  ASSERT_TRUE(c.Send("GET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  RawReply last = c.ReadUntilClose(5s);
  EXPECT_TRUE(last.closedByPeer);
  EXPECT_NE(last.bytes.find("default"), std::string::npos);
  EXPECT_EQ(server.RequestCount(), 3u);
  // Three requests but one connection show that it was really kept open.
  EXPECT_EQ(server.ConnectionCount(), 1u);
}

TEST(TestHttpServer, HandlerAnswersFromTheRequest) {
  TestHttpServer server([](const RecordedRequest& r) { return ScriptedReply::Ok(r.body); });
  RawReply got = RawExchange(server.Port(),
                             "POST / HTTP/1.1\r\n"
                             "Content-Length: 4\r\n"
                             "Connection: close\r\n"
                             "\r\n"
                             "ping");
  EXPECT_EQ(got.bytes.substr(got.bytes.size() - 4), "ping");
}

TEST(TestHttpServer, AnswersExpectContinueBeforeTheBody) {
  TestHttpServer server;
  RawConnection c(server.Port());
  ASSERT_TRUE(
      c.Send("POST / HTTP/1.1\r\n"
             "Content-Length: 3\r\n"
             "Expect: 100-continue\r\n"
             "Connection: close\r\n"
             "\r\n"));
  // The body is held back until this arrives, so the exact match also shows that the final reply
  // has not been sent early.
  EXPECT_EQ(c.ReadUntil("\r\n\r\n", 5s), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("abc"));
  // Waiting for the close also orders the threads: the request is recorded before the connection
  // ends, so the count below is settled.
  EXPECT_TRUE(c.WaitForPeerClose(5s));
  ASSERT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].body, "abc");
}

TEST(TestHttpServer, Misbehaviours) {
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    ScriptedReply reply;
    // 0 where the server closes without reading, 1 where it reads the request first.
    std::size_t requestsRecorded;
    std::string expectedBytes;
  };
  const Case cases[] = {
      {"close on accept", ScriptedReply::CloseOnAccept(), 0, ""},
      {"close without reply", ScriptedReply::CloseNoReply(), 1, ""},
      {"close mid body", ScriptedReply::CloseMidBody("0123456789", 4), 1,
       "HTTP/1.1 200 OK\r\n"
       "Content-Type: text/xml\r\n"
       "Content-Length: 10\r\n"
       "\r\n"
       "0123"},
      {"raw bytes", ScriptedReply::Raw("HTTP/1.0 200 OK\r\n\r\nraw"), 1,
       "HTTP/1.0 200 OK\r\n\r\nraw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so both counts start from zero.
    TestHttpServer server;
    server.Enqueue(c.reply);
    // The request does not ask for a close; each scripted mode has to bring it about.
    RawReply got = RawExchange(server.Port(), request);
    EXPECT_TRUE(got.closedByPeer);
    EXPECT_EQ(got.bytes, c.expectedBytes);
    EXPECT_EQ(server.RequestCount(), c.requestsRecorded);
    EXPECT_EQ(server.ConnectionCount(), 1u);
  }
}

TEST(TestHttpServer, HugeBodyStreamsEveryDeclaredByte) {
  // The extra 7 bytes make the size no multiple of the server's send chunk, so the shorter last
  // piece is tested too.
  constexpr std::size_t kBytes = 3 * 1024 * 1024 + 7;
  TestHttpServer server;
  server.Enqueue(ScriptedReply::Huge(kBytes));
  RawReply got = RawExchange(server.Port(), "GET / HTTP/1.1\r\n\r\n");
  std::size_t headEnd = got.bytes.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_NE(got.bytes.find("Content-Length: " + std::to_string(kBytes) + "\r\n"),
            std::string::npos);
  // The 4 is the empty line that ends the head; what remains is the body alone.
  EXPECT_EQ(got.bytes.size() - headEnd - 4, kBytes);
}

TEST(TestHttpServer, StopsWhileConnectionsAreHeld) {
  // An optional lets the test destroy the server while the client connection is still alive.
  std::optional<TestHttpServer> server(std::in_place);
  server->SetDefaultReply(ScriptedReply::Hold());
  RawConnection c(server->Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\n\r\n"));
  // Without this wait the server could be stopped before it had read the request, and the held
  // case would not be tested.
  ASSERT_TRUE(server->WaitForRequests(1, 5s));
  // The destructor wakes the held connection rather than waiting for it.
  server.reset();
  EXPECT_TRUE(c.WaitForPeerClose(5s));
}

TEST(TestHttpServer, RefusesMalformedHeads) {
  TestHttpServer server;
  // There is no space in the request line, so it cannot be split into method, target and version.
  RawReply got = RawExchange(server.Port(), "NONSENSE\r\n\r\n");
  // rfind with position 0 matches only at the start, which makes this a prefix check.
  EXPECT_EQ(got.bytes.rfind("HTTP/1.1 400 ", 0), 0u);
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(RawClient, FreePortIsRefusedAndBusyPortIsNotFree) {
  std::uint16_t free = FindFreeLoopbackPort();
  EXPECT_NE(free, 0);
  // Nothing listens on the released port, so the connect is refused and both client forms report
  // it without throwing.
  EXPECT_FALSE(RawConnection(free).Connected());
  EXPECT_FALSE(RawExchange(free, "x").connected);

  TestHttpServer server;
  EXPECT_FALSE(IsLoopbackPortFree(server.Port()));
}

TEST(RawClient, ReportsTimeoutWhenThePeerStaysSilent) {
  TestHttpServer server;
  server.SetDefaultReply(ScriptedReply::Hold());
  // A short timeout, because this test has to sit through all of it: the held connection neither
  // answers nor closes.
  RawReply got = RawExchange(server.Port(), "GET / HTTP/1.1\r\n\r\n", 200ms);
  EXPECT_TRUE(got.connected);
  EXPECT_TRUE(got.timedOut);
  EXPECT_FALSE(got.closedByPeer);
  EXPECT_EQ(got.bytes, "");
}

}  // namespace
}  // namespace testsupport
