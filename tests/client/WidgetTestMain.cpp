// Widget tests draw into memory: they need no display.
#include "platform/mfc/Afx.h"
#include "tests/client/WidgetTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  mfc::Application toolkit(argc, argv);
  widgettest::BoxRecorder::InstallUnexpectedBoxGuard();
  return RUN_ALL_TESTS();
}
