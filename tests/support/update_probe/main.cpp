// The update flow of the window without the window: one version check, the download of what it
// found, and the installation, as the window runs them. Started by the update tests inside the
// client's network namespace (and a private mount namespace for the real installation).
//
//   edge-update-probe --dir DIR [--dpkg PROGRAM] [--version-code N]
//       [--no-signing-key] [--install-bound MS] [--download-bound BYTES] [--die-during-download]
//       [--check-timeout MS] [--head-deadline MS] [--stall-timeout MS] [--download-deadline MS]
//       [--checks N] [--left-in-part] [--term-when FILE] [--kill-when FILE] [--swap-package FILE]
//       [--overwrite-package FILE]
//
// --version-code is the running client's version code (210020 unless given); --no-signing-key
// stands for a deployment that names no update signing key; --die-during-download kills the probe
// (SIGKILL, no clean-up) once the first bytes of the package arrived; the time options replace the
// update client's bounds; --checks sends up to N version checks, one after the other, until one
// finds an update (one unless given). --left-in-part only runs the start's question to dpkg's
// database (ends with 5 when it named a package left in part, after printing the tip, else 0);
// --term-when sends the probe SIGTERM once FILE exists (a client ended during an installation), and
// --kill-when SIGKILL;
// --swap-package puts FILE in the downloaded package's place (a new file renamed over it) and
// --overwrite-package writes FILE's bytes into the downloaded file itself, both between the
// download's end and the installation. The package folder is EDGE_PROBE_UPDATE_DIR (required: the probe
// never takes the machine's own) and the record of the newest manifest EDGE_PROBE_RECORD_DIR (DIR/record
// unless given); the client program itself takes neither from its environment.
//
// Prints "DIR <path>" (its temporary directory) at start, "FILE <name>" once the download ended and
// "PACKAGE kept" or "PACKAGE gone" (whether the downloaded file is still there),
// "TIP <text>" when the user would see a tip, and "PEAK_KB <kB>" (the most memory the process held,
// VmHWM) at its end, which is 0 when the package was installed, 2 when the installation failed, 3
// when the download was refused or not usable, 4 when no update was found.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTimer>

#include "app/update_installer.h"
#include "base/signal_manager.h"
#include "dataplane/base/config.h"
#include "update/manifest_record.h"
#include "update/package_installation.h"
#include "update/process_group.h"
#include "update/update_client.h"
#include "update/update_temp_dir.h"
#include "widgets/desktop_tip.h"
#include "widgets/gui_resources.h"

// Qt's TLS backend may still hold a session of a connection the server cut off when the program
// ends (it is freed by the network thread, which exit does not wait for): those OpenSSL objects are
// Qt's, not the update flow's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so.3\n"; }

