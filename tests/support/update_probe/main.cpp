// The update flow of the window without the window: one version check, the download of what it
// found, and the installation, as the window runs them. Started by the update tests inside the
// client's network namespace (and a private mount namespace for the real installation).
//
//   edge-update-probe --dir DIR [--tmpdir PATH] [--dpkg PROGRAM]
//
// Prints "FILE <name>" once the download ended, "TIP <text>" when the user would see a tip, and
// ends with 0 when the package was installed, 2 when the installer failed, 3 when the download was
// refused or not usable, 4 when no update was found.
#include <cstdio>

#include <QApplication>
#include <QStringList>
#include <QTimer>

#include "app/update_installer.h"
#include "dataplane/config.h"
#include "widgets/desktop_tip.h"
#include "widgets/gui_resources.h"
#include "widgets/http.h"

// Qt's TLS backend may still hold a session of a connection the server cut off when the program
// ends (it is freed by the network thread, which exit does not wait for): those OpenSSL objects are
// Qt's, not the update flow's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so.3\n"; }

namespace {

QString option(const QStringList& args, const QString& name, const QString& fallback = QString()) {
  const qsizetype at = args.indexOf(name);
  return at >= 0 && at + 1 < args.size() ? args.at(at + 1) : fallback;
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

  Http* http = Http::getInstance();
  if (args.contains("--tmpdir")) http->update_tmp_dir = option(args, "--tmpdir");
  if (args.contains("--dpkg")) update_installer::dpkgProgram() = option(args, "--dpkg");
  http->setCurVersion(210020);

  QObject::connect(http, &Http::checkFinished, [http] {
    if (!http->hasDownload()) return QCoreApplication::exit(4);
    http->startDownLoad();
  });
  QObject::connect(http, &Http::fileDownloadfinish, [http] {
    std::printf("FILE %s\n", http->getDownloadFileName().toLocal8Bit().constData());
    std::fflush(stdout);
    const bool refused = http->verifiedPackagePath().isEmpty();
    if (update_installer::installDownloaded()) return QCoreApplication::exit(0);
    // The program goes on after a failure: the tip is up while its event loop keeps running.
    QTimer::singleShot(200, [refused] {
      CRDesktopTip* tip = CRDesktopTip::current();
      std::printf("TIP %s\n", tip ? tip->contentText().toUtf8().constData() : "");
      std::fflush(stdout);
      QCoreApplication::exit(refused ? 3 : 2);
    });
  });
  QTimer::singleShot(0, http, &Http::sendGetRequest);
  return app.exec();
}
