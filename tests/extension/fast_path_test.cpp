/*
 * Sends tables of requests to HttpExtensionProc and compares the answers with those given while
 * the fast path is switched off, so the full path serves as the reference and few replies are
 * spelled out. Answered turns a Call into a FakeRequest and reduces the run to an Answer;
 * RunFullPath wraps it in the switch. The fixture fixes the clock, since replies carry the time,
 * and resets clock and switch afterwards. Beyond plain comparison, the tests cover a changing
 * clock, several threads, the memory a thread keeps, and unusual characters in the SOAPAction.
 */
#include "extension/FastPath.h"

#include "extension/IsapiExports.h"
#include "platform/win32/Win32.h"
#include "tests/extension/FakeRequest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The fast path against the full path: every request gets from it exactly
// the bytes and status the full path gives, the first time and every time
// after (when the thread remembers it), on one thread and on many.

namespace servertest {
namespace {

struct Answer {
  DWORD status = 0;
  std::string written;
  // Part of the comparison: the same bytes sent in two writes instead of one count as a different
  // answer.
  int writeCalls = 0;

  // Being defaulted, it takes in any field added later without further work.
  bool operator==(const Answer&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so a failed comparison shows status and text
// instead of raw bytes.
void PrintTo(const Answer& a, std::ostream* os) {
  *os << "status " << a.status << ", " << a.writeCalls << " writes: " << a.written;
}

struct Call {
  const char* name;
  std::optional<std::string> soapAction;
  std::string body;
  std::optional<DWORD> available;  // cbAvailable, the whole body when absent
};

// Enters through the exported function for both paths, so only the switch decides which one may
// answer. A fresh FakeRequest for each call keeps results of an earlier run out.
Answer Answered(const Call& c) {
  FakeRequest r;
  r.soapAction = c.soapAction;
  r.body = c.body;
  r.available = c.available;
  Answer a;
  a.status = r.Run(&HttpExtensionProc);
  a.written = r.written;
  a.writeCalls = r.writeCalls;
  return a;
}

// Leaves the fast path on when it returns, whatever its state was before.
Answer RunFullPath(const Call& c) {
  SetFastPath(false);
  Answer a = Answered(c);
  SetFastPath(true);
  return a;
}

const std::string kAction = "localhost:8080#GetRemoteTime";

// Builds an envelope whose prefix is bound to "localhost:8080". Prefix, method and blanks can each
// be varied alone, so a test can change the bytes of the body while its structure stays the same.
std::string Envelope(std::string_view method, std::string_view prefix = "m",
                     std::string_view blanks = "") {
  const std::string b(blanks);
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"" + b +
         " xmlns:" + std::string(prefix) + "=\"localhost:8080\">" + b + "<SOAP-ENV:Body>" + b +
         "<" + std::string(prefix) + ":" + std::string(method) + "/>" + b + "</SOAP-ENV:Body>" + b +
         "</SOAP-ENV:Envelope>";
}

// The client's request with text in an attribute of the envelope.
std::string InBody(std::string_view text) {
  // The first '>' ends the envelope's start tag, and the attribute goes right before it. The text
  // is put in unescaped, which is how ill-formed UTF-8 gets into the body; a quote or '<' in it
  // would change the markup instead.
  std::string body(testsupport::ClientRequest());
  body.insert(body.find('>'), " note=\"" + std::string(text) + "\"");
  return body;
}

// Requests that differ only where the verdict differs, and some that
// differ where it does not; neighbours share a body or a SOAPAction, so
// a cache that keyed on less than both would answer one with the other's
// reply.
std::vector<Call> Calls() {
  // Order counts in this table too. "the whole body again" comes after "the body delivered in
  // part" with the same SOAPAction and bytes, only cbAvailable differs, so an outcome kept for one
  // must not answer the other.
  const std::string client(testsupport::ClientRequest());
  // The namespace "2000-9-6T13:5:9" is exactly the time text that kFixedClock gives. A kept reply
  // whose time was located by searching for that text would have its namespace altered as well.
  return {
      {"the client's request", kAction, client, {}},
      {"the same body, method in lower case", "localhost:8080#getremotetime", client, {}},
      {"both in lower case", "localhost:8080#getremotetime", Envelope("getremotetime"), {}},
      {"both in mixed case", "localhost:8080#GETRemoteTIME", Envelope("GETRemoteTIME"), {}},
      {"the body's method in lower case", kAction, Envelope("getremotetime"), {}},
      {"another method", "localhost:8080#GetTime", Envelope("GetTime"), {}},
      {"a second #", kAction + "#x", client, {}},
      {"the SOAPAction quoted", "\"" + kAction + "\"", client, {}},
      {"the SOAPAction quoted, with blanks", " \t\"" + kAction + "\" ", client, {}},
      {"another namespace", "urn:other#GetRemoteTime", client, {}},
      {"an empty namespace", "#GetRemoteTime", client, {}},
      {"a namespace of non-ASCII letters", "urn:caf\xC3\xA9#GetRemoteTime", client, {}},
      {"a namespace that is a time text", "2000-9-6T13:5:9#GetRemoteTime", client, {}},
      {"a namespace holding the probe texts",
       "1111-11-11T11:11:11/2-2-2T2:2:2#GetRemoteTime",
       client,
       {}},
      {"a namespace with a double quote", "a\"b#GetRemoteTime", client, {}},
      {"a namespace with <", "a<b#GetRemoteTime", client, {}},
      {"a namespace with &", "a&b#GetRemoteTime", client, {}},
      {"a namespace with &amp;", "a&amp;b#GetRemoteTime", client, {}},
      {"a namespace with a control character",
       "a\x01"
       "b#GetRemoteTime",
       client,
       {}},
      {"another prefix for the method", kAction, Envelope("GetRemoteTime", "x"), {}},
      {"blanks between the elements", kAction, Envelope("GetRemoteTime", "m", "\n  "), {}},
      {"the envelope as soap:", kAction, RequestEnvelope("<m:GetRemoteTime/>", "soap"), {}},
      {"a SOAP 1.2 envelope",
       kAction,
       RequestEnvelope("<m:GetRemoteTime/>", "env", kSoap12Envelope),
       {}},
      {"an empty Body", kAction, RequestEnvelope(""), {}},
      {"a Body of blanks", kAction, RequestEnvelope(" \n "), {}},
      {"a Body of blanks, no method name", "localhost:8080#", RequestEnvelope(" "), {}},
      {"a Header before the Body",
       kAction,
       "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
       "<s:Header/><s:Body><m:GetRemoteTime xmlns:m=\"localhost:8080\"/></s:Body></s:Envelope>",
       {}},
      {"the envelope in the default namespace",
       kAction,
       "<Envelope xmlns=\"http://schemas.xmlsoap.org/soap/envelope/\"><Body><GetRemoteTime/>"
       "</Body></Envelope>",
       {}},
      {"an attribute twice", kAction, RequestEnvelope("<m:GetRemoteTime a='1' a='2'/>"), {}},
      {"an undeclared prefix", kAction, RequestEnvelope("<u:GetRemoteTime/>"), {}},
      {"an end tag of another name", kAction, RequestEnvelope("<m:GetRemoteTime></m:Get>"), {}},
      {"text first in the Body", kAction, RequestEnvelope("x<m:GetRemoteTime/>"), {}},
      {"no SOAPAction", std::nullopt, client, {}},
      {"an empty SOAPAction", "", client, {}},
      {"a SOAPAction of 1023 bytes", std::string(1009, 'u') + kAction.substr(8), client, {}},
      {"a SOAPAction of 1024 bytes", std::string(1010, 'u') + kAction.substr(8), client, {}},
      {"a body that is not XML", kAction, "GetRemoteTime", {}},
      {"an empty body", kAction, "", {}},
      {"no SOAPAction and no XML", std::nullopt, "<a", {}},
      {"the body delivered in part", kAction, client, static_cast<DWORD>(client.size() - 20)},
      {"the whole body again", kAction, client, {}},
      {"a DOCTYPE", kAction, "<!DOCTYPE a []>" + client, {}},
      // The full path decodes the body into UTF-16 first, which replaces
      // each invalid sequence with U+FFFD; the cached one must load alike.
      {"an overlong form in the body", kAction, InBody("\xC0\xAF"), {}},
      {"a surrogate in the body", kAction, InBody("\xED\xA0\x80"), {}},
      {"a value above U+10FFFF in the body", kAction, InBody("\xF4\x90\x80\x80"), {}},
      {"a sequence cut short in the body", kAction, InBody("\xE2\x82"), {}},
      {"a valid non-ASCII body", kAction, InBody("caf\xC3\xA9 \xE2\x82\xAC"), {}},
  };
}

class FastPathTest : public ::testing::Test {
 protected:
  // With a running clock, a second could pass between the two answers being compared and make
  // equal replies differ.
  void SetUp() override { SetClock(kFixedClock); }
  // Runs after a failed test as well, so neither a switched-off fast path nor a fixed clock leaks
  // into the next one.
  void TearDown() override {
    SetFastPath(true);
    win32::SetSystemTimeSource({});
  }
  static void SetClock(SYSTEMTIME t) {
    // The time is captured by value because the source is called long after this function has
    // returned.
    win32::SetSystemTimeSource([t] { return t; });
  }
};

TEST_F(FastPathTest, EveryCallTwiceInARowGetsWhatTheFullPathGives) {
  // SYSTEMTIME holds the day of the week before the day of the month, so this is 31 December.
  const SYSTEMTIME later{2031, 12, 0, 31, 23, 59, 58, 0};
  // The second round finds every outcome kept by the first.
  for (int round = 0; round < 2; ++round) {
    for (const Call& c : Calls()) {
      SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
      SetClock(kFixedClock);
      const Answer full = RunFullPath(c);
      // Checks the reference itself: even faults and refused requests are answered with a single
      // write.
      EXPECT_EQ(full.writeCalls, 1);
      // Asked twice on purpose: the first call may have to work out the outcome, the second can be
      // served from what the thread kept.
      EXPECT_EQ(Answered(c), full);
      EXPECT_EQ(Answered(c), full);
      // A kept reply takes the time of the call that is answered with it.
      SetClock(later);
      // The two arguments may be evaluated in either order. That does no harm, because RunFullPath
      // has switched the fast path on again by the time it returns.
      EXPECT_EQ(Answered(c), RunFullPath(c));
    }
  }
}

// Compares with literal times rather than the full path, so an error shared by both paths would
// still show. Numbers carry no leading zeros, and milliseconds are dropped without rounding:
// 23:59:59.999 stays "23:59:59".
TEST_F(FastPathTest, SuccessRepliesCarryTheTimeOfEachCall) {
  const Call c{"the client's request", kAction, testsupport::ClientRequest(), {}};
  struct Case {
    SYSTEMTIME clock;
    const char* text;
  };
  // The time texts are 14, 19, 15 and 14 characters long, so a kept reply has to cope with its
  // time growing and shrinking. The last case returns to a time already used.
  const Case cases[] = {{{2001, 1, 1, 1, 0, 0, 0, 0}, "2001-1-1T0:0:0"},
                        {{2024, 12, 2, 31, 23, 59, 59, 999}, "2024-12-31T23:59:59"},
                        {kFixedClock, "2000-9-6T13:5:9"},
                        {{2001, 1, 1, 1, 0, 0, 0, 0}, "2001-1-1T0:0:0"}};
  for (const Case& t : cases) {
    SCOPED_TRACE(t.text);
    SetClock(t.clock);
    EXPECT_EQ(Answered(c).written, ResponseReply("localhost:8080", "GetRemoteTime", t.text));
  }
}

TEST_F(FastPathTest, ThreadsGetWhatTheFullPathGives) {
  const std::vector<Call> calls = Calls();
  std::vector<Answer> expected;
  // Done before any thread starts, so the switching in RunFullPath cannot meet a running call.
  for (const Call& c : calls) expected.push_back(RunFullPath(c));

  constexpr int kThreads = 4;
  constexpr int kRounds = 3;
  std::atomic<int> mismatches{0};
  // One slot for each thread, so names are written without a lock.
  std::vector<std::string> first(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // Each thread walks the table from another place.
        for (std::size_t k = 0; k < calls.size(); ++k) {
          // The threads start at entries 0, 7, 14 and 21 and wrap around at the end, so they tend
          // to ask for different calls at the same moment while each still covers the whole table.
          const std::size_t i = (k + static_cast<std::size_t>(t) * 7) % calls.size();
          if (Answered(calls[i]) == expected[i]) continue;
          // Only the thread that moves the counter from 0 records a name, so one slot at most is
          // filled.
          if (mismatches++ == 0) first[t] = calls[i].name;
        }
      }
    });
  }
  // Joining comes before the slots are read, which makes the unlocked writes visible here.
  for (std::thread& thread : threads) thread.join();
  // Prints four slots by hand, so a change to kThreads has to be matched here.
  EXPECT_EQ(mismatches.load(), 0) << "first in: " << first[0] << first[1] << first[2] << first[3];
}

// Distinct namespaces and bodies, each seen once, must not make what the
// thread keeps grow: what it holds after many calls is what it held after
// a few.
TEST_F(FastPathTest, ManyDistinctRequestsKeepTheThreadsMemoryBounded) {
  // Makes each request large enough for kept copies to show clearly in the byte count.
  const std::string longName(900, 'n');
  const std::string client = testsupport::ClientRequest();
  std::size_t early = 0;
  // A new thread starts with nothing remembered from other tests, and FastPathThreadBytes is read
  // on that same thread.
  std::thread([&] {
    for (int i = 0; i < 2000; ++i) {
      const std::string ns = "urn:" + std::to_string(i) + longName;
      // The namespace is new in every call, while the trailing blanks repeat with i % 50: calls 0
      // and 50 send the same body under different SOAPActions.
      const Call c{"distinct",
                   ns + "#GetRemoteTime",
                   client + std::string(static_cast<std::size_t>(i % 50), ' '),
                   {}};
      const Answer a = Answered(c);
      ASSERT_EQ(a.written, ResponseReply(ns, "GetRemoteTime", kFixedTime)) << i;
      // Read after 100 calls, when each of the 50 bodies has been seen twice and the kept data
      // should have reached its full size.
      if (i == 99) early = FastPathThreadBytes();
    }
    const std::size_t late = FastPathThreadBytes();
    // The other 1900 calls bring over 1.7 million bytes of namespace text, so keeping even a small
    // share of them would exceed this allowance.
    EXPECT_LE(late, early + 4 * 1024);
    // A few requests and replies of about 2 KB each, no more.
    EXPECT_LT(late, 64u * 1024);
  }).join();
}

// Each kind of character in the namespace URI and the method name, read
// without a document and through one (a comment after the envelope sends
// the body to the document): the fast path writes what the full path
// renders, byte for byte.
TEST_F(FastPathTest, EveryCharacterClassInTheSoapActionGetsWhatTheFullPathGives) {
  struct Sample {
    const char* name;
    std::string text;
  };
  const Sample namespaces[] = {
      {"ASCII letters", "urn:AbcXyz"},
      {"digits", "urn:0123456789"},
      {"URI punctuation", "http://a.b-c_d/e:f/"},
      {"a blank", "urn:a b"},
      {"only blanks inside the value", "\r"},
      {"a tab", "urn:a\tb"},
      {"a carriage return", "urn:a\rb"},
      {"a line feed", "urn:a\nb"},
      {"CR LF", "urn:a\r\nb"},
      {"CR CR LF LF", "urn:a\r\r\n\nb"},
      {"a CR at the end", "urn:a\r"},
      {">", "urn:a>b"},
      {"'", "urn:a'b"},
      {"DEL", "urn:a\x7F"},
      {"non-ASCII letters", "urn:caf\xC3\xA9"},
      {"a four-byte character", "urn:\xF0\x9F\x98\x80"},
      {"a C1 control", "urn:\xC2\x85"},
      {"U+FFFD", "urn:\xEF\xBF\xBD"},
      {"U+FFFE", "urn:\xEF\xBF\xBE"},
      {"U+FFFF", "urn:\xEF\xBF\xBF"},
      {"an ill-formed byte", "urn:\xFF"},
      {"a sequence cut short", "urn:\xE2\x82"},
      {"an overlong form", "urn:\xC0\xAF"},
      {"an encoded surrogate", "urn:\xED\xA0\x80"},
      {"a double quote", "urn:a\"b"},
      {"<", "urn:a<b"},
      {"&", "urn:a&b"},
      {"a character reference", "urn:a&#x41;"},
      {"a control", "urn:a\x01"},
      {"an escape character", "urn:a\x1B"},
      {"empty", ""},
      {"the xml namespace", "http://www.w3.org/XML/1998/namespace"},
      {"the xmlns namespace", "http://www.w3.org/2000/xmlns/"},
      {"the xml namespace and a blank", "http://www.w3.org/XML/1998/namespace\r"},
      {"the envelope namespace", std::string(kSoap11Envelope)},
  };
  const Sample methods[] = {
      {"the method", "GetRemoteTime"},
      {"its letters in another case", "gETrEMOTEtIME"},
      {"a digit", "GetRemoteTime2"},
      {"name punctuation", "Get.Remote-Time_"},
      {"a colon", "m:GetRemoteTime"},
      {"a slash", "Get/RemoteTime"},
      {"a second #", "GetRemoteTime#x"},
      {"a blank", "Get RemoteTime"},
      {"a tab", "GetRemoteTime\tx"},
      {"CR LF", "GetRemoteTime\r\n"},
      {">", "GetRemoteTime>"},
      {"'", "GetRemoteTime'"},
      {"non-ASCII", "GetRemoteTim\xC3\xA9"},
      {"an ill-formed byte", "GetRemoteTime\xFF"},
      {"a double quote", "GetRemoteTime\""},
      {"<", "GetRemoteTime<"},
      {"&", "GetRemoteTime&amp;"},
      {"a control", "GetRemoteTime\x01"},
      {"empty", ""},
  };
  // The Body's element is named as the method where it can be.
  auto body = [](std::string_view method, bool throughDocument) {
    // Only ASCII letters, digits and ". - _" go into the element name. "Get/RemoteTime" would
    // break the XML, so its body holds GetRemoteTime instead and the odd text appears in the
    // SOAPAction alone.
    const bool isName =
        !method.empty() && method.find_first_not_of(
                               "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789.-_") == std::string_view::npos;
    const std::string element = isName ? std::string(method) : "GetRemoteTime";
    return RequestEnvelope("<m:" + element + "/>") + (throughDocument ? "<!-- -->" : "");
  };
  // Both ways reach the writer's response.
  for (const bool throughDocument : {false, true}) {
    // Makes sure that both kinds of body can succeed. Without this, the comparisons below could
    // pass with nothing but equal faults.
    const Call c{"", "urn:a#GetRemoteTime", body("GetRemoteTime", throughDocument), {}};
    EXPECT_EQ(Answered(c).written, ResponseReply("urn:a", "GetRemoteTime", kFixedTime));
  }
  // Pairs each namespace with each method, 35 by 19, in both ways: 1330 requests. The pairs also
  // show which outcome wins when both halves are unusual.
  for (const Sample& ns : namespaces) {
    for (const Sample& method : methods) {
      for (const bool throughDocument : {false, true}) {
        const Call c{"", ns.text + "#" + method.text, body(method.text, throughDocument), {}};
        SCOPED_TRACE(std::string("namespace: ") + ns.name + ", method: " + method.name +
                     (throughDocument ? ", through the document" : ""));
        EXPECT_EQ(Answered(c), RunFullPath(c));
      }
    }
  }
}

}  // namespace
}  // namespace servertest
