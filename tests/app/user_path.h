// Driving the main window as its user does: clicks land on whatever is shown at a widget's place
// (an overlay in front of a button takes the click), keys go to the widget with the focus, menu rows
// are picked by their place in the open menu. No slot is called and no page is set by hand.
#pragma once

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include "app/login_form.h"
#include "app/login_win.h"
#include "widgets/info_list.h"

namespace user_path {

// The top-most shown widget at `point` of `window` (the window itself where no child is).
inline QWidget* widgetAt(QWidget* window, QPoint point) {
  QWidget* hit = window->childAt(point);
  return hit ? hit : window;
}

inline QPoint centreIn(QWidget* window, const QWidget* target) {
  return target->mapTo(window, target->rect().center());
}

// A left click at `point` of `window`, delivered to what is shown there.
inline QWidget* clickAt(QWidget* window, QPoint point) {
  QWidget* hit = widgetAt(window, point);
  QTest::mouseClick(hit, Qt::LeftButton, Qt::NoModifier, hit->mapFrom(window, point));
  return hit;
}

// A click on the middle of `target` as it shows on screen; returns the widget the click reached.
inline QWidget* click(QWidget* target) {
  QWidget* window = target->window();
  return clickAt(window, centreIn(window, target));
}

// True when a click on the middle of `target` would reach it: shown, enabled, nothing in front.
inline bool clickable(const QWidget* target) {
  QWidget* window = target->window();
  const QWidget* hit = widgetAt(window, centreIn(window, target));
  return target->isVisible() && target->isEnabled() && window->isEnabled() &&
         (hit == target || target->isAncestorOf(hit));
}

// Keys go where the keyboard's focus is in the window, one press per character (any character: a
// full-width digit comes as an input method would give it).
inline void typeKeys(QWidget* window, const QString& text) {
  for (const QChar c : text) {
    QWidget* focus = window->focusWidget();
    QWidget* target = focus ? focus : window;
    if (c.unicode() < 0x80)
      QTest::keyClick(target, c.toLatin1());
    else
      QTest::sendKeyEvent(QTest::Click, target, Qt::Key_unknown, QString(c), Qt::NoModifier);
  }
}

inline void pressKey(QWidget* window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QWidget* focus = window->focusWidget();
  QTest::keyClick(focus ? focus : window, key, modifiers);
}

// A click into the field, then the text typed.
inline void typeInto(QLineEdit* field, const QString& text) {
  click(field);
  typeKeys(field->window(), text);
}

// Opens a combo box's list and clicks row `row` there, as a user would: the pointer comes to the
// row, then the click. A click that the list did not take as a choice (a list on a busy X server
// can close on it before it counts) is made again, a few times at most.
inline void chooseFromList(QComboBox* box, int row) {
  for (int attempt = 0; attempt < 3 && box->currentIndex() != row; ++attempt) {
    click(box);
    QAbstractItemView* list = box->view();
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }, 5000));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(list->window()));
    // A list takes no click in the double-click time after it opened (the opening click's release
    // is not a choice); a user's second click comes later too.
    QTest::qWait(QApplication::doubleClickInterval() + 100);
    // The list opens at the box's row: the mouse wheel brings the wanted one into view.
    const QModelIndex wanted = list->model()->index(row, 0);
    for (int turn = 0; turn < 500 && !list->viewport()->rect().contains(list->visualRect(wanted).center()); ++turn) {
      const QPoint at = list->viewport()->rect().center();
      const int notch = list->visualRect(wanted).center().y() < at.y() ? 120 : -120;
      QWheelEvent wheel(at, list->viewport()->mapToGlobal(at), QPoint(), QPoint(0, notch), Qt::NoButton,
                        Qt::NoModifier, Qt::NoScrollPhase, false);
      QApplication::sendEvent(list->viewport(), &wheel);
    }
    const QPoint at = list->visualRect(wanted).center();
    QTest::mouseMove(list->viewport(), at);
    QWidget* popup = list->window();
    clickAt(popup, list->viewport()->mapTo(popup, at));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !list->isVisible(); }, 5000));
  }
  EXPECT_EQ(box->currentIndex(), row);
}

// The information button of the page shown (login or connected page).
inline QPushButton* infoButton(LoginWin& window) {
  Ui::LoginWin* ui = window.form();
  return ui->stackedWidget->currentIndex() == 2 ? ui->pushButton_info_p2 : ui->pushButton_info;
}

