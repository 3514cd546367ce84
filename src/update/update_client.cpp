#include "update/update_client.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslSocket>
#include <QStorageInfo>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "access/network_detect.h"
#include <log4cpp/Category.hh>

#include "access/secret_mask.h"
#include "base/console_line.h"
#include "base/log.h"
#include "edge_deployment.h"
#include "update/package_signature.h"
#include "update/update_host_get.h"
#include "update/update_temp_dir.h"

namespace {

const char* const kCheckPath = "/zalvent/services/client_version_checking?platform=";
const char* const kCheckName = "version check";

// The package URL is used only when it is https on the deployment's update host.
bool onUpdateHost(const QUrl& url) {
  return url.isValid() && url.scheme() == QLatin1String("https") && url.userInfo().isEmpty() &&
         url.host().compare(QLatin1String(deployment::kUpdateDomain), Qt::CaseInsensitive) == 0 &&
         (url.port() == -1 || url.port() == 443);
}

bool successStatus(int status) { return status >= 200 && status <= 299; }

QByteArray local(const QString& text) { return text.toLocal8Bit(); }

// "30 s" for whole seconds, "1500 ms" otherwise.
QByteArray durationText(std::chrono::milliseconds duration) {
  const qint64 ms = duration.count();
  return ms % 1000 == 0 ? QByteArray::number(ms / 1000) + " s" : QByteArray::number(ms) + " ms";
}

// A value for the log: at most a few hundred characters of it.
QByteArray shortText(const QJsonValue& value) { return value.toVariant().toString().left(256).toUtf8(); }

}  // namespace

Http* Http::getInstance() {
  static Http instance;
  // The exchanges go with the application object: after it, Qt can no longer end their connections
  // and TLS sessions cleanly.
  static const bool releaseRegistered = [] {
    qAddPostRoutine([] { instance.releaseNetwork(); });
    return true;
  }();
  (void)releaseRegistered;
  return &instance;
}

