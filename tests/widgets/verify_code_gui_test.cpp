// The second-factor panel: key sequences and what reaches the engine (message 1005 and its 7
// bytes), the method choice, the close button's 1018, and the customer theme.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QToolButton>

#include "gui_test_support.h"
#include "widgets/connecting.h"
#include "widgets/verify_code.h"

namespace {

std::vector<int> windowMessages;
void recordWindowMessage(int type, int, void*) { windowMessages.push_back(type); }

class VerifyCodeTest : public testing::Test {
 protected:
  void SetUp() override {
    gui_test::takeEngineMessages();
    windowMessages.clear();
    setWindowMessageSink(&recordWindowMessage);
    panel = new CVerifyCode("", &window);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    window.show();
    panel->show();
    window.activateWindow();  // not needed: the panel follows its own focus widget
    panel->box(1)->setFocus();
  }
  void TearDown() override {
    setWindowMessageSink(nullptr);
    delete panel.data();
    gui_test::flushDeletes();
  }

  // Types `keys` into whichever box has the focus: digits, 'B' for Backspace, other text as is.
  void type(const QString& keys) {
    for (QChar c : keys) {
      QWidget* target = panel->focusWidget();
      ASSERT_NE(target, nullptr);
      if (c == QLatin1Char('B'))
        QTest::keyClick(target, Qt::Key_Backspace);
      else
        QTest::sendKeyEvent(QTest::Click, target, Qt::Key_unknown, QString(c), Qt::NoModifier);
      if (panel.isNull()) return;
    }
  }

  QString boxes() const {
    QString out;
    for (int i = 1; i <= 6; ++i) out += panel->box(i)->text().isEmpty() ? QStringLiteral("_") : panel->box(i)->text();
    return out;
  }
  int focused() const {
    for (int i = 1; i <= 6; ++i)
      if (panel->focusWidget() == panel->box(i)) return i;
    return 0;
  }

  QWidget window;
  QPointer<CVerifyCode> panel;
};

TEST_F(VerifyCodeTest, KeySequences) {
  const struct {
    const char* keys;
    const char* boxes;
    int focus;
  } cases[] = {
      {"123", "123___", 4},
      {"123B", "12____", 2},       // Backspace on empty box 4 clears box 3
      {"123B4", "124___", 4},      // and typing goes on where the code ends
      {"1B", "______", 1},         // Backspace on empty box 2 clears box 1
      {"B", "______", 1},
      {"a \x1b\r", "______", 1},   // letters, blank, Escape, Enter
      {"1", "1_____", 2},
  };
  for (const auto& c : cases) {
    for (int i = 1; i <= 6; ++i) panel->box(i)->clear();
    panel->box(1)->setFocus();
    type(QString::fromLatin1(c.keys));
    EXPECT_EQ(boxes(), c.boxes) << c.keys;
    EXPECT_EQ(focused(), c.focus) << c.keys;
  }
  EXPECT_TRUE(gui_test::takeEngineMessages().empty());
}

TEST_F(VerifyCodeTest, BackspaceOnAFilledBoxOneKeepsTheFocus) {
  type("1");
  panel->box(1)->setFocus();
  type("B");
  EXPECT_EQ(boxes(), "______");
  EXPECT_EQ(focused(), 1);
}

TEST_F(VerifyCodeTest, UnicodeDigitsAreNotDigitsHere) {
  type(QString::fromUtf8("３٣12345"));
  EXPECT_EQ(boxes(), "12345_");
  EXPECT_TRUE(gui_test::takeEngineMessages().empty());
}

TEST_F(VerifyCodeTest, SixthDigitSendsSevenBytesAndCloses) {
  Connecting busy(&window);
  panel->setConnectWidget(&busy);
  type("123456");
  EXPECT_TRUE(panel.isNull() || !panel->isVisible());
  const auto messages = gui_test::takeEngineMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, 1005);
  EXPECT_EQ(messages[0].second, "1234560");
  EXPECT_TRUE(busy.isVisible());
}

TEST_F(VerifyCodeTest, MethodCharacterFollowsTheLastChoice) {
  const struct {
    std::vector<int> choices;
    bool sentLineShown;
    const char* sent;
  } cases[] = {{{1}, true, "6543211"}, {{1, 0}, false, "6543210"}};
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    auto* methods = panel->findChild<QComboBox*>("comboBox");
    for (int choice : c.choices) methods->setCurrentIndex(choice);
    EXPECT_EQ(panel->findChild<QWidget*>("label")->isVisible(), c.sentLineShown) << c.sent;
    panel->box(1)->setFocus();
    type("654321");
    const auto messages = gui_test::takeEngineMessages();
    ASSERT_EQ(messages.size(), 1u) << c.sent;
    EXPECT_EQ(messages[0].second, c.sent);
  }
}

TEST_F(VerifyCodeTest, FilledBoxesAndTheLastBox) {
  type("12345");
  panel->box(5)->setFocus();  // a click into the filled box 5
  type("6");
  EXPECT_EQ(boxes(), "123456");
  EXPECT_EQ(focused(), 6);
  type("7");  // filled box 6: ignored
  EXPECT_EQ(boxes(), "123456");
  type("B");  // clears box 6, focus to box 5
  EXPECT_EQ(focused(), 5);
  type("8");  // box 5 is filled: box 6 takes it, no send
  EXPECT_EQ(boxes(), "123458");
  EXPECT_TRUE(gui_test::takeEngineMessages().empty());
  panel->box(6)->clear();
  panel->box(6)->setFocus();
  type("9");
  auto messages = gui_test::takeEngineMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].second, "1234590");
}

TEST_F(VerifyCodeTest, CloseButtonNotifiesTheWindowAndSendsNothing) {
  QTest::mouseClick(panel->findChild<QToolButton*>("toolButton_close_p7"), Qt::LeftButton);
  EXPECT_EQ(windowMessages, std::vector<int>{1018});
  EXPECT_TRUE(gui_test::takeEngineMessages().empty());
  gui_test::flushDeletes();
  EXPECT_TRUE(panel.isNull());
}

TEST(VerifyCodeTheme, OnlyTheExactWordTurnsTheBordersBlack) {
  CVerifyCode branded("marbeck");
  EXPECT_TRUE(branded.box(3)->styleSheet().contains("#lineEdit_ps_3{font: 16px;background: rgb(255,255,255);"
                                                    "border-color: #000000;"));
  EXPECT_TRUE(branded.findChild<QWidget*>("label_10")->styleSheet().contains("#000000"));
  CVerifyCode plain("marbeck2");
  EXPECT_TRUE(plain.box(3)->styleSheet().contains("rgb(106, 72, 166)"));
}

}  // namespace
