#include "extension/SoapExtension.h"

#include "extension/IsapiExtension.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace {

// This program links no exports, so no static extension object exists and
// each test owns the only one.
TEST(ExtensionObject, RegistersItselfForItsLifetime) {
  ASSERT_EQ(g_pExtension, nullptr);
  {
    CSoapExtension extension;
    EXPECT_EQ(g_pExtension, &extension);
  }
  EXPECT_EQ(g_pExtension, nullptr);

  // Destroyed through the base, as the exports see it.
  std::unique_ptr<CIsapiExtension> heap = std::make_unique<CSoapExtension>();
  EXPECT_EQ(g_pExtension, heap.get());
  heap.reset();
  EXPECT_EQ(g_pExtension, nullptr);
}

TEST(ExtensionObject, ReportsVersionFourAndItsDescription) {
  CSoapExtension extension;
  HSE_VERSION_INFO info;
  std::memset(&info, 0x5A, sizeof info);  // the description must bring its own NUL
  EXPECT_EQ(extension.GetExtensionVersion(&info), TRUE);
  EXPECT_EQ(info.dwExtensionVersion, 0x40000u);
  EXPECT_STREQ(info.lpszExtensionDesc, "SOAPExtension");

  EXPECT_EQ(extension.GetExtensionVersion(nullptr), FALSE);
}

TEST(ExtensionObject, AgreesToEveryUnload) {
  CSoapExtension extension;
  const DWORD flags[] = {HSE_TERM_ADVISORY_UNLOAD, HSE_TERM_MUST_UNLOAD, 0, 0xFFFFFFFFu};
  for (DWORD f : flags) {
    SCOPED_TRACE(f);
    EXPECT_EQ(extension.TerminateExtension(f), TRUE);
  }
}

}  // namespace
