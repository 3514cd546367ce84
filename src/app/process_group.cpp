#include "app/process_group.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <QDir>
#include <QFile>
#include <QTimer>

#include <log4cpp/Category.hh>

#include "dataplane/config.h"

namespace {

struct Member {
  qint64 pid;
  QByteArray name;
};

// The live processes of a group, read from /proc (zombies have ended already).
std::vector<Member> groupMembers(qint64 group) {
  std::vector<Member> members;
  const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& entry : entries) {
    bool number = false;
    const qint64 pid = entry.toLongLong(&number);
    if (!number) continue;
    QFile stat(QStringLiteral("/proc/") + entry + QStringLiteral("/stat"));
    if (!stat.open(QIODevice::ReadOnly)) continue;
    const QByteArray line = stat.readAll();
    // "pid (name) state ppid pgrp ...": the name may hold blanks and brackets, so read from its end.
    const qsizetype open = line.indexOf('(');
    const qsizetype close = line.lastIndexOf(')');
    if (open < 0 || close < open) continue;
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    if (fields.size() < 3 || fields[0] == "Z" || fields[2].toLongLong() != group) continue;
    members.push_back({pid, line.mid(open + 1, close - open - 1)});
  }
  return members;
}

}  // namespace

GroupedProcess::GroupedProcess(QObject* parent) : QObject(parent), m_bound(new QTimer(this)), m_grace(new QTimer(this)) {
  m_bound->setSingleShot(true);
  m_grace->setSingleShot(true);
  m_process.setProcessChannelMode(QProcess::MergedChannels);
  // A maintainer script that asks (a conffile question, a debconf prompt) gets end of file.
  m_process.setStandardInputFile(QProcess::nullDevice());
  // The program leads a group of its own, so that everything it starts can be ended with it.
  m_process.setChildProcessModifier([] { ::setpgid(0, 0); });
  connect(&m_process, &QProcess::started, this, [this] { m_started = true; });
  connect(&m_process, &QProcess::readyRead, this, &GroupedProcess::onOutput);
  connect(&m_process, &QProcess::finished, this, &GroupedProcess::onFinished);
  connect(&m_process, &QProcess::errorOccurred, this, &GroupedProcess::onErrorOccurred);
  connect(m_bound, &QTimer::timeout, this, &GroupedProcess::onBoundPassed);
  connect(m_grace, &QTimer::timeout, this, &GroupedProcess::onGracePassed);
}

GroupedProcess::~GroupedProcess() {
  if (!m_running) return;
  // No event loop serves this object any more: wait here, as long as the bound allows.
  logger->warn("%s still runs as its owner goes: waiting for it", m_program.toLocal8Bit().constData());
  m_process.disconnect(this);
  if (!m_process.waitForFinished(std::max(0, m_bound->remainingTime()))) {
    signalGroup(SIGTERM, "ended");
    if (!m_process.waitForFinished(static_cast<int>(kGrace.count()))) {
      signalGroup(SIGKILL, "killed");
      m_process.waitForFinished(static_cast<int>(kGrace.count()));
    }
  }
}

void GroupedProcess::start(const QString& program, const QStringList& arguments, std::chrono::milliseconds bound) {
  m_program = program;
  m_running = true;
  m_started = m_timedOut = false;
  m_status = QProcess::NormalExit;
  m_exitCode = -1;
  m_group = 0;
  m_output.clear();
  m_errorText.clear();
  m_bound->start(bound);
  m_process.start(program, arguments);
  m_group = m_process.processId();  // the group's id is its leader's
}

void GroupedProcess::onOutput() {
  const QByteArray data = m_process.readAll();
  m_output += data.left(std::max<qsizetype>(0, kOutputBound - m_output.size()));
}

void GroupedProcess::onErrorOccurred(QProcess::ProcessError error) {
  m_errorText = m_process.errorString();
  // A program that never started sends no finished().
  if (error == QProcess::FailedToStart) finish();
}

void GroupedProcess::onFinished(int exitCode, QProcess::ExitStatus status) {
  onOutput();
  m_exitCode = exitCode;
  m_status = status;
  // After a time-out the rest of the group still gets its grace period and the SIGKILL.
  if (m_grace->isActive()) return;
  finish();
}

void GroupedProcess::onBoundPassed() {
  if (!m_running) return;
  m_timedOut = true;
  logger->error("%s did not end within its bound: ending its process group", m_program.toLocal8Bit().constData());
  signalGroup(SIGTERM, "ended");
  m_grace->start(kGrace);
}

void GroupedProcess::onGracePassed() {
  signalGroup(SIGKILL, "killed");
  if (m_process.state() == QProcess::NotRunning) finish();
}

void GroupedProcess::signalGroup(int signal, const char* what) {
  if (m_group <= 0) return;
  const std::vector<Member> members = groupMembers(m_group);
  if (members.empty()) return;
  QByteArray names;
  for (const Member& member : members)
    names += (names.isEmpty() ? "" : ", ") + QByteArray::number(member.pid) + " (" + member.name + ")";
  logger->warn("process group %lld of %s %s: %s", static_cast<long long>(m_group), m_program.toLocal8Bit().constData(),
               what, names.constData());
  ::kill(static_cast<pid_t>(-m_group), signal);
}

void GroupedProcess::finish() {
  if (!m_running) return;
  m_running = false;
  m_bound->stop();
  m_grace->stop();
  emit ended();
}
