/*
 * Runs one access exchange at a time through shared static state. start() takes the handle lock
 * and calls run(), which fills the shared request record for the kind and knocks. The knock's
 * callback either downloads the client certificate bundle (type 3), whose answer installs it and
 * knocks again as type 2, or (type 2) builds the controller URL and sends the mutual-TLS request,
 * which mtlsCallback turns into a WorkResult. Every step nests inside the knock call, so result()
 * reads an outcome that is already recorded. Token values live in the connection record, guarded
 * by tokenMutex().
 */
#include "access/sdp_mtls_worker.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <QScopeGuard>
#include <log4cpp/Category.hh>
#include <openssl/crypto.h>

#include "access/answer_fields.h"
#include "access/channel_identity.h"
#include "access/error_log.h"
#include "access/form_encoding.h"
#include "access/json_text.h"
#include "access/pkcs12.h"
#include "access/request_base.h"
#include "access/secret_mask.h"
#include "base/console_line.h"
#include "base/log.h"
#include "dataplane/base/config.h"
#include "dataplane/base/password_scrambling.h"
#include "dataplane/base/pop.h"

std::shared_ptr<SdpMtlsWorkerV2> SdpMtlsWorkerV2::__instance;
// Built with no target; initSdpTask() supplies the address, port, body, type and callback before
// any knock.
SdpTask SdpMtlsWorkerV2::knockTask("", 0);
// Built empty; initMtlsTask() gives it the shared request record, the certificate record and
// mtlsCallback.
MtlsTaskV2 SdpMtlsWorkerV2::mtlsTaskV2(nullptr, nullptr);
std::string SdpMtlsWorkerV2::enterpriseName;
// Network byte order, as inet_addr gives it; copied into each knock packet.
uint32_t SdpMtlsWorkerV2::dwSrcIpAddr = 0;
std::string SdpMtlsWorkerV2::auth_domain;
std::atomic<AuthType> SdpMtlsWorkerV2::m_authType{AUTH};
// run() resets it to FAILED at each start; only finishExchange() sets another value.
std::atomic<WorkResult> SdpMtlsWorkerV2::m_result{FAILED};
bool SdpMtlsWorkerV2::worker_finish = false;
std::mutex SdpMtlsWorkerV2::worker_mutex;
MtlsRes SdpMtlsWorkerV2::m_mtlsRes;
std::atomic<bool> SdpMtlsWorkerV2::m_isSms{false};
// Counts knocks under way in run(); result() takes zero as nothing left to wait for.
std::atomic<int> SdpMtlsWorkerV2::runningExchanges{0};

namespace {

// Shown in the log in place of a token that is present, so token text never reaches the log.
constexpr const char* kPasswordMark = secret_mask::kMark;

// Per-kind route: path follows host and port, answerTag becomes the request's reslogType,
// requestTag tags the request record, and method is written only into that record; the method
// actually sent comes from requestType.
struct KindRoute {
  const char* path;
  const char* answerTag;
  const char* requestTag;
  const char* method;
};

// Gives nullptr for ACL_UPDATE and any kind not listed; knockTaskCallback then sends nothing.
const KindRoute* routeOf(AuthType kind) {
  static const KindRoute kAuth{"/oauth/token", "PWD_LOGIN_RES", "PWD_LOGIN_REQ", "POST"};
  static const KindRoute kAuth2{"/oauth/token", "CODE_LOGIN_RES", "CODE_LOGIN_REQ", "POST"};
  static const KindRoute kSms{"/client/sms_code?", "MSG_GEN_RES", "MSG_GEN_REQ", "POST"};
  static const KindRoute kSmsAuth{"/oauth/token?", "MSG_LOGIN_RES", "MSG_LOGIN_REQ", "POST"};
  // The access token is appended after this path, which is why it ends with "access_token=".
  static const KindRoute kNegotiate{"/client/services/connecting?access_token=", "NEGOTIATION_RES", "NEGOTIATION_REQ",
                                    "PUT"};
  static const KindRoute kReauth{"/oauth/token?", "PWD_LOGIN_RES", "PWD_LOGIN_REQ", "POST"};
  switch (kind) {
    case AUTH: return &kAuth;
    case AUTH2: return &kAuth2;
    case SMS: return &kSms;
    case SMSAUTH: return &kSmsAuth;
    case NEGOTIATE: return &kNegotiate;
    case REAUTH: return &kReauth;
    default: return nullptr;
  }
}

void writeRecord(const Json::Value& content, const char* level, const std::string& tag) {
  LogSonArray pairs{{"log_content", compactJson(content)}};
  ErrorLogNs::UploadErrorLog::Instance()->write(pairs, level, tag);
}

using answer_fields::stringMember;

// The knock body: {"enterprise": ..., "version": 1} in the indented form.
std::string knockBody(const std::string& enterprise) {
  // The body must stay within 255 bytes, or pack() refuses and every knock fails.
  Json::Value body;
  body["enterprise"] = enterprise;
  body["version"] = 1;
  return indentedJson(body);
}

}  // namespace

