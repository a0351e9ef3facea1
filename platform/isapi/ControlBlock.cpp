#include "platform/isapi/ControlBlock.h"

#include "platform/win32/Ascii.h"

#include <cstring>
#include <map>

namespace isapi {
namespace {

constexpr std::string_view kHeaderPrefix = "HTTP_";

// A header name's character in its variable name: letters in upper case,
// "-" as "_".
char VariableChar(char c) { return c == '-' ? '_' : ascii::Upper(c); }

// Whether header's variable name (HeaderVariableName) is name, without
// building it.
bool NamesHeader(std::string_view name, std::string_view header) {
  if (name.size() != kHeaderPrefix.size() + header.size() || !name.starts_with(kHeaderPrefix)) {
    return false;
  }
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (VariableChar(header[i]) != name[kHeaderPrefix.size() + i]) return false;
  }
  return true;
}

// The host name of a Host header value, without its port.
std::string HostWithoutPort(std::string_view value) {
  auto colon = value.rfind(':');
  auto bracket = value.rfind(']');
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && bracket > colon)) {
    return std::string(value);
  }
  return std::string(value.substr(0, colon));
}

ControlBlock* Self(HCONN conn) { return static_cast<ControlBlock*>(conn); }

}  // namespace

std::string HeaderVariableName(std::string_view header) {
  std::string name(kHeaderPrefix);
  for (char c : header) name += VariableChar(c);
  return name;
}

ControlBlock::ControlBlock(RequestInfo&& request, std::string replyRoom)
    : request_(std::move(request)), reply_(std::move(replyRoom)) {
  reply_.clear();
  // Variables are made when asked for: an extension reads few of them.
  for (auto& [header, value] : request_.headers) {
    if ((contentType_ == nullptr || contentType_->empty()) &&
        ascii::EqualsIgnoringCase(header, "Content-Type")) {
      contentType_ = &value;
    }
    if ((hostHeader_ == nullptr || hostHeader_->empty()) &&
        ascii::EqualsIgnoringCase(header, "Host")) {
      hostHeader_ = &value;
    }
  }

  ecb_.cbSize = sizeof ecb_;
  ecb_.dwVersion = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
  ecb_.ConnID = this;
  ecb_.dwHttpStatusCode = 200;
  ecb_.lpszMethod = request_.method.data();
  ecb_.lpszQueryString = request_.queryString.data();
  ecb_.lpszPathInfo = request_.pathInfo.data();
  // No URL ever names a file here, so nothing is translated.
  ecb_.lpszPathTranslated = pathTranslated_.data();
  ecb_.cbTotalBytes = static_cast<DWORD>(request_.body.size());
  ecb_.cbAvailable = ecb_.cbTotalBytes;
  ecb_.lpbData = reinterpret_cast<LPBYTE>(request_.body.data());
  ecb_.lpszContentType = contentType_ != nullptr ? contentType_->data() : pathTranslated_.data();
  ecb_.GetServerVariable = &ControlBlock::GetServerVariable;
  ecb_.WriteClient = &ControlBlock::WriteClient;
  ecb_.ReadClient = &ControlBlock::ReadClient;
  ecb_.ServerSupportFunction = &ControlBlock::ServerSupportFunction;
}

std::vector<std::pair<std::string, std::string>> ControlBlock::TakeHeaders() {
  contentType_ = nullptr;
  hostHeader_ = nullptr;
  ecb_.lpszContentType = pathTranslated_.data();
  return std::exchange(request_.headers, {});
}

std::string ControlBlock::TakeBody() {
  ecb_.lpbData = nullptr;
  ecb_.cbTotalBytes = 0;
  ecb_.cbAvailable = 0;
  return std::exchange(request_.body, {});
}

std::optional<std::string_view> ControlBlock::HeldVariable(std::string_view name) const {
  if (name.starts_with(kHeaderPrefix)) {
    const std::string* held = nullptr;
    for (const auto& [header, text] : request_.headers) {
      if (!NamesHeader(name, header)) continue;
      if (held != nullptr) return std::nullopt;  // a list to join
      held = &text;
    }
    if (held == nullptr) return std::nullopt;
    return *held;
  }
  if (name == "REQUEST_METHOD") return request_.method;
  if (name == "QUERY_STRING") return request_.queryString;
  if (name == "PATH_INFO") return request_.pathInfo;
  if (name == "SCRIPT_NAME") return request_.scriptName;
  if (name == "CONTENT_TYPE") {
    // Not a ?: of the string and "": that makes a temporary string to view.
    if (contentType_ == nullptr) return std::string_view("");
    return *contentType_;
  }
  if (name == "REMOTE_ADDR") return request_.remoteAddr;
  if (name == "SERVER_PROTOCOL") return request_.protocol;
  if (name == "HTTPS") return request_.https ? "on" : "off";
  return std::nullopt;
}

