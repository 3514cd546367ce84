// The real program on a real X server (Xvfb) with a tray host (trayer): from an empty program
// directory it shows the splash, then its 408 x 762 login page, and a grey tray icon; hidden with its
// close button it comes back on a second start, which ends with 0; the tray's "&Exit" ends it with 0.
// Skipped where the tools are missing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "real_display.h"

namespace {

using display_test::RealDisplay;

// The two first pages as the screen shows them. Both have the purple header; a band near the foot
// of the card is the login form's white on the login page and the purple background on the splash.
enum class Page { None, Splash, Login };

QRgb meanOf(const QImage& image, const QRect& area) {
  long red = 0, green = 0, blue = 0, count = 0;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x, ++count) {
      const QRgb c = image.pixel(x, y);
      red += qRed(c), green += qGreen(c), blue += qBlue(c);
    }
  return count == 0 ? 0 : qRgb(int(red / count), int(green / count), int(blue / count));
}

Page pageOf(const QImage& window) {
  if (window.width() < 408 || window.height() < 762) return Page::None;
  const QRgb header = window.pixel(204, 100);
  if (qBlue(header) < qGreen(header) + 60) return Page::None;  // not drawn yet
  const QRgb band = meanOf(window, QRect(30, 600, 350, 30));
  if (qRed(band) > 240 && qGreen(band) > 240 && qBlue(band) > 240) return Page::Login;
  if (qBlue(band) > qRed(band) + 30 && qBlue(band) > qGreen(band) + 30) return Page::Splash;
  return Page::None;
}

const char* nameOf(Page page) { return page == Page::Splash ? "splash" : page == Page::Login ? "login" : "none"; }

// The pixels of the tray's area that the icon changed, and how many of them are not grey.
struct TrayChange {
  int changed = 0;
  int coloured = 0;
};
TrayChange trayChange(const QImage& before, const QImage& after) {
  TrayChange change;
  if (before.size() != after.size()) return change;
  for (int y = 0; y < after.height(); ++y)
    for (int x = 0; x < after.width(); ++x) {
      const QRgb a = before.pixel(x, y), b = after.pixel(x, y);
      if (std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)) < 24)
        continue;
      ++change.changed;
      if (std::abs(qRed(b) - qGreen(b)) > 12 || std::abs(qGreen(b) - qBlue(b)) > 12) ++change.coloured;
    }
  return change;
}

TEST(RealDisplayProgram, ShowsHidesComesBackAndExitsFromTheTray) {
  if (!display_test::toolsPresent()) GTEST_SKIP() << "needs Xvfb, trayer, xdotool and imagemagick";
  RealDisplay x;
  ASSERT_TRUE(x.open());
  edge_test::TempDir programDir("edge-window-program");
  const QString program = display_test::installProgram(programDir);
  const QImage trayBefore = x.grab(RealDisplay::trayArea());
  ASSERT_FALSE(trayBefore.isNull());
  std::unique_ptr<QProcess> client = display_test::start(program, {}, x.env);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !x.visibleWindow().isEmpty(); }, 30000));
  const QString window = x.visibleWindow();
  EXPECT_TRUE(x.xdotool({"getwindowgeometry", window}).contains("Geometry: 408x762"));
  EXPECT_TRUE(QFile::exists(QString::fromStdString(programDir.file("JqYBEX.conf"))));

  // The splash first, then the login page (the splash's two seconds are counted by the program).
  const QRect place = x.geometry(window);
  ASSERT_EQ(place.size(), QSize(408, 762));
  std::vector<std::string> pages;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const Page page = pageOf(x.grab(place));
        if (page != Page::None && (pages.empty() || pages.back() != nameOf(page))) pages.push_back(nameOf(page));
        return page == Page::Login;
      },
      60000))
      << "the login page never showed";
  EXPECT_EQ(pages, (std::vector<std::string>{"splash", "login"}));

  // Not connected: the grey icon in the tray.
  TrayChange tray;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (tray = trayChange(trayBefore, x.grab(RealDisplay::trayArea()))).changed > 50; },
                              20000))
      << "no icon in the tray";
  EXPECT_EQ(tray.coloured, 0) << "of " << tray.changed << " pixels of the icon";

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
