// The second-factor panel: key sequences, pastes and what reaches the engine (message 1005 and its
// 7 bytes, only for a whole code), the method choice, the close button's 1018, and the customer theme.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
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
  bool closed() const { return panel.isNull() || !panel->isVisible(); }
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

TEST_F(VerifyCodeTest, ADecimalDigitOfAnyScriptGoesInAsItsAsciiDigit) {
  // A full-width digit (an input method's) and an Arabic-Indic one; the engine takes ASCII only.
  type(QString::fromUtf8("３٣1234"));
  EXPECT_TRUE(closed());
  const auto messages = gui_test::takeEngineMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].second, "3312340");
}

TEST_F(VerifyCodeTest, ALastDigitBeforeTheOthersKeepsThePanelOpenAtTheFirstEmptyBox) {
  type("12");
  panel->box(6)->setFocus();  // a click into the last box while boxes 3 to 5 are empty
  type("9");
  ASSERT_FALSE(closed());
  EXPECT_EQ(boxes(), "12___9");
  EXPECT_EQ(focused(), 3);
  EXPECT_TRUE(gui_test::takeEngineMessages().empty());
  type("34");
  EXPECT_TRUE(gui_test::takeEngineMessages().empty());
  type("5");  // the digit that fills the last empty box sends the whole code
  EXPECT_TRUE(closed());
  const auto messages = gui_test::takeEngineMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].second, "1234590");
}

TEST_F(VerifyCodeTest, PastedDigitsFillTheBoxes) {
  const struct {
    const char* clipboard;
    int focus;            // the box that has the focus when Ctrl+V is pressed
    const char* boxes;    // null: the code was sent
    const char* sent;
  } cases[] = {
      {"123456", 1, nullptr, "1234560"},
      {" 65 43 21\n", 4, nullptr, "6543210"},  // six digits are the whole code, wherever the focus is
      {"12", 3, "__12__", nullptr},             // fewer fill from the focused box on
      {"12a456", 1, "______", nullptr},         // not a code: nothing changes
      {"1234567", 1, "______", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clipboard);
    TearDown();
    SetUp();
    QGuiApplication::clipboard()->setText(QString::fromLatin1(c.clipboard));
    panel->box(c.focus)->setFocus();
    QTest::keyClick(panel->focusWidget(), Qt::Key_V, Qt::ControlModifier);
    const auto messages = gui_test::takeEngineMessages();
    if (c.sent) {
      EXPECT_TRUE(closed());
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].second, c.sent);
    } else {
      ASSERT_FALSE(closed());
      EXPECT_EQ(boxes(), c.boxes);
      EXPECT_TRUE(messages.empty());
    }
  }
}

// A middle-click paste or a drop puts its text into a box without a key press: only one ASCII
// digit is taken, and the code sent is the typed one.
TEST_F(VerifyCodeTest, ANonDigitPastedOrDroppedIntoABoxIsNotTaken) {
  for (const char* text : {"x", "\xef\xbc\x95" /* a full-width 5 */, "-"}) {
    for (const bool drop : {false, true}) {
      SCOPED_TRACE(std::string(text) + (drop ? " dropped" : " pasted"));
      TearDown();
      SetUp();
      QLineEdit* second = panel->box(2);
      if (drop) {
        QMimeData data;
        data.setText(QString::fromUtf8(text));
        QDropEvent event(QPointF(second->rect().center()), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(second, &event);
      } else {
        second->insert(QString::fromUtf8(text));  // as the X selection's paste does
      }
      EXPECT_EQ(boxes(), "______");
      type("123456");
      EXPECT_TRUE(closed());
      const auto messages = gui_test::takeEngineMessages();
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].second, "1234560");
    }
  }
}

TEST_F(VerifyCodeTest, SixthDigitSendsSevenBytesAndCloses) {
  Connecting busy(&window);
  panel->setConnectWidget(&busy);
  type("123456");
  EXPECT_TRUE(closed());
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
