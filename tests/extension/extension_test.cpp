#include "extension/SoapExtension.h"

#include "extension/IsapiExtension.h"

#include <gtest/gtest.h>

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

}  // namespace
