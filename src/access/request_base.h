// One HTTP(S) request over Qt Network with a bounded wait per attempt, immediate retries on failure
// and a completion callback. call() blocks its caller; the request runs on a thread of its own with
// a local event loop, and every Qt network object lives and dies on that thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <QByteArray>
#include <QObject>
#include <QSslConfiguration>
#include <QString>

class QNetworkReply;

struct HttpHeader {
  std::string header_name;
  std::string header_content;
};
using HttpHeaderArray = std::vector<HttpHeader>;

struct RequestBaseInfo {
  int retry = 0;  // attempts in all: retry + 1
  QString url;
  QString method;  // "GET", "POST"; any other non-empty text is sent as PUT
  std::string reqBody;
  int timeout = 0;  // milliseconds per attempt
  bool isTimeout = false;
  bool failed = false;  // never cleared
  bool finished = false;
  std::string m_name;
  int resCode = 0;
  QByteArray resBody;
  HttpHeaderArray httpHeaderArray;
  std::mutex statusMutex;

  void setFailed(bool value) {
    std::lock_guard<std::mutex> lock(statusMutex);
    failed = value;
  }
  void setFinished(bool value) {
    std::lock_guard<std::mutex> lock(statusMutex);
    finished = value;
  }
};

class RequestBase : public QObject {
  Q_OBJECT

 public:
  using Signal = std::function<void(int, QByteArray)>;

  explicit RequestBase(QObject* parent = nullptr);
  ~RequestBase() override;

  void setUrl(const QString& url) { m_baseInfo.url = url; }
  void setMethod(const QString& method) { m_baseInfo.method = method; }
  void setTimeout(int ms) { m_baseInfo.timeout = ms; }
  void setMaxRetry(int retry) { m_baseInfo.retry = retry; }
  void setName(const std::string& name) { m_baseInfo.m_name = name; }
  void setCallback(void (*fn)(int, QByteArray));
  void setCallback(Signal signal) { m_signal = std::move(signal); }
  void setBody(const std::string& body) { m_baseInfo.reqBody = body; }
  void addHeader(const std::string& name, const std::string& content) {
    m_baseInfo.httpHeaderArray.push_back({name, content});
  }

  // Runs the request to its end; the callback runs on the request thread before this returns.
  void call();
  const RequestBaseInfo& info() const { return m_baseInfo; }

  // TLS 1.2, the server verified against the deployment's CA only.
  virtual QSslConfiguration createSslConfig();

  static void callRequest(int attempt, RequestBaseInfo* info, QSslConfiguration config, Signal callback);
  static bool recvRespond(QNetworkReply* reply, RequestBaseInfo* info);
  static void debugRequestInfo(std::string& name, RequestBaseInfo* info);

 private:
  RequestBaseInfo m_baseInfo;
  QByteArray resBody;
  Signal m_signal;
};
