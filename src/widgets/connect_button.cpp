/*
 * Drives a login attempt from the Connect button. onSelfClicked reads the current tab's registered
 * fields through lineEditsOf and writes them into the error-log header. It shows a toast and stops
 * when any field is empty. Otherwise it stores the account fields and emits goSig(1000) for tab 0,
 * or emits sms_auth for tab 2. The worker's answer comes back to authResult, which shows a failure
 * toast or stores the phone fields and emits goSig(1002); a tab with fewer than two registered
 * fields makes a click do nothing.
 */
#include "widgets/connect_button.h"

#include <string>

#include <QTabWidget>

#include "access/error_log.h"
#include "control/mainmsg.h"
#include "dataplane/base/config.h"
#include "dataplane/base/password_scrambling.h"
#include "widgets/connecting.h"
#include "widgets/desktop_tip.h"
#include "widgets/line_edits.h"
#include "widgets/sms_worker_thread.h"

namespace {

// The field's label name, or empty for an edit that is not a CBasicLineEdit; the empty-field
// message is built from these names.
QString typeOf(QLineEdit* edit) {
  auto* labelled = qobject_cast<CBasicLineEdit*>(edit);
  return labelled ? labelled->getType() : QString();
}

// The copy gives setConfigItem a writable char buffer, so the caller's string is not passed in.
void storeText(const char* key, const std::string& value) {
  std::string copy = value;
  setConfigItem(key, copy.data(), 0, 1);
}

}  // namespace

// sms_auth carries a request to the worker, and smsAuthRet brings its result back to authResult.
ConnectButton::ConnectButton(QWidget* parent) : QPushButton(parent), btnEvent(std::make_unique<SmsWorkerThread>()) {
  connect(this, SIGNAL(clicked()), this, SLOT(onSelfClicked()));
  connect(this, &ConnectButton::sms_auth, btnEvent->worker(), &CBtnProgress::smsButtonClicked);
  connect(btnEvent->worker(), &CBtnProgress::smsAuthRet, this, &ConnectButton::authResult);
}

ConnectButton::~ConnectButton() = default;

CBtnProgress* ConnectButton::worker() const { return btnEvent->worker(); }

void ConnectButton::setRelated(QTabWidget* tabs, int* state, int* mfaFlag, int* times, QTimer* timer, QLabel* mfaLabel,
                               QComboBox* prefixBox) {
  tabWidget = tabs;
  connectState = state;
  MFA_flag = mfaFlag;
  connectTimes = times;
  m_timer = timer;
  MFA_label = mfaLabel;
  m_combox = prefixBox;
}

// equal_range gives the tab's edits in map order, which addRelatedLineEdit makes newest first; a
// tab with no edits gives an empty list.
QList<QLineEdit*> ConnectButton::lineEditsOf(int tab) const {
  QList<QLineEdit*> edits;
  auto [first, last] = related_lineEdits.equal_range(tab);
  for (auto it = first; it != last; ++it) edits.append(it->second);
  return edits;
}

void ConnectButton::onSelfClicked() {
  // Clicks are ignored while the shared connection state is 1.
  if (connectState && *connectState == 1) return;
  curTabIndex = tabWidget ? tabWidget->currentIndex() : 0;
  const QList<QLineEdit*> edits = lineEditsOf(curTabIndex);
  if (edits.size() < 2) return;  // only the two login tabs have their fields registered

  // The header gets the method and the first two fields before validation, so it is set even when
  // a field turns out to be empty.
  auto* log = ErrorLogNs::UploadErrorLog::Instance();
  // Any tab other than 0 is logged as the SMS method.
  std::string method = curTabIndex == 0 ? "account+password" : "cell_phone+message";
  std::string customer = edits[0]->text().toStdString();
  std::string account = edits[1]->text().toStdString();
  log->setHdrAuthMethod(method);
  log->setHdrCustomer(customer);
  log->setHdrAccount(account);

  // conShow is emitted before either login starts; for a tab other than 0 or 2, nothing follows
  // it.
  if (errorTipShow()) return;
  emit conShow();
  if (curTabIndex == 0)
    clicked_with_tab0();
  else if (curTabIndex == 2)
    clicked_with_tab2();
}

