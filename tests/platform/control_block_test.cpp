/*
 * Drives the ISAPI control block as an extension would, through the function pointers and fields
 * of its EXTENSION_CONTROL_BLOCK, and compares the results with the request it was built from.
 * SoapRequest gives a sample request, and Call wraps one GetServerVariable query with a buffer of
 * chosen size. Server variables are looked up by exact name, written bytes gather in the block
 * until TakeReply moves them out, and writes and other calls are counted.
 */
#include "platform/isapi/ControlBlock.h"

#include <gtest/gtest.h>

#include <cstring>

namespace isapi {
namespace {

// A request as the server would hand it over: the fake connection.
RequestInfo SoapRequest() {
  RequestInfo r;
  r.method = "POST";
  r.protocol = "HTTP/1.1";
  r.pathInfo = "/more";
  r.queryString = "a=1&b=%20";
  // Accept comes twice, in different case, to be joined under one name. Host says localhost while
  // serverName below is an address, so a test can tell which of them SERVER_NAME used.
  r.headers = {{"Host", "localhost:8080"},
               {"Content-Type", "text/xml"},
               {"SOAPAction", "urn:x#GetRemoteTime"},
               {"X-Request-Id", "7"},
               {"Accept", "text/xml"},
               {"accept", "*/*"}};
  r.remoteAddr = "127.0.0.1";
  r.serverName = "127.0.0.1";
  r.serverPort = 8080;
  // The explicit 6 keeps the NUL inside the body and the z after it; without it the string would
  // end at four bytes.
  r.body = std::string("<a/>\0z", 6);
  return r;
}

// Calls the block's own GetServerVariable with a buffer of size bytes.
struct VariableCall {
  BOOL ok;
  DWORD size;
  std::string text;
};
VariableCall Call(ControlBlock& block, const char* name, DWORD size) {
  EXTENSION_CONTROL_BLOCK* ecb = block.Ecb();
  // Filled with 0x7f, so that bytes the call has written can be told from bytes it left alone.
  std::string buffer(size, '\x7f');
  std::string mutableName(name);
  DWORD inOut = size;
  BOOL ok = ecb->GetServerVariable(ecb->ConnID, mutableName.data(), size ? buffer.data() : nullptr,
                                   &inOut);
  // After success the text is read up to its NUL; after a refusal the whole buffer comes back, so
  // that a test can see it was not touched.
  return {ok, inOut, ok ? std::string(buffer.c_str()) : buffer};
}

TEST(ControlBlockTest, HeaderVariableNames) {
  struct Case {
    const char* header;
    const char* variable;
  } cases[] = {
      {"SOAPAction", "HTTP_SOAPACTION"},
      {"X-Request-Id", "HTTP_X_REQUEST_ID"},
      {"content-type", "HTTP_CONTENT_TYPE"},
      {"", "HTTP_"},
  };
  // Letters become upper case and a hyphen an underscore, behind HTTP_: X-Request-Id gives
  // HTTP_X_REQUEST_ID.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(HeaderVariableName(c.header), c.variable);
  }
}

TEST(ControlBlockTest, ServerVariables) {
  ControlBlock block(SoapRequest());
  // ALL_HTTP has one line per header name, sorted, as name, colon, value. HTTP_HOST keeps the port
  // that SERVER_NAME drops.
  struct Case {
    const char* name;
    const char* value;
  } cases[] = {
      {"HTTP_SOAPACTION", "urn:x#GetRemoteTime"},
      {"HTTP_X_REQUEST_ID", "7"},
      {"HTTP_HOST", "localhost:8080"},
      {"HTTP_ACCEPT", "text/xml, */*"},  // repeated header: one list
      {"REQUEST_METHOD", "POST"},
      {"QUERY_STRING", "a=1&b=%20"},
      {"PATH_INFO", "/more"},
      {"CONTENT_TYPE", "text/xml"},
      {"CONTENT_LENGTH", "6"},
      {"REMOTE_ADDR", "127.0.0.1"},
      {"SERVER_NAME", "localhost"},  // the host the client addressed, without port
      {"SERVER_PORT", "8080"},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"ALL_HTTP",
       "HTTP_ACCEPT:text/xml, */*\nHTTP_CONTENT_TYPE:text/xml\nHTTP_HOST:localhost:8080\n"
       "HTTP_SOAPACTION:urn:x#GetRemoteTime\nHTTP_X_REQUEST_ID:7\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VariableCall call = Call(block, c.name, 1024);
    EXPECT_EQ(call.ok, TRUE);
    EXPECT_EQ(call.text, c.value);
    EXPECT_EQ(call.size, std::strlen(c.value) + 1) << "size gives the bytes copied, NUL included";
  }
}

// A standard variable with nothing to say is an empty string, while a header that was not sent is
// no value at all.
TEST(ControlBlockTest, EmptyRequestStillAnswersEveryStandardVariable) {
  RequestInfo r;
  r.method = "GET";
  r.serverName = "::1";
  ControlBlock block(std::move(r));
  EXPECT_EQ(block.ServerVariable("CONTENT_TYPE"), "");
  EXPECT_STREQ(block.Ecb()->lpszContentType, "");
  EXPECT_EQ(block.ServerVariable("CONTENT_LENGTH"), "0");
  EXPECT_EQ(block.ServerVariable("QUERY_STRING"), "");
  EXPECT_EQ(block.ServerVariable("ALL_HTTP"), "");
  // Without a Host header the name is the address listened on.
  EXPECT_EQ(block.ServerVariable("SERVER_NAME"), "::1");
  EXPECT_EQ(block.ServerVariable("HTTP_SOAPACTION"), std::nullopt);
}

TEST(ControlBlockTest, ScriptNameAndUrlNameThePathAsked) {
  RequestInfo r = SoapRequest();
  r.scriptName = "/TarvoSoap/TarvoSoapExtension.dll";
  ControlBlock block(std::move(r));
  EXPECT_EQ(block.ServerVariable("SCRIPT_NAME"), "/TarvoSoap/TarvoSoapExtension.dll");
  // URL is the script name followed by the path info; /more comes from SoapRequest.
  EXPECT_EQ(block.ServerVariable("URL"), "/TarvoSoap/TarvoSoapExtension.dll/more");

  ControlBlock empty(RequestInfo{});
  EXPECT_EQ(empty.ServerVariable("SCRIPT_NAME"), "");
  EXPECT_EQ(empty.ServerVariable("URL"), "");
}

TEST(ControlBlockTest, SmallBuffersAndUnknownNames) {
  ControlBlock block(SoapRequest());
  const std::string value = "urn:x#GetRemoteTime";
  // The value has 19 characters, so 20 bytes are needed with the NUL. A buffer of 19 is refused
  // and told 20; an unknown name leaves the size at 1024, which tells the two refusals apart.
  const DWORD needed = static_cast<DWORD>(value.size() + 1);
  struct Case {
    const char* name;
    const char* variable;
    DWORD size;
    BOOL ok;
    DWORD sizeAfter;
  } cases[] = {
      {"exact fit", "HTTP_SOAPACTION", needed, TRUE, needed},
      {"one short: no room for the NUL", "HTTP_SOAPACTION", needed - 1, FALSE, needed},
      {"null buffer asks for the size", "HTTP_SOAPACTION", 0, FALSE, needed},
      {"unknown name", "HTTP_NOT_SENT", 1024, FALSE, 1024},
      {"names are exact", "http_soapaction", 1024, FALSE, 1024},
      {"empty name", "", 1024, FALSE, 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VariableCall call = Call(block, c.variable, c.size);
    EXPECT_EQ(call.ok, c.ok);
    EXPECT_EQ(call.size, c.sizeAfter);
    if (!c.ok && c.size > 0) {
      EXPECT_EQ(call.text, std::string(c.size, '\x7f')) << "a refused call writes nothing";
    }
  }
  // A value made on asking (a repeated header's list) is sized the same way.
  const DWORD listNeeded = sizeof "text/xml, */*";
  EXPECT_EQ(Call(block, "HTTP_ACCEPT", listNeeded - 1).size, listNeeded);
  EXPECT_EQ(Call(block, "HTTP_ACCEPT", listNeeded).text, "text/xml, */*");

  EXTENSION_CONTROL_BLOCK* ecb = block.Ecb();
  char name[] = "HTTP_SOAPACTION";
  char buffer[64];
  // A null size, a null name and a null connection are each refused.
  EXPECT_EQ(ecb->GetServerVariable(ecb->ConnID, name, buffer, nullptr), FALSE);
  DWORD size = sizeof buffer;
  EXPECT_EQ(ecb->GetServerVariable(ecb->ConnID, nullptr, buffer, &size), FALSE);
  EXPECT_EQ(ecb->GetServerVariable(nullptr, name, buffer, &size), FALSE);
}

TEST(ControlBlockTest, BlockFieldsDescribeTheWholeRequest) {
  ControlBlock block(SoapRequest());
  EXTENSION_CONTROL_BLOCK* ecb = block.Ecb();
  EXPECT_EQ(ecb->cbSize, sizeof(EXTENSION_CONTROL_BLOCK));
  EXPECT_EQ(ecb->dwVersion, 0x40000u);
  // The handle is the block's own address, so a block must stay where it is while an extension
  // holds the handle.
  EXPECT_EQ(ecb->ConnID, static_cast<HCONN>(&block));
  EXPECT_STREQ(ecb->lpszMethod, "POST");
  EXPECT_STREQ(ecb->lpszQueryString, "a=1&b=%20");
  EXPECT_STREQ(ecb->lpszPathInfo, "/more");
  EXPECT_STREQ(ecb->lpszPathTranslated, "");
  EXPECT_STREQ(ecb->lpszContentType, "text/xml");
  EXPECT_EQ(ecb->cbTotalBytes, 6u);
  EXPECT_EQ(ecb->cbAvailable, ecb->cbTotalBytes) << "the body is read whole before the call";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(ecb->lpbData), ecb->cbAvailable),
            std::string("<a/>\0z", 6));
}

