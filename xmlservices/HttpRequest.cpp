// The HTTP request object over libcurl: synchronous, http and https only,
// with the XMLHttpRequest standard's rules for the headers a caller may set.

#include "xmlservices/XmlServices.h"

#include "platform/com/Guards.h"
#include "platform/com/Object.h"
#include "platform/com/Runtime.h"
#include "platform/win32/Ascii.h"
#include "platform/win32/Win32.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

const IID IID_IXMLHttpRequest = {
    0x09aed271, 0x5c7d, 0x42e5, {0x96, 0x6b, 0x7a, 0x31, 0xe0, 0xcd, 0x3b, 0x7a}};
const CLSID CLSID_XMLHTTPRequest = {
    0xb5a2531a, 0x8d90, 0x49b9, {0xbe, 0x9a, 0x25, 0x54, 0x9b, 0x81, 0x01, 0x36}};

namespace xmlservices {
namespace {

using ascii::EqualsIgnoringCase;
using ascii::StartsWithIgnoringCase;

constexpr LONG kDefaultConnectMs = 10'000;
constexpr LONG kDefaultTotalMs = 30'000;
// The most setMaxResponseBytes allows, and a request's limit until it is
// set. A SOAP reply of this system is well under a kilobyte; anything near
// this is a misbehaving peer, and buffering it whole would only eat memory.
constexpr LONG kMaxResponseBytesAllowed = 16 * 1024 * 1024;
constexpr long kMaxRedirects = 10;

std::atomic<LONG> g_defaultConnectMs{kDefaultConnectMs};
std::atomic<LONG> g_defaultTotalMs{kDefaultTotalMs};
// A thread's own defaults while an HttpTimeoutScope lives on it; 0: the
// process-wide ones.
thread_local LONG t_connectMs = 0;
thread_local LONG t_totalMs = 0;

LONG DefaultConnectMs() { return t_connectMs > 0 ? t_connectMs : g_defaultConnectMs.load(); }
LONG DefaultTotalMs() { return t_totalMs > 0 ? t_totalMs : g_defaultTotalMs.load(); }

std::mutex g_caFileMutex;
std::string g_caFile;

std::string DefaultCaFile() {
  std::lock_guard lock(g_caFileMutex);
  return g_caFile;
}

// The easy handle a KeptConnectionScope lends to the requests of its thread;
// its connection cache outlives each transfer.
struct KeptHandle {
  CURL* handle = nullptr;
  int scopes = 0;
};
thread_local KeptHandle t_kept;

// "1 MiB", "64 KiB" or "1000 bytes", as a limit is best read.
std::string SizeText(LONG bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// libcurl's global state is set up once for the process and kept for its
// life; C++ guarantees the initialiser runs once even with racing threads.
bool CurlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// RFC 9110 5.6.2: token = 1*tchar.
bool IsToken(std::string_view text) {
  constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kExtra.find(c) != std::string_view::npos;
  });
}

bool IsForbiddenMethod(std::string_view method) {
  return EqualsIgnoringCase(method, "CONNECT") || EqualsIgnoringCase(method, "TRACE") ||
         EqualsIgnoringCase(method, "TRACK");
}

// The Fetch standard's forbidden request-header names: the transport owns
// these, so a caller's value is dropped.
bool IsForbiddenHeader(std::string_view name, std::string_view value) {
  static constexpr std::array<std::string_view, 21> kNames = {"Accept-Charset",
                                                              "Accept-Encoding",
                                                              "Access-Control-Request-Headers",
                                                              "Access-Control-Request-Method",
                                                              "Connection",
                                                              "Content-Length",
                                                              "Cookie",
                                                              "Cookie2",
                                                              "Date",
                                                              "DNT",
                                                              "Expect",
                                                              "Host",
                                                              "Keep-Alive",
                                                              "Origin",
                                                              "Referer",
                                                              "Set-Cookie",
                                                              "TE",
                                                              "Trailer",
                                                              "Transfer-Encoding",
                                                              "Upgrade",
                                                              "Via"};
  for (std::string_view n : kNames) {
    if (EqualsIgnoringCase(name, n)) return true;
  }
  if (StartsWithIgnoringCase(name, "Proxy-") || StartsWithIgnoringCase(name, "Sec-")) return true;
  if (EqualsIgnoringCase(name, "X-HTTP-Method") ||
      EqualsIgnoringCase(name, "X-HTTP-Method-Override") ||
      EqualsIgnoringCase(name, "X-Method-Override")) {
    for (std::size_t start = 0; start <= value.size();) {
      std::size_t comma = std::min(value.find(',', start), value.size());
      const std::string_view item = value.substr(start, comma - start);
      if (IsForbiddenMethod(ascii::Trim(item, ascii::kHttpWhitespace))) return true;
      start = comma + 1;
    }
  }
  return false;
}

std::u16string Wide(std::string_view text) { return win32::AnsiToWide(text); }

HRESULT Fail(HRESULT hr, const std::string& description) {
  com::SetErrorDescription(Wide(description));
  return hr;
}

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;

struct ReplySink {
  std::string body;
  size_t limit = kMaxResponseBytesAllowed;
  bool tooLarge = false;
  std::string reason;  // of the last status line, as the server sent it
};

// The longest reason phrase kept: a status line is one short line.
constexpr size_t kMaxReasonBytes = 1024;

// Keeps the reason phrase of each status line ("HTTP/1.1 404 Not Found");
// the last one is the final reply's, after redirects and 100 Continue.
size_t ReadHeader(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  const size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (line.substr(0, 5) == "HTTP/") {
    sink->reason.clear();
    const size_t code = line.find(' ');
    const size_t reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
    if (reason != std::string_view::npos) {
      std::string_view text = line.substr(reason + 1);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
      try {
        sink->reason.assign(text.substr(0, kMaxReasonBytes));
      } catch (const std::bad_alloc&) {
        return 0;
      }
    }
  }
  return bytes;
}

size_t WriteReply(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  const size_t bytes = size * count;
  if (sink->body.size() + bytes > sink->limit) {
    sink->tooLarge = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  try {
    sink->body.append(data, bytes);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return bytes;
}

// Adds a line to list; throws std::bad_alloc when curl cannot.
void Append(CurlList& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) throw std::bad_alloc();
  (void)list.release();
  list.reset(next);
}

// The easy handle of one transfer: the thread's kept one inside a
// KeptConnectionScope, else one of its own. A kept handle starts each
// transfer from its defaults and keeps only its caches; the options of the
// last one point at that transfer's locals.
class TransferHandle {
 public:
  TransferHandle() {
    if (t_kept.scopes > 0) {
      if (t_kept.handle == nullptr) t_kept.handle = curl_easy_init();
      handle_ = t_kept.handle;
    } else {
      owned_.reset(curl_easy_init());
      handle_ = owned_.get();
    }
  }
  ~TransferHandle() {
    if (!owned_ && handle_ != nullptr) curl_easy_reset(handle_);
  }
  TransferHandle(const TransferHandle&) = delete;
  TransferHandle& operator=(const TransferHandle&) = delete;

  CURL* Get() const { return handle_; }

 private:
  CurlEasy owned_;
  CURL* handle_ = nullptr;
};

// Loopback never goes through a proxy, whatever the environment says; the
// user's own exceptions are kept.
std::string NoProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      list = std::string(v) + "," + list;
      break;
    }
  }
  return list;
}

