// The real program on a real X server (Xvfb) with a tray host (trayer): from an empty program
// directory it shows its 408 x 762 window; hidden with its close button it comes back on a second
// start, which ends with 0; the tray's "&Exit" ends it with 0. Skipped where the tools are missing.
#include <gtest/gtest.h>

#include "real_display.h"

namespace {

using display_test::RealDisplay;

TEST(RealDisplayProgram, ShowsHidesComesBackAndExitsFromTheTray) {
  if (!display_test::toolsPresent()) GTEST_SKIP() << "needs Xvfb, trayer, xdotool and imagemagick";
  RealDisplay x;
  ASSERT_TRUE(x.open());
  edge_test::TempDir programDir("edge-window-program");
  const QString program = display_test::installProgram(programDir);
  std::unique_ptr<QProcess> client = display_test::start(program, {}, x.env);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !x.visibleWindow().isEmpty(); }, 30000));
  const QString window = x.visibleWindow();
  EXPECT_TRUE(x.xdotool({"getwindowgeometry", window}).contains("Geometry: 408x762"));
  EXPECT_TRUE(QFile::exists(QString::fromStdString(programDir.file("JqYBEX.conf"))));

  // The login page's close button (top right of the card) hides the window; the splash before it
  // has no button there, so the click is repeated until the login page has come.
  bool hidden = false;
  for (int attempt = 0; attempt < 20 && !hidden; ++attempt) {
    x.xdotool({"mousemove", "--window", window, "373", "42", "click", "1"});
    hidden = QTest::qWaitFor([&] { return x.visibleWindow().isEmpty(); }, 500);
  }
  ASSERT_TRUE(hidden);
  ASSERT_EQ(client->state(), QProcess::Running);

  // A second start brings it back and ends with 0.
  QProcess second;
  second.setProcessEnvironment(x.env);
  second.start(program, {});
  ASSERT_TRUE(second.waitForFinished(20000));
  EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(second.exitCode(), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !x.visibleWindow().isEmpty(); }, 10000));

  ASSERT_TRUE(x.exitFromTray()) << "the tray menu opens";
  ASSERT_TRUE(client->waitForFinished(20000));
  EXPECT_EQ(client->exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(client->exitCode(), 0);
  display_test::stop(client);
}

}  // namespace
