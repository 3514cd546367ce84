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
#include <QStorageInfo>
#include <QTimer>

#include <cmath>

#include "access/network_detect.h"
#include <log4cpp/Category.hh>

#include "access/secret_mask.h"
#include "dataplane/config.h"
#include "dataplane/console_line.h"
#include "edge_deployment.h"
#include "widgets/package_signature.h"
#include "widgets/update_temp_dir.h"

namespace {

const char* const kCheckPath = "/zalvent/services/client_version_checking?platform=";
const char* const kPlatform = "ubuntu22";

// Only plain package names are saved: nothing of a query, no path, nothing a shell would read. The
// whole name must match (a "$" alone would let a final line feed through).
bool acceptablePackageName(const QString& name) {
  static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._+-]+\\.deb")));
  return pattern.match(name).hasMatch();
}

// The package URL is used only when it is https on the deployment's update host.
bool onUpdateHost(const QUrl& url) {
  return url.isValid() && url.scheme() == QLatin1String("https") && url.userInfo().isEmpty() &&
         url.host().compare(QLatin1String(deployment::kUpdateDomain), Qt::CaseInsensitive) == 0 &&
         (url.port() == -1 || url.port() == 443);
}

bool successStatus(int status) { return status >= 200 && status <= 299; }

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
  if (download_reply) {
    // The program is ending: nobody is told of a download cut short now (no tip, no installation).
    disconnect(this, &Http::fileDownloadfinish, nullptr, nullptr);
    stopDownLoad();
  }
  delete m_pHttpMgr;
  m_pHttpMgr = nullptr;
  delete m_netWorkManager;
  m_netWorkManager = nullptr;
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

