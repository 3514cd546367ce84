// The process-wide update client: asks the update host whether a newer client exists, downloads the
// package it names into a private temporary directory while reporting progress, and checks the
// package before anyone installs it. Also offers the reachability check the SMS-code button uses.
#pragma once

#include <chrono>

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>

class QFile;
class QNetworkAccessManager;
class QNetworkRequest;
class QTimer;

class Http : public QObject {
  Q_OBJECT

 public:
  static Http* getInstance();
  ~Http() override;

  // True when the reachability probe found the network usable. Runs the probe on a thread that
  // lives for this call and waits for it in a local event loop (the GUI stays live).
  bool isNetworkOnline();

  void setCurVersion(int versionCode) { cur_versionCode = versionCode; }

  // Starts one version check and returns at once; its end is signalled by checkFinished(). Does
  // nothing while a check is still running, so two never overlap.
  void sendGetRequest();
  bool checkRunning() const { return m_checkReply != nullptr; }

  bool hasDownload() const { return update_flag; }
  QString getDownloadVer() const { return update_version; }
  QString getDownloadFileName() const { return fileName_only; }

  // Starts downloading the package that the reply which found the update named. A URL that is not
  // https on the update host, a file name the client does not accept or an unusable temporary
  // directory refuse the download: it then ends at once (fileDownloadfinish) with nothing to install.
  void startDownLoad();
  // Ends the running download (also its normal end) and emits fileDownloadfinish().
  void stopDownLoad();
  // A new file opened write-only (truncating) on path, or null when it cannot be opened.
  static QFile* openFileForWrite(const QString& path);

  // The package of the last download when it ended complete and checked (length, status, digest and
  // signature as the deployment asks); empty otherwise.
  QString verifiedPackagePath() const { return m_verified ? m_fileName : QString(); }
  bool downloadRunning() const { return download_reply != nullptr; }

  // While suspended, sendGetRequest sends nothing (tests that build the window without an update
  // service keep it from looking for one).
  void suspendChecks(bool suspended) { m_checksSuspended = suspended; }

  // How long a version check may wait for its answer (15 s; tests shorten it).
  void setCheckTimeout(std::chrono::milliseconds timeout) { m_checkTimeout = timeout; }

  // Path of the private temporary directory; empty when it could not be made (downloads are then
  // refused).
  QString update_tmp_dir;

 signals:
  void fileDownloadProgress(qint64 received, qint64 total);
  void fileDownloadfinish();
  void checkNetworkState();
  // A version check ended (answered, failed or timed out).
  void checkFinished();

 private slots:
  void ondownloadReplyProgress(qint64 received, qint64 total);
  void onfinishedRequest();
  void onReadyRead();
  void onError(QNetworkReply::NetworkError code);

 private:
  Http();
  void onCheckFinished();
  void onCheckTimeout();
  void endCheck();
  void releaseNetwork();
  void parsehttpreply(const QByteArray& body);
  // A request to the update host: through the deployment's address when it names one, TLS checked
  // against the deployment's CA for the host's name, no redirects followed.
  QNetworkRequest updateHostRequest(QUrl url) const;
  bool downloadComplete(QNetworkReply* reply, qint64 written) const;
  void refuseDownload(const char* why);

  QNetworkAccessManager* m_netWorkManager = nullptr;
  QNetworkAccessManager* m_pHttpMgr = nullptr;
  QString m_fileName;
  QString fileName_only;
  QUrl newUrl;
  QByteArray m_packageSha256;     // hex digest named by the reply that found the update
  QByteArray m_packageSignature;  // base64 signature named by the same reply
  QFile* download_file = nullptr;
  QNetworkReply* download_reply = nullptr;
  qint64 m_written = 0;
  bool m_writeFailed = false;
  bool m_verified = false;
  QTemporaryDir dir;
  QString update_version;
  int cur_versionCode = 0;
  bool update_flag = false;
  bool updateTimeout = false;
  QNetworkReply* m_checkReply = nullptr;
  QTimer* m_checkTimer = nullptr;
  std::chrono::milliseconds m_checkTimeout{15000};
  bool m_checksSuspended = false;
};
