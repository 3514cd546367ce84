// main of every test program: a Qt application object (offscreen unless a display is chosen) and
// a program directory of its own, so the log and the settings never land in the source tree.
#include <cstdlib>

#include <QApplication>
#include <gtest/gtest.h>

#include "dataplane/config.h"
#include "support/temp_dir.h"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("UV_THREADPOOL_SIZE", "16", 1);
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  edge_test::TempDir programDir("edge-test-program");
  config_path_init(programDir.path().c_str());
  initLog4cpp();
  return RUN_ALL_TESTS();
}
