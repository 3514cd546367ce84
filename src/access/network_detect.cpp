/*
 * Tells whether the probe page answers over HTTPS, trusting the system CAs plus the deployment's
 * CA. getNetworkStatus sends one GET and runs a local event loop that either the reply's
 * finished() or the checkNetwork timer quits; when the timer wins, the result is
 * NetworkConnectionTimeout. detectNetwork runs one or two probes, sets m_isOnline, frees the reply
 * and manager, and emits checkOver. The probe address and timeout are process-wide, held behind a
 * mutex and an atomic.
 */
#include "access/network_detect.h"

#include <atomic>
#include <mutex>

#include <log4cpp/Category.hh>

#include <QEventLoop>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>

#include "base/log.h"
#include "dataplane/base/config.h"
#include "edge_deployment.h"

namespace {
std::mutex probeUrlMutex;
QString overriddenProbeUrl;
std::atomic<int> probeTimeout{NetworkDetect::kProbeTimeoutMs};
}  // namespace

int NetworkDetect::probeTimeoutMs() { return probeTimeout.load(); }

// Zero or a negative value restores the 500 ms default.
void NetworkDetect::setProbeTimeoutMs(int ms) { probeTimeout = ms > 0 ? ms : kProbeTimeoutMs; }

QString NetworkDetect::probeUrl() {
  std::lock_guard<std::mutex> lock(probeUrlMutex);
  if (!overriddenProbeUrl.isEmpty()) return overriddenProbeUrl;
  return QString("https://") + deployment::kProbeAddress + "/";
}

void NetworkDetect::setProbeUrl(const QString& url) {
  std::lock_guard<std::mutex> lock(probeUrlMutex);
  overriddenProbeUrl = url;
}

// The timer has no parent, so the destructor deletes it.
NetworkDetect::NetworkDetect(QObject* parent) : QObject(parent), checkNetwork(new QTimer()) {}

NetworkDetect::~NetworkDetect() {
  if (m_reply != nullptr) {
    m_reply->abort();
    m_reply->deleteLater();
    m_reply = nullptr;
  }
  delete checkNetwork;
  quitEventLoop();
  m_networkManager.reset();
}

void NetworkDetect::moveTimerToThread(QThread* thread) { checkNetwork->moveToThread(thread); }

int NetworkDetect::getNetworkStatus() {
  m_isEnter = true;
  if (!m_networkManager) m_networkManager = std::make_unique<QNetworkAccessManager>();
  QEventLoop loop;
  int state = -1;
  // The lambda captures locals by reference; it acts only while the loop runs, and it is
  // disconnected before those locals go out of scope.
  QMetaObject::Connection timerConnection = connect(checkNetwork, &QTimer::timeout, [&] {
    if (loop.isRunning()) {
      loop.quit();
      state = 1;
      checkNetwork->stop();
    }
  });

  const QString url = probeUrl();
  QNetworkRequest request{QUrl(url)};
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  QList<QSslCertificate> cas = config.caCertificates();
  cas += QSslCertificate::fromData(QByteArray(caCrt), QSsl::Pem);
  config.setCaCertificates(cas);
  request.setSslConfiguration(config);

  // Started before the request goes out, so connection time counts against the bound.
  checkNetwork->start(probeTimeoutMs());
  if (m_reply != nullptr) {
    // A reply that lost its race is no longer of interest.
    m_reply->abort();
    m_reply->deleteLater();
  }
  m_reply = m_networkManager->get(request);
  connect(m_reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  // A reply that has already finished would never quit the loop, so exec is skipped.
  if (!m_reply->isFinished()) loop.exec();
  disconnect(timerConnection);

  // When the timer won, the unfinished reply stays in m_reply until the next probe or
  // detectNetwork aborts it.
  if (state != 1) {
    checkNetwork->stop();
    m_reply->close();
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    logger->debug("Probe status %d", status.toInt());
    // Only HTTP 200 with no Qt error counts as reachable; a 204 or 301, for example, gives
    // NoNetwork.
    if (m_reply->error() == QNetworkReply::NoError && status.toInt() == 200) {
      logger->debug("%s", ("Connected to url:" + url + " success!").toStdString().c_str());
      state = NetworkNormal;
    } else {
      logger->debug("%s", ("To connect url:" + url + " failed!").toStdString().c_str());
      logger->debug("%s", ("QNetworkReply error:" + m_reply->errorString()).toStdString().c_str());
      state = NoNetwork;
    }
  }
  m_isEnter = false;
  return state;
}

void NetworkDetect::detectNetwork() {
  if (m_isEnter) {
    // A probe of this object is under way (this call arrived through its wait): the answer is
    // offline, without a probe, and the probe's reply and manager stay the probe's.
    logger->debug("A network detection arrived during a probe: offline");
    m_isOnline = false;
    emit checkOver();
    return;
  }
  int first = getNetworkStatus();
  bool online = false;
  if (first == NetworkNormal) {
    logger->debug("The first network probe succeeded");
    online = true;
  } else {
    int second = -1;
    second = getNetworkStatus();
    // Two timeouts in a row count as online: a first result of 1 and a second of 1 pass, while 1
    // then 2 does not.
    if (second == NetworkNormal || (first == NetworkConnectionTimeout && second == NetworkConnectionTimeout)) {
      logger->debug("The second network probe succeeded");
      online = true;
    } else {
      logger->debug("Current local network exception.");
    }
  }
  m_isOnline = online;
  // Released on the thread that made them; a reply that lost its race is not waited for.
  if (m_reply != nullptr) {
    m_reply->abort();
    delete m_reply;
    m_reply = nullptr;
  }
  // The next detectNetwork makes a new manager on whichever thread runs it.
  m_networkManager.reset();
  emit checkOver();
}