Http::Http()
    : m_netWorkManager(newUpdateHostManager()),
      m_signingKeyPem(deployment::kUpdateSigningKeyPem),
      dir(std::make_unique<UpdateTempDir>()) {
  update_tmp_dir = dir->path();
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
  // Only a 2xx answer is read: a redirect's body (no redirect is followed) is no answer.
  if (!updateTimeout && reply->error() == QNetworkReply::NoError && successStatus(status)) {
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

int Http::heldCheckReplies() const {
  return m_pHttpMgr ? static_cast<int>(m_pHttpMgr->findChildren<QNetworkReply*>().size()) : 0;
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
  m_manifest.package = obj.value(QStringLiteral("package")).toString();
  m_manifest.version = update_version;
  m_manifest.versionCode = static_cast<int>(number);
  m_manifest.sha256 = obj.value(QStringLiteral("sha256")).toString().toLatin1();
  m_signature = obj.value(QStringLiteral("signature")).toString().toLatin1();
  debugStreamLine(log4cpp::Priority::INFO, "we found the new version data");
}

QFile* Http::openFileForWrite(const QString& path) {
  auto* file = new QFile(path);
  // Unbuffered: a write that fails (a full file system) says so at once.
  if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
    delete file;
    return nullptr;
  }
  return file;
}

void Http::refuseDownload(const QString& why) {
  logger->error("[UPDATE ERROR] download refused: %s", why.toLocal8Bit().constData());
  m_end = DownloadEnd::Failed;
  emit fileDownloadfinish();
}

QString Http::manifestRefusal() const {
  QString why;
  if (!m_manifest.usable(signatureRequired(), why)) return why;
  if (!signatureRequired()) return {};
  std::string failure;
  if (!verifySignature(m_manifest.signedText().toStdString(), m_signature.toStdString(), m_signingKeyPem.toStdString(), failure))
    return QStringLiteral("the update's manifest: ") + QString::fromStdString(failure);
  return {};
}

void Http::startDownLoad() {
  if (download_reply) return;
  m_end = DownloadEnd::Failed;
  fileName_only.clear();
  m_fileName.clear();
  if (!update_flag) return refuseDownload(QStringLiteral("no update was found"));
  if (!onUpdateHost(newUrl)) return refuseDownload(QStringLiteral("the package is not on the update host over https"));
  const QString name = newUrl.path(QUrl::FullyDecoded).section(QLatin1Char('/'), -1);
  if (!acceptablePackageName(name)) return refuseDownload(QStringLiteral("the package's file name is not acceptable"));
  if (update_tmp_dir.isEmpty()) return refuseDownload(QStringLiteral("no temporary directory"));
  if (const QString why = manifestRefusal(); !why.isEmpty()) return refuseDownload(why);
  if (!m_netWorkManager) return refuseDownload(QStringLiteral("the program is ending"));
  fileName_only = name;
  m_fileName = update_tmp_dir + QLatin1Char('/') + fileName_only;
  download_file = openFileForWrite(m_fileName);
  if (!download_file) return refuseDownload(QStringLiteral("the package file cannot be written"));
  m_written = 0;
  m_limit = m_downloadBound;
  m_headersChecked = false;
  m_hash.reset();
  m_progressClock.invalidate();
  QNetworkRequest request = updateHostRequest(newUrl);
  // The package is stored as it comes: no transfer decoding, so its length is the announced one.
  request.setRawHeader("Accept-Encoding", "identity");
  download_reply = m_netWorkManager->get(request);
  connect(download_reply, &QNetworkReply::metaDataChanged, this, &Http::onDownloadHeaders);
  connect(download_reply, &QNetworkReply::readyRead, this, &Http::onReadyRead);
  connect(download_reply, &QNetworkReply::finished, this, &Http::onfinishedRequest);
  connect(download_reply, &QNetworkReply::errorOccurred, this, &Http::onError);
  if (!m_stallTimer) {
    m_stallTimer = new QTimer(this);
    m_stallTimer->setSingleShot(true);
    m_stallTimer->setTimerType(Qt::PreciseTimer);
    connect(m_stallTimer, &QTimer::timeout, this, &Http::onStalled);
  }
  m_stallTimer->start(kStallTimeout);
}

void Http::onDownloadHeaders() {
  if (!download_reply || m_headersChecked) return;
  m_headersChecked = true;
  const QVariant announced = download_reply->header(QNetworkRequest::ContentLengthHeader);
  if (!announced.isValid()) return;
  const qint64 length = announced.toLongLong();
  if (length > m_downloadBound)
    return abandonDownload(QStringLiteral("the announced length %1 is above the bound of %2 bytes").arg(length).arg(m_downloadBound));
  const qint64 available = QStorageInfo(update_tmp_dir).bytesAvailable();
  if (length > available)
    return abandonDownload(QStringLiteral("the announced length %1 is above the free space of %2 bytes").arg(length).arg(available));
  m_limit = length;
}

void Http::onReadyRead() {
  if (!download_reply || !download_file) return;
  onDownloadHeaders();
  if (!download_reply) return;
  const QByteArray data = download_reply->readAll();
  if (data.isEmpty()) return;
  m_stallTimer->start(kStallTimeout);
  if (m_written + data.size() > m_limit)
    return abandonDownload(QStringLiteral("the download passes %1 bytes").arg(m_limit));
  if (download_file->write(data) != data.size())
    return abandonDownload(QStringLiteral("the package file cannot be written: %1").arg(download_file->errorString()));
  m_hash.addData(data);
  m_written += data.size();
  // Reported from here, as the bytes are stored: the network layer's own progress signal may hold
  // back its last report until more data comes, which a stalled host never sends.
  if (!m_progressClock.isValid() || m_progressClock.hasExpired(kProgressIntervalMs)) reportProgress();
}

void Http::reportProgress() {
  m_progressClock.start();
  const QVariant announced = download_reply->header(QNetworkRequest::ContentLengthHeader);
  ondownloadReplyProgress(m_written, announced.isValid() ? announced.toLongLong() : -1);
}

void Http::onStalled() {
  if (!download_reply) return;
  logger->error("[UPDATE ERROR] download stalled: no data for %lld s", static_cast<long long>(kStallTimeout.count()));
  m_end = DownloadEnd::Stalled;
  stopDownLoad();
}

void Http::abandonDownload(const QString& why) {
  logger->error("[UPDATE ERROR] download stopped: %s", why.toLocal8Bit().constData());
  m_end = DownloadEnd::Failed;
  stopDownLoad();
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
  if (!download_reply) return;
  if (download_file && !download_file->flush()) return abandonDownload(QStringLiteral("the package file cannot be written"));
  if (m_written > 0) reportProgress();
  const QString why = downloadRefusal(download_reply);
  if (!why.isEmpty()) logger->error("[UPDATE ERROR] %s", why.toLocal8Bit().constData());
  m_end = why.isEmpty() ? DownloadEnd::Verified : DownloadEnd::Failed;
  stopDownLoad();
}

// The first reason, in this order, why the ended download is not the package the update names: a
// cut body is named as such even when the network layer reports the cut as an error too.
QString Http::downloadRefusal(QNetworkReply* reply) const {
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (!successStatus(status)) return QStringLiteral("download failed: status %1").arg(status);
  const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
  if (m_written == 0 || (announced.isValid() && announced.toLongLong() != m_written))
    return QStringLiteral("download incomplete: %1 of %2 bytes").arg(m_written).arg(announced.isValid() ? announced.toString() : QStringLiteral("?"));
  if (reply->error() != QNetworkReply::NoError)
    return QStringLiteral("download failed: error %1").arg(static_cast<int>(reply->error()));
  const QByteArray digest = m_hash.result().toHex();
  if (!m_manifest.sha256.isEmpty() && digest != m_manifest.sha256)
    return QStringLiteral("package refused: the digest does not match");
  return {};
}

void Http::stopDownLoad() {
  if (!download_reply) return;
  if (m_stallTimer) m_stallTimer->stop();
  download_reply->disconnect(this);
  download_reply->abort();
  download_reply->deleteLater();
  download_reply = nullptr;
  if (download_file) {
    download_file->close();
    delete download_file;
    download_file = nullptr;
  }
  // Whatever is not the verified package goes at once, a partial file included.
  if (m_end != DownloadEnd::Verified && !m_fileName.isEmpty()) QFile::remove(m_fileName);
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