// The rows of the open information menu that are shown, top to bottom.
inline QList<QListWidgetItem*> shownMenuRows(LoginWin& window) {
  QList<QListWidgetItem*> rows;
  auto* menu = window.findChild<CInfoList*>();
  if (!menu || !menu->isVisible()) return rows;
  auto* list = menu->findChild<QListWidget*>(QStringLiteral("listWidget"));
  for (int row = 0; row < list->count(); ++row)
    if (!list->item(row)->isHidden()) rows << list->item(row);
  return rows;
}

// Opens the information menu and clicks its shown row number `place` (from 0). False when the
// menu did not open or has fewer rows.
inline bool chooseMenuRow(LoginWin& window, int place) {
  click(infoButton(window));
  const QList<QListWidgetItem*> rows = shownMenuRows(window);
  if (place >= rows.size()) return false;
  QListWidget* list = rows[place]->listWidget();
  clickAt(&window, list->viewport()->mapTo(&window, list->visualItemRect(rows[place]).center()));
  return true;
}

// Opens the information menu and clicks the row that opens `page` (the menu's hidden rows aside).
inline bool chooseMenuRowOfPage(LoginWin& window, int page);

// The return arrow at the top of the secondary page shown.
inline QPushButton* returnArrow(LoginWin& window) {
  const int page = window.form()->stackedWidget->currentIndex();
  return window.findChild<QPushButton*>(QStringLiteral("pushButton_return_p%1").arg(page));
}

// The page each row of the information menu opens (rows: network status, routes, access control,
// settings, about).
inline constexpr int kPageOfMenuRow[] = {7, 5, 6, 4, 3};

inline bool chooseMenuRowOfPage(LoginWin& window, int page) {
  click(infoButton(window));
  for (QListWidgetItem* row : shownMenuRows(window)) {
    QListWidget* list = row->listWidget();
    if (kPageOfMenuRow[list->row(row)] != page) continue;
    clickAt(&window, list->viewport()->mapTo(&window, list->visualItemRect(row).center()));
    return true;
  }
  return false;
}

// Every shown row of the information menu, opened from `page`: the row's page comes, its return
// arrow leads back to `page`, where `pageButton` takes clicks again.
inline void expectEveryMenuRowReturns(LoginWin& window, int page, QWidget* pageButton, int shownRows) {
  QStackedWidget* pages = window.form()->stackedWidget;
  for (int place = 0; place < shownRows; ++place) {
    SCOPED_TRACE(testing::Message() << "row " << place << " from page " << page);
    click(infoButton(window));
    const QList<QListWidgetItem*> rows = shownMenuRows(window);
    ASSERT_EQ(rows.size(), shownRows);
    const int opens = kPageOfMenuRow[rows[place]->listWidget()->row(rows[place])];
    QListWidget* list = rows[place]->listWidget();
    clickAt(&window, list->viewport()->mapTo(&window, list->visualItemRect(rows[place]).center()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pages->currentIndex() == opens; }, 5000)) << pages->currentIndex();
    EXPECT_TRUE(shownMenuRows(window).isEmpty()) << "the menu closes";
    QPushButton* back = returnArrow(window);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(clickable(back));
    click(back);
    ASSERT_TRUE(QTest::qWaitFor([&] { return pages->currentIndex() == page; }, 5000)) << pages->currentIndex();
    EXPECT_TRUE(clickable(pageButton));
  }
}

// Counts the requests to end the program's event loop (QCoreApplication::quit) while it lives.
class QuitCounter : public QObject {
 public:
  QuitCounter() { qApp->installEventFilter(this); }
  ~QuitCounter() override { qApp->removeEventFilter(this); }
  int quits = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Quit) ++quits;
    return false;
  }
};

// Opens the tray icon's menu and clicks its last row, "&Exit". True when the menu opened.
inline bool exitFromTray(LoginWin& window) {
  QMenu* menu = window.trayMenu();
  menu->popup(QPoint(900, 600));
  if (!QTest::qWaitFor([menu] { return menu->isVisible(); }, 5000)) return false;
  QAction* exit = menu->actions().last();
  QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(exit).center());
  // A row that takes no click leaves the menu open; the user closes it.
  if (menu->isVisible()) QTest::keyClick(menu, Qt::Key_Escape);
  return QTest::qWaitFor([menu] { return !menu->isVisible(); }, 5000);
}

}  // namespace user_path
