// The second-factor panel: key sequences, clicks into the boxes, pastes and drops, and what reaches
// the engine (message 1005 and its 7 bytes, once, for a whole code), the method choice, the close
// button's 1018, and the customer theme. Boxes are clicked and keys typed where the focus is.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDropEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QTest>
#include <QToolButton>
#include <QTranslator>

#include "app/user_path.h"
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
    // Laid over a window of the main window's size, as the window lays it.
    window.resize(408, 762);
    panel = new CVerifyCode("", &window);
    panel->setGeometry(window.rect());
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
  void clickBox(int number) { user_path::click(panel->box(number)); }
  // The one code the engine got, or "" when it got none (or more than one).
  static std::string sentCode() {
    const auto messages = gui_test::takeEngineMessages();
    return messages.size() == 1 && messages[0].first == 1005 ? messages[0].second : std::string();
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
      {"123B", "12____", 3},       // Backspace on empty box 4 clears box 3 and stays there
      {"123B4", "124___", 4},      // so typing goes on where the code ends
      {"123BB5", "15____", 3},
      {"1B", "______", 1},         // Backspace on empty box 2 clears box 1
      {"B", "______", 1},
      {"a \x1b\r", "______", 1},   // letters, blank, Escape, Return on an incomplete code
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
  clickBox(1);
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
  clickBox(6);  // while boxes 3 to 5 are empty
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
    clickBox(c.focus);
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

// The ways a user pastes into a box: the paste keys where the focus is, the X selection's middle
// click and the context menu's Paste on the box clicked.
enum class PasteWay { CtrlV, ShiftInsert, MiddleClick, ContextMenu };

const char* nameOf(PasteWay way) {
  switch (way) {
    case PasteWay::CtrlV: return "Ctrl+V";
    case PasteWay::ShiftInsert: return "Shift+Insert";
    case PasteWay::MiddleClick: return "middle click";
    case PasteWay::ContextMenu: return "context menu";
  }
  return "";
}

// A right click on `target` as the window system delivers it (the window turns it into the context
// menu's event); the menu that opened, or null.
QMenu* openContextMenu(QWidget* target) {
  QWidget* window = target->window();
  QTest::mouseClick(window->windowHandle(), Qt::RightButton, Qt::NoModifier, user_path::centreIn(window, target));
  QMenu* menu = nullptr;
  QTest::qWaitFor([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; }, 5000);
  return menu;
}

// The context menu opened on `target`, then a click on its Paste row. False when no menu with that
// row opened.
bool pasteFromContextMenu(QWidget* target) {
  QMenu* menu = openContextMenu(target);
  if (!menu) return false;
  QAction* paste = nullptr;
  for (QAction* action : menu->actions())
    if (action->text().remove(QLatin1Char('&')).startsWith(QStringLiteral("Paste"))) paste = action;
  if (!paste || !paste->isEnabled()) {
    menu->close();
    return false;
  }
  QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(paste).center());
  return true;
}

// Pastes `text` into box `number` (for the keys: clicks the box first, then presses them).
void pasteInto(CVerifyCode* panel, int number, PasteWay way, const QString& text) {
  QLineEdit* target = panel->box(number);
  switch (way) {
    case PasteWay::CtrlV:
    case PasteWay::ShiftInsert:
      QGuiApplication::clipboard()->setText(text);
      user_path::click(target);
      if (way == PasteWay::CtrlV)
        user_path::pressKey(target->window(), Qt::Key_V, Qt::ControlModifier);
      else
        user_path::pressKey(target->window(), Qt::Key_Insert, Qt::ShiftModifier);
      break;
    case PasteWay::MiddleClick:
      QGuiApplication::clipboard()->setText(text, QClipboard::Selection);
      QTest::mouseClick(target, Qt::MiddleButton, Qt::NoModifier, target->rect().center());
      break;
    case PasteWay::ContextMenu:
      QGuiApplication::clipboard()->setText(text);
      EXPECT_TRUE(pasteFromContextMenu(target)) << "no context menu with Paste on box " << number;
      break;
  }
}

