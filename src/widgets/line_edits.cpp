#include "widgets/line_edits.h"

#include <QKeyEvent>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

CNumberLineEdit::CNumberLineEdit(QWidget* parent) : CBasicLineEdit(parent) {
  m_regExpValidator = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]+$")), this);
  setValidator(m_regExpValidator);
  connect(this, SIGNAL(textChanged(const QString&)), this, SLOT(storeNumbers()));
}

void CNumberLineEdit::storeNumbers() {
  if (text().length() == maxLength()) m_numbers = text();
}

void ComLineEdit::mouseReleaseEvent(QMouseEvent*) { emit clicked(); }

void MyLineEdit::keyPressEvent(QKeyEvent* event) { QWidget::keyPressEvent(event); }
