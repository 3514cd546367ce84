#include "widgets/verify_code.h"

#include <QKeyEvent>

#include "control/mainmsg.h"
#include "ui_verify_code.h"
#include "widgets/connecting.h"
#include "widgets/sms_worker.h"
#include "widgets/verify_button.h"

namespace {
constexpr int kBoxes = 6;

bool isAsciiDigit(QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); }
}  // namespace

CVerifyCode::CVerifyCode(QString custom_name, QWidget* parent) : QWidget(parent), ui(new Ui::CVerifyCode) {
  ui->setupUi(this);
  change_qss(custom_name);
  ps2_str.clear();
  ui->label->hide();
  ui->label_2->hide();
  for (int number = 1; number <= kBoxes; ++number) {
    box(number)->setAttribute(Qt::WA_InputMethodEnabled, false);
    box(number)->setText(QString());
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
}

// The box holding the panel's focus (also while the window is not the active one).
int CVerifyCode::focusedBox() const {
  const QWidget* focused = focusWidget();
  for (int number = 1; number <= kBoxes; ++number)
    if (focused == box(number)) return number;
  return 0;
}

void CVerifyCode::focusBox(int number) { box(number)->setFocus(); }

void CVerifyCode::keyPressEvent(QKeyEvent* event) {
  const int k = focusedBox();
  if (event->key() == Qt::Key_Backspace) {
    if (k == 0) return;
    if (!box(k)->text().isEmpty()) {
      box(k)->clear();
      focusBox(k > 1 ? k - 1 : 1);
    } else if (k > 1) {
      box(k - 1)->clear();
      focusBox(k > 2 ? k - 2 : 1);
    }
    return;
  }
  const QString text = event->text();
  // ASCII digits only: the engine takes exactly six one-byte digits and the method character.
  if (text.size() != 1 || !isAsciiDigit(text.at(0)) || k == 0) return;
  if (k == kBoxes && box(k)->text().isEmpty()) {
    box(k)->setText(text);
    sendCode();
    return;
  }
  if (box(k)->text().isEmpty()) {
    box(k)->setText(text);
    focusBox(k + 1);
  } else if (k < kBoxes) {
    box(k + 1)->setText(text);
    focusBox(k + 2 <= kBoxes ? k + 2 : kBoxes);
  }
}

void CVerifyCode::sendCode() {
  ps2_str.clear();
  for (int number = 1; number <= kBoxes; ++number) ps2_str += box(number)->text();
  ps2_str += is_verify_code ? QLatin1Char('1') : QLatin1Char('0');
  is_verify_code = false;
  QByteArray bytes = ps2_str.toLatin1();
  if (bytes.size() == kBoxes + 1) mainmsgSend(1005, static_cast<int>(bytes.size()), bytes.data());
  QPointer<Connecting> busy = m_connect;
  close();
  if (busy) busy->show();
}

void CVerifyCode::on_toolButton_close_p7_clicked() {
  emitWindowMessage(1018, 0, nullptr);
  close();
}
