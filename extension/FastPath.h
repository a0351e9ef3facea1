#pragma once
// The SOAP call answered from what the request says, for the cost of reading
// it: a body of the common plain form is read without a document, the
// method's checks run on what was read, and the reply comes from the reply
// writer. It gives the bytes and status the full path gives for every
// request; the full path stays as the reference the tests compare with.

#include "platform/isapi/Isapi.h"

#include <cstddef>
#include <optional>
#include <string_view>

struct FastReply {
  DWORD status;           // HSE_STATUS_SUCCESS or HSE_STATUS_ERROR
  std::string_view text;  // valid until the thread's next call
};

// The reply to the POST with this body and SOAPAction value (nullopt: the
// request has none that fits), or nullopt when the fast path is off or the
// document class is not this library's own. Throws HandlerError and
// std::bad_alloc where the full path raises them.
std::optional<FastReply> AnswerFast(std::string_view body,
                                    const std::optional<std::string_view>& soapAction);

// Turns the fast path on or off for the whole process (on by default). For
// tests and benchmarks.
void SetFastPath(bool on);

// The bytes the calling thread's fast path holds on to. For tests.
std::size_t FastPathThreadBytes();
