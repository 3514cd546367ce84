// The process-wide update client: asks the update host whether a newer client exists, downloads the
// package it names into the package folder (UpdateTempDir, taken at the first download) while
// reporting progress, and checks the package before anyone installs it; dpkg gets the file through
// the same descriptor. The newest manifest taken decides the offer: one that names a newer version
// replaces it, one that names none withdraws it (a running download keeps its own).
// Every exchange with the update host is bounded: its head (UpdateHostGet), the version check's
// answer in size and time, the download in size, in the time without data and in its whole time.
// Also offers the reachability check the SMS-code button uses.
#pragma once

#include <chrono>
#include <memory>

#include <QByteArray>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QUrl>

#include "edge_deployment.h"
#include "update/manifest_record.h"
#include "update/update_manifest.h"

class QTimer;
class UpdateHostGet;
class UpdateTempDir;

class Http : public QObject {
  Q_OBJECT

 public:
  static Http* getInstance();
  ~Http() override;

  // How a download ended.
  enum class DownloadEnd {
    Verified,        // complete, within its bounds, and the digest the update names (when it names one)
    Failed,          // refused before it started, cut, too large, or not the package the update names
    AddressRefused,  // the download address is not one the client takes (trying again cannot help)
    WrongDigest,     // what arrived is not the package the update names (trying again cannot help)
    NoSpace,         // the package folder's file system has no room for it
    Stalled,         // no byte arrived for the stall time-out
    Overdue,         // it had not ended when the whole download's deadline passed
  };
  // How the last version check that ended went.
  enum class CheckResult {
    None,      // no check has ended yet
    Answered,  // the update host told the latest version, in a manifest that passed every check
    Failed,    // no usable answer: no connection, an error status, a time-out, an unusable or
               // unverified answer
  };

  // The production bounds; tests shorten the times with the setters below.
  static constexpr std::chrono::milliseconds kCheckTimeout{15000};
  // From the connection to the end of the answer's head (check and download).
  static constexpr std::chrono::milliseconds kHeadDeadline{5000};
  // A download with no byte for this long is abandoned.
  static constexpr std::chrono::milliseconds kStallTimeout{30000};
  // A download that has not ended this long after it started is abandoned, however it trickles.
  static constexpr std::chrono::milliseconds kDownloadDeadline{20 * 60 * 1000};
  // No package is larger than this (nor than the free space of the package folder less the margin).
  static constexpr qint64 kDownloadBound = 512LL * 1024 * 1024;
  // What a download leaves free of the space ordinary users may use on the folder's file system.
  static constexpr qint64 kFreeSpaceMargin = 8LL * 1024 * 1024;
  // The oldest a signed manifest may be, counted from the time it names (the deployment's setting).
  static constexpr std::chrono::seconds kManifestMaxAge{std::chrono::hours(24) *
                                                       deployment::kUpdateManifestMaxAgeDays};
  // A version check's answer is a small JSON object (well under 1 KiB); a larger one is refused.
  static constexpr qsizetype kCheckAnswerBound = 64 * 1024;
  // At most this much of an answer goes to the log.
  static constexpr qsizetype kLoggedAnswerBound = 1024;

  // True when the reachability probe found the network usable. Runs the probe on a thread that
  // lives for this call and waits for it in a local event loop (the GUI stays live).
  bool isNetworkOnline();

  void setCurVersion(int versionCode) { cur_versionCode = versionCode; }
  int currentVersion() const { return cur_versionCode; }

  // Starts one version check and returns at once; its end is signalled by checkFinished(). Does
  // nothing while a check is still running, so two never overlap.
  void sendGetRequest();
  bool checkRunning() const { return m_check != nullptr; }
  CheckResult lastCheckResult() const { return m_lastCheck; }

  bool hasDownload() const { return update_flag; }
  QString getDownloadVer() const { return update_version; }
  QString getDownloadFileName() const { return fileName_only; }

  // What the reply that found the update names about its package.
  const UpdateManifest& updateManifest() const { return m_manifest; }

  // Starts downloading the package that the reply which found the update named. A URL that is not
  // https on the update host, a file name the client does not accept, an unusable package
  // folder, a manifest that names another package, platform or architecture than this client's,
  // or (when the deployment names a signing key) a manifest without a valid signature, older than
  // the newest taken or past its maximum age refuse the download: it then ends at once
  // (fileDownloadfinish) with nothing to install. The package folder is taken here, at the first
  // download (and again after one that could not be taken).
  void startDownLoad();
  // Ends the running download (also its normal end) and emits fileDownloadfinish().
  void stopDownLoad();

  // The package of the last download when it ended verified; empty otherwise (the file is then gone).
  QString verifiedPackagePath() const { return m_end == DownloadEnd::Verified ? m_fileName : QString(); }
  // The verified package for dpkg: a new read-only descriptor (close-on-exec) of the very file
  // written, opened through the descriptor it was written by, never its path, with the size and
  // SHA-256 (hex) it had when it was checked. `fd` is -1, and `why` says why, when there is none or
  // the folder's entry is no longer that file. The caller closes the descriptor.
  struct CheckedPackage {
    int fd = -1;
    qint64 size = 0;
    QByteArray sha256;
  };
  CheckedPackage reopenVerifiedPackage(QString& why) const;
  // The temporary folder dpkg and dpkg-deb are given, inside the package folder.
  QString packageTempPath() const;
  // The package folder's locked descriptor (UpdateTempDir::lockDescriptor), -1 when there is none:
  // an installation's supervisor holds it until the installation has ended.
  int packageFolderLock() const;
  DownloadEnd lastDownloadEnd() const { return m_end; }
  bool downloadRunning() const { return m_download != nullptr; }

