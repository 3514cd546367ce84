// Bounded waits for Qt-network replies: a timer that owns a local event loop and quits it when the
// time runs out or the calling thread's cancel token is raised, and the same wait tied to one reply.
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
  // Whether the thread's cancel token ended the wait.
  bool isCancelled() const { return m_isCancelled; }
  // Runs the local loop until the reply's finished(), the time-out or a cancel quits it; returns
  // at once when the time has already run out or the thread's token is raised.
  void loop();

 public slots:
  void onTimeout();

 private:
  QEventLoop m_eventloop;
  bool m_isTimeout = false;
  bool m_isCancelled = false;
};

class NetworkReplyEventTimer : public EventTimer {
  Q_OBJECT

 public:
  enum class Outcome { Finished, TimedOut, Cancelled };

  NetworkReplyEventTimer(int timeoutMs, QNetworkReply* reply);
  ~NetworkReplyEventTimer() override;

  // Waits until the reply finishes, the time runs out or the thread's token is raised (without a
  // reply: one of the latter two). A reply that finished counts as Finished whatever else
  // happened; on a stop an unfinished reply is aborted, so a stopped request is given up at once.
  Outcome wait();

 public slots:
  // Looks at the errors and ignores none, so a TLS error still fails the reply.
  void onSslError(const QList<QSslError>& errors);

 private:
  QNetworkReply* m_reply = nullptr;
  QMetaObject::Connection m_sslConnection;
};
