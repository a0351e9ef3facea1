/*
 * Loads real shared libraries through Extension and checks their life: Load returns null with a
 * reason, or an object whose destruction calls the library's TerminateExtension. Requests reach it
 * through a ControlBlock, which supplies the pointer for HttpExtensionProc and collects the reply.
 */
#include "host/Extension.h"

#include "platform/isapi/ControlBlock.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(ExtensionTest, LoadsAndRunsAndTerminatesOnUnload) {
  std::string error;
  auto extension = Extension::Load(TEST_EXTENSION_PATH, error);
  ASSERT_TRUE(extension) << error;
  EXPECT_EQ(extension->Description(), "TestExtension");

  isapi::RequestInfo request;
  request.method = "GET";
  request.queryString = "var=REQUEST_METHOD";
  isapi::ControlBlock block(std::move(request));
  EXPECT_EQ(extension->HttpExtensionProc(block.Ecb()), HSE_STATUS_SUCCESS);
  EXPECT_NE(block.Reply().find("REQUEST_METHOD=GET\n"), std::string::npos) << block.Reply();

  // Capturing starts just before the object goes, so the text compared is what unloading printed
  // and nothing earlier.
  testing::internal::CaptureStderr();
  extension.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "test extension: TerminateExtension(2)\n");
}

// The C++ exception must not reach the caller; it comes back as an ordinary status value.
TEST(ExtensionTest, AnEscapingExceptionIsAnError) {
  std::string error;
  auto extension = Extension::Load(TEST_EXTENSION_PATH, error);
  ASSERT_TRUE(extension) << error;
  isapi::RequestInfo request;
  request.queryString = "throw=1";
  isapi::ControlBlock block(std::move(request));
  EXPECT_EQ(extension->HttpExtensionProc(block.Ecb()), HSE_STATUS_ERROR);
  // Swallows the line the extension prints at unload, to keep it out of the test output.
  testing::internal::CaptureStderr();
  extension.reset();
  (void)testing::internal::GetCapturedStderr();
}

TEST(ExtensionTest, FilesThatDoNotLoad) {
  struct Case {
    const char* name;
    std::string file;
    const char* errorPart;
  } cases[] = {
      {"missing file", "/nonexistent/Ext.so", "cannot load extension: /nonexistent/Ext.so"},
      {"not a library", "/etc/hostname", "cannot load extension: /etc/hostname"},
      {"bare name is never searched for", "libc.so.6", "not a path to a file"},
      {"refuses in GetExtensionVersion", REFUSING_EXTENSION_PATH,
       "refused to load (GetExtensionVersion returned FALSE)"},
      {"no HttpExtensionProc", NO_PROC_EXTENSION_PATH, "does not export HttpExtensionProc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    testing::internal::CaptureStderr();
    auto extension = Extension::Load(c.file, error);
    std::string stderrText = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(extension);
    EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    // The reason has to fit the host's one-line error report, so it holds no newline.
    EXPECT_EQ(error.find('\n'), std::string::npos);
    EXPECT_EQ(stderrText, "") << "a refused extension is not terminated";
  }
}

}  // namespace
}  // namespace host
