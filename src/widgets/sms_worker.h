// The SMS requests of the login page, run on a worker thread of their own through the access
// worker: the SMS-code request and the SMS login (a token grant whose password is the SMS code).
// Each is tried against the access-point candidates in order until one succeeds.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

#include <QComboBox>
#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QString>

#include "widgets/DefInit.h"

class QTimer;

// The field values of one SMS request, read on the GUI thread and carried to the worker.
struct SmsFields {
  QString phone;       // as typed
  QString enterprise;  // not yet trimmed
  QString areaCode;    // the prefix box's text, "+" included
  QString code;        // the SMS code (login only)
};
Q_DECLARE_METATYPE(SmsFields)

class CBtnProgress : public QObject {
  Q_OBJECT

 public:
  explicit CBtnProgress(QObject* parent = nullptr);
  ~CBtnProgress() override;

  // The window's fields, shared by every worker: phone, account-tab customer, SMS-tab enterprise,
  // SMS code, account-tab user name, prefix box.
  static void setRelateLineEdit(QLineEdit* phone, QLineEdit* customer, QLineEdit* enterprise, QLineEdit* code,
                                QLineEdit* username, QComboBox* prefixBox);
  // Reads the fields for a request of `mode` ("normal", "twice" or "login"). GUI thread only.
  static SmsFields collectFields(const QString& mode);

  // How long an SMS-code request waits for the access-point selection to end.
  static void setSelectionWaitBound(std::chrono::milliseconds bound);

  // For the owner going away, from any thread: ends a wait for the selection at once, tries no
  // further access point and turns away requests still queued, so the worker's thread can end.
  void stop();

 public slots:
  // 0: SMS code from the SMS tab (selects access points first); 1: SMS login; others: nothing.
  void smsButtonClicked(int type, SmsFields fields);
  void verifyFunc(QString verify_mode, SmsFields fields);

 signals:
  void conHide(bool _success, QString mode);
  void sigHttpReply(bool _success, QString successDomain, HttpKeyvalMap ret);
  void smsAuthRet(int auth_ret);

 private:
  void smsAuthFunc(const SmsFields& fields);

  static QPointer<QLineEdit> m_plineEdit;
  static QPointer<QLineEdit> m_elineEdit1;
  static QPointer<QLineEdit> m_elineEdit;
  static QPointer<QLineEdit> m_pswdlineEdit;
  static QPointer<QLineEdit> m_username_;
  static QPointer<QComboBox> m_relateCombox;
  static std::atomic<std::chrono::milliseconds> selectionWaitBound;

  std::atomic<bool> m_stopping{false};
  YBEX_SPACE::HttpKeyvalMap _result;
  std::mutex m_mutex;
  QString successDomain;
};

// Registers the types the workers' queued signals carry; idempotent.
void registerSmsWorkerTypes();
