#include "app/update_installer.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMap>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <log4cpp/Category.hh>

#include "app/process_group.h"
#include "dataplane/config.h"
#include "dataplane/console_line.h"
#include "widgets/desktop_tip.h"
#include "widgets/http.h"

namespace update_installer {

namespace {

// Reading control fields and dpkg's database takes a moment; these bounds are generous.
constexpr std::chrono::milliseconds kQueryBound{60000};

QByteArray local(const QString& text) { return text.toLocal8Bit(); }

// "Name: value" lines of a control text. Continuation lines (a leading blank) belong to the field
// before; `folded` says whether there were any.
QMap<QByteArray, QByteArray> controlFields(const QByteArray& text, bool& folded) {
  QMap<QByteArray, QByteArray> fields;
  folded = false;
  for (const QByteArray& line : text.split('\n')) {
    if (line.isEmpty()) continue;
    if (line.startsWith(' ') || line.startsWith('\t')) {
      folded = true;
      continue;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon > 0) fields.insert(line.left(colon), line.mid(colon + 1).trimmed());
  }
  return fields;
}

// One installation: control fields, dpkg, dpkg's database; each step a grouped process.
class Installation : public QObject {
 public:
  Installation(QString package, UpdateManifest manifest, int runningCode, std::function<void(bool)> done)
      // A run the program leaves goes with the application object: it is waited for, up to the rest
      // of its bound, and only then ended (GroupedProcess's destructor).
      : QObject(QCoreApplication::instance()),
        m_package(std::move(package)), m_manifest(std::move(manifest)), m_runningCode(runningCode), m_done(std::move(done)) {
    connect(&m_step, &GroupedProcess::ended, this, &Installation::stepEnded);
    // Nobody answers a question: debconf takes its defaults instead of asking.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DEBIAN_FRONTEND"), QStringLiteral("noninteractive"));
    m_step.setEnvironment(environment);
  }

  void begin() {
    run(QStringLiteral("/usr/bin/dpkg-deb"), {QStringLiteral("-f"), m_package, QStringLiteral("Package"), QStringLiteral("Version")},
        kQueryBound, Step::Fields);
  }

  bool ended() const { return m_ended; }

  void waitForEnd() {
    QEventLoop loop;
    connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
    // Each step is bounded by its own time-out; this only guards the sum of them.
    QTimer::singleShot(installBound() + 2 * kQueryBound + 6 * GroupedProcess::kGrace, &loop, &QEventLoop::quit);
    loop.exec();
  }

 private:
  enum class Step { Fields, Install, Status };

  void run(const QString& program, const QStringList& arguments, std::chrono::milliseconds bound, Step step) {
    logger->info("update cmd is %s %s", local(program).constData(), local(arguments.join(QLatin1Char(' '))).constData());
    m_running = step;
    m_step.start(program, arguments, bound);
  }

  void stepEnded() {
    switch (m_running) {
      case Step::Fields: return fieldsRead();
      case Step::Install: return dpkgEnded();
      case Step::Status: return statusRead();
    }
  }

  // False, with the reason in the log, when the step did not end with status 0.
  bool stepSucceeded(const char* what) {
    if (!m_step.output().isEmpty()) logger->info("update installer output: %s", m_step.output().constData());
    if (m_step.succeeded()) return true;
    if (!m_step.started())
      logger->error("[UPDATE ERROR] %s did not start: %s", what, local(m_step.errorText()).constData());
    else if (m_step.timedOut())
      logger->error("[UPDATE ERROR] %s did not end within its bound", what);
    else
      logger->error("[UPDATE ERROR] %s ended with status %d%s", what, m_step.exitCode(), m_step.crashed() ? " (crashed)" : "");
    return false;
  }

