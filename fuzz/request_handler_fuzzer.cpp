// Drives the server's request handler through the host's control block.
// The input is a SOAPAction value and a body, split at the first line feed;
// an input without one is a body alone, sent without a SOAPAction header.
// Whatever arrives, the handler writes one reply with one WriteClient call,
// the reply is a well-formed SOAP envelope that a success never lets the
// caller add markup to, and COM is balanced afterwards. Each input is
// answered by the full path and then twice through the fast path (once
// read and written anew, once as the thread remembers it): all three
// replies must be the same bytes.

#include "extension/FastPath.h"
#include "extension/SoapExtension.h"
#include "fuzz/FuzzCheck.h"
#include "platform/com/Bstr.h"
#include "platform/com/Guards.h"
#include "platform/com/Runtime.h"
#include "platform/com/TestSeam.h"
#include "platform/isapi/ControlBlock.h"
#include "platform/win32/Win32.h"
#include "xmlservices/XmlServices.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

// True when text loads as an XML document whose root is a SOAP 1.1 envelope.
bool IsSoapEnvelope(const std::string& text) {
  FUZZ_CHECK(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  bool loaded = false;
  {
    com::ComPtr<IXMLDOMDocument> document;
    FUZZ_CHECK(SUCCEEDED(CoCreateInstance(CLSID_DOMDocument, nullptr, CLSCTX_ALL,
                                          IID_IXMLDOMDocument, document.PutVoid())));
    com::Bstr xml(win32::AnsiToWide(text));
    VARIANT_BOOL ok = VARIANT_FALSE;
    (void)document->loadXML(xml.Get(), &ok);
    loaded = ok == VARIANT_TRUE;
  }
  CoUninitialize();
  return loaded;
}

struct Answer {
  DWORD status = 0;
  std::string written;
};

Answer Run(CSoapExtension& extension, const std::optional<std::string>& soapAction,
           const std::string& body) {
  isapi::RequestInfo request;
  request.method = "POST";
  request.protocol = "HTTP/1.1";
  request.headers = {{"Host", "localhost:8080"}, {"Content-Type", "text/xml"}};
  if (soapAction) request.headers.emplace_back("SOAPAction", *soapAction);
  request.body = body;
  isapi::ControlBlock block(std::move(request));
  EXTENSION_CONTROL_BLOCK* ecb = block.Ecb();

  const DWORD status = extension.HttpExtensionProc(ecb);

  FUZZ_CHECK(status == HSE_STATUS_SUCCESS || status == HSE_STATUS_ERROR);
  FUZZ_CHECK(com::test::CoInitializeCount() == 0);
  FUZZ_CHECK(block.Callbacks().writes == 1);
  FUZZ_CHECK(block.Callbacks().unsyncedWrites == 0);
  FUZZ_CHECK(block.Callbacks().others == 0);
  FUZZ_CHECK(ecb->dwHttpStatusCode == 200);
  return Answer{status, block.TakeReply()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CSoapExtension extension;
  // One time for every call, so the three replies can be compared.
  [[maybe_unused]] static const bool fixedClock = [] {
    win32::SetSystemTimeSource([] {
      SYSTEMTIME t{};
      t.wYear = 2001;
      t.wMonth = 2;
      t.wDay = 3;
      t.wHour = 4;
      t.wMinute = 5;
      t.wSecond = 6;
      return t;
    });
    return true;
  }();
  fuzzsupport::QuietCerr quiet;

  std::optional<std::string> soapAction;
  std::string body;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) {
    body = std::string(input);
  } else {
    soapAction = std::string(input.substr(0, newline));
    body = std::string(input.substr(newline + 1));
  }

  SetFastPath(false);
  const Answer full = Run(extension, soapAction, body);
  SetFastPath(true);
  const Answer cached = Run(extension, soapAction, body);
  const Answer again = Run(extension, soapAction, body);

  const std::string& written = full.written;
  FUZZ_CHECK(written.rfind("<SOAP-ENV:Envelope", 0) == 0);
  FUZZ_CHECK(IsSoapEnvelope(written));
  // A success reply takes only the namespace from the caller: the envelope
  // holds its three attributes (the DOM escapes any quote inside a value).
  if (written.find("Response><return>") != std::string::npos) {
    const std::size_t bodyStart = written.find("<SOAP-ENV:Body>");
    FUZZ_CHECK(bodyStart != std::string::npos);
    FUZZ_CHECK(std::count(written.begin(), written.begin() + bodyStart, '"') == 6);
  }
  FUZZ_CHECK(cached.status == full.status && cached.written == full.written);
  FUZZ_CHECK(again.status == full.status && again.written == full.written);
  return 0;
}
