// Hostile and broken requests sent over the wire to the real host serving
// the real extension. Each gets its own clear answer (or, where the client
// stops halfway, a closed connection), and after each one the host still
// answers a normal GetRemoteTime call.

#include "tests/e2e/EndToEnd.h"
#include "tests/support/HostProcess.h"
#include "tests/support/RawClient.h"
#include "tests/support/TestData.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_view_literals;
using testsupport::HttpReply;
using testsupport::ParseHttpReply;

using e2e::kServicePath;
constexpr std::string_view kAction = "localhost:8080#GetRemoteTime";
// The host's idle timeout in this suite: a stalled request is dropped after it.
constexpr int kIdleTimeoutSeconds = 2;

constexpr std::string_view kEnvelopeStart =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:m=\"localhost:8080\""
    " SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
    "<SOAP-ENV:Body>";
constexpr std::string_view kEnvelopeEnd = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";

// An envelope whose Body holds method.
std::string Envelope(std::string_view method) {
  return std::string(kEnvelopeStart) + std::string(method) + std::string(kEnvelopeEnd);
}

const std::string kClientRequest = testsupport::ClientRequest();

// A POST of body to the service with this SOAPAction head line ("" for none)
// and any further header lines.
std::string Post(std::string_view body, std::string_view soapActionLine = "",
                 std::string_view moreHeaders = "") {
  std::string request = "POST " + std::string(kServicePath) + " HTTP/1.1\r\n";
  request += "Host: 127.0.0.1\r\n";
  request += "Content-Type: text/xml\r\n";
  request += soapActionLine;
  request += moreHeaders;
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "Connection: close\r\n";
  request += "\r\n";
  request += body;
  return request;
}

std::string SoapAction(std::string_view value) {
  return "SOAPAction: " + std::string(value) + "\r\n";
}

std::string ChunkedPost(std::string_view body, std::size_t chunkSize) {
  std::string request = "POST " + std::string(kServicePath) + " HTTP/1.1\r\n";
  request += "Host: 127.0.0.1\r\n";
  request += SoapAction(kAction);
  request += "Transfer-Encoding: chunked\r\n";
  request += "Connection: close\r\n";
  request += "\r\n";
  for (std::size_t at = 0; at < body.size(); at += chunkSize) {
    const std::string_view chunk = body.substr(at, chunkSize);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
    request += size;
    request += chunk;
    request += "\r\n";
  }
  request += "0\r\n";
  request += "\r\n";
  return request;
}

std::string Repeat(std::string_view piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// <m:GetRemoteTime a0="" a1="" ...> with count attributes.
std::string MethodWithAttributes(std::size_t count) {
  std::string method = "<m:GetRemoteTime";
  for (std::size_t i = 0; i < count; ++i) method += " a" + std::to_string(i) + "=\"\"";
  return method + "/>";
}

std::string FaultCodeElement(std::string_view code) {
  return "<faultcode>" + std::string(code) + "</faultcode>";
}

class HostileInput : public e2e::SuiteHost {
 protected:
  static void SetUpTestSuite() {
    // A local file whose text must never reach a reply.
    char path[] = "/tmp/tarvo-hostile-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd >= 0) {
      ::close(fd);
      secretPath_ = path;
      std::ofstream(secretPath_) << kSecret;
    }
    StartHost({"--timeout", std::to_string(kIdleTimeoutSeconds)});
  }
  static void TearDownTestSuite() {
    StopHost();
    if (!secretPath_.empty()) std::remove(secretPath_.c_str());
  }
  void SetUp() override {
    SuiteHost::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(secretPath_.empty());
  }

  // The host still serves: a normal call gets the time.
  static void ExpectStillServes() {
    const testsupport::RawReply raw =
        testsupport::RawExchange(Port(), Post(kClientRequest, SoapAction(kAction)));
    const HttpReply reply = ParseHttpReply(raw.bytes);
    EXPECT_EQ(reply.status, 200) << "the host no longer serves a normal call: " << raw.bytes;
    EXPECT_NE(reply.body.find("<return>"), std::string::npos) << reply.body;
  }

  static constexpr std::string_view kSecret = "tarvo-secret-file-text-7f3a";
  static inline std::string secretPath_;
};

