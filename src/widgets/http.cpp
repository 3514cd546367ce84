#include "widgets/http.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>

#include <cmath>

#include "access/network_detect.h"
#include <log4cpp/Category.hh>

#include "control/secret_mask.h"
#include "dataplane/config.h"
#include "dataplane/console_line.h"
#include "edge_deployment.h"
#include "widgets/package_signature.h"

namespace {

const char* const kCheckPath = "/zalvent/services/client_version_checking?platform=";
const char* const kPlatform = "ubuntu22";

// Only plain package names are saved: nothing of a query, no path, nothing a shell would read.
bool acceptablePackageName(const QString& name) {
  static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9._+-]+\\.deb$"));
  return pattern.match(name).hasMatch();
}

// The package URL is used only when it is https on the deployment's update host.
bool onUpdateHost(const QUrl& url) {
  return url.isValid() && url.scheme() == QLatin1String("https") && url.userInfo().isEmpty() &&
         url.host().compare(QLatin1String(deployment::kUpdateDomain), Qt::CaseInsensitive) == 0 &&
         (url.port() == -1 || url.port() == 443);
}

bool signatureRequired() { return deployment::kUpdateSigningKeyPem[0] != '\0'; }

// The update host is one of the deployment's own hosts and is reached directly: its requests make
// no look-up of the system's proxy (which Qt would run through libproxy, on a thread of its own).
QNetworkAccessManager* newUpdateHostManager() {
  auto* manager = new QNetworkAccessManager;
  manager->setProxy(QNetworkProxy::NoProxy);
  return manager;
}

}  // namespace

Http* Http::getInstance() {
  static Http instance;
  // The network managers go with the application object: after it, Qt can no longer end their
  // connections and TLS sessions cleanly.
  static const bool releaseRegistered = [] {
    qAddPostRoutine([] { instance.releaseNetwork(); });
    return true;
  }();
  (void)releaseRegistered;
  return &instance;
}

