#include "app/update_installer.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStringList>

#include <log4cpp/Category.hh>

#include "dataplane/config.h"
#include "dataplane/console_line.h"
#include "widgets/desktop_tip.h"
#include "widgets/http.h"

namespace update_installer {

QString& dpkgProgram() {
  static QString program = QStringLiteral("/usr/bin/dpkg");
  return program;
}

bool install(const QString& package, int timeoutMs) {
  QProcess dpkg;
  dpkg.setProcessChannelMode(QProcess::MergedChannels);
  const QStringList arguments{QStringLiteral("-i"), package};
  logger->info("update cmd is %s -i %s", dpkgProgram().toLocal8Bit().constData(), package.toLocal8Bit().constData());
  dpkg.start(dpkgProgram(), arguments);
  if (!dpkg.waitForStarted(timeoutMs)) {
    logger->error("[UPDATE ERROR] the installer did not start: %s", dpkg.errorString().toLocal8Bit().constData());
    return false;
  }
  const bool ended = dpkg.waitForFinished(timeoutMs);
  const QByteArray output = dpkg.readAll();
  if (!output.isEmpty()) logger->info("update installer output: %s", output.constData());
  if (!ended) {
    dpkg.kill();
    dpkg.waitForFinished(5000);
    logger->error("[UPDATE ERROR] the installer did not end within %d ms", timeoutMs);
    return false;
  }
  const bool ok = dpkg.exitStatus() == QProcess::NormalExit && dpkg.exitCode() == 0;
  if (ok)
    logger->info("update installer exit status 0");
  else
    logger->error("[UPDATE ERROR] the installer ended with status %d%s", dpkg.exitCode(),
                  dpkg.exitStatus() == QProcess::CrashExit ? " (crashed)" : "");
  return ok;
}

QString failureText() {
  return QCoreApplication::translate("CUpdateProgress", "Update failed, please try again later.");
}

bool installDownloaded() {
  const QString path = Http::getInstance()->verifiedPackagePath();
  // The path on the debug stream and a line of its own in the log, both for someone watching.
  debugStreamLine(log4cpp::Priority::DEBUG, "file_path = " + path.toStdString());
  logger->info("update file_path is %s", path.toLocal8Bit().constData());
  if (!path.isEmpty() && install(path)) return true;
  CRDesktopTip::showTip({failureText()}, 5);
  return false;
}

}  // namespace update_installer
