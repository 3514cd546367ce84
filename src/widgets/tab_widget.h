// The login tab widget: its bar draws no base line and widens the two login tabs (0 and 2).
#pragma once

#include <QTabBar>
#include <QTabWidget>

class QComboBox;

class AdaptiveTabBar : public QTabBar {
  Q_OBJECT

 public:
  explicit AdaptiveTabBar(QWidget* parent = nullptr);

 protected:
  QSize tabSizeHint(int index) const override;
};

class CTabWidget : public QTabWidget {
  Q_OBJECT

 public:
  explicit CTabWidget(QWidget* parent = nullptr);
  void getLangCombox(QComboBox* box) { m_combox = box; }

 private:
  QTabBar* m_tabBar = nullptr;
  QComboBox* m_combox = nullptr;
};
