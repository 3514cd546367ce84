/*
 * Runs the SMS-code request and the SMS login on the worker's thread, each through the shared
 * access worker. Each tries the access-point candidates in order until one answers SUCCESS, which
 * then becomes the access point. The GUI thread reads the fields with collectFields from the
 * static pointers set by setRelateLineEdit and passes the SmsFields along with the call. An
 * SMS-code request first asks for an access-point selection and waits for it to end, bounded by
 * selectionWaitBound. stop sets m_stopping, which each step checks, and wakes that wait; results
 * leave only through signals.
 */
#include "widgets/sms_worker.h"

#include <json/json.h>
#include <log4cpp/Category.hh>

#include "access/form_encoding.h"
#include "access/sdp_mtls_worker.h"
#include "base/log.h"
#include "control/mainmsg.h"
#include "control/pop_candidates.h"
#include "widgets/line_edits.h"

// QPointer, so a field destroyed with its window reads as null and collectFields skips it.
QPointer<QLineEdit> CBtnProgress::m_plineEdit;
QPointer<QLineEdit> CBtnProgress::m_elineEdit1;
QPointer<QLineEdit> CBtnProgress::m_elineEdit;
QPointer<QLineEdit> CBtnProgress::m_pswdlineEdit;
QPointer<QLineEdit> CBtnProgress::m_username_;
QPointer<QComboBox> CBtnProgress::m_relateCombox;
// Longer than a whole selection (the name lookup and the load-balancer request, each with its
// time-out and retry), so the wait normally ends with the selection's own outcome.
std::atomic<std::chrono::milliseconds> CBtnProgress::selectionWaitBound{std::chrono::milliseconds(60000)};

namespace {

// Maps a candidate's address, ports and domains onto the edge the access worker is initialised
// with.
ResSlbProviderEdge edgeOf(const Pop& candidate) {
  ResSlbProviderEdge edge;
  edge.setIp(candidate.popIp);
  edge.setPort(candidate.negotiationPort);
  edge.setSdpPort(candidate.knockPort);
  edge.setMtlsDomain(candidate.mtlsDomain);
  edge.setDomain(candidate.auth_domain);
  return edge;
}

std::string trimmedEnterprise(const QString& text) {
  std::string enterprise = text.toStdString();
  removeBlank(enterprise);
  return enterprise;
}

// The area code without '+': "+86" becomes "86".
std::string withoutPlus(QString areaCode) { return areaCode.remove(QLatin1Char('+')).toStdString(); }

// "key=value&..." with every value percent-encoded once.
std::string formBody(std::initializer_list<std::pair<const char*, std::string>> pairs) {
  std::string body;
  for (const auto& [key, value] : pairs) {
    if (!body.empty()) body += '&';
    body += key;
    body += '=';
    body += formEncode(value);
  }
  return body;
}

}  // namespace

// The function-local static runs the lambda only on the first call, with C++ guarding concurrent
// first calls; later calls do nothing.
void registerSmsWorkerTypes() {
  static const int registered = [] {
    YBEX_SPACE::registerHttpKeyvalMap();
    return qRegisterMetaType<SmsFields>("SmsFields");
  }();
  (void)registered;
}

CBtnProgress::CBtnProgress(QObject* parent) : QObject(parent) { registerSmsWorkerTypes(); }

CBtnProgress::~CBtnProgress() = default;

void CBtnProgress::setRelateLineEdit(QLineEdit* phone, QLineEdit* customer, QLineEdit* enterprise, QLineEdit* code,
                                     QLineEdit* username, QComboBox* prefixBox) {
  m_plineEdit = phone;
  m_elineEdit1 = customer;
  m_elineEdit = enterprise;
  m_pswdlineEdit = code;
  m_username_ = username;
  m_relateCombox = prefixBox;
}

void CBtnProgress::setSelectionWaitBound(std::chrono::milliseconds bound) { selectionWaitBound = bound; }

void CBtnProgress::stop() {
  m_stopping = true;
  wakeSmsSelectionWaiters();
}

SmsFields CBtnProgress::collectFields(const QString& mode) {
  SmsFields fields;
  // The stored digits of a full-length entry come first; the phone field never reaches its
  // maximum length, so in practice its text is sent.
  if (auto* numbers = qobject_cast<CNumberLineEdit*>(m_plineEdit.data())) fields.phone = numbers->getNumbers();
  // In "twice" mode the phone comes from the user-name field and the enterprise from the customer
  // field; the other modes take the SMS-tab enterprise field.
  if (mode == QLatin1String("twice")) {
    if (m_username_) fields.phone = m_username_->text();
    if (m_elineEdit1) fields.enterprise = m_elineEdit1->text();
  } else if (m_elineEdit) {
    fields.enterprise = m_elineEdit->text();
  }
  // Falls back to the phone field's text when nothing filled the phone yet, for example an empty
  // user-name field in "twice" mode.
  if (fields.phone.isEmpty() && m_plineEdit) fields.phone = m_plineEdit->text();
  if (m_relateCombox) fields.areaCode = m_relateCombox->currentText();
  // Only "login" carries the code; the other modes leave it empty.
  if (mode == QLatin1String("login") && m_pswdlineEdit) fields.code = m_pswdlineEdit->text();
  return fields;
}

