// One GET to the deployment's update host over HTTPS, every part of it bounded. TLS is checked
// against the deployment's CA for the update host's name (the host is reached at the deployment's
// address when it names one); no proxy is asked, no redirect followed, no compressed coding asked
// for. The head must be complete within a deadline counted from the connection and within the
// reader's bounds (HttpResponseReader); the body is read in pieces of at most kReadPiece bytes and
// handed on as it comes, and the socket buffers no more than one piece, so what the exchange holds
// stays the same however much the host sends. The owner bounds the body and the time before the
// connection.
#pragma once

#include <chrono>

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include "update/http_response_reader.h"

class QSslSocket;

class UpdateHostGet : public QObject {
  Q_OBJECT

 public:
  static constexpr qint64 kReadPiece = 64 * 1024;

  UpdateHostGet(const QUrl& url, std::chrono::milliseconds headDeadline, QObject* parent);
  ~UpdateHostGet() override;

  void start();
  // Drops the connection at once; no signal follows.
  void abort();
  bool running() const { return m_started && !m_ended; }

  const HttpResponseReader& response() const { return m_reader; }
  // Why the exchange failed; empty while it runs and once the whole answer arrived.
  QString failure() const { return m_failure; }

 signals:
  // The final head arrived and was accepted: status and length are known.
  void headReceived();
  void bodyData(const QByteArray& piece);
  // The exchange ended: the whole answer arrived, or failure() says why not.
  void finished();

 private:
  void sendRequest();
  void readAvailable();
  void connectionEnded();
  void socketFailed();
  void end(const QString& why);
  void dropSocket();

  QUrl m_url;
  std::chrono::milliseconds m_headDeadline;
  QSslSocket* m_socket = nullptr;
  QTimer m_headTimer;
  HttpResponseReader m_reader;
  bool m_encrypted = false;
  bool m_started = false;
  bool m_ended = false;
  QString m_tlsErrors;
  QString m_failure;
};