// However pasted, six digits are the whole code, sent at once; fewer fill the boxes from the one
// pasted into, and the focus goes on to the first empty box, where typing the rest completes it.
TEST_F(VerifyCodeTest, ACodePastedAnyWayFillsTheBoxesAndAWholeOneIsSent) {
  const struct {
    const char* typed;  // before the paste
    int box;            // pasted into
    const char* text;
    const char* boxes;  // after the paste; null: the paste sent the code
    int focus;
    const char* rest;   // typed after the paste
    const char* sent;
  } cases[] = {
      {"", 1, "123456", nullptr, 0, "", "1234560"},
      {"12", 4, " 65 43 21", nullptr, 0, "", "6543210"},  // a whole code goes from box 1, wherever pasted
      {"12", 3, "34", "1234__", 5, "56", "1234560"},
      {"1", 2, "x", "1_____", 2, "23456", "1234560"},      // not a code: nothing changes
  };
  for (const PasteWay way : {PasteWay::CtrlV, PasteWay::ShiftInsert, PasteWay::MiddleClick, PasteWay::ContextMenu}) {
    if (way == PasteWay::MiddleClick && !QGuiApplication::clipboard()->supportsSelection()) continue;  // no X selection here
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << nameOf(way) << " of \"" << c.text << "\" into box " << c.box);
      TearDown();
      SetUp();
      type(c.typed);
      pasteInto(panel, c.box, way, QString::fromLatin1(c.text));
      if (c.boxes) {
        ASSERT_FALSE(closed());
        EXPECT_EQ(boxes(), c.boxes);
        EXPECT_EQ(focused(), c.focus);
        EXPECT_TRUE(gui_test::takeEngineMessages().empty());
        type(c.rest);
      }
      EXPECT_TRUE(QTest::qWaitFor([&] { return closed(); }, 5000)) << "still open with " << boxes().toStdString();
      EXPECT_EQ(sentCode(), c.sent);
    }
  }
}

// The box's menu is Paste alone, in the window's language.
TEST_F(VerifyCodeTest, TheBoxMenuIsPasteInTheWindowsLanguage) {
  QTranslator chinese;
  ASSERT_TRUE(chinese.load(QStringLiteral(":/lang/Chinese.qm")));
  QCoreApplication::installTranslator(&chinese);
  QGuiApplication::clipboard()->setText("123456");
  QMenu* menu = openContextMenu(panel->box(2));
  QCoreApplication::removeTranslator(&chinese);
  ASSERT_NE(menu, nullptr);
  ASSERT_EQ(menu->actions().size(), 1);
  EXPECT_TRUE(menu->actions().at(0)->text().startsWith(QString::fromUtf8("粘贴"))) << menu->actions().at(0)->text().toStdString();
  EXPECT_TRUE(menu->actions().at(0)->isEnabled());
  menu->close();
  EXPECT_TRUE(gui_test::takeEngineMessages().empty());
}