// The request record is made once and shared with the mutual-TLS task, so edits made in run()
// reach that task without registering it again.
SdpMtlsWorkerV2::SdpMtlsWorkerV2() : requestInfo(std::make_shared<RequestInfo>()) {}

std::shared_ptr<SdpMtlsWorkerV2> SdpMtlsWorkerV2::Instance() {
  static std::once_flag once;
  // call_once builds the worker once across threads; reset(new ...) is used because the
  // constructor is private.
  std::call_once(once, [] { __instance.reset(new SdpMtlsWorkerV2()); });
  return __instance;
}

// An empty name keeps the enterprise name already set.
void SdpMtlsWorkerV2::init(ResSlbProviderEdge* edge, std::string name) {
  if (!name.empty()) enterpriseName = name;
  initSdpTask(edge);
  initMtlsTask();
}

void SdpMtlsWorkerV2::initSdpTask(ResSlbProviderEdge* edge) {
  // With no edge the previous knock address, port, source address and domain stay; only the name,
  // body, type and callback are set again.
  if (edge != nullptr) {
    dwSrcIpAddr = inet_addr(edge->getSrcIpAddr().c_str());
    auth_domain = edge->getDomain();
    knockTask.setSrcIpaddr(dwSrcIpAddr);
    knockTask.setKnockIpAddr(edge->getIp());
    knockTask.setKnockPort(edge->getSdpPort());
  }
  knockTask.setEnterpriseName(enterpriseName);
  std::string body = knockBody(enterpriseName);
  knockTask.setMessageInfo(body);
  // Type 3 makes the first knock after init ask for the certificate bundle; knockTaskCallback
  // downloads it on that reply.
  knockTask.setMessageType(3);
  knockTask.setCallback(&SdpMtlsWorkerV2::knockTaskCallback);
}

void SdpMtlsWorkerV2::initMtlsTask() {
  // These hold until run() sets the kind's values; AUTH and SMSAUTH keep whatever requestType was
  // last set.
  requestInfo->requestType = "POST";
  requestInfo->timeOut = kInitialAttemptMs;
  mtlsTaskV2.setRequestInfo(requestInfo);
  auto cert = std::make_shared<CertInfo>();
  cert->certType = "P12";
  // caCrt must be NUL-terminated: its length comes from strlen, and the record only points at it.
  cert->certBytes = caCrt;
  cert->cert_len = static_cast<uint32_t>(strlen(caCrt));
  // The bundle bytes stay empty until resCallback assigns a downloaded bundle; this password opens
  // it.
  cert->pkcs12Cert->p12Pwd = deployment::kBundlePassword;
  mtlsTaskV2.setCertInfo(cert);
  mtlsTaskV2.setCallback(&SdpMtlsWorkerV2::mtlsCallback);
}

