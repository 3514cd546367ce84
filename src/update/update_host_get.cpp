#include "update/update_host_get.h"

#include <QNetworkProxy>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

#include "edge_deployment.h"

UpdateHostGet::UpdateHostGet(const QUrl& url, std::chrono::milliseconds headDeadline, QObject* parent)
    : QObject(parent), m_url(url), m_headDeadline(headDeadline) {
  m_headTimer.setSingleShot(true);
  connect(&m_headTimer, &QTimer::timeout, this, [this] {
    end(QStringLiteral("no complete head within %1 ms of the connection").arg(m_headDeadline.count()));
  });
}

UpdateHostGet::~UpdateHostGet() { dropSocket(); }

void UpdateHostGet::start() {
  if (m_started) return;
  m_started = true;
  m_socket = new QSslSocket(this);
  // The update host is one of the deployment's own hosts, reached directly: no proxy is looked up.
  m_socket->setProxy(QNetworkProxy::NoProxy);
  m_socket->setReadBufferSize(kReadPiece);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setProtocol(QSsl::TlsV1_2OrLater);
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  tls.setCaCertificates(QSslCertificate::fromData(QByteArray(deployment::kCaCertPem), QSsl::Pem));
  m_socket->setSslConfiguration(tls);
  connect(m_socket, &QSslSocket::connected, this, [this] { m_headTimer.start(m_headDeadline); });
  connect(m_socket, &QSslSocket::encrypted, this, &UpdateHostGet::sendRequest);
  connect(m_socket, &QSslSocket::readyRead, this, &UpdateHostGet::readAvailable);
  connect(m_socket, &QSslSocket::disconnected, this, &UpdateHostGet::connectionEnded);
  connect(m_socket, &QSslSocket::errorOccurred, this, &UpdateHostGet::socketFailed);
  connect(m_socket, &QSslSocket::sslErrors, this, [this](const QList<QSslError>& errors) {
    for (const QSslError& error : errors) m_tlsErrors += (m_tlsErrors.isEmpty() ? "" : "; ") + error.errorString();
  });
  // The certificate must name the update host, also when it is reached at the deployment's address.
  const QString domain = QString::fromLatin1(deployment::kUpdateDomain);
  const QString address = QString::fromLatin1(deployment::kUpdateAddress);
  m_socket->connectToHostEncrypted(address.isEmpty() ? domain : address, static_cast<quint16>(m_url.port(443)), domain);
}

void UpdateHostGet::sendRequest() {
  m_encrypted = true;
  QByteArray target = m_url.path(QUrl::FullyEncoded).toLatin1();
  if (target.isEmpty()) target = "/";
  if (m_url.hasQuery()) target += '?' + m_url.query(QUrl::FullyEncoded).toLatin1();
  // The body is stored as it comes: "identity" keeps it uncompressed, so its length is what arrives.
  m_socket->write("GET " + target + " HTTP/1.1\r\nHost: " + QByteArray(deployment::kUpdateDomain) +
                  "\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n");
}

void UpdateHostGet::readAvailable() {
  while (!m_ended && m_socket && m_socket->bytesAvailable() > 0) {
    const QByteArray data = m_socket->read(kReadPiece);
    if (data.isEmpty()) return;
    const bool hadHead = m_reader.headComplete();
    QByteArray body;
    const HttpResponseReader::State state = m_reader.feed(data, body);
    if (!hadHead && m_reader.headComplete() && state != HttpResponseReader::State::Failed) {
      m_headTimer.stop();
      emit headReceived();
      if (m_ended) return;  // the owner has seen enough
    }
    if (!body.isEmpty()) {
      emit bodyData(body);
      if (m_ended) return;
    }
    if (state == HttpResponseReader::State::Done) return end({});
    if (state == HttpResponseReader::State::Failed) return end(m_reader.failure());
  }
}

void UpdateHostGet::connectionEnded() {
  if (m_ended) return;
  readAvailable();  // what arrived with the end
  if (m_ended) return;
  if (!m_encrypted) return end(QStringLiteral("the connection ended before TLS was set up"));
  m_reader.closed();
  end(m_reader.state() == HttpResponseReader::State::Done ? QString() : m_reader.failure());
}

void UpdateHostGet::socketFailed() {
  if (m_ended) return;
  // Once TLS stands, an error ends the connection like a close: the answer's framing decides whether
  // everything arrived (a host that closes without TLS's own close message shows as an error).
  if (m_encrypted) return connectionEnded();
  QString why = m_socket->errorString();
  if (!m_tlsErrors.isEmpty()) why += QStringLiteral(" (") + m_tlsErrors + QLatin1Char(')');
  end(why);
}

void UpdateHostGet::end(const QString& why) {
  if (m_ended) return;
  m_ended = true;
  m_failure = why;
  if (why.isEmpty() && m_reader.state() != HttpResponseReader::State::Done) m_failure = QStringLiteral("the answer ended early");
  m_headTimer.stop();
  dropSocket();
  emit finished();
}

void UpdateHostGet::abort() {
  m_ended = true;
  m_headTimer.stop();
  dropSocket();
}

void UpdateHostGet::dropSocket() {
  if (!m_socket) return;
  m_socket->disconnect(this);
  m_socket->abort();
  m_socket->deleteLater();
  m_socket = nullptr;
}