// What the options of one transfer point at; it outlives curl_easy_perform.
struct Transfer {
  CurlList headers;
  ReplySink sink;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  const std::string noProxy = NoProxyList();
  const std::string caFile = DefaultCaFile();
};

// Starts a message of curl's in lower case for use inside a sentence,
// unless its first word is a name ("OpenSSL"); drops its trailing blanks and
// full stop, which the sentence brings itself.
std::string InSentence(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
  std::size_t wordEnd = std::min(text.find(' '), text.size());
  bool plainWord = wordEnd > 1 && std::all_of(text.begin() + 1, text.begin() + wordEnd,
                                              [](char c) { return c < 'A' || c > 'Z'; });
  if (plainWord) text[0] = ascii::Lower(text[0]);
  return text;
}

// A sentence a user can act on, made from curl's code, its error buffer and
// what is known about the exchange.
std::string DescribeFailure(CURL* h, CURLcode code, const char* errorBuffer, const std::string& url,
                            const ReplySink& sink, LONG connectMs, LONG totalMs) {
  const std::string detail = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_CONNECT: {
      long osErrno = 0;
      (void)curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
      const std::string reason =
          osErrno == ECONNREFUSED ? "connection refused"
          : osErrno != 0 ? InSentence(std::generic_category().message(static_cast<int>(osErrno)))
                         : InSentence(detail);
      return "Could not connect to " + url + ": " + reason + ". Check the host and port.";
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return "Could not find the host of " + url + ". Check the host name.";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "Could not find the proxy for " + url + ". Check the proxy settings.";
    case CURLE_OPERATION_TIMEDOUT: {
      // A request that went out was connected, whatever the connect timer says.
      curl_off_t connectTime = 0;
      long sentBytes = 0;
      (void)curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectTime);
      (void)curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sentBytes);
      if (connectTime == 0 && sentBytes == 0) {
        // Whichever limit is shorter ends a connection attempt.
        return "Could not connect to " + url + " within " +
               std::to_string(std::min(connectMs, totalMs)) +
               " ms. Check the host and port, or try again later.";
      }
      return "No complete reply from " + url + " within " + std::to_string(totalMs) +
             " ms. The service may be busy; try again later.";
    }
    case CURLE_FILESIZE_EXCEEDED:
    case CURLE_WRITE_ERROR:
      if (code == CURLE_FILESIZE_EXCEEDED || sink.tooLarge) {
        return "The reply from " + url + " is larger than " +
               SizeText(static_cast<LONG>(sink.limit)) + ".";
      }
      return "Out of memory while receiving the reply from " + url + ".";
    case CURLE_PARTIAL_FILE:
      return "The connection to " + url +
             " closed before the whole reply arrived. Try again later.";
    case CURLE_GOT_NOTHING:
      return url +
             " closed the connection without replying. Check that the URL names an "
             "HTTP service.";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return "The connection to " + url + " failed: " + InSentence(detail) + ". Try again later.";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
      return "The reply from " + url + " is not HTTP (" + InSentence(detail) + "). Check the URL.";
    case CURLE_TOO_MANY_REDIRECTS: return "Too many redirects from " + url + ". Check the URL.";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return "Could not make a secure connection to " + url + ": " + InSentence(detail) +
             ". Check that the service speaks https and that its certificate is trusted.";
    case CURLE_URL_MALFORMAT:
      return "The URL " + url + " is not usable: " + InSentence(detail) + ".";
    default: return "The request to " + url + " failed: " + InSentence(detail) + ".";
  }
}