std::mutex& SdpMtlsWorkerV2::tokenMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string SdpMtlsWorkerV2::currentAccessToken() {
  std::lock_guard<std::mutex> lock(tokenMutex());
  return pop.accessToken;
}

std::string SdpMtlsWorkerV2::currentRefreshToken() {
  std::lock_guard<std::mutex> lock(tokenMutex());
  return pop.refreshToken;
}

// Supplies the body for AUTH2, SMS, SMSAUTH and NEGOTIATE; run() overwrites it for AUTH and
// REAUTH.
void SdpMtlsWorkerV2::setHttpParams(std::string body) { requestInfo->param = std::move(body); }

void SdpMtlsWorkerV2::addExternInfo(std::string& info) { requestInfo->externInfo = info; }

WorkResult SdpMtlsWorkerV2::start(const AuthType& kind) {
  std::lock_guard<std::mutex> lock(handle_mutex);
  run(kind);
  return result();
}

void SdpMtlsWorkerV2::run(const AuthType& kind) {
  // Reset first, so an unknown kind, or a knock that fails before any answer, yields FAILED.
  m_result = FAILED;
  m_authType = kind;
  // A zero timestamp makes the next knock go out even within 60 seconds of an accepted one; the
  // other kinds may reuse that reply's ports.
  if (kind == AUTH || kind == SMSAUTH || kind == SMS) knockTask.setCurrentKnockTimestamp(0);
  consoleLinef(stdout, log4cpp::Priority::INFO, "\n\n################ WORKER RUNNING authType == %d\n", static_cast<int>(kind));

  RequestInfo& request = *requestInfo;
  switch (kind) {
    case AUTH: {
      const std::string account = configString("account");
      const std::string customer = configString("customer");
      const std::string password = get_clear_string(configString("password"));
      // requestRetries gives 0 for AUTH: one attempt of kControllerAttemptMs.
      request.retry = requestRetries(kind);
      request.timeOut = kControllerAttemptMs;
      request.authType = " [AUTH] ";
      // Every value percent-encoded: a password with '&', '=', '+', '%' or '#' stays one value.
      request.param = std::string("client_id=") + formEncode(CLIENT_ID) + "&client_secret=" + formEncode(CLIENT_SECRET) +
                      "&grant_type=password&password=" + formEncode(password) +
                      "&username=" + formEncode(account + "@" + customer);
      break;
    }
    case AUTH2:
      request.requestType = "POST";
      request.retry = requestRetries(kind);
      request.timeOut = kControllerAttemptMs;
      request.authType = " [AUTH2] ";
      break;
    case SMS:
      request.requestType = "POST";
      request.retry = requestRetries(kind);
      request.authType = " [GET SMS] ";
      break;
    case SMSAUTH:
      request.retry = requestRetries(kind);
      request.authType = " [SMS AUTH] ";
      break;
    case NEGOTIATE:
      request.requestType = "PUT";
      request.retry = requestRetries(kind);
      request.authType = " [NEGOTIATE] ";
      break;
    case REAUTH:
      request.requestType = "POST";
      request.retry = requestRetries(kind);
      request.authType = " [REAUTH] ";
      request.param = std::string("client_id=") + formEncode(CLIENT_ID) + "&client_secret=" + formEncode(CLIENT_SECRET) +
                      "&grant_type=refresh_token&refresh_token=" + formEncode(currentRefreshToken());
      // Type 2 knocks for the controller port directly, so no bundle is downloaded; the flags mark
      // the TLS side finished and the controller side open.
      knockTask.setMessageType(2);
      SdpTask::setFinished(true, false, false);
      break;
    default:
      // No request of this kind exists: nothing is sent and the exchange fails.
      return;
  }
  // The knock carries the whole exchange on this thread, callbacks included, so the count returns
  // to zero only once it is over.
  ++runningExchanges;
  knockTask.knock();
  --runningExchanges;
}

