#include "widgets/verify_code.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

#include "control/mainmsg.h"
#include "ui_verify_code.h"
#include "widgets/connecting.h"
#include "widgets/line_edits.h"
#include "widgets/sms_worker.h"
#include "widgets/verify_button.h"

namespace {
constexpr int kBoxes = 6;

// A typed or pasted digit as the engine takes it: a decimal digit of any script (a full-width one
// from an input method included) becomes its ASCII digit; anything else, superscript and circled
// digits among them (they have a digit value but are no decimal digits), gives a null character.
QChar asciiDigit(QChar c) {
  if (!c.isDigit()) return QChar();
  const int value = c.digitValue();
  return value >= 0 && value <= 9 ? QChar(u'0' + value) : QChar();
}

bool isAsciiDigit(QChar c) { return c >= u'0' && c <= u'9'; }
}  // namespace

CVerifyCode::CVerifyCode(QString custom_name, QWidget* parent) : QWidget(parent), ui(new Ui::CVerifyCode) {
  ui->setupUi(this);
  change_qss(custom_name);
  ps2_str.clear();
  ui->label->hide();
  ui->label_2->hide();
  for (int number = 1; number <= kBoxes; ++number) {
    box(number)->setAttribute(Qt::WA_InputMethodEnabled, false);
    // A paste, however made, goes through the panel, which spreads it over the boxes (a box takes
    // one character): the keys come here unhandled, the middle click and the context menu's Paste
    // as the box's `pasted`.
    auto* edit = static_cast<MyLineEdit*>(box(number));  // the form makes the boxes MyLineEdits
    connect(edit, &MyLineEdit::pasted, this, [this, number](const QString& text) { pasteCode(text, number); });
    // What reaches a box past the panel (a drop) is one ASCII digit or nothing.
    box(number)->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]")), box(number)));
    box(number)->setText(QString());
    // Whatever fills the last empty box (a key, a paste, a drop) sends the code.
    connect(box(number), &QLineEdit::textChanged, this, &CVerifyCode::sendIfComplete);
  }
  activateWindow();
  ui->lineEdit_ps_1->setFocus();
  connect(ui->comboBox, SIGNAL(currentIndexChanged(int)), this, SLOT(comboxIndexChangeEvent(int)));
  registerSmsWorkerTypes();
  CBtnProgress* worker = CVerifyButton::btnEventShared();
  // The fields are read here, on the GUI thread, and travel with the queued call.
  connect(this, &CVerifyCode::verify, this, [worker](QString type) {
    const SmsFields fields = CBtnProgress::collectFields(type);
    QMetaObject::invokeMethod(worker, [worker, type, fields] { worker->verifyFunc(type, fields); }, Qt::QueuedConnection);
  });
}

CVerifyCode::~CVerifyCode() { delete ui; }

QLineEdit* CVerifyCode::box(int number) const {
  switch (number) {
    case 1: return ui->lineEdit_ps_1;
    case 2: return ui->lineEdit_ps_2;
    case 3: return ui->lineEdit_ps_3;
    case 4: return ui->lineEdit_ps_4;
    case 5: return ui->lineEdit_ps_5;
    case 6: return ui->lineEdit_ps_6;
    default: return nullptr;
  }
}

void CVerifyCode::change_qss(QString custom_name) {
  if (custom_name != QLatin1String("marbeck")) return;
  ui->label_10->setStyleSheet(QStringLiteral("#label_10{color: #000000; font: 17px \"Microsoft YaHei UI\";}"));
  for (int number = 1; number <= kBoxes; ++number) {
    const QString name = QStringLiteral("lineEdit_ps_%1").arg(number);
    box(number)->setStyleSheet(QStringLiteral("#%1{font: 16px;background: rgb(255,255,255);border-color: #000000;"
                                              "border-radius: 5px;border-width:1px;border-style:solid;}"
                                              "#%1 QLineEdit::hover{border-color: rgb(231, 102, 102);border-width:2px;}")
                                   .arg(name));
  }
}