bool ConnectButton::errorTipShow() {
  // The names of the empty fields, in lineEditsOf order.
  QList<QString> names;
  for (QLineEdit* edit : lineEditsOf(curTabIndex))
    if (edit->text().isEmpty()) names.append(typeOf(edit));
  QString message = msgMerge(names);
  if (message.isEmpty()) return false;
  message += tr(" cannot be empty!");
  // The toast counts down 5 seconds.
  CRDesktopTip::showTip({message}, 5);
  return true;
}

// With two names the second comes first: {"Username", "Password"} gives "Password and Username".
// With three or more, every name but the last two is followed by a comma, in order, and the last
// two are joined by " and ": {A, B, C} gives "A,B and C".
QString ConnectButton::msgMerge(QList<QString>& names) {
  const int count = static_cast<int>(names.size());
  if (count == 0) return QString();
  if (count == 1) return names[0];
  if (count == 2) return QStringLiteral("%1%2%3").arg(names[1], tr(" and "), names[0]);
  QString merged;
  for (int i = 0; i < count - 2; ++i) merged += names[i] + tr(",");
  return merged + names[count - 2] + tr(" and ") + names[count - 1];
}

void ConnectButton::clicked_with_tab0() {
  const QList<QLineEdit*> edits = lineEditsOf(0);
  // Positions map to keys: 0 is customer, 1 is account, 2 is password, and any further position is
  // also customer.
  for (int i = 0; i < edits.size(); ++i) {
    const char* key = i == 1 ? "account" : i == 2 ? "password" : "customer";
    std::string value;
    // The password is stored scrambled and keeps its blanks; the other fields pass through
    // removeBlank first.
    if (i == 2) {
      value = get_encrypt_string(edits[i]->text().toStdString());
    } else {
      value = edits[i]->text().toStdString();
      removeBlank(value);
    }
    // An empty value leaves the key's stored value as it was.
    if (!value.empty()) storeText(key, value);
  }
  emit goSig(1000);
}

// Sends request type 1 with the fields collected under "login"; the answer arrives in authResult
// through smsAuthRet.
void ConnectButton::clicked_with_tab2() { emit sms_auth(1, CBtnProgress::collectFields(QStringLiteral("login"))); }

void ConnectButton::authResult(int retType) {
  QString failure;
  // Only 1 counts as success; 4 and 5 get their own messages.
  switch (retType) {
    case 1: break;
    case 4: failure = tr("Connection Failed! Error Code: E012 Incorrect SMS Verification Code. Please Try Again"); break;
    case 5: failure = tr("Connection Failed! Error Code: E014 Incorrect Cellphone"); break;
    // 3 is the controller's non-JSON answer; 0 (no access point answered) and anything unknown
    // are no login either.
    default: failure = tr("Connection Failed! Error Code: E006 Internal Server Error"); break;
  }
  if (!failure.isEmpty()) {
    CRDesktopTip::showTip({failure}, 5);
    // conWidget is a QPointer, so an overlay that has already been destroyed is skipped.
    if (conWidget) conWidget->hide();
    return;
  }
  // On success, the second field (phone) and the first field (customer) are stored as typed, even
  // when empty, before goSig(1002).
  const QList<QLineEdit*> edits = lineEditsOf(2);
  if (edits.size() >= 2) {
    storeText("phoneNumber", edits[1]->text().toStdString());
    storeText("tab2_customer", edits[0]->text().toStdString());
  }
  emit goSig(1002);
}

// Replaces any earlier domain and reply with these.
void ConnectButton::recvHttpReply(QString successDomain, HttpKeyvalMap _reply) {
  m_successDomain = successDomain;
  http_reply = _reply;
}
