// Runs one program in a process group of its own, with a time bound. When the bound passes, the
// whole group is ended: the program and whatever it started (a package's maintainer scripts, a
// decompressor), first with SIGTERM, then, after a grace period, with SIGKILL; the log names every
// process that was ended. The run is watched through Qt's signals; only the destructor of a group
// still running blocks, for the rest of its bound at most. The program reads nothing: its standard
// input is the null device, so that a question ends at once instead of waiting out the bound.
#pragma once

#include <chrono>

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QStringList>

class QTimer;

class GroupedProcess : public QObject {
  Q_OBJECT

 public:
  // How long the group has after SIGTERM before SIGKILL.
  static constexpr std::chrono::milliseconds kGrace{2000};
  // At most this much of the program's output (standard output and error together) is kept.
  static constexpr qsizetype kOutputBound = 64 * 1024;

  explicit GroupedProcess(QObject* parent = nullptr);
  // A group still running is ended (after the rest of its bound, waited for here).
  ~GroupedProcess() override;

  // For the runs started afterwards.
  void setEnvironment(const QProcessEnvironment& environment) { m_process.setProcessEnvironment(environment); }
  void start(const QString& program, const QStringList& arguments, std::chrono::milliseconds bound);
  bool running() const { return m_running; }

  // The result of the ended run.
  bool succeeded() const { return m_started && !m_timedOut && m_status == QProcess::NormalExit && m_exitCode == 0; }
  bool started() const { return m_started; }
  bool timedOut() const { return m_timedOut; }
  bool crashed() const { return m_status == QProcess::CrashExit; }
  int exitCode() const { return m_exitCode; }
  QByteArray output() const { return m_output; }
  QString errorText() const { return m_errorText; }

 signals:
  void ended();

 private:
  void onOutput();
  void onFinished(int exitCode, QProcess::ExitStatus status);
  void onErrorOccurred(QProcess::ProcessError error);
  void onBoundPassed();
  void onGracePassed();
  // Sends a signal to every process of the group and logs which they were.
  void signalGroup(int signal, const char* what);
  void finish();

  QProcess m_process;
  QTimer* m_bound;
  QTimer* m_grace;
  QString m_program;
  qint64 m_group = 0;
  bool m_running = false;
  bool m_started = false;
  bool m_timedOut = false;
  QProcess::ExitStatus m_status = QProcess::NormalExit;
  int m_exitCode = -1;
  QByteArray m_output;
  QString m_errorText;
};
