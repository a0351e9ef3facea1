#pragma once
// The top-level object of a SOAP message: it owns the envelope (and so the
// whole tree) and holds the header of the HTTP POST that carries it.

#include "soap/SoapElement.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

// The four strings a packet is made from.
struct SoapPacketInfo {
  std::string url;          // service URL; "http://" goes in front unless it has a scheme
  std::string requestName;  // path of the request line, after "/"
  std::string soapAction;   // SOAPAction value, unquoted
  std::string methodName;   // kept, not used by the packet
};

// A SOAP message and the HTTP POST header that goes with it. Members are public:
// callers build on m_envelope and set their transport's headers from the values.
class CSoapHttpPacket {
 public:
  // Copies info, creates the envelope and composes the header; reports nothing:
  // m_envelope is null when the envelope could not be allocated.
  explicit CSoapHttpPacket(const SoapPacketInfo& info);
  CSoapHttpPacket(const CSoapHttpPacket&) = delete;
  CSoapHttpPacket& operator=(const CSoapHttpPacket&) = delete;
  // Destroys the envelope with every element below it, then the strings.
  virtual ~CSoapHttpPacket();

  // Writes the envelope's text, behind the POST header with its measured
  // Content-Length unless omitHttpHeader. E_POINTER with nothing written for a
  // null or failed stream, and for a packet without envelope; a failing envelope
  // gives its code, and the text written so far stays on out.
  [[nodiscard]] HRESULT Stream(std::ostream* out, bool omitHttpHeader);

  std::unique_ptr<CSoapEnvelope> m_envelope;  // owned; null only if it could not be allocated
  std::string m_url;
  std::string m_requestName;
  std::string m_soapAction;
  std::string m_methodName;
  std::int32_t m_contentLength = 0;  // envelope length measured by the last streaming with header
  std::string m_postLine;            // "POST" + m_postValue + "\r\n"
  std::string m_postValue;           // " /" + requestName + " HTTP/1.1"
  std::string m_hostLine;            // "HOST: " + m_hostValue + "\r\n"
  std::string m_hostValue;           // the URL with a scheme ensured
  std::string m_contentTypeLine;     // "Content-Type: text/xml\r\n"
  std::string m_contentTypeValue;    // "text/xml"
  std::string m_contentLengthLine;   // "Content-Length: ", then the length and "\r\n" once streamed
  std::string m_soapActionLine;      // "SOAPAction: \"" + action + "\"\r\n\r\n"
  std::string m_soapActionValue;     // the action, unquoted
};
