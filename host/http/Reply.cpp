/*
 * Maps extension results to a status and content type, and draws both the reason phrase and the
 * body of a status from one table, so the two texts cannot differ.
 */
#include "host/http/Reply.h"

#include "platform/isapi/Isapi.h"

#include <string>
#include <utility>

namespace host {

unsigned ReplyStatus(DWORD extensionStatus) {
  return extensionStatus == HSE_STATUS_SUCCESS ? 200 : 500;
}

std::string_view ReplyContentType(std::string_view body) {
  // The empty test must come first, since front() needs a character. Only the first byte decides:
  // a blank before "<" gives plain text.
  return !body.empty() && body.front() == '<' ? "text/xml; charset=utf-8"
                                              : "text/plain; charset=utf-8";
}

namespace {

// Every status the host sends, with its reason phrase as a line.
constexpr std::pair<unsigned, std::string_view> kStatusLines[] = {
    {100, "Continue\n"},
    {200, "OK\n"},
    {400, "Bad Request\n"},
    {404, "Not Found\n"},
    {413, "Content Too Large\n"},
    {414, "URI Too Long\n"},
    {431, "Request Header Fields Too Large\n"},
    {500, "Internal Server Error\n"},
    {501, "Not Implemented\n"},
    {503, "Service Unavailable\n"},
    {505, "HTTP Version Not Supported\n"},
};

}  // namespace

std::string_view StatusBody(unsigned status) {
  for (const auto& [known, line] : kStatusLines) {
    if (known == status) return line;
  }
  return "Unknown\n";
}

std::string_view ReasonPhrase(unsigned status) {
  const std::string_view line = StatusBody(status);
  // Drops the newline. The subtraction relies on every table line, and the "Unknown\n" fallback,
  // ending in one.
  return line.substr(0, line.size() - 1);
}

std::string_view ContinueReply() {
  // Static because the caller gets a view, which needs the string to outlive this call.
  static const std::string reply = "HTTP/1.1 100 " + std::string(ReasonPhrase(100)) + "\r\n\r\n";
  return reply;
}

}  // namespace host
