/*
 * The bar hides its base line through a style-sheet property and widens tabs 0 and 2 by 10 pixels;
 * CTabWidget installs it.
 */
#include "widgets/tab_widget.h"

AdaptiveTabBar::AdaptiveTabBar(QWidget* parent) : QTabBar(parent) {
  setStyleSheet(QStringLiteral("QTabBar {qproperty-drawBase: 0;}"));
}

QSize AdaptiveTabBar::tabSizeHint(int index) const {
  QSize hint = QTabBar::tabSizeHint(index);
  if (index == 0 || index == 2) hint.rwidth() += 10;
  return hint;
}

CTabWidget::CTabWidget(QWidget* parent) : QTabWidget(parent) { setTabBar(new AdaptiveTabBar(this)); }