void Http::releaseNetwork() {
  m_ending = true;
  if (m_check) endCheck(QStringLiteral("the program is ending"));
  if (m_download) {
    // The program is ending: nobody is told of a download cut short now (no tip, no installation).
    disconnect(this, &Http::fileDownloadfinish, nullptr, nullptr);
    stopDownLoad();
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

Http::Http() : m_signingKeyPem(deployment::kUpdateSigningKeyPem) {}

Http::~Http() { closePackage(); }

void Http::closePackage() {
  if (m_packageFd >= 0) ::close(m_packageFd);
  m_packageFd = -1;
}

QString Http::packageTempPath() const { return dir ? dir->dpkgTempPath() : QString(); }

int Http::packageFolderLock() const { return dir ? dir->lockDescriptor() : -1; }

Http::CheckedPackage Http::reopenVerifiedPackage(QString& why) const {
  if (verifiedPackagePath().isEmpty() || m_packageFd < 0 || !dir) {
    why = QStringLiteral("no verified package");
    return {};
  }
  if (!dir->holds(fileName_only, m_packageFd)) {
    why = QStringLiteral("the package file was replaced after its download");
    return {};
  }
  // The descriptor's own link in /proc opens the file it holds, whatever the folder's entry is now.
  const QByteArray self = "/proc/self/fd/" + QByteArray::number(m_packageFd);
  const int fd = ::open(self.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = QStringLiteral("the package file cannot be read");
    return {};
  }
  return {fd, m_written, m_downloadDigest};
}

void Http::sendGetRequest() {
  if (m_check || m_checksSuspended || m_ending) return;  // a running check answers for this one too
  logger->info("Send Update Request...");
  debugStreamLinef(log4cpp::Priority::DEBUG, "TLS available: %s",
                   QSslSocket::supportsSsl() ? "true" : "false");
  const QUrl url(QStringLiteral("https://") + QString::fromLatin1(deployment::kUpdateDomain) +
                 QString::fromLatin1(kCheckPath) + QString::fromLatin1(kUpdatePlatform));
  updateTimeout = false;
  m_checkBody.clear();
  m_check = new UpdateHostGet(url, m_headDeadline, this);
  m_check->setObjectName(QLatin1String(kCheckName));
  connect(m_check, &UpdateHostGet::headReceived, this, &Http::onCheckHead);
  connect(m_check, &UpdateHostGet::bodyData, this, &Http::onCheckData);
  connect(m_check, &UpdateHostGet::finished, this, [this] { endCheck(m_check->failure()); });
  if (!m_checkTimer) {
    m_checkTimer = new QTimer(this);
    m_checkTimer->setSingleShot(true);
    connect(m_checkTimer, &QTimer::timeout, this, &Http::onCheckTimeout);
  }
  m_checkTimer->start(m_checkTimeout);
  m_check->start();
}

void Http::onCheckTimeout() {
  if (!m_check) return;
  updateTimeout = true;
  endCheck(QStringLiteral("no answer within ") + QString::fromLatin1(durationText(m_checkTimeout)));
}

void Http::onCheckHead() {
  const HttpResponseReader& response = m_check->response();
  // Only a 2xx answer is read: a redirect's body (no redirect is followed) is no answer.
  if (!successStatus(response.status())) return endCheck(QStringLiteral("status %1").arg(response.status()));
  if (response.contentLength() > kCheckAnswerBound)
    endCheck(QStringLiteral("the answer announces %1 bytes, above the bound of %2")
                 .arg(response.contentLength())
                 .arg(kCheckAnswerBound));
}

void Http::onCheckData(const QByteArray& piece) {
  if (m_checkBody.size() + piece.size() > kCheckAnswerBound)
    return endCheck(QStringLiteral("the answer passes %1 bytes").arg(kCheckAnswerBound));
  m_checkBody += piece;
}

int Http::heldCheckReplies() const {
  return static_cast<int>(findChildren<UpdateHostGet*>(QLatin1String(kCheckName)).size());
}

void Http::endCheck(const QString& failure) {
  UpdateHostGet* check = m_check;
  if (!check) return;
  m_check = nullptr;
  m_checkTimer->stop();
  // A check left behind by a time-out or a refusal is dropped and released like any other.
  check->disconnect(this);
  check->abort();
  check->deleteLater();
  const int status = check->response().status();
  const QByteArray body = std::exchange(m_checkBody, QByteArray());
  if (failure.isEmpty()) {
    debugStreamLine(log4cpp::Priority::DEBUG, "request protobufHttp NoError");
    logger->info("get update infomation success ...");
    // Only the beginning of the answer goes to the log.
    debugStreamLinef(log4cpp::Priority::DEBUG, "update answer (%lld bytes): %s",
                     static_cast<long long>(body.size()),
                     secret_mask::maskBody(body.left(kLoggedAnswerBound).toStdString()).c_str());
    const QString refusal = readAnswer(body);
    if (!refusal.isEmpty()) logger->error("[UPDATE ERROR] no usable answer: %s", local(refusal).constData());
    m_lastCheck = refusal.isEmpty() ? CheckResult::Answered : CheckResult::Failed;
  } else {
    debugStreamLine(log4cpp::Priority::DEBUG, "request protobufHttp handle errors here");
    debugStreamLinef(log4cpp::Priority::ERROR, "request protobufHttp found error ....code: %d: %s\n", status,
                     local(failure).constData());
    if (updateTimeout) {
      logger->error("[UPDATE ERROR] request timeout");
    } else {
      // 0 when no status arrived; then, as for an answer that came whole, the reason follows.
      if (!successStatus(status)) logger->error("[UPDATE ERROR] status code = %d", status);
      if (status == 0 || successStatus(status))
        logger->error("[UPDATE ERROR] no usable answer: %s", local(failure).constData());
    }
    m_lastCheck = CheckResult::Failed;
  }
  emit checkFinished();
}

QString Http::readAnswer(const QByteArray& body) {
  QJsonParseError error;
  const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
  if (error.error != QJsonParseError::NoError || !doc.isObject()) {
    debugStreamLine(log4cpp::Priority::ERROR, tr("Error parsing json file！").toStdString());
    return QStringLiteral("the answer is not a JSON object");
  }
  const QJsonObject obj = doc.object();
  const QJsonValue version = obj.value(QStringLiteral("version"));
  const QJsonValue code = obj.value(QStringLiteral("versionCode"));
  const QJsonValue url = obj.value(QStringLiteral("downloadUrl"));
  const QJsonValue issued = obj.value(QStringLiteral("issued"));
  debugStreamLinef(log4cpp::Priority::DEBUG, "version %s versionCode %s downloadUrl %s",
                   shortText(version).constData(), shortText(code).constData(),
                   secret_mask::maskUrl(shortText(url).toStdString()).c_str());
  // Only an integral JSON number is a version code; text of digits is not.
  if (!version.isString() || !code.isDouble() || !url.isString())
    return QStringLiteral("the answer is not the version document");
  const double number = code.toDouble();
  if (number != std::floor(number) || number < 0 || number > 2147483647.0)
    return QStringLiteral("the answer's version code is not usable");
  // The time, where named, is an integral JSON number of seconds (well inside a double's exact range).
  const double time = issued.isUndefined() ? 0 : issued.toDouble(-1);
  if (time != std::floor(time) || time < 0 || time > 1e15)
    return QStringLiteral("the answer's time is not usable");
  UpdateManifest manifest;
  manifest.package = obj.value(QStringLiteral("package")).toString();
  manifest.platform = obj.value(QStringLiteral("platform")).toString();
  manifest.architecture = obj.value(QStringLiteral("architecture")).toString();
  manifest.version = version.toString();
  manifest.versionCode = static_cast<int>(number);
  manifest.sha256 = obj.value(QStringLiteral("sha256")).toString().toLatin1();
  manifest.issued = static_cast<qint64>(time);
  const QByteArray signature = obj.value(QStringLiteral("signature")).toString().toLatin1();
  // "No update" is an answer as much as an update is: neither counts unless its manifest passes.
  if (const QString why = manifestRefusal(manifest, signature); !why.isEmpty()) return why;
  takeManifest(manifest, signature, QUrl(url.toString(), QUrl::StrictMode));
  return {};
}

void Http::takeManifest(const UpdateManifest& manifest, const QByteArray& signature, const QUrl& url) {
  if (signatureRequired()) m_record.take(manifest.issued);
  // A running download keeps the manifest it was started for (the installation checks against it).
  if (m_download) return;
  if (manifest.versionCode <= cur_versionCode) {
    if (!update_flag) return;
    // The newest manifest names no newer version: an older offer no longer stands.
    logger->info("update: the offer of version %s is withdrawn: the update host names no newer version now",
                 local(update_version).constData());
    update_flag = false;
    update_version.clear();
    newUrl.clear();
    m_manifest = {};
    m_signature.clear();
    return;
  }
  if (!update_flag) debugStreamLine(log4cpp::Priority::INFO, "we found the new version data");
  update_flag = true;
  update_version = manifest.version;
  newUrl = url;
  m_manifest = manifest;
  m_signature = signature;
}

void Http::refuseDownload(const QString& why, DownloadEnd end) {
  logger->error("[UPDATE ERROR] download refused: %s", local(why).constData());
  m_end = end;
  emit fileDownloadfinish();
}

QString Http::stalenessRefusal(const UpdateManifest& manifest) {
  const auto text = [](qint64 seconds) {
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC).toString(Qt::ISODate);
  };
  if (const qint64 newest = m_record.newest(); manifest.issued < newest)
    return QStringLiteral(
               "the update's manifest was issued %1, before the newest one taken (%2): an old answer")
        .arg(text(manifest.issued), text(newest));
  const qint64 now = QDateTime::currentSecsSinceEpoch();
  if (now - manifest.issued > kManifestMaxAge.count())
    return QStringLiteral("the update's manifest was issued %1, more than %2 days before now (%3)")
        .arg(text(manifest.issued))
        .arg(deployment::kUpdateManifestMaxAgeDays)
        .arg(text(now));
  return {};
}

QString Http::manifestRefusal(const UpdateManifest& manifest, const QByteArray& signature) {
  QString why;
  if (!manifest.usable(signatureRequired(), why)) return why;
  if (!manifest.ours(QString::fromLatin1(deployment::kUpdatePackage), why)) return why;
  if (!signatureRequired()) return {};
  std::string failure;
  if (!verifySignature(manifest.signedText().toStdString(), signature.toStdString(),
                       m_signingKeyPem.toStdString(), failure))
    return QStringLiteral("the update's manifest: ") + QString::fromStdString(failure);
  // The signed time: no older than what was taken, no older than the maximum age.
  return stalenessRefusal(manifest);
}

void Http::startDownLoad() {
  if (m_download) return;
  m_end = DownloadEnd::Failed;
  fileName_only.clear();
  m_fileName.clear();
  if (!update_flag) return refuseDownload(QStringLiteral("no update was found"));
  if (!onUpdateHost(newUrl))
    return refuseDownload(QStringLiteral("the package is not on the update host over https"),
                          DownloadEnd::AddressRefused);
  const QString name = newUrl.path(QUrl::FullyDecoded).section(QLatin1Char('/'), -1);
  if (!UpdateTempDir::isPackageName(name))
    return refuseDownload(QStringLiteral("the package's file name is not acceptable"),
                          DownloadEnd::AddressRefused);
  // The package folder is taken at the first download (again when it could not be taken before).
  if (!dir || dir->path().isEmpty()) {
    dir.reset();
    dir = std::make_unique<UpdateTempDir>();
    update_tmp_dir = dir->path();
  }
  if (update_tmp_dir.isEmpty())
    return refuseDownload(QStringLiteral("no update folder") +
                          (dir->refusal().isEmpty() ? QString() : QStringLiteral(": ") + dir->refusal()));
  if (const QString why = manifestRefusal(m_manifest, m_signature); !why.isEmpty())
    return refuseDownload(why);
  if (m_ending) return refuseDownload(QStringLiteral("the program is ending"));
  fileName_only = name;
  m_fileName = update_tmp_dir + QLatin1Char('/') + fileName_only;
  closePackage();
  m_downloadDigest.clear();
  // Opened once, in the folder, without following links; written through this descriptor, and the
  // same descriptor is read again before dpkg runs.
  m_packageFd = dir->createFile(fileName_only);
  if (m_packageFd < 0) {
    const QString why = QString::fromLocal8Bit(std::strerror(errno));
    dir->removeFile(fileName_only);
    return refuseDownload(QStringLiteral("the package file cannot be written: ") + why);
  }
  m_written = 0;
  m_limit = m_downloadBound;
  m_limitIsRoom = false;
  m_hash.reset();
  m_progressClock.invalidate();
  m_download = new UpdateHostGet(newUrl, m_headDeadline, this);
  connect(m_download, &UpdateHostGet::headReceived, this, &Http::onDownloadHead);
  connect(m_download, &UpdateHostGet::bodyData, this, &Http::onReadyRead);
  connect(m_download, &UpdateHostGet::finished, this, &Http::onfinishedRequest);
  if (!m_stallTimer) {
    const auto singleShot = [this](void (Http::*slot)()) {
      auto* timer = new QTimer(this);
      timer->setSingleShot(true);
      timer->setTimerType(Qt::PreciseTimer);
      connect(timer, &QTimer::timeout, this, slot);
      return timer;
    };
    m_stallTimer = singleShot(&Http::onStalled);
    m_deadlineTimer = singleShot(&Http::onOverdue);
    m_progressTimer = singleShot(&Http::reportProgress);
  }
  m_stallTimer->start(m_stallTimeout);
  m_deadlineTimer->start(m_downloadDeadline);
  m_download->start();
}

void Http::onDownloadHead() {
  const HttpResponseReader& response = m_download->response();
  if (!successStatus(response.status()))
    return abandonDownload(QStringLiteral("download failed: status %1").arg(response.status()));
  const qint64 length = response.contentLength();
  // What the folder's file system can take: the space ordinary users may use (root's reserve left
  // alone) less a margin for everyone else.
  const qint64 available = QStorageInfo(update_tmp_dir).bytesAvailable();
  const qint64 room = std::max<qint64>(0, available - kFreeSpaceMargin);
  if (length < 0) {
    // Nothing announced: the download stops where it would pass the room.
    if (room < m_limit) {
      m_limit = room;
      m_limitIsRoom = true;
    }
    return;
  }
  if (length > m_downloadBound)
    return abandonDownload(QStringLiteral("the announced length %1 is above the bound of %2 bytes")
                               .arg(length)
                               .arg(m_downloadBound));
  if (length > room)
    return abandonDownload(
        QStringLiteral("the announced length %1 is above the free space of %2 bytes less a margin of %3")
            .arg(length)
            .arg(available)
            .arg(kFreeSpaceMargin),
        DownloadEnd::NoSpace);
  m_limit = length;
}

void Http::onReadyRead(const QByteArray& piece) {
  if (!m_download || m_packageFd < 0) return;
  m_stallTimer->start(m_stallTimeout);
  if (m_written + piece.size() > m_limit)
    return abandonDownload(
        QStringLiteral("the download passes %1 bytes%2")
            .arg(m_limit)
            .arg(m_limitIsRoom ? QStringLiteral(", the free space less a margin of %1").arg(kFreeSpaceMargin)
                               : QString()),
        m_limitIsRoom ? DownloadEnd::NoSpace : DownloadEnd::Failed);
  for (qsizetype done = 0; done < piece.size();) {
    const ssize_t n = ::pwrite(m_packageFd, piece.constData() + done,
                               static_cast<size_t>(piece.size() - done), m_written + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The system's own reason: a full disk is named as such.
      const int error = n < 0 ? errno : ENOSPC;
      return abandonDownload(QStringLiteral("the package file cannot be written: %1")
                                 .arg(QString::fromLocal8Bit(std::strerror(error))),
                             error == ENOSPC || error == EDQUOT ? DownloadEnd::NoSpace : DownloadEnd::Failed);
    }
    done += n;
  }
  m_hash.addData(piece);
  m_written += piece.size();
  // Reported from here, as the bytes are stored, at most once per interval; what arrives inside an
  // interval is reported at its end, so that the card shows what came even when the host then stops.
  if (!m_progressClock.isValid() || m_progressClock.hasExpired(kProgressIntervalMs))
    reportProgress();
  else if (!m_progressTimer->isActive())
    m_progressTimer->start(static_cast<int>(kProgressIntervalMs - m_progressClock.elapsed()));
}

void Http::reportProgress() {
  m_progressTimer->stop();
  if (!m_download) return;
  m_progressClock.start();
  ondownloadReplyProgress(m_written, m_download->response().contentLength());
}

void Http::onStalled() {
  if (!m_download) return;
  logger->error("[UPDATE ERROR] download stalled: no data for %s", durationText(m_stallTimeout).constData());
  m_end = DownloadEnd::Stalled;
  stopDownLoad();
}

void Http::onOverdue() {
  if (!m_download) return;
  logger->error("[UPDATE ERROR] download stopped: it did not end within %s (%lld bytes arrived)",
                durationText(m_downloadDeadline).constData(), static_cast<long long>(m_written));
  m_end = DownloadEnd::Overdue;
  stopDownLoad();
}

void Http::abandonDownload(const QString& why, DownloadEnd end) {
  logger->error("[UPDATE ERROR] download stopped: %s", local(why).constData());
  m_end = end;
  stopDownLoad();
}

void Http::ondownloadReplyProgress(qint64 received, qint64 total) {
  debugStreamLinef(log4cpp::Priority::DEBUG, "data download byte: %lld total: %lld",
                   static_cast<long long>(received), static_cast<long long>(total));
  emit fileDownloadProgress(received, total);
}

void Http::onfinishedRequest() {
  if (!m_download) return;
  if (m_written > 0) reportProgress();
  DownloadEnd end = DownloadEnd::Verified;
  const QString why = downloadRefusal(end);
  if (!why.isEmpty()) logger->error("[UPDATE ERROR] %s", local(why).constData());
  m_end = end;
  if (why.isEmpty()) m_downloadDigest = m_hash.result().toHex();
  stopDownLoad();
}

// Why the ended download is not the package the update names; empty when it is. A cut body is named
// as such.
QString Http::downloadRefusal(DownloadEnd& end) const {
  end = DownloadEnd::Failed;
  const HttpResponseReader& response = m_download->response();
  const qint64 announced = response.contentLength();
  const QString failure = m_download->failure();
  const QString incomplete = QStringLiteral("download incomplete: %1 of %2 bytes")
                                 .arg(m_written)
                                 .arg(announced >= 0 ? QString::number(announced) : QStringLiteral("?"));
  if (!failure.isEmpty())
    return response.headComplete() && m_written < announced ? incomplete
                                                            : QStringLiteral("download failed: ") + failure;
  if (m_written == 0) return incomplete;
  const QByteArray digest = m_hash.result().toHex();
  if (!m_manifest.sha256.isEmpty() && digest != m_manifest.sha256) {
    end = DownloadEnd::WrongDigest;
    return QStringLiteral("package refused: the digest does not match");
  }
  end = DownloadEnd::Verified;
  return {};
}

void Http::stopDownLoad() {
  UpdateHostGet* download = m_download;
  if (!download) return;
  m_download = nullptr;
  m_stallTimer->stop();
  m_deadlineTimer->stop();
  m_progressTimer->stop();
  download->disconnect(this);
  download->abort();
  download->deleteLater();
  // Whatever is not the verified package goes at once, a partial file included.
  if (m_end != DownloadEnd::Verified) {
    closePackage();
    if (!fileName_only.isEmpty() && dir) dir->removeFile(fileName_only);
  }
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
