#pragma once
// Replies as a server writes them, and where the built programs are.

#include <unistd.h>

#include <climits>
#include <string>
#include <string_view>

namespace clienttest {

// The folder of the running test binary: the programs and the extension sit there too.
inline std::string BinDir() {
  char path[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string exe(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  return exe.substr(0, exe.rfind('/'));
}

inline constexpr std::string_view kServicePath = "/TarvoSoap/TarvoSoapExtension.dll";

// A reply envelope around body, declaring SOAP-ENV and m as the server does.
inline std::string Envelope(std::string_view body) {
  return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
         " xmlns:m=\"localhost:8080\""
         " SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
         "<SOAP-ENV:Body>" +
         std::string(body) + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

inline std::string Answer(std::string_view timeText) {
  return "<m:GetRemoteTimeResponse><return>" + std::string(timeText) +
         "</return></m:GetRemoteTimeResponse>";
}

inline std::string Fault(std::string_view code, std::string_view string) {
  return "<SOAP-ENV:Fault><faultcode>" + std::string(code) + "</faultcode><faultstring>" +
         std::string(string) + "</faultstring></SOAP-ENV:Fault>";
}

}  // namespace clienttest
