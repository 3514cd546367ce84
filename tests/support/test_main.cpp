// main of every test program: a Qt application object (offscreen unless a display is chosen) and
// a program directory of its own, so the log and the settings never land in the source tree. The
// GUI's pictures, translations and font names are set up as the program does.
#include <cstdlib>
#include <filesystem>

#include <QApplication>
#include <gtest/gtest.h>

#include "dataplane/base/config.h"
#include "support/temp_dir.h"
#include "update/manifest_record.h"
#include "update/process_group.h"
#include "update/update_temp_dir.h"
#include "widgets/gui_resources.h"

// One-time allocations that system libraries keep for the process's life (the D-Bus connection of
// the X11 platform plugin) are not the program's leaks.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("UV_THREADPOOL_SIZE", "16", 1);
  registerGuiResources();
  installFontSubstitutes();
  QApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  // A test program that runs itself as a child (a role of a test) nests the child's folder in its
  // own: the child may end with _exit or be killed, and the parent's removal takes it along.
  const char* parentDir = std::getenv("EDGE_TEST_PROGRAM_DIR");
  edge_test::TempDir programDir(parentDir != nullptr ? parentDir : std::filesystem::temp_directory_path().string(),
                                "edge-test-program");
  ::setenv("EDGE_TEST_PROGRAM_DIR", programDir.path().c_str(), 1);
  config_path_init(programDir.path().c_str());
  // The update client's package folder and its record of the newest manifest: the program's own,
  // never the machine's fixed ones.
  UpdateTempDir::setFolderPath(QString::fromStdString(programDir.path() + "/update"));
  ManifestRecord::setFolderPath(QString::fromStdString(programDir.path() + "/update-record"));
  initLog4cpp();
  // The installer's supervisor as the build made it (the program finds it beside itself).
  GroupedProcess::supervisorProgram() = QStringLiteral(EDGE_INSTALL_SUPERVISOR);
  return RUN_ALL_TESTS();
}