class XmlHttpRequest final : public com::Object<IXMLHttpRequest, IID_IXMLHttpRequest> {
 public:
  XmlHttpRequest() : connectMs_(DefaultConnectMs()), totalMs_(DefaultTotalMs()) {}

  [[nodiscard]] HRESULT open(BSTR method, BSTR url, VARIANT async, VARIANT user,
                             VARIANT password) override {
    com::ClearErrorInfo();
    try {
      std::string m = win32::WideToAnsi(BstrView(method));
      if (!IsToken(m)) return Fail(E_INVALIDARG, "The HTTP method \"" + m + "\" is not valid.");
      if (IsForbiddenMethod(m)) {
        return Fail(E_INVALIDARG, "The HTTP method " + m + " is not allowed.");
      }
      // Standard methods are sent in capitals, whatever case the caller used.
      for (std::string_view known : {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT"}) {
        if (EqualsIgnoringCase(m, known)) m = known;
      }

      std::string u = win32::WideToAnsi(BstrView(url));
      const std::string shown = UrlForDisplay(u);
      if (!StartsWithIgnoringCase(u, "http://") && !StartsWithIgnoringCase(u, "https://")) {
        return Fail(E_INVALIDARG, "The URL \"" + shown +
                                      "\" does not begin with http:// or "
                                      "https://.");
      }
      if (std::any_of(u.begin(), u.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
        return Fail(E_INVALIDARG, "The URL \"" + shown +
                                      "\" contains blanks or control "
                                      "characters.");
      }

      // Only synchronous requests are implemented: a true async is a valid
      // request this object cannot serve, hence E_NOTIMPL.
      if (async.vt == VT_BOOL) {
        if (async.boolVal != VARIANT_FALSE) {
          return Fail(E_NOTIMPL, "Asynchronous HTTP requests are not supported.");
        }
      } else if (async.vt != VT_EMPTY) {
        return E_INVALIDARG;
      }
      for (const VARIANT* credential : {&user, &password}) {
        if (credential->vt == VT_BSTR) {
          if (SysStringLen(credential->bstrVal) != 0) {
            return Fail(E_NOTIMPL, "HTTP authentication is not supported.");
          }
        } else if (credential->vt != VT_EMPTY) {
          return E_INVALIDARG;
        }
      }

      method_ = std::move(m);
      url_ = std::move(u);
      shownUrl_ = shown;
      headers_.clear();
      body_.clear();
      status_ = 0;
      statusText_.clear();
      state_ = State::kOpened;
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  [[nodiscard]] HRESULT setRequestHeader(BSTR header, BSTR value) override {
    com::ClearErrorInfo();
    if (state_ != State::kOpened) return E_UNEXPECTED;
    try {
      const std::string name = win32::WideToAnsi(BstrView(header));
      if (!IsToken(name)) {
        return Fail(E_INVALIDARG, "The header name \"" + name + "\" is not valid.");
      }
      // Values are normalised by trimming blanks (a leading blank would give
      // "Name:  value"); a CR, LF or NUL inside could smuggle another header.
      const std::string raw = win32::WideToAnsi(BstrView(value));
      const std::string_view v = ascii::Trim(raw, ascii::kHttpWhitespace);
      if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        return Fail(E_INVALIDARG,
                    "The value of the header " + name + " contains a line break or NUL character.");
      }
      if (IsForbiddenHeader(name, v)) return S_OK;

      // Setting a header twice combines the values, as XMLHttpRequest does.
      for (auto& [n, existing] : headers_) {
        if (EqualsIgnoringCase(n, name)) {
          existing += ", ";
          existing += v;
          return S_OK;
        }
      }
      headers_.emplace_back(name, std::string(v));
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  [[nodiscard]] HRESULT send(VARIANT body) override {
    com::ClearErrorInfo();
    if (state_ != State::kOpened) return E_UNEXPECTED;
    try {
      std::string payload;
      bool isDocument = false;
      HRESULT hr = BodyText(body, payload, isDocument);
      if (FAILED(hr)) return hr;
      return Perform(payload, isDocument);
    } catch (const std::bad_alloc&) {
      state_ = State::kFailed;
      return E_OUTOFMEMORY;
    }
  }

  [[nodiscard]] HRESULT get_status(LONG* status) override {
    com::ClearErrorInfo();
    if (status == nullptr) return E_POINTER;
    if (state_ != State::kDone) return E_UNEXPECTED;
    *status = status_;
    return S_OK;
  }

  [[nodiscard]] HRESULT get_statusText(BSTR* text) override { return ReplyText(statusText_, text); }

  [[nodiscard]] HRESULT get_responseText(BSTR* text) override { return ReplyText(body_, text); }

  [[nodiscard]] HRESULT setTimeouts(LONG connectMs, LONG totalMs) override {
    com::ClearErrorInfo();
    if (connectMs <= 0 || totalMs <= 0) return E_INVALIDARG;
    connectMs_ = connectMs;
    totalMs_ = totalMs;
    return S_OK;
  }

  [[nodiscard]] HRESULT setMaxResponseBytes(LONG bytes) override {
    com::ClearErrorInfo();
    if (bytes < 1 || bytes > kMaxResponseBytesAllowed) return E_INVALIDARG;
    maxReplyBytes_ = bytes;
    return S_OK;
  }

 private:
  enum class State { kUnopened, kOpened, kDone, kFailed };

  // The body as UTF-8: a string as given, a document as its XML text.
  static HRESULT BodyText(const VARIANT& body, std::string& text, bool& isDocument) {
    switch (body.vt) {
      case VT_EMPTY: return S_OK;
      case VT_BSTR: text = win32::WideToAnsi(BstrView(body.bstrVal)); return S_OK;
      case VT_UNKNOWN:
      case VT_DISPATCH: {
        if (body.punkVal == nullptr) return E_INVALIDARG;
        com::ComPtr<IXMLDOMNode> node;
        if (FAILED(body.punkVal->QueryInterface(IID_IXMLDOMNode, node.PutVoid()))) {
          return Fail(E_INVALIDARG, "The request body is neither text nor an XML document.");
        }
        com::Bstr xml;
        HRESULT hr = node->get_xml(xml.Put());
        if (FAILED(hr)) return hr;
        // get_xml clears the thread's error information; this call owns it again.
        com::ClearErrorInfo();
        text = win32::WideToAnsi(xml.View());
        isDocument = true;
        return S_OK;
      }
      default: return E_INVALIDARG;
    }
  }

  HRESULT Perform(const std::string& payload, bool isDocument) {
    if (!CurlReady()) return Fail(E_FAIL, "The HTTP transport could not be initialised.");
    const TransferHandle handle;
    CURL* h = handle.Get();
    if (h == nullptr) return E_OUTOFMEMORY;
    Transfer transfer;
    transfer.headers = HeaderLines(payload, isDocument);
    transfer.sink.limit = static_cast<size_t>(maxReplyBytes_);
    SetOptions(h, transfer);
    SetMethod(h, payload);
    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
      state_ = State::kFailed;
      return Fail(E_FAIL, DescribeFailure(h, code, transfer.errorBuffer, shownUrl_, transfer.sink,
                                          connectMs_, totalMs_));
    }
    long status = 0;
    (void)curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    status_ = static_cast<LONG>(status);
    statusText_ = std::move(transfer.sink.reason);
    body_ = std::move(transfer.sink.body);
    state_ = State::kDone;
    return S_OK;
  }

  // The caller's headers, a Content-Type for a body that has none, and an
  // empty Expect. Throws std::bad_alloc.
  CurlList HeaderLines(const std::string& payload, bool isDocument) const {
    CurlList list;
    bool hasContentType = false;
    for (const auto& [name, value] : headers_) {
      hasContentType = hasContentType || EqualsIgnoringCase(name, "Content-Type");
      // "Name;" is curl's way to send a header with an empty value.
      Append(list, value.empty() ? name + ";" : name + ": " + value);
    }
    const bool withBody = method_ != "GET" && method_ != "HEAD";
    if (withBody && !payload.empty() && !hasContentType) {
      Append(list, isDocument ? "Content-Type: application/xml;charset=UTF-8"
                              : "Content-Type: text/plain;charset=UTF-8");
    }
    // Expect is the transport's: no 100-continue round trip.
    Append(list, "Expect:");
    return list;
  }

  void SetOptions(CURL* h, Transfer& transfer) const {
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROXY, transfer.noProxy.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectMs_));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(totalMs_));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, transfer.headers.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, transfer.errorBuffer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteReply);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer.sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ReadHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer.sink);
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxReplyBytes_));
    if (!transfer.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, transfer.caFile.c_str());
  }

  void SetMethod(CURL* h, const std::string& payload) const {
    if (method_ == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method_ == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      // POST and every other method carry the body (possibly empty) with
      // its Content-Length.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
      if (method_ != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }
  }

  // A text of the reply as a new BSTR. The ANSI code page is UTF-8: invalid
  // bytes come out as U+FFFD.
  HRESULT ReplyText(const std::string& utf8, BSTR* text) const {
    com::ClearErrorInfo();
    if (text == nullptr) return E_POINTER;
    *text = nullptr;
    if (state_ != State::kDone) return E_UNEXPECTED;
    try {
      BSTR result = SysAllocStringView(win32::AnsiToWide(utf8));
      if (result == nullptr) return E_OUTOFMEMORY;
      *text = result;
      return S_OK;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    }
  }

  State state_ = State::kUnopened;
  std::string method_;
  std::string url_;
  std::string shownUrl_;
  std::vector<std::pair<std::string, std::string>> headers_;
  LONG connectMs_;
  LONG totalMs_;
  LONG maxReplyBytes_ = kMaxResponseBytesAllowed;
  LONG status_ = 0;
  std::string statusText_;
  std::string body_;
};