namespace {

QString option(const QStringList& args, const QString& name, const QString& fallback = QString()) {
  const qsizetype at = args.indexOf(name);
  return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
}

std::chrono::milliseconds milliseconds(const QStringList& args, const QString& name) {
  return std::chrono::milliseconds(option(args, name).toLongLong());
}

// The most memory the process held so far, in kB (VmHWM); -1 when /proc does not say.
long long peakKilobytes() {
  QFile status(QStringLiteral("/proc/self/status"));
  if (!status.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : status.readAll().split('\n'))
    if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  registerGuiResources();
  QApplication app(argc, argv);
  const QStringList args = app.arguments();
  const QByteArray dir = option(args, "--dir", "/tmp").toLocal8Bit();
  config_path_init(dir.constData());
  initLog4cpp();
  CRDesktopTip::setMode(CRDesktopTip::NoAnimation);

  const QString updateDir = qEnvironmentVariable("EDGE_PROBE_UPDATE_DIR");
  if (updateDir.isEmpty()) {
    std::fprintf(stderr, "edge-update-probe: EDGE_PROBE_UPDATE_DIR names no package folder\n");
    return 64;
  }
  UpdateTempDir::setFolderPath(updateDir);
  const QString recordDir = qEnvironmentVariable("EDGE_PROBE_RECORD_DIR");
  ManifestRecord::setFolderPath(recordDir.isEmpty() ? QString::fromLocal8Bit(dir) + QStringLiteral("/record")
                                                    : recordDir);
  Http* http = Http::getInstance();
  std::printf("DIR %s\n", UpdateTempDir::folderPath().toLocal8Bit().constData());
  std::fflush(stdout);
  if (args.contains("--dpkg")) package_installation::dpkgProgram() = option(args, "--dpkg");
  if (args.contains("--no-signing-key")) http->setSigningKeyPem({});
  if (args.contains("--install-bound"))
    package_installation::installBound() = milliseconds(args, "--install-bound");
  if (args.contains("--download-bound"))
    http->setDownloadBound(option(args, "--download-bound").toLongLong());
  if (args.contains("--check-timeout")) http->setCheckTimeout(milliseconds(args, "--check-timeout"));
  if (args.contains("--head-deadline")) http->setHeadDeadline(milliseconds(args, "--head-deadline"));
  if (args.contains("--stall-timeout")) http->setStallTimeout(milliseconds(args, "--stall-timeout"));
  if (args.contains("--download-deadline"))
    http->setDownloadDeadline(milliseconds(args, "--download-deadline"));
  GroupedProcess::supervisorProgram() = QStringLiteral(EDGE_INSTALL_SUPERVISOR);
  http->setCurVersion(option(args, "--version-code", "210020").toInt());

  // Checks, one after the other, until one finds an update (as the window's timer does).
  const int checks = std::max(1, option(args, "--checks", "1").toInt());
  QObject::connect(http, &Http::checkFinished, [http, checks, done = 0]() mutable {
    if (http->hasDownload()) return http->startDownLoad();
    if (++done >= checks) return QCoreApplication::exit(4);
    QTimer::singleShot(0, http, &Http::sendGetRequest);
  });
  if (args.contains("--die-during-download")) {
    // Dies once the first bytes are in the file (they are written just after the progress report).
    auto* watch = new QTimer(&app);
    QObject::connect(watch, &QTimer::timeout, [http] {
      if (QFileInfo(http->update_tmp_dir + QLatin1Char('/') + http->getDownloadFileName()).size() > 0)
        ::kill(::getpid(), SIGKILL);
    });
    QObject::connect(http, &Http::fileDownloadProgress, [watch](qint64 received, qint64) {
      if (received > 0) watch->start(10);
    });
  }
  if (args.contains("--left-in-part")) {
    update_installer::checkLeftInPart([](bool leftInPart) {
      CRDesktopTip* tip = CRDesktopTip::current();
      std::printf("TIP %s\n", tip ? tip->contentText().toUtf8().constData() : "");
      std::fflush(stdout);
      QCoreApplication::exit(leftInPart ? 5 : 0);
    });
    const int status = app.exec();
    return status;
  }
  for (const auto& [name, signal] : {std::pair{"--term-when", SIGTERM}, std::pair{"--kill-when", SIGKILL}}) {
    if (!args.contains(name)) continue;
    auto* watch = new QTimer(&app);
    const QString file = option(args, name);
    QObject::connect(watch, &QTimer::timeout, [watch, file, signal = signal] {
      if (!QFileInfo::exists(file)) return;
      watch->stop();
      ::kill(::getpid(), signal);
    });
    watch->start(20);
  }
  const QString swap = option(args, "--swap-package");
  const QString overwrite = option(args, "--overwrite-package");
  QObject::connect(http, &Http::fileDownloadfinish, [http, swap, overwrite] {
    const QString name = http->getDownloadFileName();
    const QString package = http->verifiedPackagePath();
    if (!package.isEmpty() && !swap.isEmpty()) {
      QFile::copy(swap, package + ".swap");
      std::rename((package + ".swap").toLocal8Bit().constData(), package.toLocal8Bit().constData());
    }
    if (!package.isEmpty() && !overwrite.isEmpty()) {
      QFile from(overwrite);
      QFile to(package);
      if (from.open(QIODevice::ReadOnly) && to.open(QIODevice::WriteOnly | QIODevice::Truncate))
        to.write(from.readAll());
    }
    const bool kept = !name.isEmpty() && QFileInfo::exists(http->update_tmp_dir + QLatin1Char('/') + name);
    std::printf("FILE %s\nPACKAGE %s\n", name.toLocal8Bit().constData(), kept ? "kept" : "gone");
    std::fflush(stdout);
    const bool refused = http->verifiedPackagePath().isEmpty();
    update_installer::installDownloaded([refused](bool installed) {
      if (installed) return QCoreApplication::exit(0);
      // The program goes on after a failure: the tip is up while its event loop keeps running.
      QTimer::singleShot(200, [refused] {
        CRDesktopTip* tip = CRDesktopTip::current();
        std::printf("TIP %s\n", tip ? tip->contentText().toUtf8().constData() : "");
        std::fflush(stdout);
        QCoreApplication::exit(refused ? 3 : 2);
      });
    });
  });
  QTimer::singleShot(0, http, &Http::sendGetRequest);
  const int status = app.exec();
  std::printf("PEAK_KB %lld\n", peakKilobytes());
  std::fflush(stdout);
  // As the program's main: a signal taken meanwhile ends the process from the watcher.
  CLinuxSignalManager::stopWatching();
  return status;
}
