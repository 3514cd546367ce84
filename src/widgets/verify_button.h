// The "Send" button of the SMS login tab: asks the shared SMS worker for a code and then counts
// 60 seconds down before the next request.
#pragma once

#include <QPointer>
#include <QPushButton>
#include <QString>

#include "widgets/DefInit.h"

class QComboBox;
class QLineEdit;
class QTimer;
class CBtnProgress;
class Connecting;
struct SmsFields;

class CVerifyButton : public QPushButton {
  Q_OBJECT

 public:
  explicit CVerifyButton(QWidget* parent = nullptr);
  ~CVerifyButton() override;

  void setRelateLineEdit(QLineEdit* plineEdit, QLineEdit* pswdlineEdit, QLineEdit* elineEdit1, QLineEdit* elineEdit,
                         QLineEdit* username_, QComboBox* _combox);
  void setParentCentr(QWidget* centre) { centr = centre; }
  // The worker shared with the code dialog.
  static CBtnProgress* btnEventShared();

  Connecting* busyWidget() const { return m_cwidget; }
  bool countdownRunning() const;

 signals:
  void toEvent(int type, SmsFields fields);
  void sigHttpReply(QString successDomain, HttpKeyvalMap replyMap);

 public slots:
  void onBtnClicked();
  void timeout_event();
  void httpEvent(bool _success, QString successDomain, HttpKeyvalMap _ret);
  void connectHide(bool _success, QString mode);

 private:
  QTimer* m_timer;
  int m_secTime = 60;
  QString m_text;
  QLineEdit* m_plineEdit = nullptr;
  QLineEdit* m_elineEdit1 = nullptr;
  QLineEdit* m_elineEdit = nullptr;
  QLineEdit* m_pswdlineEdit = nullptr;
  QLineEdit* m_username_ = nullptr;
  QWidget* centr = nullptr;
  QString m_verifyCode;
  QPointer<Connecting> m_cwidget;
  QComboBox* m_relateCombox = nullptr;
  QList<QMetaObject::Connection> workerConnections;
};