void CBtnProgress::smsButtonClicked(int type, SmsFields fields) {
  if (m_stopping) return;
  // A login needs no selection wait and goes straight to the candidates.
  if (type == 1) {
    smsAuthFunc(fields);
    return;
  }
  if (type != 0) return;
  // Reset the selection's end mark before asking for one, so an earlier end is not taken for it.
  smsSelectionStarted();
  mainmsgSend(1000, 0, nullptr);
  bool gotCandidates = false;
  // Blocks this thread for up to the bound. m_stopping is passed so a stop ends the wait early;
  // gotCandidates tells whether the selection found any access point.
  const bool ended = waitSmsSelectionEnd(selectionWaitBound.load(), &gotCandidates, &m_stopping);
  {
    // Cleared after every wait, whatever its outcome.
    std::lock_guard lock(m_mutex);
    getEnd = false;
    tempOK = false;
  }
  if (m_stopping) {
    logger->info("SMS code: stopped while waiting for the access-point selection");
    return;
  }
  // A time-out or an empty selection ends the request with a failed reply, without trying any
  // access point.
  if (!ended || !gotCandidates) {
    logger->warn("SMS code: the access-point selection %s", ended ? "found no access point" : "did not end in time");
    emit sigHttpReply(false, successDomain, _result);
    return;
  }
  verifyFunc(QStringLiteral("normal"), fields);
}

// On the first SUCCESS, stores that candidate as the access point and emits conHide with the mode.
// sigHttpReply is emitted once at the end: false when every candidate failed, there was none, or a
// stop cut the loop.
void CBtnProgress::verifyFunc(QString verify_mode, SmsFields fields) {
  if (m_stopping) return;
  const std::string phone = fields.phone.toStdString();
  const std::string enterprise = trimmedEnterprise(fields.enterprise);
  const std::string areaCode = withoutPlus(fields.areaCode);
  const std::string body =
      formBody({{"cellphone", phone}, {"customerName", enterprise}, {"internationalAreaCode", areaCode}});

  bool success = false;
  auto worker = SdpMtlsWorkerV2::Instance();
  for (const Pop& candidate : popCandidatesCopy()) {
    if (m_stopping) break;
    ResSlbProviderEdge edge = edgeOf(candidate);
    Json::Value info;
    info["popIp"] = candidate.popIp;
    info["cellphone"] = phone;
    info["customerName"] = enterprise;
    info["internationalAreaCode"] = areaCode;
    // The request's details as compact JSON, handed to the worker through addExternInfo.
    std::string infoText = Json::FastWriter().write(info);
    WorkResult result = FAILED;
    {
      // One exchange at a time on the shared access worker, the engine's included.
      std::lock_guard lock(worker->handleMutex());
      // Settings, run and result read all happen under the one lock, so another exchange cannot
      // replace the parameters or the result in between.
      worker->addExternInfo(infoText);
      worker->smsSwitch(true);
      worker->setHttpParams(body);
      worker->init(&edge, enterprise);
      worker->run(SMS);
      result = worker->result();
    }
    if (result == SUCCESS) {
      setPopAccessPoint(candidate);
      success = true;
      emit conHide(true, verify_mode);
      break;
    }
    logger->info("SMS code: access point %s answered %d", candidate.popIp.c_str(), static_cast<int>(result));
  }
  emit sigHttpReply(success, successDomain, _result);
}

void CBtnProgress::smsAuthFunc(const SmsFields& fields) {
  const std::string enterprise = trimmedEnterprise(fields.enterprise);
  // A password grant whose user name is "+", area code, phone, "@" and enterprise: "+86", "12345"
  // and "acme" give "+8612345@acme". The SMS code is the password.
  const std::string username = "+" + withoutPlus(fields.areaCode) + fields.phone.toStdString() + "@" + enterprise;
  const std::string body = formBody({{"grant_type", "password"},
                                     {"client_id", CLIENT_ID},
                                     {"client_secret", CLIENT_SECRET},
                                     {"username", username},
                                     {"password", fields.code.toStdString()}});

  int result = FAILED;  // also the answer when there is no candidate at all
  auto worker = SdpMtlsWorkerV2::Instance();
  for (const Pop& candidate : popCandidatesCopy()) {
    if (m_stopping) break;
    ResSlbProviderEdge edge = edgeOf(candidate);
    {
      std::lock_guard lock(worker->handleMutex());
      worker->setHttpParams(body);
      worker->smsSwitch(true);
      worker->init(&edge, enterprise);
      worker->run(SMSAUTH);
      result = worker->result();
    }
    if (result == SUCCESS) {
      setPopAccessPoint(candidate);
      break;
    }
  }
  // Carries the last tried candidate's result, so a stop can report a failure code other than
  // FAILED.
  emit smsAuthRet(result);
}