  // While suspended, sendGetRequest sends nothing (tests that build the window without an update
  // service keep it from looking for one).
  void suspendChecks(bool suspended) { m_checksSuspended = suspended; }

  // The time bounds above, for the exchanges started afterwards.
  void setCheckTimeout(std::chrono::milliseconds timeout) { m_checkTimeout = timeout; }
  void setHeadDeadline(std::chrono::milliseconds deadline) { m_headDeadline = deadline; }
  void setStallTimeout(std::chrono::milliseconds timeout) { m_stallTimeout = timeout; }
  void setDownloadDeadline(std::chrono::milliseconds deadline) { m_downloadDeadline = deadline; }
  // Version checks not yet released (an ended or abandoned check releases its own).
  int heldCheckReplies() const;

  // The key update manifests must be signed with: the deployment's unless a test replaces it (an
  // empty key stands for a deployment that names none).
  void setSigningKeyPem(const QByteArray& pem) { m_signingKeyPem = pem; }
  // The largest package accepted (kDownloadBound unless a test lowers it).
  void setDownloadBound(qint64 bytes) { m_downloadBound = bytes; }

  // Path of the package folder once a download has taken it; empty before and when it cannot be
  // used (downloads are then refused).
  QString update_tmp_dir;

 signals:
  void fileDownloadProgress(qint64 received, qint64 total);
  void fileDownloadfinish();
  void checkNetworkState();
  // A version check ended (answered, failed or timed out).
  void checkFinished();

 private slots:
  // Reports the bytes stored so far and the announced total (-1 when none was announced).
  void ondownloadReplyProgress(qint64 received, qint64 total);
  void onfinishedRequest();
  void onReadyRead(const QByteArray& piece);

 private:
  Http();
  void onCheckHead();
  void onCheckData(const QByteArray& piece);
  void onCheckTimeout();
  // Ends the running check: answered when `failure` is empty, else failed for that reason.
  void endCheck(const QString& failure);
  void releaseNetwork();
  // Why the body is no usable version answer; empty when it is one (whether or not it names a newer
  // version). Only an answer whose manifest passes every check is usable, "no update" included.
  QString readAnswer(const QByteArray& body);
  bool signatureRequired() const { return !m_signingKeyPem.isEmpty(); }
  // Why a manifest may not be taken; empty when it may.
  QString manifestRefusal(const UpdateManifest& manifest, const QByteArray& signature);
  // Why a signed manifest is not fresh: older than the newest taken, or past its maximum age.
  QString stalenessRefusal(const UpdateManifest& manifest);
  // The answer's manifest, taken: it decides the offer.
  void takeManifest(const UpdateManifest& manifest, const QByteArray& signature, const QUrl& url);
  void onDownloadHead();
  void reportProgress();
  void onStalled();
  void onOverdue();
  // Ends the running download as failed (or as `end` says): logs why, and the file goes.
  void abandonDownload(const QString& why, DownloadEnd end = DownloadEnd::Failed);
  QString downloadRefusal(DownloadEnd& end) const;
  void refuseDownload(const QString& why, DownloadEnd end = DownloadEnd::Failed);
  void closePackage();

  QString m_fileName;
  QString fileName_only;
  QUrl newUrl;
  UpdateManifest m_manifest;      // what the reply that found the update names
  QByteArray m_signature;         // base64 signature of the manifest, from the same reply
  QByteArray m_signingKeyPem;
  UpdateHostGet* m_download = nullptr;
  QTimer* m_stallTimer = nullptr;
  QTimer* m_deadlineTimer = nullptr;
  QTimer* m_progressTimer = nullptr;  // a report held back by the interval, sent at its end
  QCryptographicHash m_hash{QCryptographicHash::Sha256};
  qint64 m_written = 0;
  QElapsedTimer m_progressClock;  // since the last progress report
  static constexpr qint64 kProgressIntervalMs = 100;
  qint64 m_limit = 0;  // the most bytes this download may bring
  bool m_limitIsRoom = false;  // the limit is the folder's free space less the margin
  int m_packageFd = -1;        // the package file, open from its creation until the next download
  QByteArray m_downloadDigest;  // of the verified package's bytes as they arrived (hex)
  qint64 m_downloadBound = kDownloadBound;
  DownloadEnd m_end = DownloadEnd::Failed;
  std::unique_ptr<UpdateTempDir> dir;  // taken at the first download
  ManifestRecord m_record;
  QString update_version;
  int cur_versionCode = 0;
  bool update_flag = false;
  bool updateTimeout = false;
  CheckResult m_lastCheck = CheckResult::None;
  UpdateHostGet* m_check = nullptr;
  QByteArray m_checkBody;
  QTimer* m_checkTimer = nullptr;
  std::chrono::milliseconds m_checkTimeout = kCheckTimeout;
  std::chrono::milliseconds m_headDeadline = kHeadDeadline;
  std::chrono::milliseconds m_stallTimeout = kStallTimeout;
  std::chrono::milliseconds m_downloadDeadline = kDownloadDeadline;
  bool m_checksSuspended = false;
  bool m_ending = false;  // the program is ending: nothing new starts
};
