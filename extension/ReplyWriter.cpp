#include "extension/ReplyWriter.h"

#include "extension/FixedText.h"
#include "extension/MarkupText.h"
#include "extension/XmlNamespaces.h"
#include "platform/win32/Win32.h"

namespace {

using fixedtext::kJoined;

// The handler writes its envelope with single-quoted values; the response
// document renders its own with double quotes.
constexpr std::string_view kSingleStart = "<SOAP-ENV:Envelope xmlns:SOAP-ENV='";
constexpr std::string_view kSingleStyle = "' SOAP-ENV:encodingStyle='";
constexpr std::string_view kSingleEnd = "'>";
constexpr std::string_view kDoubleStart = "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"";
constexpr std::string_view kDoubleMethodNs = "\" xmlns:m=\"";
constexpr std::string_view kDoubleStyle = "\" SOAP-ENV:encodingStyle=\"";
constexpr std::string_view kDoubleEnd = "\">";

constexpr std::string_view kFaultOpen = "<SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>";
constexpr std::string_view kFaultMiddle = "</faultcode><faultstring>";
constexpr std::string_view kFaultClose =
    "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";

constexpr std::string_view kHandlerFaultHead =
    kJoined<kSingleStart, kEnvelopeNamespace, kSingleStyle, kEncodingNamespace, kSingleEnd,
            kFaultOpen>;
constexpr std::string_view kMethodFaultHead =
    kJoined<kDoubleStart, kEnvelopeNamespace, kDoubleStyle, kEncodingNamespace, kDoubleEnd,
            kFaultOpen>;

constexpr std::string_view kResponseStart =
    kJoined<kDoubleStart, kEnvelopeNamespace, kDoubleMethodNs>;
constexpr std::string_view kResponseBody = "<SOAP-ENV:Body><m:";
constexpr std::string_view kResponseReturn = "Response><return>";
constexpr std::string_view kResponseHeadEnd =
    kJoined<kDoubleStyle, kEncodingNamespace, kDoubleEnd, kResponseBody>;
constexpr std::string_view kResponseTailStart = "</return></m:";
constexpr std::string_view kResponseTailEnd = "Response></SOAP-ENV:Body></SOAP-ENV:Envelope>";

constexpr std::string_view kUnknownCode = kUnknownFault.code;
constexpr std::string_view kUnknownText = kUnknownFault.text;

void AppendFault(std::string_view head, std::string_view code, std::string_view text,
                 std::string& out) {
  out.reserve(out.size() + head.size() + code.size() + kFaultMiddle.size() + text.size() +
              kFaultClose.size());
  out.append(head).append(code).append(kFaultMiddle).append(text).append(kFaultClose);
}

// Appends the xmlns:m value as the response document renders it: the URI
// goes into the streamed text unescaped, the parser ends its lines ("\r\n"
// and "\r" become "\n") and turns every blank of an attribute value into a
// space, and the rendering writes the value back as it stands, in double
// quotes. False where the full path refuses the URI or the text with it
// does not load.
bool AppendNamespaceValue(std::string_view uri, std::string& out) {
  // The method object takes the URI through UTF-16: ill-formed bytes come
  // back as U+FFFD.
  std::string decoded;
  if (!win32::IsValidUtf8(uri)) {
    decoded = win32::WideToAnsi(win32::AnsiToWide(uri));
    uri = decoded;
  }
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < uri.size();) {
    const std::size_t length = PlainMarkupCharLength(uri, i);
    if (length == 0) {
      out.resize(start);
      return false;
    }
    const char c = uri[i];
    if (length > 1) {
      out.append(uri, i, length);
    } else if (static_cast<unsigned char>(c) < 0x20) {  // a plain one is a blank
      if (c == '\r' && i + 1 < uri.size() && uri[i + 1] == '\n') ++i;
      out += ' ';
    } else {
      out += c;
    }
    i += length;
  }
  if (!IsBindableNamespace(std::string_view(out).substr(start))) {
    out.resize(start);
    return false;
  }
  return true;
}

}  // namespace

constexpr std::string_view kUnknownErrorReplyText =
    kJoined<kHandlerFaultHead, kUnknownCode, kFaultMiddle, kUnknownText, kFaultClose>;
const std::string_view kUnknownErrorReply = kUnknownErrorReplyText;

void AppendHandlerFault(std::string_view error, std::string& out) {
  const std::size_t hash = error.find('#');
  const std::string_view code = error.substr(0, hash);
  const std::string_view text = hash == std::string_view::npos ? "" : error.substr(hash + 1);
  AppendFault(kHandlerFaultHead, code, text, out);
}

void AppendMethodFault(HRESULT hr, std::string& out) {
  const SoapFault fault = FaultForHResult(hr);
  AppendFault(kMethodFaultHead, fault.code, fault.text, out);
}

bool AppendResponseHead(std::string_view namespaceURI, std::string_view methodName,
                        std::string& out) {
  const std::size_t start = out.size();
  out.append(kResponseStart);
  if (!AppendNamespaceValue(namespaceURI, out)) {
    out.resize(start);
    return false;
  }
  out.append(kResponseHeadEnd).append(methodName).append(kResponseReturn);
  return true;
}

void AppendResponseTail(std::string_view methodName, std::string& out) {
  out.append(kResponseTailStart).append(methodName).append(kResponseTailEnd);
}