  void fieldsRead() {
    if (!stepSucceeded("reading the package's control fields")) return end(false);
    bool folded = false;
    const QMap<QByteArray, QByteArray> fields = controlFields(m_step.output(), folded);
    const QByteArray name = fields.value("Package");
    const QByteArray version = fields.value("Version");
    if (folded || fields.size() != 2 || name != m_manifest.package.toUtf8() || version != m_manifest.version.toUtf8()) {
      logger->error("[UPDATE ERROR] package refused: it is %s %s, the update names %s %s", name.constData(), version.constData(),
                    m_manifest.package.toUtf8().constData(), m_manifest.version.toUtf8().constData());
      return end(false);
    }
    if (m_manifest.versionCode <= m_runningCode) {
      logger->error("[UPDATE ERROR] package refused: version code %d is not above the running %d", m_manifest.versionCode, m_runningCode);
      return end(false);
    }
    // A configuration file the user changed is kept, an untouched one updated: dpkg asks nothing.
    run(dpkgProgram(),
        {QStringLiteral("--refuse-downgrade"), QStringLiteral("--force-confdef"), QStringLiteral("--force-confold"),
         QStringLiteral("-i"), m_package},
        installBound(), Step::Install);
  }

  void dpkgEnded() {
    if (!stepSucceeded("the installer")) return end(false);
    logger->info("update installer exit status 0");
    // dpkg skips a package it refuses to downgrade and still ends with 0: its database tells.
    run(dpkgProgram(), {QStringLiteral("--status"), m_manifest.package}, kQueryBound, Step::Status);
  }

  void statusRead() {
    if (!stepSucceeded("reading the package's status")) return end(false);
    bool folded = false;
    const QMap<QByteArray, QByteArray> fields = controlFields(m_step.output(), folded);
    if (fields.value("Status") != "install ok installed" || fields.value("Version") != m_manifest.version.toUtf8()) {
      logger->error("[UPDATE ERROR] the package was not installed: dpkg reports version %s (%s)", fields.value("Version").constData(),
                    fields.value("Status").constData());
      return end(false);
    }
    logger->info("update installed: %s %s", m_manifest.package.toUtf8().constData(), m_manifest.version.toUtf8().constData());
    end(true);
  }

  void end(bool installed) {
    m_ended = true;
    if (!installed) CRDesktopTip::showTip({failureText()}, 5);
    // The callback may end the program's event loop; this object goes once it has returned.
    deleteLater();
    m_done(installed);
  }

  QString m_package;
  UpdateManifest m_manifest;
  int m_runningCode;
  std::function<void(bool)> m_done;
  GroupedProcess m_step;
  Step m_running = Step::Fields;
  bool m_ended = false;
};

QPointer<Installation> g_installation;

}  // namespace

QString& dpkgProgram() {
  static QString program = QStringLiteral("/usr/bin/dpkg");
  return program;
}

std::chrono::milliseconds& installBound() {
  static std::chrono::milliseconds bound{300000};
  return bound;
}

QString failureText() {
  return QCoreApplication::translate("CUpdateProgress", "Update failed, please try again later.");
}

QString stalledText() {
  return QCoreApplication::translate("CUpdateProgress", "The download stopped: nothing arrived for 30 seconds. Please try again later.");
}

void installDownloaded(std::function<void(bool)> done) {
  Http* http = Http::getInstance();
  const QString path = http->verifiedPackagePath();
  // The path on the debug stream and a line of its own in the log, both for someone watching.
  debugStreamLine(log4cpp::Priority::DEBUG, "file_path = " + path.toStdString());
  logger->info("update file_path is %s", path.toLocal8Bit().constData());
  if (path.isEmpty() || installing()) {
    const bool stalled = http->lastDownloadEnd() == Http::DownloadEnd::Stalled;
    CRDesktopTip::showTip({stalled ? stalledText() : failureText()}, 5);
    return done(false);
  }
  g_installation = new Installation(path, http->updateManifest(), http->currentVersion(), std::move(done));
  g_installation->begin();
}

bool installing() { return g_installation && !g_installation->ended(); }

void waitBeforeQuit() {
  if (!installing()) return;
  logger->info("exit waits for the running installation to end");
  g_installation->waitForEnd();
}

}  // namespace update_installer
