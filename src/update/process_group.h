// Runs one program under the install supervisor (edge-install-supervisor, installed beside the
// program): in a session of its own and so without a controlling terminal, with a time bound, and
// so that nothing the program starts outlives it, not even what detaches itself (see the
// supervisor's own description). The program's standard output and error are kept apart (dpkg's
// warnings never mix into what is read from its output); they reach this side through the
// supervisor, so that the program runs on unharmed should this side end. The supervisor's report
// (which processes it ended or killed, and the result) comes on a pipe of its own, which the program
// does not inherit: the result is read from it, and counts only when it is exactly one the
// supervisor writes and agrees with the supervisor's exit status; the other lines go to the log.
// The run is watched through Qt's signals; only the destructor of a run still going blocks, for the
// rest of its bound at most. The program reads nothing: its standard input is the null device, so
// that a question ends at once instead of waiting out the bound. It inherits no descriptor of this
// process but the one passed (setPassedDescriptor); the supervisor alone also holds the one held
// (setHeldDescriptor) until the run has ended.
#pragma once

#include <chrono>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QProcess>
#include <QStringList>

class QTimer;

class GroupedProcess : public QObject {
  Q_OBJECT

 public:
  // How long what the program started has after SIGTERM before SIGKILL.
  static constexpr std::chrono::milliseconds kGrace{2000};
  // Beyond the bound and the grace period: the supervisor itself is killed (it never should be).
  static constexpr std::chrono::milliseconds kBackstop{5000};
  // At most this much of the program's standard output is kept, and of its standard error.
  static constexpr qsizetype kOutputBound = 64 * 1024;
  // A line of standard error longer than this is taken as it is.
  static constexpr qsizetype kLineBound = 4096;

  // Where the supervisor is: beside the program unless a test points elsewhere.
  static QString& supervisorProgram();
  // The longest a run with this bound can take, its ending included.
  static std::chrono::milliseconds longestRun(std::chrono::milliseconds bound) { return bound + kGrace + kBackstop; }

  explicit GroupedProcess(QObject* parent = nullptr);
  // A run still going is ended (after the rest of its bound, waited for here).
  ~GroupedProcess() override;

  // For the runs started afterwards.
  void setEnvironment(const QProcessEnvironment& environment) { m_process.setProcessEnvironment(environment); }
  // A descriptor the program of the runs started afterwards inherits under the same number (-1:
  // none). It stays this side's: the caller keeps it open while a run goes and closes it.
  void setPassedDescriptor(int fd) { m_passed = fd; }
  // A descriptor the supervisor of the runs started afterwards holds until its run has ended, and
  // the program never gets (-1: none): a lock on it outlasts this side should it end meanwhile. It
  // stays this side's, as above.
  void setHeldDescriptor(int fd) { m_held = fd; }
  // `program` is an absolute path; it runs with `arguments` as given (no shell).
  void start(const QString& program, const QStringList& arguments, std::chrono::milliseconds bound);
  bool running() const { return m_running; }

  // The result of the ended run.
  bool succeeded() const { return m_started && !m_timedOut && !m_crashed && m_exitCode == 0; }
  bool started() const { return m_started; }
  bool timedOut() const { return m_timedOut; }
  bool crashed() const { return m_crashed; }
  // Not started because the supervisor could contain the program neither in a PID namespace nor in
  // a cgroup (errorText() says why).
  bool uncontained() const { return m_uncontained; }
  int exitCode() const { return m_exitCode; }
  QByteArray output() const { return m_output; }
  QByteArray errorOutput() const { return m_errors; }
  QString errorText() const { return m_errorText; }

 signals:
  void ended();

 private:
  void onOutput();
  void onErrorLines();
  // One line of the program's standard error.
  void errorLine(const QByteArray& line);
  // The supervisor's report: a pipe made for each run, read as it comes.
  bool openReport();
  void closeReport();
  void readReport();
  void reportLine(const QByteArray& line);
  void onFinished();
  void onErrorOccurred(QProcess::ProcessError error);
  void onBackstop();
  // Takes the last result line read from the report into the fields above, when it is one the
  // supervisor writes and agrees with its exit status.
  void readResult();
  void killSupervisor();
  void finish();

  QProcess m_process;
  QTimer* m_backstop;
  QDeadlineTimer m_runDeadline;  // when the backstop is due
  QString m_program;
  qint64 m_supervisor = 0;
  bool m_running = false;
  bool m_started = false;
  bool m_timedOut = false;
  bool m_crashed = false;
  bool m_uncontained = false;
  int m_exitCode = -1;
  int m_passed = -1;
  int m_held = -1;
  QByteArray m_output;
  QByteArray m_errors;
  QByteArray m_errorLine;  // the start of a line not ended yet
  QByteArray m_result;     // the last result line read from the report
  QByteArray m_reportLine;  // the start of a report line not ended yet
  int m_reportRead = -1;
  int m_reportWrite = -1;
  class QSocketNotifier* m_reportNotifier = nullptr;
  QString m_errorText;
};
