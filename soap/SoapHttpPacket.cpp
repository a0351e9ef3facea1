// CSoapHttpPacket: a message tree and the HTTP POST header of SOAP 1.1 section 6.

#include "soap/SoapHttpPacket.h"

#include "platform/win32/Ascii.h"
#include "soap/detail/Streaming.h"

#include <algorithm>
#include <initializer_list>
#include <new>
#include <ostream>
#include <sstream>
#include <string_view>

using namespace soap::detail;

namespace {

constexpr PhaseTexts kStreamTexts{"Internal error while streaming HTTP packet, %#08x.",
                                  "Unexpected application error while streaming HTTP packet"};

// One string from its parts, allocated once at its final size.
std::string Joined(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (std::string_view part : parts) text += part;
  return text;
}

// A URL that begins with a scheme of ours, in any letter case, is used as typed;
// anything else is taken as plain HTTP.
std::string WithScheme(const std::string& url) {
  if (ascii::StartsWithIgnoringCase(url, "http://") ||
      ascii::StartsWithIgnoringCase(url, "https://")) {
    return url;
  }
  return Joined({"http://", url});
}

}  // namespace

CSoapHttpPacket::CSoapHttpPacket(const SoapPacketInfo& info)
    : m_url(info.url),
      m_requestName(info.requestName),
      m_soapAction(info.soapAction),
      m_methodName(info.methodName) {
  try {
    m_envelope = std::make_unique<CSoapEnvelope>(this);
  } catch (const std::bad_alloc&) {
    // Callers test m_envelope; the rest of the packet is still complete.
  }
  m_postValue = Joined({" /", info.requestName, " HTTP/1.1"});
  m_postLine = Joined({"POST", m_postValue, "\r\n"});
  m_hostValue = WithScheme(info.url);
  m_hostLine = Joined({"HOST: ", m_hostValue, "\r\n"});
  m_contentTypeValue = "text/xml";
  m_contentTypeLine = Joined({"Content-Type: ", m_contentTypeValue, "\r\n"});
  m_contentLengthLine = "Content-Length: ";
  m_soapActionValue = info.soapAction;
  m_soapActionLine = Joined({"SOAPAction: \"", m_soapActionValue, "\"\r\n\r\n"});
}

CSoapHttpPacket::~CSoapHttpPacket() { m_envelope.reset(); }

HRESULT CSoapHttpPacket::Stream(std::ostream* out, bool omitHttpHeader) {
  if (!StreamUsable(out)) return E_POINTER;
  // Without an envelope there is no message to write, and no header for one.
  if (!m_envelope) return E_POINTER;
  return GuardedPhase(out, kStreamTexts, [&] {
    if (!omitHttpHeader) {
      // The envelope streams the same text every time, so a measuring pass
      // gives the Content-Length of the pass that follows.
      std::ostringstream measure;
      RaiseUnlessOk(m_envelope->Stream(&measure));
      const std::size_t length = measure.view().size();
      m_contentLength = static_cast<std::int32_t>(length);
      m_contentLengthLine = Joined({"Content-Length: ", std::to_string(length), "\r\n"});
      *out << m_postLine << m_hostLine << m_contentTypeLine << m_contentLengthLine
           << m_soapActionLine;
    }
    RaiseUnlessOk(m_envelope->Stream(out));
  });
}
