#include "update/package_installation.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QMap>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <log4cpp/Category.hh>

#include "dataplane/config.h"
#include "dataplane/console_line.h"
#include "edge_deployment.h"
#include "update/control_fields.h"
#include "update/process_group.h"
#include "update/update_client.h"

namespace package_installation {

namespace {

// Reading control fields and dpkg's database takes a moment; these bounds are generous.
constexpr std::chrono::milliseconds kQueryBound{60000};

QByteArray local(const QString& text) { return text.toLocal8Bit(); }

bool g_lastLeftInPart = false;

// One installation: control fields, dpkg, dpkg's database; each step a supervised process.
class Installation : public QObject {
 public:
  using Done = std::function<void(Outcome, const QString&)>;

  Installation(QString package, UpdateManifest manifest, int runningCode, Done done)
      // A run the program leaves goes with the application object: it is waited for, up to the rest
      // of its bound, and only then ended (GroupedProcess's destructor).
      : QObject(QCoreApplication::instance()),
        m_package(std::move(package)),
        m_manifest(std::move(manifest)),
        m_runningCode(runningCode),
        m_done(std::move(done)) {
    connect(&m_step, &GroupedProcess::ended, this, &Installation::stepEnded);
    // Nobody answers a question: debconf takes its defaults instead of asking.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DEBIAN_FRONTEND"), QStringLiteral("noninteractive"));
    // dpkg and dpkg-deb extract into the package folder, never below the caller's TMPDIR.
    environment.insert(QStringLiteral("TMPDIR"), Http::getInstance()->packageTempPath());
    m_step.setEnvironment(environment);
  }

  void begin() {
    run(QStringLiteral("/usr/bin/dpkg-deb"),
        {QStringLiteral("-f"), m_package, QStringLiteral("Package"), QStringLiteral("Version"),
         QStringLiteral("Architecture")},
        kQueryBound, Step::Fields);
  }

  bool ended() const { return m_ended; }
  // The running step's own bound left, and the bounds of the steps after it.
  QDeadlineTimer deadline() const {
    const int after = m_running == Step::Fields ? 2 : m_running == Step::Install ? 1 : 0;
    std::chrono::milliseconds later = after * GroupedProcess::longestRun(kQueryBound);
    if (m_running == Step::Fields) later += GroupedProcess::longestRun(installBound());
    return QDeadlineTimer(std::max<qint64>(0, m_stepDeadline.remainingTime()) + later.count());
  }

  void waitForEnd() {
    QEventLoop loop;
    connect(this, &QObject::destroyed, &loop, &QEventLoop::quit);
    // Each step is bounded by its own time-out; this only guards the sum of them.
    QTimer::singleShot(std::max<qint64>(0, deadline().remainingTime()), &loop, &QEventLoop::quit);
    loop.exec();
  }

 private:
  enum class Step { Fields, Install, Status };

  void run(const QString& program, const QStringList& arguments, std::chrono::milliseconds bound, Step step) {
    logger->info("update cmd is %s %s", local(program).constData(),
                 local(arguments.join(QLatin1Char(' '))).constData());
    m_running = step;
    m_stepDeadline = QDeadlineTimer(GroupedProcess::longestRun(bound));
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
    if (!m_step.errorOutput().isEmpty())
      logger->info("update installer errors: %s", m_step.errorOutput().constData());
    if (m_step.succeeded()) return true;
    if (!m_step.started())
      logger->error("[UPDATE ERROR] %s did not start: %s", what, local(m_step.errorText()).constData());
    else if (m_step.timedOut())
      logger->error("[UPDATE ERROR] %s did not end within its bound", what);
    else
      logger->error("[UPDATE ERROR] %s ended with status %d%s", what, m_step.exitCode(),
                    m_step.crashed() ? " (crashed)" : "");
    return false;
  }

  void fieldsRead() {
    if (!stepSucceeded("reading the package's control fields")) return end(Outcome::Failed);
    QMap<QByteArray, QByteArray> fields;
    QString why;
    if (!control_fields::parse(m_step.output(), false, fields, why) || fields.size() != 3) {
      logger->error("[UPDATE ERROR] package refused: its control fields are not plain (%s)",
                    why.isEmpty() ? "other fields than asked for" : local(why).constData());
      return end(Outcome::Failed);
    }
    const QByteArray name = fields.value("package");
    const QByteArray version = fields.value("version");
    const QByteArray architecture = fields.value("architecture");
    if (name != m_manifest.package.toUtf8() || version != m_manifest.version.toUtf8() ||
        architecture != m_manifest.architecture.toUtf8()) {
      logger->error("[UPDATE ERROR] package refused: it is %s %s (%s), the update names %s %s (%s)",
                    name.constData(), version.constData(), architecture.constData(),
                    m_manifest.package.toUtf8().constData(), m_manifest.version.toUtf8().constData(),
                    m_manifest.architecture.toUtf8().constData());
      return end(Outcome::Failed);
    }
    if (m_manifest.versionCode <= m_runningCode) {
      logger->error("[UPDATE ERROR] package refused: version code %d is not above the running %d",
                    m_manifest.versionCode, m_runningCode);
      return end(Outcome::Failed);
    }
    // The file dpkg opens by its path must still be the one checked, byte for byte.
    if (QString why; !Http::getInstance()->packageUnchanged(why)) {
      logger->error("[UPDATE ERROR] package refused: %s", local(why).constData());
      return end(Outcome::Failed);
    }
    // A configuration file the user changed is kept, an untouched one updated: dpkg asks nothing.
    run(dpkgProgram(),
        {QStringLiteral("--refuse-downgrade"), QStringLiteral("--force-confdef"),
         QStringLiteral("--force-confold"), QStringLiteral("-i"), m_package},
        installBound(), Step::Install);
  }