// Polls every 300 ms until an exchange is marked finished, none is running, both tasks are
// finished or either reports an error, then returns the last recorded result.
WorkResult SdpMtlsWorkerV2::result() {
  while (true) {
    bool finished = false;
    {
      std::lock_guard<std::mutex> lock(worker_mutex);
      finished = worker_finish;
    }
    // run() is synchronous: with no exchange under way, whatever it left is the outcome.
    if (finished || runningExchanges == 0 || (SdpTask::isFinished() && mtlsTaskV2.isFinished()) ||
        SdpTask::appearError() || mtlsTaskV2.appearError()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return m_result;
}

void SdpMtlsWorkerV2::finishExchange(WorkResult value) {
  // The result is stored before the flag, so a reader that sees the flag also sees this value.
  m_result = value;
  std::lock_guard<std::mutex> lock(worker_mutex);
  worker_finish = true;
}

// Type 3 fetches the bundle from the knocked address's TLS port, type 2 sends the controller
// request, and any other type does nothing.
void SdpMtlsWorkerV2::knockTaskCallback(unsigned char type, std::string knockIp, int tlsPort, int tolvarPort) {
  logger->info("--------------- knockTaskCallback ------------\nmessage type: %d\nknockIp: %s\nknock_tls_port: %d\nknock_tolvar_port: %d",
               static_cast<int>(type), knockIp.c_str(), tlsPort, tolvarPort);
  if (type == 3) {
    const std::string url = "https://" + knockIp + ":" + std::to_string(tlsPort) + "/get-cert?enterprise_name=" + enterpriseName;
    // call() blocks and runs resCallback before returning; on a good bundle that callback knocks
    // again, re-entering this function as type 2, so the controller request also finishes inside
    // this call.
    RequestBase download(nullptr);
    download.setMaxRetry(0);
    download.setTimeout(kCertificateDownloadMs);
    download.setCallback(&SdpMtlsWorkerV2::resCallback);
    download.setMethod("GET");
    download.setUrl(QString::fromStdString(url));
    download.setName(std::string("Sdp Task of ") + "TLS-request-p12");
    Json::Value content;
    content["method"] = "GET";
    content["url"] = url;
    writeRecord(content, "INFO", "CERT_DOWNLOAD_REQ");
    download.call();
    return;
  }
  if (type != 2) return;

  // Read from the static set by run(), since the knock task passes only the type and ports.
  const AuthType kind = m_authType;
  const KindRoute* route = routeOf(kind);
  if (route == nullptr) return;
  std::shared_ptr<RequestInfo> request = mtlsTaskV2.requestInfo();
  // The host is the controller's domain, not the knocked address: for domain D and port 8443, AUTH
  // goes over https to D:8443 with path /oauth/token.
  std::string url = "https://" + auth_domain + ":" + std::to_string(tolvarPort) + route->path;
  if (kind == NEGOTIATE) url += currentAccessToken();
  request->url = url;
  request->reslogType = route->answerTag;
  request->knock_result_port = tolvarPort;
  // The controller's name stands for the knocked address.
  std::shared_ptr<CertInfo> cert = mtlsTaskV2.certInfo();
  if (cert && cert->certSni) {
    cert->certSni->csName = auth_domain + ":" + std::to_string(tolvarPort);
    cert->certSni->rSourceIp = knockIp;
  }

  Json::Value content;
  content["method"] = route->method;
  // Only the logged copy is masked: an SMS body is JSON, masked field by field, the others are
  // masked as form text; request->param is sent unchanged.
  if (kind == SMS) {
    Json::Value body;
    ErrorLogNs::UploadErrorLog::jsonParse(request->param, body);
    secret_mask::maskJson(body);
    content["requestBody"] = body;
  } else {
    content["requestBody"] = secret_mask::maskBody(request->param);
  }
  content["url"] = secret_mask::maskUrl(url);
  writeRecord(content, "INFO", route->requestTag);
  // Its answer arrives in mtlsCallback before this call returns.
  mtlsTaskV2.call();
}

// Checks run in order: no JSON object with a code gives Other, a code out of int range OutOfRange,
// a non-zero code Refused with its message, and code 0 Bundle only when data.p12 is non-empty, so
// {"code":0,"data":{"p12":""}} is Other.
SdpMtlsWorkerV2::CertificateAnswer SdpMtlsWorkerV2::readCertificateAnswer(const std::string& body) {
  CertificateAnswer out;
  Json::Value answer;
  if (!parseJsonText(body, answer) || !answer.isObject() || !answer.isMember("code")) return out;
  const answer_fields::Field<int> code = answer_fields::intMember(answer, "code");  // not a number: 0
  if (code.outOfRange()) {
    out.verdict = CertificateAnswer::OutOfRange;
  } else if (code.value != 0) {
    out.verdict = CertificateAnswer::Refused;
    out.message = stringMember(answer, "message");
  } else {
    out.p12 = stringMember(answer["data"], "p12");
    if (!out.p12.empty()) out.verdict = CertificateAnswer::Bundle;
  }
  return out;
}

void SdpMtlsWorkerV2::resCallback(int status, QByteArray body) {
  const std::string text = body.toStdString();
  const std::string shown = secret_mask::maskBody(text);
  logger->info("\nmtls respond:\nresCode:%d\nresBody:%s", status, shown.c_str());
  // Any status outside 200..299 ends the exchange as FAILED before the body is read.
  if (status < 200 || status > 299) {
    finishExchange(FAILED);
    consoleLinef(stdout, log4cpp::Priority::ERROR, "Tls request Respond : resCode %d | resBody %s\n", status, shown.c_str());
    return;
  }
  CertificateAnswer answer = readCertificateAnswer(text);
  if (answer.verdict == CertificateAnswer::OutOfRange) {
    logger->error("Tls Request Error: the answer's code is out of range");
    finishExchange(FAILED);
    return;
  }
  if (answer.verdict == CertificateAnswer::Refused) {
    finishExchange(FAILED);
    consoleLinef(stdout, log4cpp::Priority::ERROR, "Tls Request Error: %s\n", answer.message.c_str());
    return;
  }
  if (answer.verdict == CertificateAnswer::Bundle) {
    QByteArray bundle = QByteArray::fromBase64(QByteArray::fromStdString(answer.p12));
    // The bundle holds the private key: both of its forms here are wiped before they are freed.
    const auto wipe = qScopeGuard([&] {
      OPENSSL_cleanse(bundle.data(), static_cast<size_t>(bundle.size()));
      OPENSSL_cleanse(answer.p12.data(), answer.p12.size());
    });
    std::shared_ptr<CertInfo> cert = mtlsTaskV2.certInfo();
    std::vector<Transport::TransportBufferPtr> pair;
    // parseP12 must return 1 with the configured password; otherwise nothing is stored and the
    // exchange fails.
    if (!cert || bundle.isEmpty() ||
        parseP12(const_cast<char*>(bundle.constData()), static_cast<int>(bundle.size()),
                 cert->pkcs12Cert->p12Pwd.c_str(), pair) != 1) {
      logger->error("Tls Request Error: the certificate bundle could not be read");
      finishExchange(FAILED);
      return;
    }
    // A separate array-new copy, because PKCS12Cert frees with delete[] when n_free is set, while
    // the QByteArray is wiped at scope end.
    auto* bytes = new unsigned char[bundle.size()];
    memcpy(bytes, bundle.constData(), bundle.size());
    cert->pkcs12Cert->assign(bytes, static_cast<uint32_t>(bundle.size()));
    channel_identity::install(pair);
    logger->info("recv cert success set message type 2");
    // The second knock asks for the controller port; its reply leads to the controller request in
    // knockTaskCallback.
    knockTask.setMessageType(2);
    knockTask.knock();
    return;
  }
  // An answer that neither refuses nor carries a bundle also fails the exchange.
  finishExchange(FAILED);
}

void SdpMtlsWorkerV2::mtlsCallback(int status, std::string body) {
  Json::Value answer;
  // A body that is not a JSON object is read as an empty object, so the token and error lookups
  // find nothing.
  const bool isObject = parseJsonText(body, answer) && answer.isObject();
  if (!isObject) answer = Json::Value(Json::objectValue);
  const bool success = status >= 200 && status <= 299;
  const AuthType kind = m_authType;
  const std::string shownBody = secret_mask::maskBody(body);

  // Both tokens are read first, then replaced together under the token lock.
  auto storeTokens = [&answer] {
    const std::string access = stringMember(answer, "access_token");
    const std::string refresh = stringMember(answer, "refresh_token");
    {
      std::lock_guard<std::mutex> lock(tokenMutex());
      pop.accessToken = access;
      pop.refreshToken = refresh;
    }
    logger->info("1st access_token: %s", access.empty() ? "" : kPasswordMark);
    logger->info("1st refresh_token: %s", refresh.empty() ? "" : kPasswordMark);
  };
  auto storeErrors = [&answer] {
    pop.error_description = stringMember(answer, "error_description");
    pop.error = stringMember(answer, "error");
  };
  auto printAnswer = [&] {
    consoleLinef(stdout, log4cpp::Priority::INFO, "Mtls Respond : resCode %d | resBody %s\n", status, shownBody.c_str());
  };

  WorkResult value = FAILED;
  switch (kind) {
    // A 2xx answer stores the tokens; 408 gives TIMEOUT, 403 CODE_AUTH, 401 SECRET_CODE_ERROR when
    // error_description is "E002" and LOCKED otherwise (a 401 with "E001" is LOCKED); any other
    // status FAILED.
    case AUTH:
    case AUTH2:
      if (success) {
        value = SUCCESS;
        storeTokens();
      } else {
        storeErrors();
        if (status == 408) value = TIMEOUT;
        else if (status == 403) value = CODE_AUTH;
        else if (status == 401) value = pop.error_description == "E002" ? SECRET_CODE_ERROR : LOCKED;
        else value = FAILED;
      }
      break;
    case REAUTH:
      if (success) {
        value = SUCCESS;
        storeTokens();
        printAnswer();
      } else if (status == 408) {
        value = TIMEOUT;
        storeErrors();
        printAnswer();
        logger->error("Mtls Respond Timeout : resCode %d | resBody %s", status, shownBody.c_str());
      } else {
        value = FAILED;
        storeErrors();
      }
      break;
    case SMS:
      if (success) {
        value = SUCCESS;
      } else {
        value = FAILED;
        storeErrors();
      }
      break;
    case SMSAUTH:
      // A body that is not a JSON object gives E006_ERROR whatever the status.
      if (!isObject) {
        value = E006_ERROR;
      } else if (success) {
        value = SUCCESS;
        storeTokens();
        printAnswer();
      } else if (status == 401) {
        value = CODE_ERROR;
        storeErrors();
      } else {
        value = SERVER_ERROR;
        storeErrors();
      }
      break;
    case NEGOTIATE:
      if (success) {
        value = SUCCESS;
        // The raw body, not the masked one, is kept for mtlsRes(); a failed negotiation leaves the
        // earlier one in place.
        m_mtlsRes.code = status;
        m_mtlsRes.resBody = body;
        consoleLinef(stdout, log4cpp::Priority::INFO, "resCallback resCode = %d\tresBody = %s\n", status, shownBody.c_str());
      } else {
        value = FAILED;
        storeErrors();
      }
      break;
    default:
      break;
  }
  // Every kind ends here, which ends result()'s wait.
  finishExchange(value);
}
