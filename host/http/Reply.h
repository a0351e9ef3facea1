#pragma once
// How the host turns what an extension did into an HTTP reply, and the
// texts of the statuses it answers with.

#include "platform/win32/Types.h"

#include <string_view>

namespace host {

// The HTTP status for what HttpExtensionProc returned: 200 for
// HSE_STATUS_SUCCESS, 500 for anything else.
unsigned ReplyStatus(DWORD extensionStatus);

// The reply's Content-Type: XML when the body begins with "<", plain text
// otherwise (also when empty).
std::string_view ReplyContentType(std::string_view body);

// The reason phrase of a status the host sends ("Not Found").
std::string_view ReasonPhrase(unsigned status);
// The body of a reply the host writes for a status of its own: the reason
// phrase as one line ("Not Found\n").
std::string_view StatusBody(unsigned status);
// The interim reply that asks a client waiting for it to send its body.
std::string_view ContinueReply();

}  // namespace host
