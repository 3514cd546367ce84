// The desktop tip: text frame and escaping, placement without animations, replacement by a second
// tip, the seconds countdown and the close button.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QToolButton>

#include "gui_test_support.h"
#include "widgets/desktop_tip.h"

namespace {

using gui_test::dropTip;
using gui_test::tipText;

// Calls dropTip both before and after each test, so a tip left up by one test (current() is
// static, shared by the whole process) never carries into the next.
class DesktopTipTest : public testing::Test {
 protected:
  void SetUp() override { dropTip(); }
  void TearDown() override { dropTip(); }
};

TEST_F(DesktopTipTest, LinesGoIntoTheFrameEscapedAndEmptyOnesSkipped) {
  CRDesktopTip::showTip({"A", "", "B"}, 5);
  // The lines go into one paragraph, each non-empty line followed by a break; the empty middle
  // line adds nothing, so three lines give two breaks.
  EXPECT_EQ(tipText(), "<p style='line-height:120%'>A<br>B<br></p>");
  CRDesktopTip::showTip({"<b>E009</b> & \"x\""}, 5);
  // Markup and quote characters are turned into entities, so a tip shows them as plain text.
  EXPECT_EQ(tipText(), "<p style='line-height:120%'>&lt;b&gt;E009&lt;/b&gt; &amp; &quot;x&quot;<br></p>");
}

TEST_F(DesktopTipTest, WithoutAnimationTheTipRestsInTheCornerAtOnceAndGoesAtOnce) {
  CRDesktopTip::showTip({"hello"}, 5);
  CRDesktopTip* tip = CRDesktopTip::current();
  ASSERT_NE(tip, nullptr);
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // With no animation the tip rests at once in the bottom-right corner, placed from the area's
  // size: in a 1920x1040 area it sits at (1610, 830) and is 310x210.
  EXPECT_EQ(tip->pos(), QPoint(area.width() - 310, area.height() - 210));
  EXPECT_EQ(tip->size(), QSize(310, 210));
  EXPECT_DOUBLE_EQ(tip->windowOpacity(), 1.0);
  EXPECT_TRUE(tip->isVisible());
  EXPECT_TRUE(tip->countdownRunning());
  CRDesktopTip::hideTip();
  EXPECT_EQ(CRDesktopTip::current(), nullptr);
}

TEST_F(DesktopTipTest, ASecondTipReplacesTheFirstAndTakesItsCountdown) {
  CRDesktopTip::showTip({"first"}, 5);
  CRDesktopTip* first = CRDesktopTip::current();
  first->countdownTick();
  CRDesktopTip::showTip({"second"}, 2);
  // A second showTip reuses the tip that is already shown, and its 2 seconds replace what the
  // first tip had left after one tick.
  EXPECT_EQ(CRDesktopTip::current(), first);
  EXPECT_EQ(tipText(), gui_test::tipFrame("second"));
  EXPECT_EQ(first->secondsLeft(), 2);
}

TEST_F(DesktopTipTest, CountdownHidesAfterItsSeconds) {
  for (int seconds : {1, 5}) {
    CRDesktopTip::showTip({"tick"}, seconds);
    CRDesktopTip* tip = CRDesktopTip::current();
    ASSERT_NE(tip, nullptr);
    // A tip shown for n seconds lives through n-1 ticks and goes on the n-th: for 5, ticks 1 to 4
    // keep it and tick 5 clears current().
    for (int tick = 1; tick < seconds; ++tick) {
      tip->countdownTick();
      ASSERT_EQ(CRDesktopTip::current(), tip) << seconds << " seconds, tick " << tick;
    }
    tip->countdownTick();
    EXPECT_EQ(CRDesktopTip::current(), nullptr) << seconds;
    gui_test::flushDeletes();
  }
}

TEST_F(DesktopTipTest, NoTimeoutKeepsTheTipUntilClosed) {
  CRDesktopTip::showTip({"stay"}, 0);
  // Zero seconds starts no countdown, and keepTip changes the text of the tip already shown.
  EXPECT_FALSE(CRDesktopTip::current()->countdownRunning());
  CRDesktopTip::keepTip({"still"});
  EXPECT_EQ(tipText(), gui_test::tipFrame("still"));
  QToolButton* close = CRDesktopTip::current()->findChild<QToolButton*>("btnClose");
  ASSERT_NE(close, nullptr);
  QTest::mouseClick(close, Qt::LeftButton);
  EXPECT_EQ(CRDesktopTip::current(), nullptr);
  CRDesktopTip::showTip({"new"}, 5);  // after the end, the next tip is a new one
  EXPECT_NE(CRDesktopTip::current(), nullptr);
}

TEST_F(DesktopTipTest, AnimatedTipSlidesUpAndHidesOneSecondAfterShowing) {
  CRDesktopTip::setMode(CRDesktopTip::AllAnimation);
  CRDesktopTip::showTip({"slide"}, 1);
  CRDesktopTip* tip = CRDesktopTip::current();
  EXPECT_TRUE(tip->animationRunning());
  const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  // While sliding up, the tip is at or below its resting height; the real event loop then runs the
  // slide and the 1-second countdown, waiting up to 10 s.
  EXPECT_GE(tip->pos().y(), area.height() - 210);
  EXPECT_TRUE(QTest::qWaitFor([] { return CRDesktopTip::current() == nullptr; }, 10000));
}

}  // namespace
