// The login page's Connect button: checks the current tab's fields, then either stores the
// account and asks the window for a login (message 1000), or runs the SMS login on its worker and,
// when it succeeds, asks the window to go on (message 1002).
#pragma once

#include <map>
#include <memory>

#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QString>

#include "widgets/DefInit.h"
#include "widgets/connecting.h"
#include "widgets/sms_worker.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QTabWidget;
class QTimer;

class Http;
class SmsWorkerThread;

class ConnectButton : public QPushButton {
  Q_OBJECT

 public:
  explicit ConnectButton(QWidget* parent = nullptr);
  ~ConnectButton() override;

  void setRelated(QTabWidget* tabs, int* connectState, int* mfaFlag, int* connectTimes, QTimer* timer, QLabel* mfaLabel,
                  QComboBox* prefixBox);
  // Registers a line edit of tab `tab`, in front of those registered before.
  void addRelatedLineEdit(int tab, QLineEdit* edit) {
    related_lineEdits.emplace_hint(related_lineEdits.lower_bound(tab), tab, edit);
  }
  void setRelatedCon(Connecting* widget) { conWidget = widget; }

  CBtnProgress* worker() const;

 signals:
  void goSig(int msgType);
  void sms_auth(int authType, SmsFields fields);
  void conShow();

 private slots:
  void onSelfClicked();
  void authResult(int retType);
  void recvHttpReply(QString successDomain, HttpKeyvalMap _reply);

 private:
  QList<QLineEdit*> lineEditsOf(int tab) const;
  void clicked_with_tab0();
  void clicked_with_tab2();
  bool errorTipShow();
  QString msgMerge(QList<QString>& names);

  // Within one tab the edit registered last comes first.
  std::multimap<int, QLineEdit*, std::less<int>> related_lineEdits;
  QTabWidget* tabWidget = nullptr;
  int curTabIndex = 0;
  int* connectState = nullptr;
  int* MFA_flag = nullptr;
  QTimer* m_timer = nullptr;
  int* connectTimes = nullptr;
  QPointer<Connecting> conWidget;
  QString m_successDomain;
  QLabel* MFA_label = nullptr;
  Http* m_http = nullptr;
  YBEX_SPACE::HttpKeyvalMap http_reply;
  QComboBox* m_combox = nullptr;
  std::unique_ptr<SmsWorkerThread> btnEvent;
};
