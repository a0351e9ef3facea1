#pragma once
// Every fault the SOAP call can answer with: the method's, one row for each
// HRESULT it reports, and the handler's own failures.

#include "platform/com/HResult.h"

#include <string_view>

// The fault code and fault string a failing HRESULT is answered with:
// four codes have their own row, every other value (successes included)
// gets "Client.UnknownError".
struct SoapFault {
  std::string_view code;
  std::string_view text;
};
SoapFault FaultForHResult(HRESULT hr);
// The row for every other value.
inline constexpr SoapFault kUnknownFault{"Client.UnknownError",
                                         "Call your broker and dump all Quorbit stock immediately"};

// The handler's own failures: a fault code, "#", and a fault string.
inline constexpr std::string_view kInitializationError =
    "Client.InitializationError#Unable to initialize the XML parser";
inline constexpr std::string_view kRequestError =
    "Client.RequestError#Unable to load SOAP data into the XML parser";
inline constexpr std::string_view kInvalidSoapPacket =
    "Client.InvalidSOAPPacket#Missing a valid SOAPAction header";
inline constexpr std::string_view kResponseError =
    "Client.ResponseError#Unable to retrieve XML/SOAP response from the XML parser";

// A failed check of the handler itself; text is one of the texts above.
struct HandlerError {
  std::string_view text;
};