// Runs during static initialisation of this file, which any use of
// CLSID_XMLHTTPRequest links in.
[[maybe_unused]] const bool g_registered = [] {
  CoRegisterClass(CLSID_XMLHTTPRequest, []() -> IUnknown* {
    return static_cast<IXMLHttpRequest*>(com::NewObject<XmlHttpRequest>());
  });
  return true;
}();

}  // namespace

// Values that are not positive leave the current default in place.
void SetDefaultHttpTimeouts(LONG connectMs, LONG totalMs) {
  if (connectMs > 0) g_defaultConnectMs.store(connectMs);
  if (totalMs > 0) g_defaultTotalMs.store(totalMs);
}

void SetDefaultHttpCaFile(std::string path) {
  std::lock_guard lock(g_caFileMutex);
  g_caFile = std::move(path);
}

std::string UrlForDisplay(std::string_view url) {
  std::size_t authority = url.find("://");
  if (authority == std::string_view::npos) return std::string(url);
  authority += 3;
  std::size_t end = std::min(url.find_first_of("/?#", authority), url.size());
  std::size_t at = url.substr(authority, end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(authority + at + 1));
}

HttpTimeoutScope::HttpTimeoutScope(LONG connectMs, LONG totalMs)
    : connectMs_(t_connectMs), totalMs_(t_totalMs) {
  t_connectMs = connectMs;
  t_totalMs = totalMs;
}

HttpTimeoutScope::~HttpTimeoutScope() {
  t_connectMs = connectMs_;
  t_totalMs = totalMs_;
}

KeptConnectionScope::KeptConnectionScope() { ++t_kept.scopes; }

KeptConnectionScope::~KeptConnectionScope() {
  if (--t_kept.scopes == 0 && t_kept.handle != nullptr) {
    curl_easy_cleanup(t_kept.handle);
    t_kept.handle = nullptr;
  }
}

}  // namespace xmlservices
