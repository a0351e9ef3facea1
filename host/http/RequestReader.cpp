#include "host/http/RequestReader.h"

#include "host/http/Routes.h"

#include "platform/win32/Ascii.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <new>

namespace host {
namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {

std::string_view View(string_view text) { return {text.data(), text.size()}; }

// An obs-fold (RFC 9112 section 5.2): a line of the head that begins with
// a blank. The parser joins it to the line before; the host refuses it.
// bytes continue the head, after a line end when lineStart; scanned up to
// the head's end.
bool HasFoldedLine(std::string_view bytes, bool lineStart) {
  // Line by line: every head byte passes here, and memchr skips a line's
  // rest far faster than a byte loop.
  std::size_t at = lineStart ? 0 : bytes.find('\n');
  if (!lineStart && at != std::string_view::npos) ++at;
  while (at < bytes.size()) {
    const char c = bytes[at];
    if (c == ' ' || c == '\t') return true;
    if (c == '\r' && at + 1 < bytes.size() && bytes[at + 1] == '\n') return false;  // the end
    at = bytes.find('\n', at);
    if (at != std::string_view::npos) ++at;
  }
  return false;
}

// A CR or LF without its partner in the head bytes the parser waits on
// ("\r\n\n", "\n\n", "\r\n\rX"). The parser refuses either once it reads
// its line, but past a line that came in pieces it reads on only at a
// "\r\n\r\n", which such a head may never send.
bool HasBareLineEnd(std::string_view rest) {
  for (std::size_t at = rest.find('\n'); at != std::string_view::npos;
       at = rest.find('\n', at + 1)) {
    if (at == 0 || rest[at - 1] != '\r') return true;  // the byte before rest ends a line
  }
  for (std::size_t at = rest.find('\r'); at != std::string_view::npos && at + 1 < rest.size();
       at = rest.find('\r', at + 1)) {
    if (rest[at + 1] != '\n') return true;
  }
  return false;
}

// A request line whose version is well formed but not HTTP/1.x: 505
// rather than 400.
bool NamesAnotherVersion(std::string_view bytes) {
  const std::size_t end = bytes.find("\r\n");
  if (end == std::string_view::npos || end < 8) return false;
  const std::string_view version = bytes.substr(end - 8, 8);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return version.substr(0, 5) == "HTTP/" && digit(version[5]) && version[6] == '.' &&
         digit(version[7]) && bytes.substr(0, end).find(' ') != std::string_view::npos;
}

}  // namespace

struct RequestReader::Parser : http::basic_parser<true> {
  Parser(RequestReader& reader) : reader(reader) {
    header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
    // The host bounds the body itself, with its own status.
    body_limit(boost::none);
  }

  // Stops the parser with the host's own status.
  void Refuse(unsigned status, error_code& ec) {
    reader.status_ = status;
    ec = http::error::bad_value;
  }

  void on_request_impl(http::verb, string_view method, string_view target, int version,
                       error_code& ec) override {
    if (version != 10 && version != 11) return Refuse(505, ec);
    ReadRequest& r = reader.request_;
    r.method.assign(method.data(), method.size());
    r.target.assign(target.data(), target.size());
    r.protocol = version == 11 ? "HTTP/1.1" : "HTTP/1.0";
    // Checked before anything else of the head: a long target is 414
    // whatever follows it, and a target that is no path (CONNECT's
    // authority, OPTIONS's "*", a bad escape) is 400.
    if (HeadVerdict verdict = CheckTarget(r.target)) return Refuse(verdict.status, ec);
    if (!NormalizeTargetPath(r.target, r.path)) Refuse(400, ec);
  }

  void on_response_impl(int, string_view, int, error_code& ec) override {
    ec = http::error::bad_method;
  }

  void on_field_impl(http::field field, string_view name, string_view value, error_code&) override {
    HeaderList& headers = reader.request_.headers;
    std::size_t& line = reader.lines_;
    // The parser names the framing fields already (in any letter case).
    if (field == http::field::content_length) lengthLine = line;
    if (field == http::field::transfer_encoding) codingsNamed = true;
    if (field == http::field::expect) expectLine = line;
    if (line < headers.size()) {
      // clear and append: assign takes a slower road for the same copy.
      auto& [kept, keptValue] = headers[line];
      kept.clear();
      kept.append(name.data(), name.size());
      keptValue.clear();
      keptValue.append(value.data(), value.size());
    } else {
      headers.emplace_back(std::string(View(name)), std::string(View(value)));
    }
    ++line;
  }

  void on_header_impl(error_code& ec) override {
    ReadRequest& r = reader.request_;
    reader.EndHeaderLines();
    if (HeadVerdict verdict = CheckHead(r.protocol, r.headers, reader.maxBody_)) {
      return Refuse(verdict.status, ec);
    }
    // The framing the host's checks read must be the parser's.
    std::optional<std::uint64_t> length;
    if (lengthLine != kNone) length = ParseContentLength(r.headers[lengthLine].second);
    if (expectLine != kNone && r.protocol == "HTTP/1.1") {
      r.expectContinue =
          ascii::EqualsIgnoringCase(ascii::Trim(r.headers[expectLine].second), "100-continue");
    }
    const boost::optional<std::uint64_t> parsed = content_length();
    const bool sameLength = length.has_value() == parsed.has_value() &&
                            (!parsed.has_value() || *parsed == length.value_or(0));
    if (codingsNamed != chunked() || (!codingsNamed && !sameLength)) return Refuse(400, ec);
    r.keepAlive = keep_alive();
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}

