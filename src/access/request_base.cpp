/*
 * Sends one HTTP request with Qt networking on a worker thread that the caller joins, and tries
 * again while attempts fail with an error. call() builds a TLS 1.2 configuration and runs
 * callRequest from attempt 0. Each attempt uses its own manager, sends GET, POST or PUT, waits
 * through NetworkReplyEventTimer and reads the answer with recvRespond. RequestBaseInfo carries
 * the settings in and the code, body and flags out, and the callback gets the final code and body
 * once.
 */
#include "access/request_base.h"

#include <thread>

#include <log4cpp/Category.hh>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QUrl>

#include "access/cancel_token.h"
#include "access/event_timer.h"
#include "access/secret_mask.h"
#include "base/console_line.h"
#include "base/log.h"
#include "base/thread_entry.h"
#include "dataplane/base/config.h"

RequestBase::RequestBase(QObject* parent) : QObject(parent) {}

RequestBase::~RequestBase() = default;

void RequestBase::setCallback(void (*fn)(int, QByteArray)) {
  m_signal = [fn](int code, QByteArray body) {
    if (fn != nullptr) fn(code, std::move(body));
  };
}

QSslConfiguration RequestBase::createSslConfig() {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  // TlsV1_2 allows TLS 1.2 only, not later versions.
  config.setProtocol(QSsl::TlsV1_2);
  config.setPeerVerifyMode(QSslSocket::VerifyPeer);
  // The bundle carries the client's private key: only the deployment's CA vouches for the server.
  config.setCaCertificates(QSslCertificate::fromData(QByteArray(caCrt), QSsl::Pem));
  return config;
}

void RequestBase::call() {
  const QSslConfiguration config = createSslConfig();
  // config and this are captured by reference; the join below keeps both alive for the worker.
  std::thread worker([this, &config, token = threadCancelToken()] {
    CancelScope cancel(token);  // a stop of the caller's work reaches this request
    runThreadGuarded("Http request", [&] { callRequest(0, &m_baseInfo, config, m_signal); },
                     [this] {
                       m_baseInfo.setFailed(true);
                       m_baseInfo.setFinished(true);
                     });
  });
  worker.join();
}

void RequestBase::debugRequestInfo(std::string& name, RequestBaseInfo* info) {
  const std::string url = secret_mask::maskUrl(info->url.toStdString());
  const std::string body = secret_mask::maskBody(info->reqBody);
  logger->info("[%s] Interface URL : %s", name.c_str(), url.c_str());
  logger->info("[%s] Interface Method: %s", name.c_str(), info->method.toStdString().c_str());
  logger->info("[%s] Interface Req: %s", name.c_str(), body.c_str());
}

void RequestBase::callRequest(int attempt, RequestBaseInfo* info, QSslConfiguration config, Signal callback) {
  // Attempts run from 0 to retry, so a retry of 2 allows three; a negative retry returns here at
  // once, with no callback and finished left unset.
  if (attempt > info->retry) return;

  bool answered = false;
  bool cancelled = false;
  {
    // Made on this thread, used only here, and gone (with its replies) when the attempt ends.
    QNetworkAccessManager manager;
    QNetworkRequest request;
    // setRawHeader replaces an earlier value of the same name, so the last duplicate wins.
    for (const HttpHeader& header : info->httpHeaderArray) {
      request.setRawHeader(QByteArray::fromStdString(header.header_name), QByteArray::fromStdString(header.header_content));
    }
    request.setSslConfiguration(config);
    request.setUrl(QUrl(info->url));
    // A 3xx answer is returned as it is, not followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    QNetworkReply* reply = nullptr;
    const QByteArray body = QByteArray::fromStdString(info->reqBody);
    if (info->method == "GET") {
      reply = manager.get(request);
    } else if (info->method == "POST") {
      reply = manager.post(request, body);
    } else if (!info->method.isEmpty()) {
      reply = manager.put(request, body);
    }
    debugRequestInfo(info->m_name, info);

    NetworkReplyEventTimer timer(info->timeout, reply);
    const NetworkReplyEventTimer::Outcome outcome = timer.wait();
    cancelled = outcome == NetworkReplyEventTimer::Outcome::Cancelled;
    if (cancelled) {
      logger->info("%shttp request cancelled", info->m_name.c_str());
      info->setFailed(true);
    }
    info->isTimeout = outcome == NetworkReplyEventTimer::Outcome::TimedOut;
    if (info->isTimeout) {
      logger->info("%shttp request timeout", info->m_name.c_str());
      info->setFailed(true);
    }
    // A cancelled attempt is not read; a timed-out one still goes through recvRespond.
    answered = !cancelled && recvRespond(reply, info);
    // Aborted before the manager leaves scope and takes its replies with it.
    if (reply != nullptr && !reply->isFinished()) reply->abort();
  }

  // An expired wait is not retried: the unfinished reply reported no error.
  if (!answered && !info->isTimeout && !cancelled && attempt + 1 <= info->retry) {
    // Example with retry 1: attempt 0 gets an error reply and recurses into attempt 1; if that
    // fails too, 2 exceeds 1, and attempt 1's code and body go to the callback.
    callRequest(attempt + 1, info, config, callback);
    return;
  }
  // Only the deepest call reaches this point, so the callback runs once, before finished is set.
  if (callback) callback(info->resCode, info->resBody);
  info->setFinished(true);
}

bool RequestBase::recvRespond(QNetworkReply* reply, RequestBaseInfo* info) {
  if (reply == nullptr) {
    consoleLine(stdout, log4cpp::Priority::ERROR, "Http Request Method Error..\n");
    info->setFailed(true);
    return false;
  }
  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (reply->isFinished() && reply->error() != QNetworkReply::NoError) {
    // Without an HTTP status, as when the connection fails, the code is 0.
    info->resCode = status.isValid() ? status.toInt() : 0;
    info->resBody = reply->readAll();
    info->setFailed(true);
    // Qt's error text names the URL, whose query may carry a token.
    const std::string why =
        secret_mask::maskUrlIn(reply->errorString().toStdString(), reply->url().toString().toStdString());
    consoleLine(stdout, log4cpp::Priority::ERROR, info->m_name + " Http Reply Error:" + why + "\n");
    return false;
  }
  info->resBody = reply->readAll();
  info->resCode = status.isValid() ? status.toInt() : 0;
  // A wait that expired is no answer, but neither is it a failed attempt to retry.
  return true;
}
