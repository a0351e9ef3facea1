#pragma once
// The wire bytes that tests, fuzz seeds and benchmarks share, kept once as
// files in tests/data (see its README.md). Header-only: link tarvo_test_data,
// which names the folder.

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#ifndef TARVO_TEST_DATA_DIR
#error "TARVO_TEST_DATA_DIR is not set: link the target tarvo_test_data"
#endif

namespace testsupport {

// The bytes of tests/data/<name>, exactly as stored; std::runtime_error when
// the file cannot be read.
inline std::string ReadTestData(std::string_view name) {
  const std::string path = std::string(TARVO_TEST_DATA_DIR) + "/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (!in || !(text << in.rdbuf())) throw std::runtime_error("cannot read test data " + path);
  return text.str();
}

// The bytes of tests/data/<name>, read the first time they are asked for and
// kept for the life of the process; any thread may ask.
inline const std::string& DataFile(std::string_view name) {
  static std::mutex mutex;
  static std::map<std::string, std::string, std::less<>> files;
  std::lock_guard lock(mutex);
  auto it = files.find(name);
  if (it == files.end()) it = files.emplace(std::string(name), ReadTestData(name)).first;
  return it->second;
}

// The client's request body as it goes on the wire.
inline const std::string& ClientRequest() { return DataFile("request.xml"); }
// The same envelope as the library streams it, before the request document
// renders "<m:GetRemoteTime />" back as "<m:GetRemoteTime/>".
inline const std::string& StreamedRequest() { return DataFile("request-streamed.xml"); }
// The server's reply to ClientRequest() when its clock reads kReplyTime.
inline const std::string& SuccessReply() { return DataFile("response.xml"); }
inline constexpr std::string_view kReplyTime = "2000-9-6T13:5:9";
// The method fault for a method the server does not serve.
inline const std::string& NotImplementedFault() { return DataFile("fault-not-implemented.xml"); }
// The handler's fault for a body that does not load.
inline const std::string& RequestErrorFault() { return DataFile("fault-request-error.xml"); }

// SuccessReply() with time in place of kReplyTime.
inline std::string SuccessReplyAt(std::string_view time) {
  std::string reply = SuccessReply();
  reply.replace(reply.find(kReplyTime), kReplyTime.size(), time);
  return reply;
}

}  // namespace testsupport
