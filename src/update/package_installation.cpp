#include "update/package_installation.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMap>
#include <QPointer>
#include <QStringList>
#include <QTimer>

#include <log4cpp/Category.hh>

#include "base/console_line.h"
#include "base/log.h"
#include "base/signal_manager.h"
#include "edge_deployment.h"
#include "update/control_fields.h"
#include "update/package_recheck.h"
#include "update/process_group.h"
#include "update/update_client.h"

namespace package_installation {

namespace {

// Reading the package again, its control fields and dpkg's database takes a moment; these bounds are
// generous.
constexpr std::chrono::milliseconds kQueryBound{60000};

QByteArray local(const QString& text) { return text.toLocal8Bit(); }

bool g_lastLeftInPart = false;

// Whether an installation runs and when it has ended at the latest, for the signal watcher's thread.
// Never destroyed: a signal may come while static objects are being torn down.
struct RunningState {
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false;
  std::chrono::steady_clock::time_point deadline;
};

RunningState& runningState() {
  static RunningState* state = new RunningState;
  return *state;
}

// On SIGINT or SIGTERM, on the signal watcher's thread, before the program ends: a running
// installation goes on on the window's thread meanwhile, and is waited for within its bound.
void waitOnSignal() {
  RunningState& state = runningState();
  std::unique_lock lock(state.mutex);
  if (!state.running) return;
  const auto deadline = state.deadline;
  const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
  logger->info("a signal ends the program: it waits for the running installation to end, %lld s at most",
               static_cast<long long>(left.count()));
  if (state.changed.wait_until(lock, deadline, [&state] { return !state.running; }))
    logger->info("the installation has ended: the program ends");
  else
    logger->error("the installation did not end within its bound: the program ends, its supervisor ends it");
}

// The path through which a program reads the descriptor it inherited.
QString descriptorPath(int fd) { return QStringLiteral("/proc/self/fd/%1").arg(fd); }

// One installation: the package read again, control fields, dpkg, dpkg's database; each step after
// the first a supervised process.
class Installation : public QObject {
 public:
  using Done = std::function<void(Outcome, const QString&)>;

  Installation(Http::CheckedPackage package, UpdateManifest manifest, int runningCode, Done done)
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
    m_step.setPassedDescriptor(m_package.fd);
    // Each step's supervisor holds the package folder's lock until its step has ended: should this
    // client go meanwhile, a client started after it leaves dpkg's temporary files alone.
    m_step.setHeldDescriptor(Http::getInstance()->packageFolderLock());
    m_recheckTimer.setSingleShot(true);
    connect(&m_recheckTimer, &QTimer::timeout, this, &Installation::recheckOverdue);
  }

  ~Installation() override {
    // The reading thread has ended before its descriptor closes.
    delete m_recheck;
    ::close(m_package.fd);
    if (!m_ended) setRunning(false);
  }

  // Reads the package again on a thread of its own; the next steps follow its answer.
  void begin() {
    setRunning(true);
    m_running = Step::Recheck;
    m_stepDeadline = QDeadlineTimer(kQueryBound);
    publishDeadline();
    m_recheck = new PackageRecheck(m_package.fd, m_package.size, m_package.sha256);
    connect(m_recheck, &PackageRecheck::finished, this, &Installation::rechecked);
    m_recheckTimer.start(kQueryBound);
    m_recheck->start();
  }

  bool ended() const { return m_ended; }
  // The running step's own bound left, and the bounds of the steps after it.
  QDeadlineTimer deadline() const {
    const std::chrono::milliseconds query = GroupedProcess::longestRun(kQueryBound);
    const std::chrono::milliseconds install = GroupedProcess::longestRun(installBound());
    std::chrono::milliseconds later{0};
    if (m_running == Step::Recheck) later = query + install + query;
    if (m_running == Step::Fields) later = install + query;
    if (m_running == Step::Install) later = query;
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
  enum class Step { Recheck, Fields, Install, Status };

  static void setRunning(bool running) {
    RunningState& state = runningState();
    {
      std::lock_guard lock(state.mutex);
      state.running = running;
    }
    state.changed.notify_all();
  }

  // What a signal's wait is bounded by: the whole rest of the installation.
  void publishDeadline() const {
    std::lock_guard lock(runningState().mutex);
    runningState().deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline().remainingTime());
  }

