/*
 * Each release restarts a 2000 ms timer; its expiry or focus loss resets the count, and the fifth
 * click emits hideList(0).
 */
#include "widgets/tool_label.h"

CToolLabel::CToolLabel(QWidget* parent) : QLabel(parent) {
  connect(&m_timer, &QTimer::timeout, this, [this] { clickTimes = 0; });
}

void CToolLabel::mouseReleaseEvent(QMouseEvent*) {
  ++clickTimes;
  m_timer.start(2000);
  if (clickTimes == 5) emit hideList(0);
}

void CToolLabel::focusOutEvent(QFocusEvent*) { clickTimes = 0; }