void CVerifyCode::comboxIndexChangeEvent(int index) {
  if (index == 1) {
    ui->label_2->show();
    ui->label->show();
    is_verify_code = true;
    emit verify(QStringLiteral("twice"));
  } else {
    ui->label_2->hide();
    ui->label->hide();
    is_verify_code = false;
  }
  // The method is chosen: what the user types or pastes next is the code.
  focusFirstEmptyBox();
}

// The box holding the panel's focus (also while the window is not the active one).
int CVerifyCode::focusedBox() const {
  const QWidget* focused = focusWidget();
  for (int number = 1; number <= kBoxes; ++number)
    if (focused == box(number)) return number;
  return 0;
}

void CVerifyCode::focusBox(int number) { box(number)->setFocus(); }

void CVerifyCode::focusFirstEmptyBox() {
  for (int number = 1; number <= kBoxes; ++number) {
    if (box(number)->text().isEmpty()) {
      focusBox(number);
      return;
    }
  }
}

// The focus is on the box that the next digit goes into: a digit replaces what the box holds and
// moves on; Backspace empties the box (or, on an empty one, the one before) and stays there.
void CVerifyCode::keyPressEvent(QKeyEvent* event) {
  const int k = focusedBox();
  if (k == 0) return;
  if (event->key() == Qt::Key_Backspace) {
    if (!box(k)->text().isEmpty()) {
      box(k)->clear();
    } else if (k > 1) {
      box(k - 1)->clear();
      focusBox(k - 1);
    }
    return;
  }
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    sendIfComplete();
    return;
  }
  if (event->matches(QKeySequence::Paste)) {
    pasteCode(QGuiApplication::clipboard()->text(), k);
    return;
  }
  const QString text = event->text();
  const QChar digit = text.size() == 1 ? asciiDigit(text.at(0)) : QChar();
  if (digit.isNull()) return;
  box(k)->setText(digit);  // sends the code when this completed it
  if (sent) return;
  // The last box typed into while others are still empty: the first of those is next.
  if (k < kBoxes)
    focusBox(k + 1);
  else
    focusFirstEmptyBox();
}

// Six digits pasted are the whole code; fewer fill the boxes from the one pasted into (the focused
// one for the paste keys) on. Text with anything but digits and blanks is not a code and changes
// nothing. The focus then goes to the first empty box.
void CVerifyCode::pasteCode(const QString& text, int into) {
  QString digits;
  for (const QChar c : text) {
    if (c.isSpace()) continue;
    const QChar digit = asciiDigit(c);
    if (digit.isNull()) return;
    digits += digit;
  }
  if (digits.isEmpty() || digits.size() > kBoxes) return;
  const int first = digits.size() == kBoxes ? 1 : into;
  for (int i = 0; i < digits.size() && first + i <= kBoxes && !sent; ++i) box(first + i)->setText(digits.at(i));
  if (!sent) focusFirstEmptyBox();
}

// Six boxes of one ASCII digit each.
bool CVerifyCode::codeComplete() const {
  for (int number = 1; number <= kBoxes; ++number) {
    const QString text = box(number)->text();
    if (text.size() != 1 || !isAsciiDigit(text.at(0))) return false;
  }
  return true;
}

void CVerifyCode::sendIfComplete() {
  if (!sent && codeComplete()) sendCode();
}

void CVerifyCode::sendCode() {
  sent = true;  // one code per panel, however many changes follow
  ps2_str.clear();
  for (int number = 1; number <= kBoxes; ++number) ps2_str += box(number)->text();
  ps2_str += is_verify_code ? QLatin1Char('1') : QLatin1Char('0');
  is_verify_code = false;
  QByteArray bytes = ps2_str.toLatin1();
  mainmsgSend(1005, static_cast<int>(bytes.size()), bytes.data());
  QPointer<Connecting> busy = m_connect;
  close();
  if (busy) busy->show();
}

void CVerifyCode::on_toolButton_close_p7_clicked() {
  emitWindowMessage(1018, 0, nullptr);
  close();
}
