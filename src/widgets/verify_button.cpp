/*
 * Sends the SMS code request through the shared worker and runs the resend countdown. A click
 * checks the phone and enterprise fields, shows the busy overlay on the centre widget, and stores
 * the enterprise in the config and the error log's headers. It then emits toEvent with the
 * collected fields. The worker's conHide hides the overlay and, on success outside "twice" mode,
 * disables the button and starts the one-second timer; timeout_event counts m_secTime down and
 * restores the button. A successful HTTP reply is forwarded as sigHttpReply, and a failed one
 * becomes a desktop tip.
 */
#include "widgets/verify_button.h"

#include <string>

#include <QLineEdit>
#include <QTimer>

#include "access/error_log.h"
#include "dataplane/base/config.h"
#include "update/update_client.h"
#include "widgets/connecting.h"
#include "widgets/desktop_tip.h"
#include "widgets/sms_worker.h"
#include "widgets/sms_worker_thread.h"

CVerifyButton::CVerifyButton(QWidget* parent) : QPushButton(parent), m_timer(new QTimer(this)), m_text(tr("Send")) {
  registerSmsWorkerTypes();
  connect(m_timer, SIGNAL(timeout()), this, SLOT(timeout_event()));
  // The links are kept so that the destructor can drop exactly this button's connections to the
  // shared worker.
  CBtnProgress* worker = btnEventShared();
  workerConnections = {
      connect(this, &CVerifyButton::toEvent, worker, &CBtnProgress::smsButtonClicked),
      connect(worker, &CBtnProgress::conHide, this, &CVerifyButton::connectHide),
      // By signature, as the window's own connections are made: the map must be known by this name.
      connect(worker, SIGNAL(sigHttpReply(bool, QString, HttpKeyvalMap)), this,
              SLOT(httpEvent(bool, QString, HttpKeyvalMap))),
  };
  connect(this, SIGNAL(clicked()), this, SLOT(onBtnClicked()));
}

CVerifyButton::~CVerifyButton() {
  m_timer->stop();
  // The shared worker and its thread outlive this button; only the links to it go.
  for (const auto& link : workerConnections) disconnect(link);
  // m_cwidget is a QPointer: if the overlay already closed itself (WA_DeleteOnClose) it is null
  // here, and delete does nothing.
  delete m_cwidget.data();
}

CBtnProgress* CVerifyButton::btnEventShared() { return SmsWorkerThread::shared(); }

bool CVerifyButton::countdownRunning() const { return m_timer->isActive(); }

void CVerifyButton::setRelateLineEdit(QLineEdit* plineEdit, QLineEdit* pswdlineEdit, QLineEdit* elineEdit1,
                                      QLineEdit* elineEdit, QLineEdit* username_, QComboBox* _combox) {
  m_plineEdit = plineEdit;
  m_pswdlineEdit = pswdlineEdit;
  m_elineEdit1 = elineEdit1;
  m_elineEdit = elineEdit;
  m_username_ = username_;
  m_relateCombox = _combox;
  CBtnProgress::setRelateLineEdit(plineEdit, elineEdit1, elineEdit, pswdlineEdit, username_, _combox);
}

void CVerifyButton::onBtnClicked() {
  if (!m_plineEdit || !m_elineEdit) return;
  if (m_plineEdit->text().isEmpty() || m_elineEdit->text().isEmpty()) {
    CRDesktopTip::showTip({tr("Mobile phone and Enterprise ID cannot be empty!")}, 5);
    return;
  }
  // The overlay is made only when a centre widget was set. It deletes itself when closed, so the
  // next click after that makes a new one.
  if (!m_cwidget && centr) {
    m_cwidget = new Connecting(centr);
    m_cwidget->setGeometry(centr->rect());
    m_cwidget->setAttribute(Qt::WA_DeleteOnClose);
  }
  if (m_cwidget) m_cwidget->show();

  std::string enterprise = m_elineEdit->text().toStdString();
  setConfigItem("tab2_customer", enterprise.data(), 0, 1);
  auto* log = ErrorLogNs::UploadErrorLog::Instance();
  std::string method = "cell_phone+message";
  std::string phone = m_plineEdit->text().toStdString();
  log->setHdrAuthMethod(method);
  log->setHdrCustomer(enterprise);
  log->setHdrAccount(phone);
  emit toEvent(0, CBtnProgress::collectFields(QStringLiteral("normal")));
}

void CVerifyButton::connectHide(bool _success, QString mode) {
  if (m_cwidget) m_cwidget->hide();
  // The countdown starts only after a successful request outside "twice" mode. m_timer is always
  // set by the constructor.
  if (mode != QLatin1String("twice") && _success && m_timer) {
    setEnabled(false);
    // The first text reads e.g. "Resend 60s"; the ticks then show "Resend: 59s" down to "Resend:
    // 1s", since the 0 text is replaced at once by "Send".
    setText(QStringLiteral("%1 %2s").arg(tr("Resend")).arg(m_secTime));
    m_timer->start(1000);
  }
}

void CVerifyButton::httpEvent(bool _success, QString successDomain, HttpKeyvalMap _ret) {
  if (m_cwidget) m_cwidget->hide();
  if (_success) {
    emit sigHttpReply(successDomain, _ret);
    return;
  }
  // Asked only on failure: the tip's error code depends on whether the network is online.
  const bool online = Http::getInstance()->isNetworkOnline();
  CRDesktopTip::showTip(
      {online ? tr("Connection Failed! Error Code: E013 Failed To Get the SMS Verification Code. Please Try Agai")
              : tr("Connection Failed! Error Code: E006 Internal Server Error")},
      5);
}

void CVerifyButton::timeout_event() {
  --m_secTime;
  setText(QStringLiteral("%1: %2s").arg(tr("Resend")).arg(m_secTime));
  if (m_secTime <= 0) {
    m_timer->stop();
    // Reset so that the next successful request starts again from a full 60 seconds.
    m_secTime = 60;
    setEnabled(true);
    setText(tr("Send"));
  }
}
