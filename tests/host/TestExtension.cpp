// A tiny extension for the host's tests. It echoes what the host handed it
// (control block fields, server variables, body) as "name=value" lines; the
// query string steers it:
//   status=error  write a line and return HSE_STATUS_ERROR
//   status=N      return N
//   format=xml    begin the reply with "<echo>" so it reads as XML
//   var=NAME      echo only these server variables (repeatable)
//   sleep=MS      take MS milliseconds before answering
//   empty=1       write nothing
//   throw=1       throw a C++ exception out of HttpExtensionProc
// Built three ways: as is, refusing at load, and without HttpExtensionProc.

#include "platform/isapi/Isapi.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef TEST_EXTENSION_NO_PROC
namespace {

std::vector<std::pair<std::string, std::string>> QueryParameters(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> result;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string item = query.substr(start, end - start);
    auto eq = item.find('=');
    if (!item.empty()) {
      result.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
    }
    start = end + 1;
  }
  return result;
}

// Asks with a one-byte buffer first, so the too-small path runs every time.
std::string Variable(EXTENSION_CONTROL_BLOCK* ecb, const std::string& name) {
  std::vector<char> buffer(1);
  DWORD size = 1;
  std::string mutableName = name;
  if (ecb->GetServerVariable(ecb->ConnID, mutableName.data(), buffer.data(), &size)) {
    return std::string(buffer.data());
  }
  if (size <= 1) return "<unknown>";
  buffer.resize(size);
  if (!ecb->GetServerVariable(ecb->ConnID, mutableName.data(), buffer.data(), &size)) {
    return "<failed>";
  }
  return std::string(buffer.data(), size - 1);
}

void Write(EXTENSION_CONTROL_BLOCK* ecb, const std::string& text) {
  DWORD bytes = static_cast<DWORD>(text.size());
  ecb->WriteClient(ecb->ConnID, const_cast<char*>(text.data()), &bytes, HSE_IO_SYNC);
}

}  // namespace
#endif

extern "C" {

BOOL GetExtensionVersion(HSE_VERSION_INFO* version) {
  version->dwExtensionVersion = (HSE_VERSION_MAJOR << 16) | HSE_VERSION_MINOR;
  std::strcpy(version->lpszExtensionDesc, "TestExtension");
#ifdef TEST_EXTENSION_REFUSE
  return FALSE;
#else
  return TRUE;
#endif
}

#ifndef TEST_EXTENSION_NO_PROC
DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  auto parameters = QueryParameters(ecb->lpszQueryString);
  bool xml = false;
  std::vector<std::string> variables;
  DWORD result = HSE_STATUS_SUCCESS;
  for (const auto& [name, value] : parameters) {
    if (name == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(value)));
    if (name == "throw") throw std::runtime_error("test extension throws");
    if (name == "empty") return HSE_STATUS_SUCCESS;
    if (name == "format" && value == "xml") xml = true;
    if (name == "var") variables.push_back(value);
    if (name == "status" && value == "error") {
      Write(ecb, "extension failed\n");
      return HSE_STATUS_ERROR;
    }
    if (name == "status" && value != "error") result = static_cast<DWORD>(std::stoul(value));
  }
  if (variables.empty()) {
    variables = {"REQUEST_METHOD", "QUERY_STRING",   "PATH_INFO",
                 "CONTENT_TYPE",   "CONTENT_LENGTH", "REMOTE_ADDR",
                 "SERVER_NAME",    "SERVER_PORT",    "SERVER_PROTOCOL"};
  }

  std::string reply = xml ? "<echo>\n" : "";
  reply += "method=" + std::string(ecb->lpszMethod) + "\n";
  reply += "query=" + std::string(ecb->lpszQueryString) + "\n";
  reply += "path_info=" + std::string(ecb->lpszPathInfo) + "\n";
  reply += "content_type=" + std::string(ecb->lpszContentType) + "\n";
  reply += "total=" + std::to_string(ecb->cbTotalBytes) + "\n";
  reply += "available=" + std::to_string(ecb->cbAvailable) + "\n";
  char probe[8];
  DWORD probeSize = sizeof probe;
  ecb->ReadClient(ecb->ConnID, probe, &probeSize);
  reply += "read_client=" + std::to_string(probeSize) + "\n";
  for (const auto& name : variables) reply += name + "=" + Variable(ecb, name) + "\n";
  // Written in two pieces: the host must append, not replace.
  Write(ecb, reply);
  Write(ecb, "body=" + std::string(reinterpret_cast<const char*>(ecb->lpbData), ecb->cbAvailable));
  return result;
}
#endif

BOOL TerminateExtension(DWORD flags) {
  std::fprintf(stderr, "test extension: TerminateExtension(%u)\n", static_cast<unsigned>(flags));
  std::fflush(stderr);
  return TRUE;
}

}  // extern "C"