// A drop, or text put into a box directly, passes the box's own check: only one ASCII digit is
// taken, and the code sent is the typed one.
TEST_F(VerifyCodeTest, ANonDigitPastedOrDroppedIntoABoxIsNotTaken) {
  for (const char* text : {"x", "\xef\xbc\x95" /* a full-width 5 */, "-"}) {
    for (const bool drop : {false, true}) {
      SCOPED_TRACE(std::string(text) + (drop ? " dropped" : " pasted"));
      TearDown();
      SetUp();
      QLineEdit* second = panel->box(2);
      if (drop) {
        gui_test::dropText(second, QString::fromUtf8(text));
      } else {
        second->insert(QString::fromUtf8(text));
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

// A digit typed into a box that holds one replaces it and moves on, and the digit that completes
// the six boxes sends the code: a click on a wrong digit and the right one typed mends the code.
TEST_F(VerifyCodeTest, ADigitTypedIntoAFilledBoxReplacesItAndTheCompleteCodeGoesOut) {
  const struct {
    const char* before;
    int clicked;
    const char* after;
    const char* boxes;  // null: sent
    int focus;
    const char* sent;
  } cases[] = {
      {"12345", 5, "6", "12346_", 6, nullptr},     // the box clicked takes the digit; box 6 is next
      {"12345", 5, "66", nullptr, 0, "1234660"},   // and the next digit completes the code
      {"12345", 5, "6B6", "12346_", 6, nullptr},    // Backspace on the empty box 6 empties box 5
      {"1295", 3, "3456", nullptr, 0, "1234560"},  // a wrong digit clicked and typed over
      {"123456", 0, "", nullptr, 0, "1234560"},
      {"12345", 6, "7", nullptr, 0, "1234570"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " click " << c.clicked << " " << c.after);
    TearDown();
    SetUp();
    type(c.before);
    if (c.clicked) clickBox(c.clicked);
    type(c.after);
    if (c.sent) {
      EXPECT_TRUE(closed());
      EXPECT_EQ(sentCode(), c.sent);
      continue;
    }
    ASSERT_FALSE(closed());
    EXPECT_EQ(boxes(), c.boxes);
    EXPECT_EQ(focused(), c.focus);
    EXPECT_TRUE(gui_test::takeEngineMessages().empty());
  }
}

// A digit that reaches the last empty box without a key press (the X selection's middle-click
// paste, a drop) completes the code just the same.
TEST_F(VerifyCodeTest, APasteOrDropIntoTheLastEmptyBoxSendsTheCode) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "middle-click paste");
    if (!drop && !QGuiApplication::clipboard()->supportsSelection()) continue;  // no X selection here
    TearDown();
    SetUp();
    type("12345");
    QLineEdit* last = panel->box(6);
    if (drop) {
      gui_test::dropText(last, "6");
    } else {
      QGuiApplication::clipboard()->setText("6", QClipboard::Selection);
      QTest::mouseClick(last, Qt::MiddleButton, Qt::NoModifier, last->rect().center());
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return closed(); }, 5000));
    EXPECT_EQ(sentCode(), "1234560");
  }
}

// Digits of other kinds than decimal ones (superscript, circled) have a digit value but are no
// digits of a code: typed or pasted, they change nothing.
TEST_F(VerifyCodeTest, SuperscriptAndCircledDigitsAreNoCode) {
  type(QString::fromUtf8("①②③④⑤⑥¹²³⁴⁵⁶"));
  EXPECT_EQ(boxes(), "______");
  QGuiApplication::clipboard()->setText(QString::fromUtf8("①②③④⑤⑥"));
  QTest::keyClick(panel->focusWidget(), Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(boxes(), "______");
  EXPECT_TRUE(gui_test::takeEngineMessages().empty());
  type("123456");
  EXPECT_EQ(sentCode(), "1234560");
}

// After a method is picked from the list, typing and pasting go into the boxes.
TEST_F(VerifyCodeTest, AfterTheMethodIsChosenTheCodeIsTypedOrPasted) {
  for (const bool paste : {false, true}) {
    SCOPED_TRACE(paste ? "pasted" : "typed");
    TearDown();
    SetUp();
    type("12");
    ASSERT_NO_FATAL_FAILURE(user_path::chooseFromList(panel->findChild<QComboBox*>("comboBox"), 1));
    EXPECT_EQ(focused(), 3);
    if (paste) {
      QGuiApplication::clipboard()->setText("123456");
      user_path::pressKey(&window, Qt::Key_V, Qt::ControlModifier);
    } else {
      user_path::typeKeys(&window, "3456");
    }
    EXPECT_TRUE(closed());
    EXPECT_EQ(sentCode(), "1234561");
  }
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
