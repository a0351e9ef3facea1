#include "host/http/Reply.h"

#include "platform/isapi/Isapi.h"

namespace host {

unsigned ReplyStatus(DWORD extensionStatus) {
  return extensionStatus == HSE_STATUS_SUCCESS ? 200 : 500;
}

std::string_view ReplyContentType(std::string_view body) {
  return !body.empty() && body.front() == '<' ? "text/xml; charset=utf-8"
                                              : "text/plain; charset=utf-8";
}

}  // namespace host
