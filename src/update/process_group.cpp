#include "update/process_group.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>

#include <log4cpp/Category.hh>

#include "base/log.h"

namespace {

const QByteArray kReportPrefix = "edge-install-supervisor: ";

QByteArray local(const QString& text) { return text.toLocal8Bit(); }

void appendBounded(QByteArray& to, const QByteArray& data, qsizetype bound) {
  to += data.left(std::max<qsizetype>(0, bound - to.size()));
}

}  // namespace

QString& GroupedProcess::supervisorProgram() {
  static QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/edge-install-supervisor");
  return program;
}

GroupedProcess::GroupedProcess(QObject* parent) : QObject(parent), m_backstop(new QTimer(this)) {
  m_backstop->setSingleShot(true);
  m_process.setProcessChannelMode(QProcess::SeparateChannels);
  // A maintainer script that asks (a conffile question, a debconf prompt) gets end of file.
  m_process.setStandardInputFile(QProcess::nullDevice());
  connect(&m_process, &QProcess::readyReadStandardOutput, this, &GroupedProcess::onOutput);
  connect(&m_process, &QProcess::readyReadStandardError, this, &GroupedProcess::onErrorLines);
  connect(&m_process, &QProcess::finished, this, &GroupedProcess::onFinished);
  connect(&m_process, &QProcess::errorOccurred, this, &GroupedProcess::onErrorOccurred);
  connect(m_backstop, &QTimer::timeout, this, &GroupedProcess::onBackstop);
}

GroupedProcess::~GroupedProcess() {
  if (!m_running) {
    closeReport();
    return;
  }
  // No event loop serves this object any more: wait here, as long as the bound allows, then have
  // the supervisor end the program and what it started.
  logger->warn("%s still runs as its owner goes: waiting for it", local(m_program).constData());
  m_process.disconnect(this);
  // The run's own deadline, not the backstop timer's: the event dispatcher may be gone by now (the
  // application object is ending).
  if (!m_process.waitForFinished(static_cast<int>(std::max<qint64>(0, m_runDeadline.remainingTime() - kBackstop.count())))) {
    ::kill(static_cast<pid_t>(m_supervisor), SIGTERM);
    if (!m_process.waitForFinished(static_cast<int>((kGrace + kBackstop).count()))) {
      killSupervisor();
      m_process.waitForFinished(static_cast<int>(kGrace.count()));
    }
  }
  onErrorLines();
  readReport();
  readResult();
  closeReport();
}

bool GroupedProcess::openReport() {
  closeReport();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  // Only this side's reads must not block; the supervisor's writes may.
  ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
  m_reportRead = ends[0];
  m_reportWrite = ends[1];
  m_reportNotifier = new QSocketNotifier(m_reportRead, QSocketNotifier::Read, this);
  connect(m_reportNotifier, &QSocketNotifier::activated, this, &GroupedProcess::readReport);
  const int write = m_reportWrite;
  const int passed = m_passed;
  const int held = m_held;
  m_process.setChildProcessModifier([write, passed, held] {
    // In the child: the write end and the passed and held descriptors stay open across exec, under
    // their own numbers (no other descriptor of the child is replaced).
    ::fcntl(write, F_SETFD, 0);
    if (passed >= 0) ::fcntl(passed, F_SETFD, 0);
    if (held >= 0) ::fcntl(held, F_SETFD, 0);
  });
  return true;
}

void GroupedProcess::closeReport() {
  delete m_reportNotifier;
  m_reportNotifier = nullptr;
  if (m_reportRead >= 0) ::close(m_reportRead);
  if (m_reportWrite >= 0) ::close(m_reportWrite);
  m_reportRead = m_reportWrite = -1;
}

void GroupedProcess::readReport() {
  if (m_reportRead < 0) return;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(m_reportRead, buffer, sizeof buffer)) > 0) {
    m_reportLine.append(buffer, n);
    qsizetype end;
    while ((end = m_reportLine.indexOf('\n')) >= 0) {
      reportLine(m_reportLine.left(end));
      m_reportLine.remove(0, end + 1);
    }
    if (m_reportLine.size() > kLineBound) {
      reportLine(m_reportLine);
      m_reportLine.clear();
    }
  }
  // The end of the report: the supervisor has ended.
  if (n == 0 && m_reportNotifier) m_reportNotifier->setEnabled(false);
}

void GroupedProcess::start(const QString& program, const QStringList& arguments, std::chrono::milliseconds bound) {
  m_program = program;
  m_running = true;
  m_started = m_timedOut = m_crashed = m_uncontained = false;
  m_exitCode = -1;
  m_supervisor = 0;
  m_output.clear();
  m_errors.clear();
  m_errorLine.clear();
  m_result.clear();
  m_errorText.clear();
  m_reportLine.clear();
  m_backstop->start(longestRun(bound));
  m_runDeadline = QDeadlineTimer(longestRun(bound));
  if (!openReport()) {
    m_errorText = QStringLiteral("no pipe for the supervisor's report");
    return finish();
  }
  QStringList supervised{QStringLiteral("--report-fd"), QString::number(m_reportWrite)};
  if (m_passed >= 0) supervised << QStringLiteral("--pass-fd") << QString::number(m_passed);
  if (m_held >= 0) supervised << QStringLiteral("--hold-fd") << QString::number(m_held);
  supervised << QString::number(bound.count()) << QString::number(kGrace.count()) << program;
  m_process.start(supervisorProgram(), supervised + arguments);
  // Only the supervisor holds the write end now: the report ends when the supervisor does.
  ::close(m_reportWrite);
  m_reportWrite = -1;
  m_supervisor = m_process.processId();
}