  void run(const QString& program, const QStringList& arguments, std::chrono::milliseconds bound, Step step) {
    logger->info("update cmd is %s %s", local(program).constData(),
                 local(arguments.join(QLatin1Char(' '))).constData());
    m_running = step;
    m_stepDeadline = QDeadlineTimer(GroupedProcess::longestRun(bound));
    publishDeadline();
    m_step.start(program, arguments, bound);
  }

  void rechecked(const QString& why) {
    m_recheckTimer.stop();
    if (!why.isEmpty()) {
      logger->error("[UPDATE ERROR] package refused: %s", local(why).constData());
      return end(Outcome::Failed);
    }
    run(QStringLiteral("/usr/bin/dpkg-deb"),
        {QStringLiteral("-f"), descriptorPath(m_package.fd), QStringLiteral("Package"),
         QStringLiteral("Version"), QStringLiteral("Architecture")},
        kQueryBound, Step::Fields);
  }

  void recheckOverdue() {
    logger->error("[UPDATE ERROR] package refused: it could not be read again within %lld s",
                  static_cast<long long>(kQueryBound.count() / 1000));
    delete m_recheck;
    m_recheck = nullptr;
    end(Outcome::Failed);
  }

  void stepEnded() {
    switch (m_running) {
      case Step::Recheck: return;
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
    if (m_step.uncontained())
      logger->error("[UPDATE ERROR] %s refused: the installer cannot be contained here: %s", what,
                    local(m_step.errorText()).constData());
    else if (!m_step.started())
      logger->error("[UPDATE ERROR] %s did not start: %s", what, local(m_step.errorText()).constData());
    else if (m_step.timedOut())
      logger->error("[UPDATE ERROR] %s did not end within its bound", what);
    else
      logger->error("[UPDATE ERROR] %s ended with status %d%s", what, m_step.exitCode(),
                    m_step.crashed() ? " (crashed)" : "");
    return false;
  }

  void fieldsRead() {
    if (!stepSucceeded("reading the package's control fields"))
      return end(m_step.uncontained() ? Outcome::Uncontained : Outcome::Failed);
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
    // A configuration file the user changed is kept, an untouched one updated: dpkg asks nothing.
    run(dpkgProgram(),
        {QStringLiteral("--refuse-downgrade"), QStringLiteral("--force-confdef"),
         QStringLiteral("--force-confold"), QStringLiteral("-i"), descriptorPath(m_package.fd)},
        installBound(), Step::Install);
  }

  void dpkgEnded() {
    m_installed = stepSucceeded("the installer");
    if (m_installed) logger->info("update installer exit status 0");
    // dpkg skips a package it refuses to downgrade and still ends with 0, and one that failed or was
    // cut may be left in part: its database tells. (A dpkg that never started changed nothing.)
    if (!m_step.started()) return end(m_step.uncontained() ? Outcome::Uncontained : Outcome::Failed);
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
    // Only now does a signal's wait go on: the caller has heard how it ended.
    setRunning(false);
  }

  Http::CheckedPackage m_package;
  UpdateManifest m_manifest;
  int m_runningCode;
  Done m_done;
  GroupedProcess m_step;
  PackageRecheck* m_recheck = nullptr;
  QTimer m_recheckTimer;
  Step m_running = Step::Recheck;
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
  // SIGINT and SIGTERM wait for an installation from the first one on.
  static const bool waitsOnSignal = (CLinuxSignalManager::setExitWait(waitOnSignal), true);
  (void)waitsOnSignal;
  Http* http = Http::getInstance();
  const QString path = http->verifiedPackagePath();
  // The path on the debug stream and a line of its own in the log, both for someone watching.
  debugStreamLine(log4cpp::Priority::DEBUG, "file_path = " + path.toStdString());
  logger->info("update file_path is %s", path.toLocal8Bit().constData());
  if (path.isEmpty() || installing()) return done(Outcome::NotStarted, http->updateManifest().package);
  QString why;
  Http::CheckedPackage package = http->reopenVerifiedPackage(why);
  if (package.fd < 0) {
    logger->error("[UPDATE ERROR] package refused: %s", local(why).constData());
    return done(Outcome::Failed, http->updateManifest().package);
  }
  g_installation =
      new Installation(std::move(package), http->updateManifest(), http->currentVersion(), std::move(done));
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