TEST_F(HostileInput, EachRequestGetsItsAnswerAndTheHostKeepsServing) {
  const std::string serviceLine = "POST " + std::string(kServicePath);
  const std::string normal = Post(kClientRequest, SoapAction(kAction));
  struct Case {
    const char* name;
    std::string request;
    int status;                  // 0: closed without a reply
    std::string_view faultcode;  // "" when the reply is no fault
    bool time = false;           // the reply carries the time
    bool halfClose = false;      // the client stops sending after the request
  };
  const Case cases[] = {
      // The HTTP layer itself.
      {"request line that is one word",
       "GARBAGE\r\n"
       "\r\n",
       400, ""},
      {"request line without version",
       serviceLine + "\r\n"
                     "\r\n",
       400, ""},
      {"unsupported HTTP version",
       serviceLine + " HTTP/2.0\r\n"
                     "Host: 127.0.0.1\r\n"
                     "\r\n",
       505, ""},
      {"header line without colon",
       serviceLine + " HTTP/1.1\r\n"
                     "Host: 127.0.0.1\r\n"
                     "NoColonHere\r\n"
                     "Content-Length: 0\r\n"
                     "\r\n",
       400, ""},
      {"Content-Length that is not a number",
       serviceLine + " HTTP/1.1\r\n"
                     "Host: 127.0.0.1\r\n"
                     "Content-Length: twelve\r\n"
                     "\r\n",
       400, ""},
      // Requests that two servers could frame differently (RFC 9112).
      {"HTTP/1.1 request without Host",
       serviceLine + " HTTP/1.1\r\n"
                     "Content-Length: 0\r\n"
                     "\r\n",
       400, ""},
      {"two Host headers",
       serviceLine + " HTTP/1.1\r\n"
                     "Host: 127.0.0.1\r\n"
                     "Host: 127.0.0.2\r\n"
                     "Content-Length: 0\r\n"
                     "\r\n",
       400, ""},
      {"two Content-Lengths that differ",
       serviceLine + " HTTP/1.1\r\n"
                     "Host: 127.0.0.1\r\n"
                     "Content-Length: 3\r\n"
                     "Content-Length: 0\r\n"
                     "\r\n"
                     "abc",
       400, ""},
      {"Content-Length beside chunked",
       serviceLine + " HTTP/1.1\r\n"
                     "Host: 127.0.0.1\r\n"
                     "Content-Length: 5\r\n"
                     "Transfer-Encoding: chunked\r\n"
                     "\r\n"
                     "0\r\n"
                     "\r\n",
       400, ""},
      // HTTP/1.0 has no Host rule: the request reaches the extension, which
      // finds no body.
      {"HTTP/1.0 request without Host",
       serviceLine + " HTTP/1.0\r\n"
                     "\r\n",
       500, "Client.RequestError"},
      {"broken chunk size",
       serviceLine + " HTTP/1.1\r\n"
                     "Host: 127.0.0.1\r\n"
                     "Transfer-Encoding: chunked\r\n"
                     "\r\n"
                     "zz\r\n"
                     "abc\r\n"
                     "0\r\n"
                     "\r\n",
       400, ""},
      {"header block over the memory limit",
       Post(kClientRequest, SoapAction(kAction),
            Repeat("X-Padding: " + Repeat("v", 100) + "\r\n", 2000)),
       431, ""},
      {"10 MB SOAPAction header", Post(kClientRequest, SoapAction(Repeat("a", 10'000'000))), 431,
       ""},
      // Routes match the normalised path (RFC 3986 section 5.2.4).
      {"dot-segments that land on the service",
       "POST /x/%2E%2E/TarvoSoap/./TarvoSoapExtension.dll HTTP/1.1\r\n"
       "Host: 127.0.0.1\r\n" +
           SoapAction(kAction) + "Content-Length: " + std::to_string(kClientRequest.size()) +
           "\r\n"
           "Connection: close\r\n"
           "\r\n" +
           kClientRequest,
       200, "", true},
      {"dot-segments that climb above the root",
       "POST /../TarvoSoap/TarvoSoapExtension.dll HTTP/1.1\r\n"
       "Host: 127.0.0.1\r\n"
       "Content-Length: 0\r\n"
       "\r\n",
       400, ""},
      {"an encoded slash",
       "POST /TarvoSoap%2FTarvoSoapExtension.dll HTTP/1.1\r\n"
       "Host: 127.0.0.1\r\n"
       "Content-Length: 0\r\n"
       "\r\n",
       400, ""},
      // Bodies.
      {"body one byte over the limit", Post(Repeat("x", 64 * 1024 + 1), SoapAction(kAction)), 413,
       ""},
      {"chunked body", ChunkedPost(kClientRequest, 64), 200, "", true},
      {"chunked body over the limit", ChunkedPost(Repeat("x", 3 * 32 * 1024), 32 * 1024), 413, ""},
      {"body that stops halfway", normal.substr(0, normal.size() - 100), 0, "", false, true},
      {"NUL byte in the body",
       Post(Envelope("<m:GetRemoteTime>\0</m:GetRemoteTime>"sv), SoapAction(kAction)), 500,
       "Client.RequestError"},
      {"invalid UTF-8 in a text of the body",
       Post(Envelope("<m:GetRemoteTime>\xff\xfe\xc3</m:GetRemoteTime>"), SoapAction(kAction)), 200,
       "", true},
      {"invalid UTF-8 in the method element's name",
       Post(Envelope("<m:Get\xffRemoteTime/>"), SoapAction(kAction)), 200, "Client.NotImplemented"},
      // SOAPAction. A NUL is no field value (RFC 9110 section 5.5).
      {"NUL byte in SOAPAction",
       Post(kClientRequest, SoapAction("localhost:8080\0#GetRemoteTime"sv)), 400, ""},
      {"invalid UTF-8 in SOAPAction's method name",
       Post(kClientRequest, SoapAction("localhost:8080#GetRemote\xff\xc3Time")), 200,
       "Client.NotImplemented"},
      // Documents built to exhaust the parser.
      {"100,000 nested elements",
       Post(Repeat("<a>", 100'000) + Repeat("</a>", 100'000), SoapAction(kAction)), 413, ""},
      {"9,000 nested elements, within the body limit",
       Post(Envelope(Repeat("<a>", 9'000) + Repeat("</a>", 9'000)), SoapAction(kAction)), 500,
       "Client.RequestError"},
      {"100,000 attributes", Post(Envelope(MethodWithAttributes(100'000)), SoapAction(kAction)),
       413, ""},
      // The parser's cost grows with the square of a tag's attribute count.
      {"6,000 attributes, within the body limit",
       Post(Envelope(MethodWithAttributes(6'000)), SoapAction(kAction)), 500,
       "Client.RequestError"},
      {"256 attributes, the most a tag may have",
       Post(Envelope(MethodWithAttributes(256)), SoapAction(kAction)), 200, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::RawReply raw = testsupport::RawExchange(Port(), c.request, 20s, c.halfClose);
    ASSERT_TRUE(raw.connected);
    EXPECT_FALSE(raw.timedOut);
    const HttpReply reply = ParseHttpReply(raw.bytes);
    EXPECT_EQ(reply.status, c.status) << raw.bytes.substr(0, 400);
    if (!c.faultcode.empty()) {
      EXPECT_NE(reply.body.find(FaultCodeElement(c.faultcode)), std::string::npos) << reply.body;
    }
    EXPECT_EQ(reply.body.find("<return>") != std::string::npos, c.time) << reply.body;
    ExpectStillServes();
  }
}

// Requests the host will not serve are answered at once, long before the
// idle timeout could end them, and the connection is closed after the reply.
TEST_F(HostileInput, RequestsTheHostWillNotServeAreAnsweredAtOnce) {
  const std::string serviceLine = "POST " + std::string(kServicePath);
  auto head = [&](std::string_view lines) {
    return serviceLine + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(lines) + "\r\n";
  };
  const std::string query = "GET " + std::string(kServicePath) + "?" + Repeat("a&", 492) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string longTarget = "GET " + std::string(kServicePath) + "?" + Repeat("a", 5000) +
                                 " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // A bound well inside the idle timeout, which is how such requests ended.
  constexpr auto kPromptly = std::chrono::milliseconds(kIdleTimeoutSeconds * 1000 / 2);
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      // The HTTP layer splits a query inside a fixed memory pool.
      {"a query of 492 arguments", query, 400},
      {"a target past 4 KiB", longTarget, 414},
      // Transfer codings (RFC 9112 sections 6.1 and 6.3).
      {"gzip alone", head("Transfer-Encoding: gzip\r\n"), 400},
      {"gzip then chunked", head("Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n", 501},
      {"identity", head("Transfer-Encoding: identity\r\n"), 400},
      {"an empty coding", head("Transfer-Encoding: \r\n"), 400},
      {"chunked then gzip", head("Transfer-Encoding: chunked, gzip\r\n") + "0\r\n\r\n", 400},
      // Malformed lengths (RFC 9110 section 8.6). The HTTP layer answers
      // these itself, before the host sees the head.
      {"length with a sign", head("Content-Length: +5\r\n") + "abcde", 400},
      {"negative length", head("Content-Length: -1\r\n"), 400},
      {"length as a list", head("Content-Length: 5, 5\r\n") + "abcde", 400},
      {"length in hex", head("Content-Length: 0x10\r\n"), 400},
      {"empty length", head("Content-Length: \r\n"), 400},
      // Lines folded onto the header's name (obs-fold, RFC 9112 section 5.2).
      {"chunked folded onto Transfer-Encoding",
       head("Transfer-Encoding: identity\r\n chunked\r\n") + "0\r\n\r\n", 400},
      {"words folded onto a name", head("X-A: one\r\n two words\r\nContent-Length: 0\r\n"), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RawConnection connection(Port());
    ASSERT_TRUE(connection.Connected());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(connection.Send(c.request));
    std::string bytes = connection.ReadUntil("\r\n\r\n", 20s);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(ParseHttpReply(bytes).status, c.status) << bytes.substr(0, 400);
    EXPECT_LT(took, kPromptly);
    EXPECT_TRUE(connection.WaitForPeerClose(20s));
    ExpectStillServes();
  }
}

TEST_F(HostileInput, EntitiesAreNeitherExpandedNorRead) {
  const std::string bomb =
      "<?xml version=\"1.0\"?>"
      "<!DOCTYPE bomb ["
      "<!ENTITY a \"lollollollollollollollollollol\">"
      "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
      "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
      "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\">"
      "]>" +
      Envelope("<m:GetRemoteTime>&e;</m:GetRemoteTime>");
  const std::string external = "<!DOCTYPE e [<!ENTITY secret SYSTEM \"file://" + secretPath_ +
                               "\">]>" + Envelope("<m:GetRemoteTime>&secret;</m:GetRemoteTime>");
  const std::string externalInAttribute = "<!DOCTYPE e [<!ENTITY secret SYSTEM \"" + secretPath_ +
                                          "\">]>" +
                                          Envelope("<m:GetRemoteTime note=\"&secret;\"/>");
  struct Case {
    const char* name;
    std::string body;
    std::string_view mustNotAppear;
  };
  const Case cases[] = {
      {"entity-expansion bomb", bomb, "lollol"},
      {"external entity naming a local file", external, kSecret},
      {"external entity in an attribute", externalInAttribute, kSecret},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::RawReply raw =
        testsupport::RawExchange(Port(), Post(c.body, SoapAction(kAction)));
    const HttpReply reply = ParseHttpReply(raw.bytes);
    EXPECT_EQ(reply.status, 500) << raw.bytes;
    EXPECT_NE(reply.body.find(FaultCodeElement("Client.RequestError")), std::string::npos)
        << reply.body;
    EXPECT_EQ(raw.bytes.find(c.mustNotAppear), std::string::npos) << raw.bytes;
    EXPECT_LT(raw.bytes.size(), 4096u);
    ExpectStillServes();
  }
}

TEST_F(HostileInput, ClientsThatGoAwayMidRequest) {
  const std::string request = Post(kClientRequest, SoapAction(kAction));
  const std::size_t headEnd = request.find("\r\n\r\n") + 4;
  struct Case {
    const char* name;
    std::size_t bytesSent;
  };
  const Case cases[] = {
      {"inside the request line", 10},
      {"inside the headers", headEnd - 20},
      {"after the head", headEnd},
      {"halfway through the body", headEnd + kClientRequest.size() / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      testsupport::RawConnection connection(Port());
      ASSERT_TRUE(connection.Connected());
      ASSERT_TRUE(connection.Send(std::string_view(request).substr(0, c.bytesSent)));
    }  // closed here, with the request unfinished
    ExpectStillServes();
  }
}

TEST_F(HostileInput, StalledRequestIsDroppedAfterTheIdleTimeout) {
  const std::string request = Post(kClientRequest, SoapAction(kAction));
  testsupport::RawConnection stalled(Port());
  ASSERT_TRUE(stalled.Connected());
  ASSERT_TRUE(stalled.Send(std::string_view(request).substr(0, request.size() - 50)));
  // Other clients are served while it waits.
  ExpectStillServes();
  const testsupport::RawReply dropped =
      stalled.ReadUntilClose(std::chrono::seconds(kIdleTimeoutSeconds + 10));
  EXPECT_TRUE(dropped.closedByPeer);
  EXPECT_EQ(dropped.bytes.find("200 OK"), std::string::npos) << dropped.bytes;
  ExpectStillServes();
}

TEST_F(HostileInput, NormalCallsAreServedWhileHostileClientsHammerTheHost) {
  const std::vector<std::string> hostile = {
      Post("time, please", SoapAction(kAction)),
      Post(Envelope(MethodWithAttributes(2'000)), SoapAction("x#y")),
      Post(Envelope(Repeat("<a>", 1'000) + Repeat("</a>", 1'000)), SoapAction(kAction)),
      Post(kClientRequest),
      ChunkedPost(kClientRequest, 7),
      "GARBAGE\r\n"
      "\r\n",
  };
  constexpr int kThreads = 8;
  constexpr int kRounds = 12;
  std::atomic<int> timesServed{0};
  std::atomic<int> wrongReplies{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        if ((t + round) % 2 == 0) {
          const HttpReply reply = ParseHttpReply(
              testsupport::RawExchange(Port(), Post(kClientRequest, SoapAction(kAction))).bytes);
          if (reply.status == 200 && reply.body.find("<return>") != std::string::npos) {
            ++timesServed;
          } else {
            ++wrongReplies;
          }
        } else {
          (void)testsupport::RawExchange(Port(), hostile[(t + round) % hostile.size()]);
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(wrongReplies.load(), 0);
  EXPECT_EQ(timesServed.load(), kThreads * kRounds / 2);
  ExpectStillServes();
}

// The access log writes to standard output, a pipe the test stops reading
// once the host listens: the requests go on, and the lines that do not fit
// are dropped and told on stderr.
TEST(HostileAccessLog, ALogPipeNobodyReadsDoesNotStopTheHost) {
  testsupport::HostProcess host(TARVO_HOST_PATH,
                                {"--listen", "127.0.0.1:0", "--access-log", "-", "--extension",
                                 std::string(kServicePath) + "=" + TARVO_EXTENSION_PATH});
  ASSERT_TRUE(host.WaitUntilListening()) << host.Output();
  // Each line holds a 4,000-byte target, so the pipe and the log's backlog
  // fill after a few hundred requests.
  const std::string request = "GET " + std::string(kServicePath) + "?" + Repeat("x", 4000) +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  constexpr int kRequests = 1200;
  int answered = 0;
  const auto giveUp = std::chrono::steady_clock::now() + 120s;
  for (int i = 0; i < kRequests && std::chrono::steady_clock::now() < giveUp; ++i) {
    if (ParseHttpReply(testsupport::RawExchange(host.Port(), request).bytes).status != 200) break;
    ++answered;
  }
  EXPECT_EQ(answered, kRequests);
  const testsupport::ProcessResult end = host.Stop();
  EXPECT_EQ(end.exitCode, 0) << end.err;
  EXPECT_NE(end.err.find("lines dropped, its sink does not keep up"), std::string::npos) << end.err;
}

// Clients that are slow on purpose, or many, against a host with short
// deadlines and small tables: each is ended or refused in its bound, and a
// normal call is served after it.
class HostileSlowClients : public ::testing::Test {
 protected:
  static constexpr int kHeaderTimeoutSeconds = 1;
  static constexpr int kPerAddress = 4;
  static void SetUpTestSuite() {
    host_ = std::make_unique<testsupport::HostProcess>(
        TARVO_HOST_PATH,
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--timeout", "30", "--header-timeout",
                                 std::to_string(kHeaderTimeoutSeconds), "--min-body-rate", "4096",
                                 "--max-connections-per-address", std::to_string(kPerAddress),
                                 "--extension",
                                 std::string(kServicePath) + "=" + TARVO_EXTENSION_PATH});
    ready_ = host_->WaitUntilListening();
  }
  static void TearDownTestSuite() {
    if (host_) {
      const testsupport::ProcessResult end = host_->Stop();
      EXPECT_EQ(end.exitCode, 0) << end.err;
      // Refused connections reach the log, at most a line a second.
      EXPECT_TRUE(end.err.find("isapihost: refused a connection from 127.0.0.7") !=
                      std::string::npos ||
                  end.err.find("held back in the last second") != std::string::npos)
          << end.err;
    }
    host_.reset();
  }
  void SetUp() override { ASSERT_TRUE(ready_) << host_->Output(); }

  static std::uint16_t Port() { return host_->Port(); }

  static void ExpectStillServes() {
    const HttpReply reply = ParseHttpReply(
        testsupport::RawExchange(Port(), Post(kClientRequest, SoapAction(kAction))).bytes);
    EXPECT_EQ(reply.status, 200) << "the host no longer serves a normal call";
    EXPECT_NE(reply.body.find("<return>"), std::string::npos) << reply.body;
  }

  static inline std::unique_ptr<testsupport::HostProcess> host_;
  static inline bool ready_ = false;
};

// What one scenario saw.
struct SlowOutcome {
  int status = 0;                    // of the reply, 0 for none
  std::chrono::milliseconds took{};  // until the reply, or the close
  bool everySent = true;             // the client could send all it meant to
};

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// Sends pieces with a pause between them until the host answers or closes.
SlowOutcome Drip(testsupport::RawConnection& connection, std::string_view head,
                 std::string_view piece, std::chrono::milliseconds pause, int pieces) {
  SlowOutcome outcome;
  const auto start = Clock::now();
  if (!connection.Send(head)) return outcome;
  std::string bytes;
  for (int i = 0; i < pieces; ++i) {
    bytes += connection.ReadUntil("\r\n\r\n", pause);
    if (!bytes.empty() || !connection.Send(piece)) break;
  }
  if (bytes.empty()) bytes = connection.ReadUntil("\r\n\r\n", 1s);
  outcome.status = ParseHttpReply(bytes).status;
  outcome.took = Since(start);
  return outcome;
}

TEST_F(HostileSlowClients, EachIsEndedOrRefusedInItsBound) {
  const std::string service = std::string(kServicePath);
  const std::string paddedRequest = kClientRequest + Repeat(" ", 40'000);
  const std::string postHead = "POST " + service + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                               SoapAction(kAction) + "Connection: close\r\n";
  const std::string chunkedHead = postHead + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string chunk16k = "4000\r\n" + Repeat("c", 0x4000) + "\r\n";
  // The deadlines are checked a few times a second; the slack covers that
  // and a slow sanitizer build, and stays far inside the 30 s idle timeout.
  constexpr auto kDeadline = std::chrono::seconds(kHeaderTimeoutSeconds);
  constexpr auto kSlack = 8s;
  struct Case {
    const char* name;
    std::function<SlowOutcome()> run;
    int status;                         // 0: closed without a reply
    std::chrono::milliseconds atLeast;  // the earliest the outcome may come
    std::chrono::milliseconds atMost;
  };
  const Case cases[] = {
      {"a head dripped a byte every 100 ms, which resets an idle timeout",
       [&] {
         testsupport::RawConnection c(Port());
         return Drip(c, "POST " + service + " HTTP/1.1\r\n", "X", 100ms, 200);
       },
       0, kDeadline, kDeadline + kSlack},
      {"a body dripped below the minimum rate, once its grace is over",
       [&] {
         testsupport::RawConnection c(Port());
         return Drip(c, postHead + "Content-Length: 40000\r\n\r\n", "0123456789", 100ms, 200);
       },
       0, kDeadline, kDeadline + kSlack},
      {"a body that keeps the rate",
       [&] {
         testsupport::RawConnection c(Port());
         const std::string head =
             postHead + "Content-Length: " + std::to_string(paddedRequest.size()) + "\r\n\r\n";
         SlowOutcome outcome;
         const auto start = Clock::now();
         outcome.everySent = c.Send(head);
         for (std::size_t at = 0; at < paddedRequest.size() && outcome.everySent; at += 8000) {
           std::this_thread::sleep_for(100ms);
           outcome.everySent = c.Send(std::string_view(paddedRequest).substr(at, 8000));
         }
         outcome.status = ParseHttpReply(c.ReadUntil("\r\n\r\n", 20s)).status;
         outcome.took = Since(start);
         return outcome;
       },
       200, 0ms, 20s},
      // Lingering close: the refusal comes first, and the body the client
      // still writes (as a proxy does) is read and dropped, not reset.
      {"a 404 before a body the client goes on sending",
       [&] {
         testsupport::RawConnection c(Port());
         SlowOutcome outcome;
         const auto start = Clock::now();
         c.Send("POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 60000\r\n\r\n");
         outcome.status = ParseHttpReply(c.ReadUntil("\r\n\r\n", 20s)).status;
         outcome.took = Since(start);
         for (int i = 0; i < 15 && outcome.everySent; ++i) {
           outcome.everySent = c.Send(Repeat("z", 4000));
           std::this_thread::sleep_for(5ms);
         }
         EXPECT_TRUE(c.WaitForPeerClose(20s));
         return outcome;
       },
       404, 0ms, 2s},
      {"a chunked body over the limit, refused before it ends",
       [&] {
         testsupport::RawConnection c(Port());
         return Drip(c, chunkedHead, chunk16k, 50ms, 64);
       },
       413, 0ms, 10s},
      {"a chunk of 2^64-1 bytes",
       [&] {
         testsupport::RawConnection c(Port());
         return Drip(c, chunkedHead + "ffffffffffffffff\r\n", Repeat("d", 0x4000), 50ms, 64);
       },
       413, 0ms, 10s},
      {"one connection past the per-address limit",
       [&] {
         std::vector<std::unique_ptr<testsupport::RawConnection>> held;
         for (int i = 0; i < kPerAddress; ++i) {
           held.push_back(std::make_unique<testsupport::RawConnection>(Port(), "127.0.0.7"));
         }
         testsupport::RawConnection extra(Port(), "127.0.0.7");
         SlowOutcome outcome;
         const auto start = Clock::now();
         EXPECT_TRUE(extra.WaitForPeerClose(10s));
         outcome.took = Since(start);
         // Another address is served meanwhile.
         testsupport::RawConnection other(Port(), "127.0.0.8");
         other.Send(Post(kClientRequest, SoapAction(kAction)));
         outcome.status = ParseHttpReply(other.ReadUntilClose(10s).bytes).status;
         return outcome;
       },
       200, 0ms, 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SlowOutcome outcome = c.run();
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_TRUE(outcome.everySent);
    EXPECT_GE(outcome.took, c.atLeast);
    EXPECT_LE(outcome.took, c.atMost);
    ExpectStillServes();
  }
}

// With the table full of connections that have sent no whole head, a
// newcomer is served at once: the oldest of them yields, long before any
// deadline or idle timeout would end it.
TEST(HostileFullTable, TheOldestHeadlessConnectionYieldsToANewcomer) {
  constexpr int kMaxConnections = 8;
  testsupport::HostProcess host(TARVO_HOST_PATH,
                                {"--listen", "127.0.0.1:0", "--threads", "1", "--max-connections",
                                 std::to_string(kMaxConnections), "--extension",
                                 std::string(kServicePath) + "=" + TARVO_EXTENSION_PATH});
  ASSERT_TRUE(host.WaitUntilListening()) << host.Output();
  std::vector<std::unique_ptr<testsupport::RawConnection>> held;
  for (int i = 0; i < kMaxConnections; ++i) {
    held.push_back(std::make_unique<testsupport::RawConnection>(host.Port()));
    ASSERT_TRUE(held.back()->Send("P"));
  }
  // One worker takes connections up in the order they came, so the newcomer
  // is the ninth whatever the timing.
  const auto start = Clock::now();
  const HttpReply reply = ParseHttpReply(
      testsupport::RawExchange(host.Port(), Post(kClientRequest, SoapAction(kAction)), 10s).bytes);
  EXPECT_EQ(reply.status, 200);
  EXPECT_LT(Since(start), 2s);
  EXPECT_TRUE(held.front()->WaitForPeerClose(5s));
  EXPECT_FALSE(held.back()->WaitForPeerClose(0ms));
  EXPECT_EQ(host.Stop().exitCode, 0);
}

#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define TARVO_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define TARVO_SANITIZED 1
#endif
#ifdef TARVO_SANITIZED
constexpr int kSanitizerSlowdown = 5;
#else
constexpr int kSanitizerSlowdown = 1;
#endif

// UndefinedBehaviorSanitizer's checks open a pipe to test memory, and with
// no descriptor left take every object for a bad one: a host built with it
// cannot be run out of descriptors.
bool HostChecksUndefinedBehavior() {
  return std::string_view(TARVO_HOST_SANITIZERS).find("undefined") != std::string_view::npos;
}

// CPU seconds the process has used so far.
double CpuSeconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string field;
  for (int i = 0; i < 13 && stat >> field; ++i) {
  }
  long user = 0;
  long system = 0;
  stat >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Slowloris: 2,000 connections from 20 loopback addresses, each dripping a
// byte of a request head every 10 s and reconnecting when the host ends it.
// Normal calls from another address are each answered within 2 s
// throughout. Kept to a little more than one drip round, so that CI stays
// quick.
TEST(HostileSlowloris, NormalCallsAreAnsweredWhileTwoThousandConnectionsDrip) {
  constexpr int kConnections = 2000;
  constexpr int kAddresses = 20;
  constexpr auto kDripEvery = 10s;
  constexpr auto kRun = 12s;
  const auto kAnswerWithin = std::chrono::milliseconds(2000 * kSanitizerSlowdown);
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t wanted = kConnections + 512;
  if (files.rlim_cur < wanted) {
    if (files.rlim_max < wanted) GTEST_SKIP() << "needs " << wanted << " descriptors";
    files.rlim_cur = wanted;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  testsupport::HostProcess host(TARVO_HOST_PATH,
                                {"--listen", "127.0.0.1:0", "--extension",
                                 std::string(kServicePath) + "=" + TARVO_EXTENSION_PATH});
  ASSERT_TRUE(host.WaitUntilListening()) << host.Output();

  const std::string head = "POST " + std::string(kServicePath) + " HTTP/1.1\r\nX-Slow: ";
  const auto start = Clock::now();
  const double cpuBefore = CpuSeconds(host.Pid());
  std::atomic<bool> done{false};
  std::atomic<int> calls{0};
  std::atomic<int> lateOrWrong{0};
  std::chrono::milliseconds slowest{0};
  std::thread caller([&] {
    while (!done) {
      const auto callStart = Clock::now();
      testsupport::RawConnection c(host.Port(), "127.0.0.250");
      c.Send(Post(kClientRequest, SoapAction(kAction)));
      const HttpReply reply = ParseHttpReply(c.ReadUntilClose(kAnswerWithin + 5s).bytes);
      const auto took = Since(callStart);
      ++calls;
      slowest = std::max(slowest, took);
      if (reply.status != 200 || took > kAnswerWithin) ++lateOrWrong;
      std::this_thread::sleep_for(250ms);
    }
  });

  std::vector<std::unique_ptr<testsupport::RawConnection>> slow(kConnections);
  std::vector<std::size_t> sent(kConnections, 0);
  int reconnects = 0;
  for (auto round = start; Clock::now() - start < kRun; round += kDripEvery) {
    for (int i = 0; i < kConnections && Clock::now() - start < kRun; ++i) {
      auto& connection = slow[i];
      const char byte = head[sent[i] % head.size()];
      if (!connection || !connection->Send(std::string_view(&byte, 1))) {
        if (connection) ++reconnects;
        connection = std::make_unique<testsupport::RawConnection>(
            host.Port(), "127.0.0." + std::to_string(10 + i % kAddresses));
        sent[i] = 0;
        if (!connection->Send(head.substr(0, 1))) continue;
      }
      ++sent[i];
    }
    std::this_thread::sleep_until(std::min(round + kDripEvery, start + kRun));
  }
  done = true;
  caller.join();
  const double cpuShare = (CpuSeconds(host.Pid()) - cpuBefore) /
                          std::chrono::duration<double>(Clock::now() - start).count();
  slow.clear();
  std::printf("slowloris: %d normal calls, slowest %lld ms, host CPU %.1f%%, %d reconnects\n",
              calls.load(), static_cast<long long>(slowest.count()), cpuShare * 100, reconnects);
  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(lateOrWrong.load(), 0) << "slowest call took " << slowest.count() << " ms";
  EXPECT_EQ(host.Stop().exitCode, 0);
}

// Under a descriptor limit of 64 with 12 worker threads, the host serves no
// more connections than the limit leaves room for (and says so), so held
// connections never make accept fail: a normal call is still answered.
TEST(HostileDescriptors, TheConnectionTableFitsTheDescriptorLimit) {
  // The table is sized to the last descriptor: a few connections here, so
  // that a newcomer always finds a held one to yield (at a table of one, a
  // call could meet the last call's connection still between its send and
  // its idle phase, and be refused).
  if (HostChecksUndefinedBehavior()) {
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
  }
  testsupport::HostProcess host(
      "/bin/sh",
      {"-c", "ulimit -n 80 && exec \"$0\" \"$@\"", TARVO_HOST_PATH, "--listen", "127.0.0.1:0",
       "--threads", "12", "--extension", std::string(kServicePath) + "=" + TARVO_EXTENSION_PATH});
  ASSERT_TRUE(host.WaitUntilListening()) << host.Output();
  std::vector<std::unique_ptr<testsupport::RawConnection>> held;
  for (int i = 0; i < 40; ++i) {
    held.push_back(std::make_unique<testsupport::RawConnection>(host.Port()));
  }
  const auto start = Clock::now();
  const double cpuBefore = CpuSeconds(host.Pid());
  for (int call = 0; call < 3; ++call) {
    const HttpReply reply = ParseHttpReply(
        testsupport::RawExchange(host.Port(), Post(kClientRequest, SoapAction(kAction)), 20s)
            .bytes);
    EXPECT_EQ(reply.status, 200);
  }
  const auto took = Since(start);
  std::printf("descriptors: 3 calls in %lld ms, host CPU %.1f%%\n",
              static_cast<long long>(took.count()),
              (CpuSeconds(host.Pid()) - cpuBefore) /
                  std::chrono::duration<double>(Clock::now() - start).count() * 100);
  EXPECT_LT(took, std::chrono::milliseconds(2000 * kSanitizerSlowdown));
  held.clear();
  const testsupport::ProcessResult end = host.Stop();
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_NE(end.err.find("isapihost: serving at most "), std::string::npos) << end.err;
  EXPECT_NE(end.err.find("the descriptor limit (RLIMIT_NOFILE) is 80"), std::string::npos)
      << end.err;
}

// Descriptors that run out under the host (its limit lowered while it runs,
// so that its connection table no longer fits): accepting pauses instead of
// spinning on EMFILE, says so, and takes the waiting connections once
// descriptors are free again.
TEST(HostileDescriptors, AcceptingPausesWithoutSpinningWhenDescriptorsRunOut) {
  if (HostChecksUndefinedBehavior()) {
    GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
  }
  testsupport::HostProcess host(TARVO_HOST_PATH,
                                {"--listen", "127.0.0.1:0", "--threads", "1", "--extension",
                                 std::string(kServicePath) + "=" + TARVO_EXTENSION_PATH});
  ASSERT_TRUE(host.WaitUntilListening()) << host.Output();
  const std::string fds = "/proc/" + std::to_string(host.Pid()) + "/fd";
  rlimit before{};
  ASSERT_EQ(::prlimit(host.Pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  const auto open = static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator(fds),
                                                      std::filesystem::directory_iterator()));
  rlimit low = before;
  low.rlim_cur = open + 2;
  ASSERT_EQ(::prlimit(host.Pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<std::unique_ptr<testsupport::RawConnection>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<testsupport::RawConnection>(host.Port()));
  }
  std::this_thread::sleep_for(200ms);
  const auto start = Clock::now();
  const double cpuBefore = CpuSeconds(host.Pid());
  std::this_thread::sleep_for(1500ms);
  const double cpu = CpuSeconds(host.Pid()) - cpuBefore;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("out of descriptors: host CPU %.1f%% of %.1f s\n", cpu / wall * 100, wall);
  EXPECT_LT(cpu, wall * 0.2 * kSanitizerSlowdown) << "accepting spins";
  ASSERT_EQ(::prlimit(host.Pid(), RLIMIT_NOFILE, &before, nullptr), 0);
  held.clear();
  const HttpReply reply = ParseHttpReply(
      testsupport::RawExchange(host.Port(), Post(kClientRequest, SoapAction(kAction)), 20s).bytes);
  EXPECT_EQ(reply.status, 200);
  const testsupport::ProcessResult end = host.Stop();
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_NE(end.err.find("isapihost: accepting pauses 100 ms at a time: Too many open files"),
            std::string::npos)
      << end.err;
}
}  // namespace