void GroupedProcess::onOutput() { appendBounded(m_output, m_process.readAllStandardOutput(), kOutputBound); }

void GroupedProcess::onErrorLines() {
  m_errorLine += m_process.readAllStandardError();
  qsizetype end;
  while ((end = m_errorLine.indexOf('\n')) >= 0) {
    errorLine(m_errorLine.left(end));
    m_errorLine.remove(0, end + 1);
  }
  if (m_errorLine.size() > kLineBound || (m_process.state() == QProcess::NotRunning && !m_errorLine.isEmpty())) {
    errorLine(m_errorLine);
    m_errorLine.clear();
  }
}

void GroupedProcess::errorLine(const QByteArray& line) { appendBounded(m_errors, line + '\n', kOutputBound); }

void GroupedProcess::reportLine(const QByteArray& line) {
  const QByteArray report = line.startsWith(kReportPrefix) ? line.mid(kReportPrefix.size()) : line;
  // A later result line replaces an earlier one (the supervisor writes one, last); the other lines
  // go to the log.
  if (line.startsWith(kReportPrefix) && report.startsWith("result: "))
    m_result = report.mid(8);
  else
    logger->warn("installer supervisor of %s: %s", local(m_program).constData(), report.constData());
}

void GroupedProcess::onErrorOccurred(QProcess::ProcessError error) {
  // A supervisor that never started sends no finished().
  if (error != QProcess::FailedToStart) return;
  m_errorText = QStringLiteral("the supervisor %1 did not start: %2").arg(supervisorProgram(), m_process.errorString());
  finish();
}

void GroupedProcess::onFinished() {
  onOutput();
  onErrorLines();
  readReport();
  readResult();
  finish();
}

namespace {

// The exit status that goes with a result the supervisor writes (its whole text after "result: ");
// -1 for a text it never writes.
int statusOfResult(const QByteArray& result) {
  static const QRegularExpression exitResult(QRegularExpression::anchoredPattern("exit (0|[1-9][0-9]{0,2})"));
  static const QRegularExpression signalResult(QRegularExpression::anchoredPattern("signal ([1-9][0-9]?)"));
  const QString text = QString::fromLatin1(result);
  if (const QRegularExpressionMatch match = exitResult.match(text); match.hasMatch()) {
    const int code = match.captured(1).toInt();
    return code <= 255 ? code : -1;
  }
  if (const QRegularExpressionMatch match = signalResult.match(text); match.hasMatch())
    return 128 + match.captured(1).toInt();
  if (result == "timeout") return 124;
  if (result == "stopped") return 143;
  if (result.startsWith("not started: ") || result.startsWith("not contained: ")) return 125;
  return -1;
}

}  // namespace

void GroupedProcess::readResult() {
  const QByteArray result = std::exchange(m_result, QByteArray());
  // Only the supervisor's own result counts: a text it writes, and its exit status with it. A line
  // that someone else wrote into the report (a root process can reach the pipe) agrees with neither.
  const int status = statusOfResult(result);
  const bool exited =
      m_process.state() == QProcess::NotRunning && m_process.exitStatus() == QProcess::NormalExit;
  if (status < 0 || !exited || m_process.exitCode() != status) {
    if (!result.isEmpty())
      logger->error("the result of the supervisor of %s is not its own: \"%s\" (exit status %d)",
                    local(m_program).constData(), result.left(kLineBound).constData(),
                    exited ? m_process.exitCode() : -1);
    // It ended without a result (killed), or one that is not its own: the program's outcome is not
    // a success.
    m_started = true;
    if (!m_timedOut) m_crashed = true;
    return;
  }
  if (result.startsWith("not started: ") || result.startsWith("not contained: ")) {
    m_uncontained = result.startsWith("not contained: ");
    m_errorText = QString::fromLocal8Bit(result.mid(result.indexOf(": ") + 2));
    return;
  }
  m_started = true;
  if (result.startsWith("exit ")) {
    m_exitCode = status;
  } else if (result == "timeout") {
    m_timedOut = true;
  } else if (!m_timedOut) {
    // A signal ended the program, or the supervisor was told to stop: not a success.
    m_crashed = true;
  }
}

void GroupedProcess::onBackstop() {
  if (!m_running) return;
  logger->error("the supervisor of %s did not end after its bound: killing it", local(m_program).constData());
  m_timedOut = true;
  killSupervisor();
}

void GroupedProcess::killSupervisor() {
  if (m_supervisor <= 0) return;
  // It leads a session and a process group of its own; what it could not end goes with it.
  ::kill(static_cast<pid_t>(-m_supervisor), SIGKILL);
  ::kill(static_cast<pid_t>(m_supervisor), SIGKILL);
}

void GroupedProcess::finish() {
  if (!m_running) return;
  m_running = false;
  m_backstop->stop();
  emit ended();
}
