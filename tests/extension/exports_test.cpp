/*
 * Examines the built module from outside: nm lists its dynamic symbols, then dlopen loads it and
 * its entry points are called through looked-up pointers. The fixture keeps the module loaded for
 * the length of a test, since those pointers are valid only until dlclose. The calls follow a
 * server's order: version, request, termination.
 */
#include "extension/IsapiExports.h"

#include "platform/isapi/ControlBlock.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

// The built extension as the web server sees it: a file to load, and the
// three names it looks up. TARVO_EXTENSION_PATH is the built module.

namespace {

// Returns the command's standard output, or "" when no pipe opens. The exit status is dropped, so
// callers have to notice failure from the text.
std::string Capture(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return output;
  std::array<char, 4096> buffer;
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    output.append(buffer.data(), n);
  ::pclose(pipe);
  return output;
}

TEST(Exports, OnlyTheThreeEntryPointsAreDefined) {
  const std::string listing =
      Capture("nm -D --defined-only --format=posix '" TARVO_EXTENSION_PATH "' 2>&1");
  std::set<std::string> names;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    // In this format the name comes first, up to a blank. Errors of nm arrive here as well,
    // through 2>&1, and spoil the set.
    names.insert(line.substr(0, line.find(' ')));
  }
  const std::set<std::string> expected = {"GetExtensionVersion", "HttpExtensionProc",
                                          "TerminateExtension"};
  EXPECT_EQ(names, expected) << listing;
}

class LoadedExtension : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves symbols at load time, so a missing one fails here and not in a later call.
    handle_ = ::dlopen(TARVO_EXTENSION_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << ::dlerror();
  }
  void TearDown() override {
    // TearDown also runs after a failed assertion in SetUp, when there is nothing to close.
    if (handle_) {
      EXPECT_EQ(::dlclose(handle_), 0);
    }
  }
  template <class F>
  F Lookup(const char* name) {
    // Gives null for a missing name, so results are asserted before use.
    return reinterpret_cast<F>(::dlsym(handle_, name));
  }

  void* handle_ = nullptr;
};

TEST_F(LoadedExtension, AnswersThroughItsExports) {
  auto getVersion = Lookup<PFN_GETEXTENSIONVERSION>("GetExtensionVersion");
  auto terminate = Lookup<PFN_TERMINATEEXTENSION>("TerminateExtension");
  auto proc = Lookup<PFN_HTTPEXTENSIONPROC>("HttpExtensionProc");
  ASSERT_NE(getVersion, nullptr);
  ASSERT_NE(terminate, nullptr);
  ASSERT_NE(proc, nullptr);

  HSE_VERSION_INFO info;
  std::memset(&info, 0x5A, sizeof info);  // the description must bring its own NUL
  EXPECT_EQ(getVersion(&info), TRUE);
  EXPECT_EQ(info.dwExtensionVersion, 0x40000u);
  EXPECT_STREQ(info.lpszExtensionDesc, "SOAPExtension");
  EXPECT_EQ(getVersion(nullptr), FALSE);

  isapi::RequestInfo get;
  get.method = "GET";
  isapi::ControlBlock block(std::move(get));
  EXPECT_EQ(proc(block.Ecb()), HSE_STATUS_SUCCESS);
  EXPECT_EQ(block.Reply(), "You found it...Zember's SOAP demo ISAPI DLL!");

  EXPECT_EQ(terminate(HSE_TERM_ADVISORY_UNLOAD), TRUE);
  EXPECT_EQ(terminate(HSE_TERM_MUST_UNLOAD), TRUE);
}

}  // namespace
