// Carries out one REST request record over Qt Network on the calling thread: header text into
// request headers, the request by the record's method, a wait bounded by the record's time-out in a
// nested event loop, the answer back into the record, and retries while it is not successful.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <QObject>
#include <QSslConfiguration>
#include <QString>

#include "control/restful_client.h"

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

class TolvarIFAgency : public QObject {
  Q_OBJECT

 public:
  TolvarIFAgency(REST_IF* record, const std::string& name, QObject* parent = nullptr);
  ~TolvarIFAgency() override;

  // One attempt; callers start with 0. Every result is left in the record.
  void callTolvarIF(int attempt);
  void setHeaders(QNetworkRequest& request);
  // 1 when an HTTP answer was read into the record, 0 otherwise.
  virtual int respondParser(QNetworkReply* reply);

  // The TLS settings of every agency request: the server is verified against the deployment's CA
  // alone, never the system's trust store.
  static QSslConfiguration sslConfiguration();

 protected:
  REST_IF* tolvarIF = nullptr;
  std::string agencyName;
  std::string reqBody;
  QString headers;
  std::unique_ptr<QNetworkAccessManager> networkManager;
  std::mutex callerMutex;
  // The TLS settings of every request: sslConfiguration() unless a subclass's service has a trust
  // of its own.
  QSslConfiguration tlsConfiguration;
};