  std::size_t Take(string_view body, error_code& ec) {
    ReadRequest& r = reader.request_;
    r.bodyBytes += body.size();
    if (r.body.size() + body.size() > reader.maxBody_) {
      Refuse(413, ec);
      return 0;
    }
    r.body.append(body.data(), body.size());
    return body.size();
  }

  std::size_t on_body_impl(string_view body, error_code& ec) override { return Take(body, ec); }

  void on_chunk_header_impl(std::uint64_t size, string_view, error_code& ec) override {
    // Refused as soon as a chunk would pass the limit, before its bytes.
    if (size > reader.maxBody_ - reader.request_.body.size()) Refuse(413, ec);
  }

  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override {
    return Take(body, ec);
  }

  void on_finish_impl(error_code&) override {}

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  RequestReader& reader;
  std::size_t lengthLine = kNone;  // the last Content-Length line
  std::size_t expectLine = kNone;  // the last Expect line
  bool codingsNamed = false;       // a Transfer-Encoding line came
};

RequestReader::RequestReader(std::uint64_t maxBody) : maxBody_(maxBody) {
  // Room for a usual head's lines at once, instead of growing to it.
  request_.headers.reserve(8);
  Next();
}

RequestReader::~RequestReader() = default;

void RequestReader::Next() {
  request_.method.clear();
  request_.target.clear();
  request_.path.clear();
  request_.protocol.clear();
  // The header lines' strings keep their room for the next request's,
  // but for long ones: a reader between requests holds a small head's worth.
  HeaderList& headers = request_.headers;
  EndHeaderLines();
  if (headers.size() > kKeptLines) headers.resize(kKeptLines);
  for (auto& [name, value] : headers) {
    if (name.capacity() > kKeptLineRoom) std::string().swap(name);
    if (value.capacity() > kKeptLineRoom) std::string().swap(value);
  }
  lines_ = 0;
  std::string().swap(request_.body);
  request_.bodyBytes = 0;
  request_.keepAlive = false;
  request_.expectContinue = false;
  request_.bodyFollows = false;
  status_ = 0;
  headReported_ = false;
  lineStart_ = false;
  // Bytes behind this request stay where they are: a run of pipelined
  // requests is moved down once, when it is read.
  if (!HasUnread()) Compact();
  // A parser reads one request; the next one takes its room.
  if (parser_) {
    parser_->~Parser();
    new (parser_.get()) Parser(*this);
  } else {
    parser_ = std::make_unique<Parser>(*this);
  }
}

void RequestReader::EndHeaderLines() {
  if (request_.headers.size() > lines_) request_.headers.resize(lines_);
}

void RequestReader::Feed(std::string_view bytes) {
  // A refused request reads nothing more.
  if (status_ == 0) pending_.append(bytes);
}

void RequestReader::Compact() {
  if (!HasUnread()) {
    pending_.clear();
    if (pending_.capacity() > kKeptBufferRoom) std::string().swap(pending_);
  } else {
    pending_.erase(0, offset_);
  }
  offset_ = 0;
}

RequestReader::Progress RequestReader::More() {
  // Waiting for the rest of a head whose end has come, malformed, would
  // wait until the header timeout.
  if (!parser_->is_header_done() && HasBareLineEnd(std::string_view(pending_).substr(offset_))) {
    EndHeaderLines();
    status_ = 400;
    return Progress::kRefused;
  }
  Compact();
  return Progress::kMore;
}

RequestReader::Progress RequestReader::Read() {
  if (status_ != 0) return Progress::kRefused;
  // The bytes fed and not yet read; consumed of them are read here, and
  // offset_ moves with them.
  const std::string_view bytes = std::string_view(pending_).substr(offset_);
  std::size_t consumed = 0;
  if (!parser_->is_header_done() && HasFoldedLine(bytes, lineStart_)) {
    status_ = 400;
    return Progress::kRefused;
  }
  for (;;) {
    if (parser_->is_done()) return Progress::kDone;
    if (consumed == bytes.size() && parser_->is_header_done()) return More();
    // Until the trailer's end, the parser reads a chunked body's last chunk
    // ("0\r\n") again from its start on each call, and holds that at least
    // five bytes come then (it asserts so): fewer wait for more. The body
    // never ends in fewer ("0\r\n\r\n").
    if (parser_->is_header_done() && headReported_ && parser_->chunked() &&
        bytes.size() - consumed < 5 && bytes[consumed] == '0') {
      return More();
    }
    error_code ec;
    const std::size_t used = parser_->put(
        boost::asio::const_buffer(bytes.data() + consumed, bytes.size() - consumed), ec);
    consumed += used;
    offset_ += used;
    // The parser takes a head line by line as they arrive.
    if (used != 0 && !headReported_) lineStart_ = bytes[consumed - 1] == '\n';
    if (ec == http::error::need_more) {
      ec = {};
      if (used == 0 && !(parser_->is_header_done() && !headReported_)) return More();
    }
    if (ec) {
      EndHeaderLines();
      if (status_ == 0) {
        if (ec == http::error::header_limit) {
          status_ = 431;
        } else if (ec == http::error::bad_version && NamesAnotherVersion(bytes)) {
          status_ = 505;
        } else {
          status_ = 400;
        }
      }
      return Progress::kRefused;
    }
    if (parser_->is_header_done() && !headReported_) {
      headReported_ = true;
      request_.bodyFollows = !parser_->is_done();
      return Progress::kHead;
    }
    if (parser_->is_done()) return Progress::kDone;
    if (used == 0 || consumed == bytes.size()) return More();
  }
}

}  // namespace host
