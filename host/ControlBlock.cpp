/*
 * Presents one request to an ISAPI extension and collects its reply. The constructor takes over
 * the request, derives the server variables from it and fills ecb_ with pointers into this
 * object's own strings, plus the object itself as ConnID. The extension calls back through the
 * static functions, which use Self to find the object again: GetServerVariable copies from the
 * variables and WriteClient appends to reply_. ReplyStatus and ReplyContentType then derive the
 * reply's status and type from the extension's result and the body.
 */
#include "host/ControlBlock.h"

#include <algorithm>
#include <cstring>

namespace host {
namespace {

char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes its length from a alone and would read
  // past a shorter b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiUpper(x) == AsciiUpper(y);
         });
}

// The host name of a Host header value, without its port.
std::string HostWithoutPort(std::string_view value) {
  auto colon = value.rfind(':');
  auto bracket = value.rfind(']');
  // A colon inside brackets belongs to an IPv6 address: "[::1]" is returned whole, while
  // "[::1]:80" loses its port and gives "[::1]".
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && bracket > colon)) {
    return std::string(value);
  }
  return std::string(value.substr(0, colon));
}

// Valid only for the ConnID set in the constructor, which is the object's own address.
ControlBlock* Self(HCONN conn) { return static_cast<ControlBlock*>(conn); }

}  // namespace

std::string HeaderVariableName(std::string_view header) {
  std::string name = "HTTP_";
  // "Content-Type" becomes "HTTP_CONTENT_TYPE".
  for (char c : header) name += c == '-' ? '_' : AsciiUpper(c);
  return name;
}

unsigned ReplyStatus(DWORD extensionStatus) {
  // Every status other than success gives 500, a pending one included.
  return extensionStatus == HSE_STATUS_SUCCESS ? 200 : 500;
}

std::string_view ReplyContentType(std::string_view body) {
  // Only the first byte decides, so markup after leading white space goes out as plain text. The
  // empty test comes first because front() needs a character.
  return !body.empty() && body.front() == '<' ? "text/xml; charset=utf-8"
                                              : "text/plain; charset=utf-8";
}

ControlBlock::ControlBlock(RequestInfo request) : request_(std::move(request)) {
  std::string allHttp;
  std::string hostHeader;
  for (const auto& [header, value] : request_.headers) {
    std::string name = HeaderVariableName(header);
    // A repeated header reads as one comma-separated list (RFC 9110, 5.3).
    auto [it, inserted] = variables_.try_emplace(name, value);
    if (!inserted) it->second += ", " + value;
    // Keeps the first value that is not empty, unlike the HTTP_ variable, which joins them all.
    if (EqualsIgnoringCase(header, "Content-Type") && contentType_.empty()) contentType_ = value;
    if (EqualsIgnoringCase(header, "Host") && hostHeader.empty()) hostHeader = value;
  }
  // Built before the variables below are added, so ALL_HTTP lists request headers alone, one
  // "HTTP_HOST:example.com" to a line.
  for (const auto& [name, value] : variables_) allHttp += name + ":" + value + "\n";

  variables_["ALL_HTTP"] = allHttp;
  variables_["REQUEST_METHOD"] = request_.method;
  variables_["QUERY_STRING"] = request_.queryString;
  variables_["PATH_INFO"] = request_.pathInfo;
  variables_["CONTENT_TYPE"] = contentType_;
  // Taken from the body held, not from the client's header, so it agrees with cbTotalBytes.
  variables_["CONTENT_LENGTH"] = std::to_string(request_.body.size());
  variables_["REMOTE_ADDR"] = request_.remoteAddr;
  variables_["SERVER_NAME"] =
      hostHeader.empty() ? request_.serverName : HostWithoutPort(hostHeader);
  variables_["SERVER_PORT"] = std::to_string(request_.serverPort);
  variables_["SERVER_PROTOCOL"] = request_.protocol;

  ecb_.cbSize = sizeof ecb_;
  ecb_.dwVersion = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
  ecb_.ConnID = this;
  ecb_.dwHttpStatusCode = 200;
  // These pointers alias the strings in this object, so the strings must stay unchanged and the
  // object in place while the extension uses the block.
  ecb_.lpszMethod = request_.method.data();
  ecb_.lpszQueryString = request_.queryString.data();
  ecb_.lpszPathInfo = request_.pathInfo.data();
  // No URL ever names a file here, so nothing is translated.
  ecb_.lpszPathTranslated = pathTranslated_.data();
  ecb_.cbTotalBytes = static_cast<DWORD>(request_.body.size());
  ecb_.cbAvailable = ecb_.cbTotalBytes;
  ecb_.lpbData = reinterpret_cast<LPBYTE>(request_.body.data());
  ecb_.lpszContentType = contentType_.data();
  ecb_.GetServerVariable = &ControlBlock::GetServerVariable;
  ecb_.WriteClient = &ControlBlock::WriteClient;
  ecb_.ReadClient = &ControlBlock::ReadClient;
  ecb_.ServerSupportFunction = &ControlBlock::ServerSupportFunction;
}

std::optional<std::string> ControlBlock::ServerVariable(std::string_view name) const {
  auto it = variables_.find(name);
  // An unknown name gives nullopt, which sets it apart from a variable that is present but empty,
  // such as CONTENT_TYPE without that header.
  if (it == variables_.end()) return std::nullopt;
  return it->second;
}

BOOL ControlBlock::GetServerVariable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size) {
  if (conn == nullptr || name == nullptr || size == nullptr) return FALSE;
  auto it = Self(conn)->variables_.find(std::string_view(name));
  if (it == Self(conn)->variables_.end()) return FALSE;
  const std::string& value = it->second;
  // One more for the terminating NUL: "GET" needs 4. A null or smaller buffer fails but reports
  // that size, so the extension can call again; an unknown name leaves size untouched.
  DWORD needed = static_cast<DWORD>(value.size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return FALSE;
  }
  std::memcpy(buffer, value.c_str(), needed);
  *size = needed;
  return TRUE;
}

BOOL ControlBlock::WriteClient(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD /*flags*/) {
  if (conn == nullptr || bytes == nullptr) return FALSE;
  // Tested before the buffer, so writing zero bytes succeeds even with a null pointer.
  if (*bytes == 0) return TRUE;
  if (buffer == nullptr) return FALSE;
  // The length rules, not a NUL, so binary data is kept whole. Nothing is sent here.
  Self(conn)->reply_.append(static_cast<const char*>(buffer), *bytes);
  return TRUE;
}

BOOL ControlBlock::ReadClient(HCONN conn, LPVOID /*buffer*/, LPDWORD size) {
  if (conn == nullptr || size == nullptr) return FALSE;
  // The whole body is in lpbData already: there is never more to read.
  *size = 0;
  // Success with a size of zero tells the extension that the body has ended.
  return TRUE;
}

BOOL ControlBlock::ServerSupportFunction(HCONN /*conn*/, DWORD /*request*/, LPVOID /*buffer*/,
                                         LPDWORD /*size*/, LPDWORD /*dataType*/) {
  // Refuses every request without reading its arguments, which leaves WriteClient as the
  // extension's way to reply.
  return FALSE;
}

}  // namespace host
