// Bounded waits for Qt-network replies: a timer that owns a local event loop and quits it when the
// time runs out, and the same wait tied to one reply.
#pragma once

#include <QEventLoop>
#include <QList>
#include <QSslError>
#include <QTimer>

class QNetworkReply;

class EventTimer : public QTimer {
  Q_OBJECT

 public:
  // Starts at once: the bound counts from construction.
  explicit EventTimer(int timeoutMs);
  ~EventTimer() override;

  QEventLoop& eventloop() { return m_eventloop; }
  const bool& isTimeout() const { return m_isTimeout; }
  // Runs the local loop until the reply's finished() or the time-out quits it.
  void loop();

 public slots:
  void onTimeout();

 private:
  QEventLoop m_eventloop;
  bool m_isTimeout = false;
};

class NetworkReplyEventTimer : public EventTimer {
  Q_OBJECT

 public:
  NetworkReplyEventTimer(int timeoutMs, QNetworkReply* reply);
  ~NetworkReplyEventTimer() override;

 public slots:
  // Looks at the errors and ignores none, so a TLS error still fails the reply.
  void onSslError(const QList<QSslError>& errors);

 private:
  QNetworkReply* m_reply = nullptr;
  QMetaObject::Connection m_sslConnection;
};