  void dpkgEnded() {
    m_installed = stepSucceeded("the installer");
    if (m_installed) logger->info("update installer exit status 0");
    // dpkg skips a package it refuses to downgrade and still ends with 0, and one that failed or was
    // cut may be left in part: its database tells. (A dpkg that never started changed nothing.)
    if (!m_step.started()) return end(Outcome::Failed);
    run(dpkgProgram(), {QStringLiteral("--status"), m_manifest.package}, kQueryBound, Step::Status);
  }

  void statusRead() {
    if (!stepSucceeded("reading the package's status")) return end(Outcome::Failed);
    QMap<QByteArray, QByteArray> fields;
    QString why;
    if (!control_fields::parse(m_step.output(), true, fields, why)) {
      logger->error("[UPDATE ERROR] the package's status cannot be read: %s", local(why).constData());
      return end(Outcome::Failed);
    }
    const QByteArray status = fields.value("status");
    const QByteArray version = fields.value("version");
    if (control_fields::leftInPart(status)) {
      logger->error("[UPDATE ERROR] the installation did not complete: dpkg reports %s %s (%s)",
                    m_manifest.package.toUtf8().constData(), version.constData(), status.constData());
      return end(Outcome::LeftInPart);
    }
    if (!m_installed) return end(Outcome::Failed);
    if (status != "install ok installed" || version != m_manifest.version.toUtf8()) {
      logger->error("[UPDATE ERROR] the package was not installed: dpkg reports version %s (%s)",
                    version.constData(), status.constData());
      return end(Outcome::Failed);
    }
    logger->info("update installed: %s %s", m_manifest.package.toUtf8().constData(),
                 m_manifest.version.toUtf8().constData());
    end(Outcome::Installed);
  }

  void end(Outcome outcome) {
    m_ended = true;
    g_lastLeftInPart = outcome == Outcome::LeftInPart;
    // The callback may end the program's event loop; this object goes once it has returned.
    deleteLater();
    m_done(outcome, m_manifest.package);
  }

  QString m_package;
  UpdateManifest m_manifest;
  int m_runningCode;
  Done m_done;
  GroupedProcess m_step;
  Step m_running = Step::Fields;
  QDeadlineTimer m_stepDeadline;
  bool m_installed = false;
  bool m_ended = false;
};

QPointer<Installation> g_installation;

// Asks dpkg's database, once, whether the client's own package was left in part.
class LeftInPartCheck : public QObject {
 public:
  using Done = std::function<void(bool, const QString&)>;

  explicit LeftInPartCheck(Done done)
      : QObject(QCoreApplication::instance()), m_done(std::move(done)) {
    connect(&m_step, &GroupedProcess::ended, this, &LeftInPartCheck::ended);
    m_step.start(dpkgProgram(), {QStringLiteral("--status"), m_package}, kQueryBound);
  }

 private:
  void ended() {
    QMap<QByteArray, QByteArray> fields;
    QString why;
    const bool leftInPart = m_step.succeeded() && control_fields::parse(m_step.output(), true, fields, why) &&
                            control_fields::leftInPart(fields.value("status"));
    if (leftInPart)
      logger->error("[UPDATE ERROR] an earlier installation did not complete: dpkg reports %s %s (%s)",
                    local(m_package).constData(), fields.value("version").constData(),
                    fields.value("status").constData());
    deleteLater();
    m_done(leftInPart, m_package);
  }

  QString m_package = QString::fromLatin1(deployment::kUpdatePackage);
  Done m_done;
  GroupedProcess m_step;
};

}  // namespace

void checkLeftInPart(std::function<void(bool leftInPart, const QString& package)> done) {
  new LeftInPartCheck(std::move(done));
}

QString& dpkgProgram() {
  static QString program = QStringLiteral("/usr/bin/dpkg");
  return program;
}

std::chrono::milliseconds& installBound() {
  static std::chrono::milliseconds bound{300000};
  return bound;
}

void installDownloaded(std::function<void(Outcome outcome, const QString& package)> done) {
  Http* http = Http::getInstance();
  const QString path = http->verifiedPackagePath();
  // The path on the debug stream and a line of its own in the log, both for someone watching.
  debugStreamLine(log4cpp::Priority::DEBUG, "file_path = " + path.toStdString());
  logger->info("update file_path is %s", path.toLocal8Bit().constData());
  if (path.isEmpty() || installing()) return done(Outcome::NotStarted, http->updateManifest().package);
  g_installation = new Installation(path, http->updateManifest(), http->currentVersion(), std::move(done));
  g_installation->begin();
}

bool installing() { return g_installation && !g_installation->ended(); }

bool lastLeftInPart() { return g_lastLeftInPart; }

QDeadlineTimer installationDeadline() { return installing() ? g_installation->deadline() : QDeadlineTimer(); }

void waitBeforeQuit() {
  if (!installing()) return;
  logger->info("exit waits for the running installation to end");
  g_installation->waitForEnd();
}

}  // namespace package_installation
