/*
 * Gives request targets, Content-Length values, header lists and Host values to the checks on a
 * request head and compares the verdicts. A verdict status of 0 means no objection, and any other
 * is the HTTP status of the refusal. CheckTarget sees the target alone, while CheckHead weighs the
 * version, all headers and the body limit together. The smaller value checks are tested directly
 * first, and again through CheckHead where their result decides the status.
 */
#include "host/http/RequestHead.h"

#include <gtest/gtest.h>

#include <string>

namespace host {
namespace {

// Zero times gives an empty string; the piece may be longer than one character.
std::string Repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(RequestHeadTest, TargetBounds) {
  // The lambda below needs a count of at least 1, because count - 1 is unsigned and would wrap at
  // 0. A count of 3 gives "?a&a&a".
  const std::string path = "/TarvoSoap/TarvoSoapExtension.dll";
  // "?a&a&...&a": count arguments.
  auto query = [&](std::size_t count) { return path + "?a" + Repeat("&a", count - 1); };
  struct Case {
    const char* name;
    // The leading slash counts towards the length, so kMaxTargetBytes - 1 letters after it just
    // fit. Each '&' separates two arguments, even empty ones, so kMaxQueryArguments of them make
    // one argument too many. The last row breaks both bounds and expects 414, which fixes the
    // order: length comes before the argument count.
    std::string target;
    unsigned status;
  } cases[] = {
      {"no query", path, 0},
      {"the service's own query", path + "?wsdl", 0},
      {"empty", "", 0},
      {"at the length bound", "/" + Repeat("a", kMaxTargetBytes - 1), 0},
      {"one past it", "/" + Repeat("a", kMaxTargetBytes), 414},
      {"at the argument bound", query(kMaxQueryArguments), 0},
      {"one past it, empty arguments count", path + "?" + Repeat("&", kMaxQueryArguments), 400},
      {"the query that used to stall", path + "?" + Repeat("a&", 492), 400},
      {"long and many", path + "?" + Repeat("a&", kMaxTargetBytes), 414},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadVerdict verdict = CheckTarget(c.target);
    EXPECT_EQ(verdict.status, c.status);
  }
}

TEST(RequestHeadTest, ContentLengthIsDigitsOnly) {
  struct Case {
    const char* value;
    // No value means malformed, which must stay distinct from a valid length of 0.
    // 18446744073709551615 is the largest 64-bit number; the next one has to be refused and must
    // not wrap to 0.
    std::optional<std::uint64_t> length;
  } cases[] = {
      {"0", 0},
      {"352", 352},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+5", std::nullopt},
      {"-1", std::nullopt},
      {"5, 5", std::nullopt},
      {"0x10", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"twelve", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ParseContentLength(c.value), c.length);
  }
}

TEST(RequestHeadTest, FramingAndSyntax) {
  // The limit is inclusive: a Content-Length of 100 passes and 101 gives 413.
  constexpr std::uint64_t kMaxBody = 100;
  struct Case {
    const char* name;
    const char* version;
    // The list keeps repeated headers, and names match in any letter case, so "Host" and "host"
    // count as two Hosts.
    HeaderList headers;
    // Equal lengths may repeat, but "5" beside "05" is refused although both mean 5, so the texts
    // must agree. For transfer codings 501 is kept for a list that properly ends in chunked but
    // needs another coding as well, such as "gzip, chunked". Where chunked is not last or comes
    // twice, the answer is 400.
    unsigned status;
  } cases[] = {
      {"the client's request",
       "HTTP/1.1",
       {{"Host", "localhost"}, {"SOAPAction", "a#b"}, {"Content-Length", "100"}},
       0},
      {"HTTP/1.0 without Host", "HTTP/1.0", {{"Content-Length", "0"}}, 0},
      {"no Host", "HTTP/1.1", {{"Content-Length", "0"}}, 400},
      {"two Hosts", "HTTP/1.1", {{"Host", "a"}, {"host", "a"}}, 400},
      {"two equal Content-Lengths",
       "HTTP/1.1",
       {{"Host", "a"}, {"Content-Length", "5"}, {"Content-Length", "5"}},
       0},
      {"two Content-Lengths that differ",
       "HTTP/1.1",
       {{"Host", "a"}, {"Content-Length", "5"}, {"Content-Length", "05"}},
       400},
      {"a malformed Content-Length", "HTTP/1.1", {{"Host", "a"}, {"Content-Length", "+5"}}, 400},
      {"over the body limit", "HTTP/1.1", {{"Host", "a"}, {"Content-Length", "101"}}, 413},
      {"at the body limit", "HTTP/1.1", {{"Host", "a"}, {"Content-Length", "100"}}, 0},
      {"a length past 64 bits is malformed, not large",
       "HTTP/1.1",
       {{"Host", "a"}, {"Content-Length", "99999999999999999999"}},
       400},
      // Transfer codings (RFC 9112 sections 6.1 and 6.3).
      {"chunked", "HTTP/1.1", {{"Host", "a"}, {"Transfer-Encoding", "chunked"}}, 0},
      {"chunked in other letters, with blanks",
       "HTTP/1.1",
       {{"Host", "a"}, {"transfer-encoding", " Chunked "}},
       0},
      {"chunked beside Content-Length",
       "HTTP/1.1",
       {{"Host", "a"}, {"Transfer-Encoding", "chunked"}, {"Content-Length", "0"}},
       400},
      {"gzip then chunked",
       "HTTP/1.1",
       {{"Host", "a"}, {"Transfer-Encoding", "gzip, chunked"}},
       501},
      {"gzip then chunked, in two lines",
       "HTTP/1.1",
       {{"Host", "a"}, {"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}},
       501},
      {"gzip alone", "HTTP/1.1", {{"Host", "a"}, {"Transfer-Encoding", "gzip"}}, 400},
      {"identity", "HTTP/1.1", {{"Host", "a"}, {"Transfer-Encoding", "identity"}}, 400},
      {"chunked then gzip",
       "HTTP/1.1",
       {{"Host", "a"}, {"Transfer-Encoding", "chunked, gzip"}},
       400},
      {"chunked twice",
       "HTTP/1.1",
       {{"Host", "a"}, {"Transfer-Encoding", "chunked, chunked"}},
       400},
      {"an empty value", "HTTP/1.1", {{"Host", "a"}, {"Transfer-Encoding", ""}}, 400},
      {"empty elements only", "HTTP/1.1", {{"Host", "a"}, {"Transfer-Encoding", " , ,"}}, 400},
      {"empty elements around chunked",
       "HTTP/1.1",
       {{"Host", "a"}, {"Transfer-Encoding", ", chunked ,"}},
       0},
      // Header names, and lines folded onto them.
      {"a name with a blank", "HTTP/1.1", {{"Host", "a"}, {"X-A two", "one"}}, 400},
      {"an empty name", "HTTP/1.1", {{"Host", "a"}, {"", "one"}}, 400},
      {"a name with a blank after a framing name",
       "HTTP/1.1",
       {{"Host", "a"}, {"Transfer-Encoding chunked", "identity"}},
       400},
      // A name that only begins with a framing header's is another field.
      {"Hostname beside Host", "HTTP/1.1", {{"Hostname", "a b"}, {"Host", "a"}}, 0},
      {"Hostname without Host", "HTTP/1.1", {{"Hostname", "a"}}, 400},
      {"Content-Length-Extra", "HTTP/1.1", {{"Host", "a"}, {"Content-Length-Extra", "+5"}}, 0},
      {"Content-Length-Extra beside a length",
       "HTTP/1.1",
       {{"Host", "a"}, {"Content-Length", "5"}, {"content-length-extra", "6"}},
       0},
      {"Transfer-Encodings beside a length",
       "HTTP/1.1",
       {{"Host", "a"}, {"Transfer-Encodings", "gzip"}, {"Content-Length", "5"}},
       0},
      {"names of every token character",
       "HTTP/1.1",
       {{"Host", "a"}, {"X-!#$%&'*+-.^_`|~09az", "v"}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadVerdict verdict = CheckHead(c.version, c.headers, kMaxBody);
    EXPECT_EQ(verdict.status, c.status);
    // A verdict converts to true when the request is refused, not when it is accepted, so callers
    // must not read it as success.
    EXPECT_EQ(static_cast<bool>(verdict), c.status != 0);
  }
}

TEST(RequestHeadTest, HostValues) {
  // An empty value and an empty port, as in "h:", are valid, while an HTTP/1.1 request with no
  // Host header at all gets 400 in the test above.
  for (const char* good : {"localhost", "localhost:8080", "127.0.0.1:0", "[::1]", "[::1]:65535",
                           "[v1.x:y]", "ex_am-ple.~test", "a%41b", "h:", "", "sub!$&'()*+,;=x"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(IsValidHostValue(good));
  }
  // 99999999 cut to 16 bits would be 57599, a valid port, so the range must be checked before any
  // narrowing. A bare "::1" fails for want of brackets, and "a%4" because an escape needs two hex
  // digits.
  for (const char* bad : {"a b", "a:65536", "a:99999999", "a:-1", "a:8o", "[::1", "[::1]x", "::1",
                          "a/b", "a%zz", "a%4", "[zz]", "[v.x]", "a@b", "a\"b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsValidHostValue(bad));
  }
  // This shows that CheckHead applies the same rule and answers 400.
  EXPECT_EQ(CheckHead("HTTP/1.1", {{"Host", "a b"}}, 10).status, 400u);
}

}  // namespace
}  // namespace host
