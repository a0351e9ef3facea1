/*
 * Checks how an extension's result becomes an HTTP reply: the status code alone decides the HTTP
 * status, and the beginning of the body alone decides the content type.
 */
#include "host/http/Reply.h"

#include "platform/isapi/Isapi.h"

#include <gtest/gtest.h>

#include <string>

namespace host {
namespace {

TEST(ReplyTest, StatusAndContentType) {
  struct Case {
    const char* name;
    // Only HSE_STATUS_SUCCESS gives 200 in these rows; the keep-connection and pending codes and 0
    // all become 500.
    DWORD status;
    std::string body;
    unsigned http;
    const char* type;
  } cases[] = {
      {"success with XML", HSE_STATUS_SUCCESS, "<SOAP-ENV:Envelope/>", 200,
       "text/xml; charset=utf-8"},
      {"error with XML fault", HSE_STATUS_ERROR, "<f/>", 500, "text/xml; charset=utf-8"},
      {"success with a banner", HSE_STATUS_SUCCESS, "You found it", 200,
       "text/plain; charset=utf-8"},
      {"leading blank is not XML", HSE_STATUS_SUCCESS, " <a/>", 200, "text/plain; charset=utf-8"},
      {"empty body", HSE_STATUS_SUCCESS, "", 200, "text/plain; charset=utf-8"},
      {"keep-connection status", HSE_STATUS_SUCCESS_AND_KEEP_CONN, "", 500,
       "text/plain; charset=utf-8"},
      {"pending status", HSE_STATUS_PENDING, "", 500, "text/plain; charset=utf-8"},
      {"zero", 0, "", 500, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReplyStatus(c.status), c.http);
    // A body counts as XML when '<' is its very first character, so " <a/>" and an empty body are
    // plain text.
    EXPECT_EQ(ReplyContentType(c.body), c.type);
  }
}

}  // namespace
}  // namespace host
