// The small input widgets: digits-only edits and their stored digits, the five-click label, the
// widened tabs, the remember box and its setting, the key-forwarding edit and pgrep.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include "dataplane/base/config.h"
#include "widgets/check_box.h"
#include "widgets/line_edits.h"
#include "widgets/process_get.h"
#include "widgets/tab_widget.h"
#include "widgets/tool_label.h"

namespace {

// The stored digits stay empty until the text reaches the maximum length (6 here); a later
// backspace shortens the text but keeps the last full value, and a letter is refused.
TEST(NumberLineEdit, StoresDigitsOnlyAtFullLength) {
  CNumberLineEdit code;
  code.setMaxLength(6);
  QTest::keyClicks(&code, "12345");
  EXPECT_EQ(code.getNumbers(), "");
  QTest::keyClicks(&code, "6");
  EXPECT_EQ(code.getNumbers(), "123456");
  QTest::keyClick(&code, Qt::Key_Backspace);
  EXPECT_EQ(code.text(), "12345");
  EXPECT_EQ(code.getNumbers(), "123456");
  QTest::keyClicks(&code, "a");
  EXPECT_EQ(code.text(), "12345");

  // Eleven digits are typed and all of them are kept, yet getNumbers stays empty because the text
  // never reaches that maximum.
  CNumberLineEdit phone;  // default maximum length: nothing is ever stored
  QTest::keyClicks(&phone, "13800138000");
  EXPECT_EQ(phone.text(), "13800138000");
  EXPECT_EQ(phone.getNumbers(), "");
  // A plus sign and a space are refused, just as letters are, so the text does not change.
  QTest::keyClicks(&phone, "+ ");
  EXPECT_EQ(phone.text(), "13800138000");
}

TEST(BasicLineEdit, CarriesItsLabel) {
  CBasicLineEdit edit;
  EXPECT_EQ(edit.getType(), "");
  edit.setType("Enterprise ID");
  EXPECT_EQ(edit.getType(), "Enterprise ID");
}

// Each press and release emits clicked once, so two clicks give two emissions.
TEST(ComLineEdit, ReportsEveryRelease) {
  ComLineEdit edit;
  QSignalSpy clicks(&edit, &ComLineEdit::clicked);
  QTest::mouseClick(&edit, Qt::LeftButton);
  QTest::mouseClick(&edit, Qt::LeftButton);
  EXPECT_EQ(clicks.count(), 2);
}

// The edit keeps none of the typed keys; each one arrives at the parent's keyPressEvent in the
// order it was typed. The parent owns the edit and deletes it.
TEST(MyLineEdit, LeavesKeysToItsParent) {
  struct Parent : QWidget {
    QString keys;
    void keyPressEvent(QKeyEvent* e) override { keys += e->text(); }
  } parent;
  auto* edit = new MyLineEdit(&parent);
  QTest::keyClicks(edit, "12a");
  EXPECT_EQ(edit->text(), "");
  EXPECT_EQ(parent.keys, "12a");
}

// The fifth click emits hideList once, with 0 as its argument.
TEST(ToolLabel, FiveQuickClicksEmitOnce) {
  CToolLabel label;
  QSignalSpy spy(&label, &CToolLabel::hideList);
  for (int i = 0; i < 5; ++i) QTest::mouseClick(&label, Qt::LeftButton);
  ASSERT_EQ(spy.count(), 1);
  EXPECT_EQ(spy.at(0).at(0).toInt(), 0);
  for (int i = 0; i < 5; ++i) QTest::mouseClick(&label, Qt::LeftButton);
  EXPECT_EQ(spy.count(), 1);  // counting on past five emits nothing
}

// A focus-out resets the count, so four clicks and then one more leave the count at 1 with no
// signal.
TEST(ToolLabel, APauseOrLostFocusStartsTheCountAgain) {
  CToolLabel label;
  QSignalSpy spy(&label, &CToolLabel::hideList);
  for (int i = 0; i < 4; ++i) QTest::mouseClick(&label, Qt::LeftButton);
  QFocusEvent out(QEvent::FocusOut);
  QCoreApplication::sendEvent(&label, &out);
  QTest::mouseClick(&label, Qt::LeftButton);
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(label.clicks(), 1);
  // The 2000 ms window, in real time: four clicks, a pause, a fifth click.
  for (int i = 0; i < 3; ++i) QTest::mouseClick(&label, Qt::LeftButton);
  // Waits for the count to fall back to zero by itself, so the click after it starts a new count
  // instead of being the fifth.
  EXPECT_TRUE(QTest::qWaitFor([&] { return label.clicks() == 0; }, 5000));
  QTest::mouseClick(&label, Qt::LeftButton);
  EXPECT_EQ(spy.count(), 0);
}

// Both the first and the last tab are ten wider than the middle tab, and the bar draws no base
// line.
TEST(TabWidget, LoginTabsAreTenPixelsWider) {
  CTabWidget tabs;
  for (int i = 0; i < 3; ++i) tabs.addTab(new QWidget, "Login");
  QTabBar* bar = tabs.tabBar();
  ASSERT_NE(qobject_cast<AdaptiveTabBar*>(bar), nullptr);
  tabs.show();
  EXPECT_EQ(bar->tabRect(0).width(), bar->tabRect(1).width() + 10);
  EXPECT_EQ(bar->tabRect(2).width(), bar->tabRect(1).width() + 10);
  EXPECT_EQ(bar->styleSheet(), "QTabBar {qproperty-drawBase: 0;}");
}

// Returns -1 when v_remlogin is absent, so a missing key can be told apart from a stored 0.
int storedRemember() {
  int value = -1;
  kestanCfg.getRoot().lookupValue("v_remlogin", value);
  return value;
}

// The setting is set to 0 first so the new box starts unticked; each change of state writes the
// setting, and a second box reads it back as ticked.
TEST(RememberBox, FollowsAndWritesTheSetting) {
  int zero = 0;
  setConfigItem("v_remlogin", &zero, 1, 1);
  CheckBox box;
  EXPECT_FALSE(box.isChecked());
  box.setChecked(true);
  EXPECT_EQ(storedRemember(), 1);
  box.setChecked(false);
  EXPECT_EQ(storedRemember(), 0);
  box.setLocalRemState(1);  // partially checked counts as ticked
  EXPECT_EQ(storedRemember(), 1);
  CheckBox again;
  EXPECT_TRUE(again.isChecked());
}

// Neither odd name matches a process: the shell separator and the leading dash are kept as part of
// a literal name. The test's own name, cut to 15 characters, matches and gives 1.
TEST(ProcessGet, MatchesWholeNamesWithoutAShell) {
  process_get::setProcess("no-such-program; true");
  process_get::setProcess("-x");
  EXPECT_EQ(process_get::compare_p(), 0);
  process_get::setProcess(QCoreApplication::applicationName().left(15));  // pgrep sees 15 characters
  EXPECT_EQ(process_get::compare_p(), 1);
}

}  // namespace