TEST(ControlBlockTest, WriteClientAppendsAndReadClientHasNothingMoreAndCallsAreCounted) {
  ControlBlock block(SoapRequest());
  EXTENSION_CONTROL_BLOCK* ecb = block.Ecb();
  char first[] = "<a>";
  char second[] = {'x', '\0', 'y'};
  DWORD bytes = 3;
  EXPECT_EQ(ecb->WriteClient(ecb->ConnID, first, &bytes, HSE_IO_SYNC), TRUE);
  bytes = 3;
  EXPECT_EQ(ecb->WriteClient(ecb->ConnID, second, &bytes, HSE_IO_SYNC), TRUE);
  bytes = 0;
  // A null buffer is fine for zero bytes but refused below for two.
  EXPECT_EQ(ecb->WriteClient(ecb->ConnID, nullptr, &bytes, HSE_IO_SYNC), TRUE);
  bytes = 2;
  EXPECT_EQ(ecb->WriteClient(ecb->ConnID, nullptr, &bytes, HSE_IO_SYNC), FALSE);
  EXPECT_EQ(block.Reply(), std::string("<a>x\0y", 6));
  bytes = 1;
  EXPECT_EQ(ecb->WriteClient(ecb->ConnID, first, &bytes, 0), TRUE) << "written synchronously";
  // The refused write is counted too: two with text, one empty, one refused and one without
  // HSE_IO_SYNC make five.
  EXPECT_EQ(block.Callbacks().writes, 5);
  EXPECT_EQ(block.Callbacks().unsyncedWrites, 1);

  char buffer[16];
  DWORD size = sizeof buffer;
  // The whole body was already in lpbData, so success with zero bytes means the end.
  EXPECT_EQ(ecb->ReadClient(ecb->ConnID, buffer, &size), TRUE);
  EXPECT_EQ(size, 0u);
  DWORD dataType = 0;
  EXPECT_EQ(ecb->ServerSupportFunction(ecb->ConnID, 1, buffer, &size, &dataType), FALSE);
  // ReadClient and ServerSupportFunction make two, although the latter was refused.
  EXPECT_EQ(block.Callbacks().others, 2);

  EXPECT_EQ(block.TakeReply(), std::string("<a>x\0y<", 7));
  EXPECT_EQ(block.Reply(), "") << "taken, not copied";
}

}  // namespace
}  // namespace isapi
