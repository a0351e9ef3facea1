#pragma once
// How the host turns what an extension did into an HTTP reply.

#include "platform/win32/Types.h"

#include <string_view>

namespace host {

// The HTTP status for what HttpExtensionProc returned: 200 for
// HSE_STATUS_SUCCESS, 500 for anything else.
unsigned ReplyStatus(DWORD extensionStatus);

// The reply's Content-Type: XML when the body begins with "<", plain text
// otherwise (also when empty).
std::string_view ReplyContentType(std::string_view body);

}  // namespace host
