// Drives the host's request reading with raw bytes as a connection receives
// them. The first byte picks how the rest is cut into reads; the bytes are
// then fed as the connection feeds them and again in one piece. Both
// readings must give the same requests (a refusal may come sooner in one
// piece, where the other still waits for the head's end), every request's
// body must fit the limit and the bytes its framing gave, and every
// refusal is a status the host names.

#include "fuzz/FuzzCheck.h"
#include "host/http/Reply.h"
#include "host/http/RequestReader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::uint64_t kMaxBody = 4096;

// What reading gave: one line per request read whole, then "refused" or
// "more" (the input ended inside a request).
std::vector<std::string> ReadAll(std::string_view input, std::size_t piece) {
  std::vector<std::string> outcome;
  host::RequestReader reader(kMaxBody);
  std::size_t fed = 0;
  for (;;) {
    switch (reader.Read()) {
      case host::RequestReader::Progress::kMore:
        if (fed == input.size()) {
          outcome.push_back("more");
          return outcome;
        }
        reader.Feed(input.substr(fed, piece));
        fed = std::min(input.size(), fed + piece);
        break;
      case host::RequestReader::Progress::kHead: {
        const host::ReadRequest& request = reader.Request();
        FUZZ_CHECK(request.protocol == "HTTP/1.1" || request.protocol == "HTTP/1.0");
        FUZZ_CHECK(request.target.size() <= host::kMaxTargetBytes);
        break;
      }
      case host::RequestReader::Progress::kDone: {
        const host::ReadRequest& request = reader.Request();
        FUZZ_CHECK(request.body.size() <= kMaxBody);
        FUZZ_CHECK(request.bodyBytes == request.body.size());
        outcome.push_back(request.method + " " + request.target + " " + request.protocol + " " +
                          std::to_string(request.headers.size()) + " " + request.body);
        reader.Next();
        break;
      }
      case host::RequestReader::Progress::kRefused: {
        const unsigned status = reader.RefusalStatus();
        FUZZ_CHECK(status == 400 || status == 413 || status == 414 || status == 431 ||
                   status == 501 || status == 505);
        FUZZ_CHECK(host::ReasonPhrase(status) != host::ReasonPhrase(0));
        outcome.push_back("refused");
        return outcome;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::vector<std::string> inPieces = ReadAll(input, piece);
  const std::vector<std::string> whole = ReadAll(input, input.size() + 1);
  FUZZ_CHECK(inPieces.size() == whole.size());
  FUZZ_CHECK(std::equal(inPieces.begin(), inPieces.end() - 1, whole.begin()));
  FUZZ_CHECK(inPieces.back() == whole.back() || inPieces.back() == "more");
  return 0;
}
