/*
 * Implements the line edits: a digits-only box that keeps its text once full, a box reporting each
 * mouse release, and a box whose key presses and mouse pastes go to others instead of into its
 * text.
 */
#include "widgets/line_edits.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMenu>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

CNumberLineEdit::CNumberLineEdit(QWidget* parent) : CBasicLineEdit(parent) {
  // The validator matches the whole text, so only digits can be typed.
  m_regExpValidator = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]+$")), this);
  setValidator(m_regExpValidator);
  connect(this, SIGNAL(textChanged(const QString&)), this, SLOT(storeNumbers()));
}

void CNumberLineEdit::storeNumbers() {
  // The text is kept only at full length: with a maximum of 6, the sixth digit stores all six, and
  // a later deletion leaves the stored digits as they were.
  if (text().length() == maxLength()) m_numbers = text();
}

// Every button's release emits clicked, and the base handler is not called.
void ComLineEdit::mouseReleaseEvent(QMouseEvent*) { emit clicked(); }

// QWidget's handler ignores the event, so the key reaches the parent instead of QLineEdit's
// editing.
void MyLineEdit::keyPressEvent(QKeyEvent* event) { QWidget::keyPressEvent(event); }

void MyLineEdit::mouseReleaseEvent(QMouseEvent* event) {
  const QClipboard* clipboard = QGuiApplication::clipboard();
  if (event->button() == Qt::MiddleButton && clipboard->supportsSelection() && !isReadOnly()) {
    emit pasted(clipboard->text(QClipboard::Selection));
    return;
  }
  QLineEdit::mouseReleaseEvent(event);
}

// A box holds one character: its menu offers Paste alone, which hands the clipboard's text on.
void MyLineEdit::contextMenuEvent(QContextMenuEvent* event) {
  auto* menu = new QMenu(this);
  // Deleted once closed; popup does not block.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  const QString keys = QKeySequence(QKeySequence::Paste).toString(QKeySequence::NativeText);
  QAction* paste = menu->addAction(tr("&Paste") + (keys.isEmpty() ? QString() : QLatin1Char('\t') + keys));
  paste->setEnabled(!isReadOnly() && !QGuiApplication::clipboard()->text().isEmpty());
  // The clipboard is read when Paste is chosen, not when the menu opened.
  connect(paste, &QAction::triggered, this, [this] { emit pasted(QGuiApplication::clipboard()->text()); });
  menu->popup(event->globalPos());
}
