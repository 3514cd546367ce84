// A label that reacts to five quick clicks (each within 2000 ms of the one before).
#pragma once

#include <QLabel>
#include <QTimer>

class CToolLabel : public QLabel {
  Q_OBJECT

 public:
  explicit CToolLabel(QWidget* parent = nullptr);
  int clicks() const { return clickTimes; }

 signals:
  void hideList(int);

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  int clickTimes = 0;
  QTimer m_timer;
};