void Http::releaseNetwork() {
  if (m_checkReply) endCheck();
  if (download_reply) stopDownLoad();
  delete m_pHttpMgr;
  m_pHttpMgr = nullptr;
  delete m_netWorkManager;
  m_netWorkManager = nullptr;
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

Http::Http() : m_netWorkManager(newUpdateHostManager()) {
  if (dir.isValid()) update_tmp_dir = dir.path();
}

Http::~Http() {
  delete download_file;
  delete m_pHttpMgr;
  delete m_netWorkManager;
}

QNetworkRequest Http::updateHostRequest(QUrl url) const {
  const QString domain = QString::fromLatin1(deployment::kUpdateDomain);
  QNetworkRequest request;
  if (deployment::kUpdateAddress[0] != '\0') {
    // Reach the host at the deployment's address; the certificate is still checked for its name.
    url.setHost(QString::fromLatin1(deployment::kUpdateAddress));
    request.setPeerVerifyName(domain);
    request.setRawHeader("Host", domain.toLatin1());
  }
  request.setUrl(url);
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setProtocol(QSsl::TlsV1_2OrLater);
  tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
  tls.setCaCertificates(QSslCertificate::fromData(QByteArray(deployment::kCaCertPem), QSsl::Pem));
  request.setSslConfiguration(tls);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  return request;
}

void Http::sendGetRequest() {
  if (m_checkReply || m_checksSuspended) return;  // a running check answers for this one too
  if (!m_netWorkManager) return;  // the program is ending
  if (!m_pHttpMgr) m_pHttpMgr = newUpdateHostManager();
  logger->info("Send Update Request...");
  debugStreamLinef(log4cpp::Priority::DEBUG, "TLS available: %s", QSslSocket::supportsSsl() ? "true" : "false");
  const QUrl url(QStringLiteral("https://") + QString::fromLatin1(deployment::kUpdateDomain) +
                 QString::fromLatin1(kCheckPath) + QString::fromLatin1(kPlatform));
  updateTimeout = false;
  m_checkReply = m_pHttpMgr->get(updateHostRequest(url));
  connect(m_checkReply, &QNetworkReply::finished, this, &Http::onCheckFinished);
  if (!m_checkTimer) {
    m_checkTimer = new QTimer(this);
    m_checkTimer->setSingleShot(true);
    connect(m_checkTimer, &QTimer::timeout, this, &Http::onCheckTimeout);
  }
  m_checkTimer->start(m_checkTimeout);
}

void Http::onCheckTimeout() {
  if (!m_checkReply) return;
  updateTimeout = true;
  onCheckFinished();
}

void Http::onCheckFinished() {
  QNetworkReply* reply = m_checkReply;
  if (!reply) return;
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (!updateTimeout && reply->error() == QNetworkReply::NoError) {
    debugStreamLine(log4cpp::Priority::DEBUG, "request protobufHttp NoError");
    logger->info("get update infomation success ...");
    const QByteArray body = reply->readAll();
    debugStreamLine(log4cpp::Priority::DEBUG, secret_mask::maskBody(body.toStdString()));
    parsehttpreply(body);
  } else {
    debugStreamLine(log4cpp::Priority::DEBUG, "request protobufHttp handle errors here");
    debugStreamLinef(log4cpp::Priority::ERROR, "request protobufHttp found error ....code: %d %d\n", status, static_cast<int>(reply->error()));
    if (updateTimeout)
      logger->error("[UPDATE ERROR] request timeout");
    else
      logger->error("[UPDATE ERROR] status code = %d", status);
    debugStreamLine(log4cpp::Priority::ERROR, secret_mask::maskUrlIn(reply->errorString().toStdString(), reply->url().toString().toStdString()));
  }
  endCheck();
  emit checkFinished();
}

void Http::endCheck() {
  if (m_checkTimer) m_checkTimer->stop();
  // A reply left behind by a time-out is aborted and released like any other.
  m_checkReply->disconnect(this);
  m_checkReply->abort();
  m_checkReply->deleteLater();
  m_checkReply = nullptr;
}

void Http::parsehttpreply(const QByteArray& body) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
  if (error.error != QJsonParseError::NoError) {
    debugStreamLine(log4cpp::Priority::ERROR, tr("Error parsing json file！").toStdString());
    return;
  }
  const QJsonObject obj = doc.object();
  const QJsonValue version = obj.value(QStringLiteral("version"));
  const QJsonValue code = obj.value(QStringLiteral("versionCode"));
  const QJsonValue url = obj.value(QStringLiteral("downloadUrl"));
  debugStreamLinef(log4cpp::Priority::DEBUG, "version %s versionCode %s downloadUrl %s", version.toVariant().toString().toUtf8().constData(),
                   code.toVariant().toString().toUtf8().constData(),
                   secret_mask::maskUrl(url.toVariant().toString().toStdString()).c_str());
  // Only an integral JSON number is a version code; text of digits is not.
  if (update_flag || !version.isString() || !code.isDouble() || !url.isString()) return;
  const double number = code.toDouble();
  if (number != std::floor(number) || number <= cur_versionCode || number > 2147483647.0) return;
  // The reply that finds the update names what is downloaded; later replies change nothing.
  update_flag = true;
  update_version = version.toString();
  newUrl = QUrl(url.toString(), QUrl::StrictMode);
  m_packageSha256 = obj.value(QStringLiteral("sha256")).toString().toLatin1();
  m_packageSignature = obj.value(QStringLiteral("signature")).toString().toLatin1();
  debugStreamLine(log4cpp::Priority::INFO, "we found the new version data");
}

QFile* Http::openFileForWrite(const QString& path) {
  auto* file = new QFile(path);
  if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    delete file;
    return nullptr;
  }
  return file;
}

void Http::refuseDownload(const char* why) {
  logger->error("[UPDATE ERROR] download refused: %s", why);
  m_verified = false;
  emit fileDownloadfinish();
}

