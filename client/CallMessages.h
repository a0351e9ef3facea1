#pragma once
// What a GetRemoteTime call tells its user when it fails: the numbers of its
// messages in the string table with their texts, and the fixed texts that
// are not in the table. The dialog and soap-time show the same words.

#include "platform/win32/Types.h"

#include <string_view>

namespace tarvo {

// Numbers of the call's messages in the string table.
inline constexpr UINT IDS_NO_ENVELOPE = 40000;
inline constexpr UINT IDS_NO_NAMESPACE = 40001;
inline constexpr UINT IDS_NO_METHOD = 40002;
inline constexpr UINT IDS_BAD_RESPONSE = 40003;
inline constexpr UINT IDS_BAD_FORMAT = 40004;  // in the table; no path shows it

// The text of message number (40000 to 40004); "" for any other number.
std::string_view CallMessageText(UINT number);

// Result of a step that fails with the catch-all text kCallErrorText rather
// than a numbered message.
inline constexpr UINT kCallFailed = 1;

inline constexpr std::string_view kCallErrorText =
    "Error sending and/or receiving SOAP information";
inline constexpr std::string_view kExchangeErrorText = "Error processing the SOAP request/response";
inline constexpr std::string_view kExchangeUnknownErrorText =
    "Unknown error processing the SOAP request/response";

}  // namespace tarvo