std::optional<std::string> ControlBlock::ServerVariable(std::string_view name) const {
  if (std::optional<std::string_view> held = HeldVariable(name)) return std::string(*held);
  return MadeVariable(name);
}

std::optional<std::string> ControlBlock::MadeVariable(std::string_view name) const {
  if (name.starts_with(kHeaderPrefix)) {
    // A repeated header reads as one comma-separated list (RFC 9110, 5.3).
    std::optional<std::string> value;
    for (const auto& [header, text] : request_.headers) {
      if (!NamesHeader(name, header)) continue;
      if (value) {
        *value += ", ";
        *value += text;
      } else {
        value = text;
      }
    }
    return value;
  }
  if (name == "ALL_HTTP") {
    std::map<std::string, std::string, std::less<>> headers;
    for (const auto& [header, text] : request_.headers) {
      auto [it, inserted] = headers.try_emplace(HeaderVariableName(header), text);
      if (!inserted) it->second += ", " + text;
    }
    std::string all;
    for (const auto& [variable, text] : headers) all += variable + ":" + text + "\n";
    return all;
  }
  // The whole path the client asked, without the query (both parts decoded).
  if (name == "URL") return std::string(request_.scriptName).append(request_.pathInfo);
  if (name == "CONTENT_LENGTH") return std::to_string(request_.body.size());
  if (name == "SERVER_NAME") {
    return hostHeader_ == nullptr || hostHeader_->empty() ? request_.serverName
                                                          : HostWithoutPort(*hostHeader_);
  }
  if (name == "SERVER_PORT") return std::to_string(request_.serverPort);
  return std::nullopt;
}

BOOL ControlBlock::GetServerVariable(HCONN conn, LPSTR name, LPVOID buffer, LPDWORD size) {
  if (conn == nullptr || name == nullptr || size == nullptr) return FALSE;
  // The usual variables are copied out as held, without a string made.
  std::optional<std::string> made;
  std::optional<std::string_view> value = Self(conn)->HeldVariable(name);
  if (!value) {
    made = Self(conn)->MadeVariable(name);
    if (!made) return FALSE;
    value = *made;
  }
  DWORD needed = static_cast<DWORD>(value->size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    return FALSE;
  }
  std::memcpy(buffer, value->data(), value->size());
  static_cast<char*>(buffer)[value->size()] = '\0';
  *size = needed;
  return TRUE;
}

BOOL ControlBlock::WriteClient(HCONN conn, LPVOID buffer, LPDWORD bytes, DWORD flags) {
  if (conn == nullptr || bytes == nullptr) return FALSE;
  ControlBlock* self = Self(conn);
  ++self->callbacks_.writes;
  // Writes are synchronous whatever the flags say; the count shows who asked otherwise.
  if ((flags & HSE_IO_SYNC) == 0) ++self->callbacks_.unsyncedWrites;
  if (*bytes == 0) return TRUE;
  if (buffer == nullptr) return FALSE;
  self->reply_.append(static_cast<const char*>(buffer), *bytes);
  return TRUE;
}

BOOL ControlBlock::ReadClient(HCONN conn, LPVOID /*buffer*/, LPDWORD size) {
  if (conn == nullptr) return FALSE;
  ++Self(conn)->callbacks_.others;
  if (size == nullptr) return FALSE;
  // The whole body is in lpbData already: there is never more to read.
  *size = 0;
  return TRUE;
}

BOOL ControlBlock::ServerSupportFunction(HCONN conn, DWORD /*request*/, LPVOID /*buffer*/,
                                         LPDWORD /*size*/, LPDWORD /*dataType*/) {
  if (conn != nullptr) ++Self(conn)->callbacks_.others;
  return FALSE;
}

}  // namespace isapi