void Http::startDownLoad() {
  if (download_reply) return;
  m_verified = false;
  fileName_only.clear();
  m_fileName.clear();
  if (!update_flag) return refuseDownload("no update was found");
  if (!onUpdateHost(newUrl)) return refuseDownload("the package is not on the update host over https");
  const QString name = newUrl.path(QUrl::FullyDecoded).section(QLatin1Char('/'), -1);
  if (!acceptablePackageName(name)) return refuseDownload("the package's file name is not acceptable");
  if (update_tmp_dir.isEmpty()) return refuseDownload("no temporary directory");
  if (signatureRequired() && (m_packageSha256.isEmpty() || m_packageSignature.isEmpty()))
    return refuseDownload("the update names no digest or signature");
  fileName_only = name;
  m_fileName = update_tmp_dir + QLatin1Char('/') + fileName_only;
  download_file = openFileForWrite(m_fileName);
  if (!download_file) return refuseDownload("the package file cannot be written");
  m_written = 0;
  m_writeFailed = false;
  if (!m_netWorkManager) return refuseDownload("the program is ending");
  download_reply = m_netWorkManager->get(updateHostRequest(newUrl));
  connect(download_reply, &QNetworkReply::readyRead, this, &Http::onReadyRead);
  connect(download_reply, &QNetworkReply::downloadProgress, this, &Http::ondownloadReplyProgress);
  connect(download_reply, &QNetworkReply::finished, this, &Http::onfinishedRequest);
  connect(download_reply, &QNetworkReply::errorOccurred, this, &Http::onError);
}

void Http::onReadyRead() {
  if (!download_reply || !download_file) return;
  const QByteArray data = download_reply->readAll();
  if (download_file->write(data) != data.size()) m_writeFailed = true;
  m_written += data.size();
}

void Http::ondownloadReplyProgress(qint64 received, qint64 total) {
  debugStreamLinef(log4cpp::Priority::DEBUG, "data download byte: %lld total: %lld", static_cast<long long>(received), static_cast<long long>(total));
  emit fileDownloadProgress(received, total);
}

void Http::onError(QNetworkReply::NetworkError) {
  if (download_reply)
    debugStreamLine(log4cpp::Priority::ERROR, "error: " + secret_mask::maskUrlIn(download_reply->errorString().toStdString(),
                                                        download_reply->url().toString().toStdString()));
}

void Http::onfinishedRequest() {
  if (!download_reply) return;
  onReadyRead();  // whatever arrived with the end
  const bool complete = downloadComplete(download_reply, m_written);
  if (download_file && !download_file->flush()) m_writeFailed = true;
  m_verified = complete && !m_writeFailed;
  stopDownLoad();
}

bool Http::downloadComplete(QNetworkReply* reply, qint64 written) const {
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299) {
    logger->error("[UPDATE ERROR] download failed: status %d, error %d", status, static_cast<int>(reply->error()));
    return false;
  }
  const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
  if (written == 0 || (announced.isValid() && announced.toLongLong() != written)) {
    logger->error("[UPDATE ERROR] download incomplete: %lld bytes", static_cast<long long>(written));
    return false;
  }
  return true;
}

void Http::stopDownLoad() {
  if (!download_reply) return;
  download_reply->disconnect(this);
  download_reply->abort();
  download_reply->deleteLater();
  download_reply = nullptr;
  if (download_file) {
    download_file->close();
    delete download_file;
    download_file = nullptr;
  }
  if (m_verified && signatureRequired()) {
    std::string why;
    m_verified = verifyPackageFile(m_fileName.toStdString(), m_packageSha256.toStdString(),
                                   m_packageSignature.toStdString(), deployment::kUpdateSigningKeyPem, why);
    if (!m_verified) logger->error("[UPDATE ERROR] package refused: %s", why.c_str());
  }
  if (!m_verified && !m_fileName.isEmpty()) QFile::remove(m_fileName);
  emit fileDownloadfinish();
}

bool Http::isNetworkOnline() {
  QEventLoop loop;
  QThreadTool<QThread, NetworkDetect> tool(nullptr, nullptr);
  tool.Object()->moveTimerToThread(tool.Thread());
  const auto probe = connect(this, &Http::checkNetworkState, tool.Object(), &NetworkDetect::detectNetwork);
  connect(tool.Object(), &NetworkDetect::checkOver, &loop, &QEventLoop::quit);
  emit checkNetworkState();
  loop.exec();
  disconnect(probe);
  return tool.Object()->isOnline();
}
