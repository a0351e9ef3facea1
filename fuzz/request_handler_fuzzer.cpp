// Drives the server's request handler through the host's control block.
// The input is a SOAPAction value and a body, split at the first line feed;
// an input without one is a body alone, sent without a SOAPAction header.
// Whatever arrives, the handler writes one reply with one WriteClient call,
// the reply is a well-formed SOAP envelope that a success never lets the
// caller add markup to, and COM is balanced afterwards.

#include "fuzz/FuzzCheck.h"
#include "platform/com/Bstr.h"
#include "platform/com/Guards.h"
#include "platform/com/Runtime.h"
#include "platform/com/TestSeam.h"
#include "platform/isapi/ControlBlock.h"
#include "platform/win32/Win32.h"
#include "server/SoapExtension.h"
#include "xmlservices/XmlServices.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static CSoapExtension extension;
  fuzzsupport::QuietCerr quiet;

  isapi::RequestInfo request;
  request.method = "POST";
  request.protocol = "HTTP/1.1";
  request.headers = {{"Host", "localhost:8080"}, {"Content-Type", "text/xml"}};
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos) {
    request.body = std::string(input);
  } else {
    request.headers.emplace_back("SOAPAction", std::string(input.substr(0, newline)));
    request.body = std::string(input.substr(newline + 1));
  }
  isapi::ControlBlock block(std::move(request));
  EXTENSION_CONTROL_BLOCK* ecb = block.Ecb();

  const DWORD status = extension.HttpExtensionProc(ecb);

  FUZZ_CHECK(status == HSE_STATUS_SUCCESS || status == HSE_STATUS_ERROR);
  FUZZ_CHECK(com::test::CoInitializeCount() == 0);
  FUZZ_CHECK(block.Callbacks().writes == 1);
  FUZZ_CHECK(block.Callbacks().unsyncedWrites == 0);
  FUZZ_CHECK(block.Callbacks().others == 0);
  FUZZ_CHECK(ecb->dwHttpStatusCode == 200);
  const std::string& written = block.Reply();
  FUZZ_CHECK(written.rfind("<SOAP-ENV:Envelope", 0) == 0);
  FUZZ_CHECK(IsSoapEnvelope(written));
  // A success reply takes only the namespace from the caller: the envelope
  // holds its three attributes (the DOM escapes any quote inside a value).
  if (written.find("Response><return>") != std::string::npos) {
    const std::size_t body = written.find("<SOAP-ENV:Body>");
    FUZZ_CHECK(body != std::string::npos);
    FUZZ_CHECK(std::count(written.begin(), written.begin() + body, '"') == 6);
  }
  return 0;
}
