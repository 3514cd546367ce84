/*
 * Runs one REST record over Qt Network. The constructor fixes the header text and body once from
 * the record. callTolvarIF sends by the record's method and waits on a timer that can end in
 * cancel, time-out or reply. It then hands the reply to respondParser, which writes status, body
 * and success back into the record. A failed attempt calls callTolvarIF again with the next
 * attempt number until the record's retry count is passed.
 */
#include "control/tolvar_if_agency.h"

#include <log4cpp/Category.hh>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QStringList>
#include <QUrl>

#include "access/event_timer.h"
#include "access/secret_mask.h"
#include "base/log.h"
#include "dataplane/base/config.h"

TolvarIFAgency::TolvarIFAgency(REST_IF* record, const std::string& name, QObject* parent)
    : QObject(parent), tolvarIF(record), agencyName(name), tlsConfiguration(sslConfiguration()) {
  // Created here, on the thread that runs the agency's requests.
  networkManager = std::make_unique<QNetworkAccessManager>();
  // Headers and body are taken once, so every retry resends the same text even if the record
  // changes meanwhile; only the URL is read again per attempt.
  headers = QString::fromStdString(tolvarIF->genHeaders()) + "User-Agent:" + "Qt-QsslHttpClient/Any" + "\r\n";
  reqBody = tolvarIF->genReqBody();
}

TolvarIFAgency::~TolvarIFAgency() { networkManager.reset(); }

QSslConfiguration TolvarIFAgency::sslConfiguration() {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  config.setProtocol(QSsl::SecureProtocols);
  config.setPeerVerifyMode(QSslSocket::VerifyPeer);
  // The requests carry the access token: only the deployment's CA vouches for the server.
  config.setCaCertificates(QSslCertificate::fromData(QByteArray(caCrt), QSsl::Pem));
  return config;
}

void TolvarIFAgency::setHeaders(QNetworkRequest& request) {
  const QStringList lines = headers.split("\r\n", Qt::KeepEmptyParts, Qt::CaseSensitive);
  for (const QString& line : lines) {
    if (line.isEmpty()) continue;
    // Only the first colon separates: a value may hold colons of its own.
    const qsizetype colon = line.indexOf(':');
    if (colon < 0) continue;
    // No spaces are trimmed: "Accept:application/json" gives the name Accept and the value
    // application/json, and lines without a colon are dropped.
    request.setRawHeader(line.left(colon).toLocal8Bit(), line.mid(colon + 1).toLocal8Bit());
  }
}

void TolvarIFAgency::callTolvarIF(int attempt) {
  // Attempts run from 0 up to and including the retry count, so a retry count of 2 allows three
  // sends.
  if (attempt > tolvarIF->getRetry()) return;

  QNetworkRequest request;
  request.setSslConfiguration(tlsConfiguration);
  request.setUrl(QUrl(QString::fromStdString(tolvarIF->getUrl()), QUrl::TolerantMode));
  setHeaders(request);

  const std::string& method = tolvarIF->getMethod();
  const QByteArray body = QByteArray::fromStdString(reqBody);
  QNetworkReply* reply = nullptr;
  if (method == "GET") {
    reply = networkManager->get(request);
  } else if (method == "POST") {
    reply = networkManager->post(request, body);
  } else {
    // Any method other than GET or POST is sent as PUT.
    reply = networkManager->put(request, body);
  }

  const std::string loggedUrl = secret_mask::maskUrl(tolvarIF->getUrl());
  const std::string loggedBody = secret_mask::maskBody(reqBody);
  logger->debug("%s Interface URL : %s", agencyName.c_str(), loggedUrl.c_str());
  logger->debug("%s Interface Method : %s", agencyName.c_str(), method.c_str());
  logger->debug("%s Interface Req: %s", agencyName.c_str(), loggedBody.c_str());

  NetworkReplyEventTimer timer(tolvarIF->getTimeout(), reply);
  const NetworkReplyEventTimer::Outcome outcome = timer.wait();
  if (outcome == NetworkReplyEventTimer::Outcome::Cancelled) {
    // A stop: the request is given up at once and not tried again.
    logger->info("%s Interface request cancelled", agencyName.c_str());
    tolvarIF->setResSuccess(false);
    tolvarIF->setExitFlag(0);
    return;
  }
  // A time-out marks the record failed but still passes the reply to respondParser, which may
  // record its status.
  if (outcome == NetworkReplyEventTimer::Outcome::TimedOut) {
    tolvarIF->setSocketTimeout(true);
    tolvarIF->setResSuccess(false);
  }
  // The exit flag is cleared before parsing; respondParser sets it to 1 only when it reads an HTTP
  // answer.
  tolvarIF->setExitFlag(0);
  respondParser(reply);

  // Each retry is a nested call rather than a loop iteration, so the depth is bounded by the retry
  // count.
  if (!tolvarIF->isResSuccess()) callTolvarIF(attempt + 1);
}

int TolvarIFAgency::respondParser(QNetworkReply* reply) {
  if (reply == nullptr) {
    logger->debug("Http Request Method Error..");
    return 0;
  }
  const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  // A reply without a status attribute records status 0.
  const int status = statusAttribute.isValid() ? statusAttribute.toInt() : 0;
  // On an error only the code is stored; the success flag keeps the value it had before this
  // attempt.
  if (reply->error() != QNetworkReply::NoError) {
    tolvarIF->setResCode(static_cast<uint16_t>(status));
    return 0;
  }
  const QByteArray body = reply->readAll();
  tolvarIF->setResCode(static_cast<uint16_t>(status));
  logger->debug("%s Interface Code: %d", agencyName.c_str(), status);
  logger->debug("%s Interface Res: %s", agencyName.c_str(), secret_mask::maskBody(body.toStdString()).c_str());
  // Only bodies of 2xx answers reach the record's parser.
  if (status >= 200 && status <= 299) {
    tolvarIF->parseResBody(body.toStdString());
    tolvarIF->setResSuccess(true);
  } else {
    tolvarIF->setResSuccess(false);
  }
  tolvarIF->setExitFlag(1);
  return 1;
}
