// The installer's programs run under the install supervisor (GroupedProcess): whatever a program
// starts ends with it, however it detaches itself and however it takes SIGTERM; the bound holds; the
// program has no controlling terminal and reads nothing. The programs here are small shell scripts
// that write the process ids of what they start.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include "update/process_group.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace {

// Process ids a script wrote, one a line.
std::vector<std::string> pidsIn(const std::string& path) {
  std::vector<std::string> pids;
  std::string text = edge_test::readFile(path);
  for (size_t at = 0; (at = text.find_first_of("0123456789", at)) != std::string::npos;) {
    const size_t end = text.find_first_not_of("0123456789", at);
    pids.push_back(text.substr(at, end - at));
    at = end;
  }
  return pids;
}

struct ScriptRun {
  bool ended = false;
  bool succeeded = false;
  bool started = false;
  bool timedOut = false;
  int exitCode = -1;
  std::string output;
  std::string errors;
  std::string errorText;
  qint64 ms = 0;
};

ScriptRun runScript(const std::string& path, const std::string& body, std::chrono::milliseconds bound) {
  edge_test::writeFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  GroupedProcess process;
  QSignalSpy ended(&process, &GroupedProcess::ended);
  QElapsedTimer clock;
  clock.start();
  process.start(QString::fromStdString(path), {}, bound);
  ScriptRun run;
  run.ended = ended.count() > 0 || ended.wait(static_cast<int>(GroupedProcess::longestRun(bound).count()) + 5000);
  run.ms = clock.elapsed();
  run.succeeded = process.succeeded();
  run.started = process.started();
  run.timedOut = process.timedOut();
  run.exitCode = process.exitCode();
  run.output = process.output().toStdString();
  run.errors = process.errorOutput().toStdString();
  run.errorText = process.errorText().toStdString();
  return run;
}

// The program may run in a PID namespace of its own, where $$ and $! are not the machine's process
// ids: each process writes its own id as the machine's /proc names it.
const char* const kRecordSelf = "read -r pid rest < /proc/self/stat\necho $pid >> \"$PIDS\"\n";

// $PIDS, and two programs that record themselves there and sleep: $SLEEPER, and $STUBBORN, which
// ignores SIGTERM.
struct Recorders {
  explicit Recorders(const edge_test::TempDir& dir) : pids(dir.file("pids")) {
    const std::string sleeper = dir.file("sleeper");
    const std::string stubborn = dir.file("stubborn");
    edge_test::writeFile(sleeper, std::string("#!/bin/sh\n") + kRecordSelf + "exec sleep 600\n");
    edge_test::writeFile(stubborn, std::string("#!/bin/sh\ntrap '' TERM\n") + kRecordSelf + "exec sleep 600\n");
    ::chmod(sleeper.c_str(), 0755);
    ::chmod(stubborn.c_str(), 0755);
    ::setenv("PIDS", pids.c_str(), 1);
    ::setenv("SLEEPER", sleeper.c_str(), 1);
    ::setenv("STUBBORN", stubborn.c_str(), 1);
  }
  ~Recorders() {
    ::unsetenv("PIDS");
    ::unsetenv("SLEEPER");
    ::unsetenv("STUBBORN");
  }
  std::string pids;
};

TEST(InstallSupervisor, NothingTheProgramStartedOutlivesIt) {
  // Each script's processes write their ids to $PIDS (one a line).
  const struct {
    const char* name;
    std::string script;
    int boundMs;
    bool timedOut;
    int exitCode;
  } cases[] = {
      {"a child in a session of its own, after a normal end", "setsid \"$SLEEPER\" &\nsleep 0.3\nexit 0\n", 20000, false, 0},
      {"a double-forked daemon", "sh -c '\"$SLEEPER\" &' &\nsleep 0.3\nexit 3\n", 20000, false, 3},
      {"past the bound, everything ignoring SIGTERM", std::string("trap '' TERM\n\"$STUBBORN\" &\n") + kRecordSelf + "wait\n", 1000,
       true, -1},
      // The program ends at SIGTERM within the grace period; its child does not and must still go.
      {"past the bound, the program ends at SIGTERM, its child ignores it", std::string("\"$STUBBORN\" &\n") + kRecordSelf + "wait\n",
       1000, true, -1},
      {"past the bound, a detached child ignoring SIGTERM", "setsid \"$STUBBORN\" &\nsleep 600\n", 1000, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    edge_test::TempDir dir("edge-supervisor");
    const Recorders recorders(dir);
    const std::string& pids = recorders.pids;
    const ScriptRun run = runScript(dir.file("program"), c.script, std::chrono::milliseconds(c.boundMs));
    ASSERT_TRUE(run.ended);
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.timedOut, c.timedOut);
    if (!c.timedOut) {
      EXPECT_EQ(run.exitCode, c.exitCode);
    }
    const std::vector<std::string> left = pidsIn(pids);
    ASSERT_FALSE(left.empty());
    for (const std::string& pid : left) EXPECT_FALSE(edge_test::processRuns(pid)) << pid << " runs on";
    // SIGTERM, the whole grace period, SIGKILL: the run is over soon after that.
    if (c.timedOut) {
      EXPECT_GE(run.ms, c.boundMs + GroupedProcess::kGrace.count() - 100);
    }
  }
}

TEST(InstallSupervisor, OutcomeOutputAndTerminal) {
  edge_test::TempDir dir("edge-supervisor");
  // Standard output apart from standard error; standard input is empty; no controlling terminal.
  ScriptRun run = runScript(dir.file("talk"),
                      "echo out\necho err >&2\nif read line; then echo read; else echo 'no input'; fi\n"
                      "if (exec 3</dev/tty) 2>/dev/null; then echo terminal; else echo 'no terminal'; fi\n",
                      std::chrono::milliseconds(20000));
  ASSERT_TRUE(run.ended);
  EXPECT_TRUE(run.succeeded);
  EXPECT_EQ(run.output, "out\nno input\nno terminal\n");
  EXPECT_EQ(run.errors, "err\n");

  run = runScript(dir.file("fails"), "exit 7\n", std::chrono::milliseconds(20000));
  EXPECT_TRUE(run.started);
  EXPECT_FALSE(run.succeeded);
  EXPECT_EQ(run.exitCode, 7);

  // A program that writes what looks like the supervisor's result does not decide its own outcome,
  // also when its last line has no end (the supervisor's report is not on its standard error).
  run = runScript(dir.file("forges"), "echo 'edge-install-supervisor: result: exit 0' >&2\nexit 5\n", std::chrono::milliseconds(20000));
  EXPECT_FALSE(run.succeeded);
  EXPECT_EQ(run.exitCode, 5);
  run = runScript(dir.file("glues"), "echo 'edge-install-supervisor: result: exit 0' >&2\nprintf 'x' >&2\nexit 1\n",
                  std::chrono::milliseconds(20000));
  EXPECT_FALSE(run.succeeded);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.errors, "edge-install-supervisor: result: exit 0\nx\n");

  // A program that does not exist (no shell looks for it elsewhere), and a supervisor that does not.
  GroupedProcess missing;
  QSignalSpy ended(&missing, &GroupedProcess::ended);
  missing.start(QString::fromStdString(dir.file("nothing-here")), {}, std::chrono::milliseconds(20000));
  ASSERT_TRUE(ended.wait(10000));
  EXPECT_FALSE(missing.started());
  EXPECT_NE(missing.errorText().indexOf("nothing-here"), -1) << missing.errorText().toStdString();

  const QString supervisor = GroupedProcess::supervisorProgram();
  GroupedProcess::supervisorProgram() = QString::fromStdString(dir.file("no-supervisor"));
  GroupedProcess unsupervised;
  QSignalSpy unsupervisedEnded(&unsupervised, &GroupedProcess::ended);
  unsupervised.start(QStringLiteral("/bin/true"), {}, std::chrono::milliseconds(20000));
  const bool endedAtOnce = unsupervisedEnded.count() > 0 || unsupervisedEnded.wait(10000);
  GroupedProcess::supervisorProgram() = supervisor;
  ASSERT_TRUE(endedAtOnce);
  EXPECT_FALSE(unsupervised.started());
  EXPECT_NE(unsupervised.errorText().indexOf("did not start"), -1) << unsupervised.errorText().toStdString();
}

}  // namespace

namespace {

// The client that started the supervisor ends during a hanging installation: the supervisor's output
// and report pipes lose their reader, and a hang-up comes. The supervisor lives on, ends the whole
// tree at the bound and says so in its exit status.
TEST(InstallSupervisor, TheSupervisorOutlivesItsClient) {
  edge_test::TempDir dir("edge-supervisor");
  const Recorders recorders(dir);
  const std::string program = dir.file("hangs");
  edge_test::writeFile(program, std::string("#!/bin/sh\ntrap '' TERM HUP\nsetsid \"$STUBBORN\" &\n") + kRecordSelf + "sleep 600\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  int output[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  const std::string supervisor = GroupedProcess::supervisorProgram().toStdString();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(output[1], 1);
    ::dup2(output[1], 2);
    ::dup2(output[1], 3);
    ::execl(supervisor.c_str(), supervisor.c_str(), "--report-fd", "3", "1500", "500", program.c_str(), static_cast<char*>(nullptr));
    ::_exit(126);
  }
  ::close(output[1]);
  // Both processes of the program are up before the client goes.
  ASSERT_TRUE(QTest::qWaitFor([&] { return pidsIn(recorders.pids).size() >= 2; }, 10000));
  ::close(output[0]);
  ::kill(pid, SIGHUP);
  int status = 0;
  QElapsedTimer clock;
  clock.start();
  pid_t ended = 0;
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && clock.elapsed() < 20000) QTest::qWait(20);
  ASSERT_EQ(ended, pid) << "the supervisor still runs";
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 124);
  for (const std::string& left : pidsIn(recorders.pids)) EXPECT_FALSE(edge_test::processRuns(left)) << left << " runs on";
}

}  // namespace

namespace {

// The supervisor started directly, as its client starts it: its standard output and error on one
// pipe, its report on another (descriptor 3). `prepare` runs in the child just before exec (only
// async-signal-safe calls: the test process has threads). Where `noPidNamespace`, it runs where no
// PID namespace can be made.
struct DirectRun {
  pid_t pid = -1;
  int output = -1;
  int report = -1;
  ~DirectRun() {
    if (output >= 0) ::close(output);
    if (report >= 0) ::close(report);
  }
};

void startSupervisor(DirectRun& run, const std::vector<std::string>& args, bool noPidNamespace = false,
                     const std::function<void()>& prepare = {}) {
  std::vector<std::string> all;
  if (noPidNamespace) all.push_back(edge_test::ServiceProcess::programPath("edge-no-pid-namespace"));
  all.push_back(GroupedProcess::supervisorProgram().toStdString());
  all.insert(all.end(), {"--report-fd", "3"});
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int output[2];
  int report[2];
  ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  run.pid = ::fork();
  ASSERT_GE(run.pid, 0);
  if (run.pid == 0) {
    if (prepare) prepare();
    ::dup2(output[1], 1);
    ::dup2(output[1], 2);
    ::dup2(report[1], 3);
    ::execv(argv[0], argv.data());
    ::_exit(126);
  }
  ::close(output[1]);
  ::close(report[1]);
  run.output = output[0];
  run.report = report[0];
}

// The wait status once the supervisor has ended (-1: it still ran after 30 s).
int waitSupervisor(pid_t pid) {
  int status = 0;
  QElapsedTimer clock;
  clock.start();
  pid_t ended = 0;
  while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0 && clock.elapsed() < 30000) QTest::qWait(20);
  return ended == pid ? status : -1;
}

// Everything left to read (the writers have ended).
std::string readRest(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

// A shell script at `path` that waits for `file` to exist (15 s at most), then runs `then`; returns
// its path.
std::string programAfter(const std::string& path, const std::string& file, const std::string& then) {
  edge_test::writeFile(path, "#!/bin/sh\n"
                             "i=0\n"
                             "while [ ! -e '" + file + "' ] && [ $i -lt 300 ]; do\n"
                             "  sleep 0.05; i=$((i + 1))\n"
                             "done\n" + then);
  EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  return path;
}

// dpkg gets SIGTERM at the bound and may end: whatever its caller blocked or ignored, the program
// starts with no signal blocked or ignored (the supervisor itself blocks SIGTERM for its own use).
// The programs run directly, without a shell that might change either.
TEST(InstallSupervisor, TheProgramStartsWithNoSignalBlockedOrIgnored) {
  const auto blockAndIgnoreTerm = [] {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    ::signal(SIGTERM, SIG_IGN);
  };
  for (const bool noPidNamespace : {false, true}) {
    SCOPED_TRACE(noPidNamespace ? "without a PID namespace" : "in a PID namespace");
    DirectRun masks;
    ASSERT_NO_FATAL_FAILURE(
        startSupervisor(masks, {"20000", "500", "/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"},
                        noPidNamespace, blockAndIgnoreTerm));
    int status = waitSupervisor(masks.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readRest(masks.output), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    // Ended by SIGTERM at the bound, never by SIGKILL after the grace period.
    DirectRun sleeper;
    ASSERT_NO_FATAL_FAILURE(
        startSupervisor(sleeper, {"500", "10000", "/bin/sleep", "600"}, noPidNamespace, blockAndIgnoreTerm));
    status = waitSupervisor(sleeper.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 124) << status;
    const std::string report = readRest(sleeper.report);
    EXPECT_NE(report.find("ended: "), std::string::npos) << report;
    EXPECT_EQ(report.find("killed: "), std::string::npos) << report;
    EXPECT_NE(report.find("result: timeout\n"), std::string::npos) << report;
  }
}

// The client goes (its end of the output pipe closes) before the program writes: the program's
// writes still succeed and it ends as it would have, with nothing of it cut.
TEST(InstallSupervisor, AProgramThatWritesAfterItsClientWentEndsWell) {
  edge_test::TempDir dir("edge-supervisor");
  const std::string gone = dir.file("client-gone");
  const std::string program = programAfter(dir.file("writes-late"), gone,
                                           "head -c 300000 /dev/zero\n"
                                           "head -c 300000 /dev/zero >&2\n"
                                           "echo done\n");
  for (const bool noPidNamespace : {false, true}) {
    SCOPED_TRACE(noPidNamespace ? "without a PID namespace" : "in a PID namespace");
    ::unlink(gone.c_str());
    DirectRun run;
    ASSERT_NO_FATAL_FAILURE(startSupervisor(run, {"20000", "500", program}, noPidNamespace));
    ::close(run.output);
    run.output = -1;
    edge_test::writeFile(gone, "");
    const int status = waitSupervisor(run.pid);
    const std::string report = readRest(run.report);
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << report;
    EXPECT_EQ(WEXITSTATUS(status), 0) << report;
    EXPECT_NE(report.find("result: exit 0\n"), std::string::npos) << report;
    EXPECT_NE(report.find("dropped 600005 bytes of output that no one read"), std::string::npos) << report;
  }
}

// The supervisor itself is killed while the program runs: nothing of the program's runs on
// unsupervised, in a PID namespace or in a cgroup.
TEST(InstallSupervisor, AKilledSupervisorTakesTheProgramWithIt) {
  edge_test::TempDir dir("edge-supervisor");
  const Recorders recorders(dir);
  const std::string program = dir.file("runs-on");
  edge_test::writeFile(program, std::string("#!/bin/sh\ntrap '' TERM HUP\nsetsid \"$STUBBORN\" &\n") +
                                    kRecordSelf + "sleep 600\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  for (const bool noPidNamespace : {false, true}) {
    SCOPED_TRACE(noPidNamespace ? "without a PID namespace" : "in a PID namespace");
    ::unlink(recorders.pids.c_str());
    DirectRun run;
    ASSERT_NO_FATAL_FAILURE(startSupervisor(run, {"60000", "500", program}, noPidNamespace));
    ASSERT_TRUE(QTest::qWaitFor([&] { return pidsIn(recorders.pids).size() >= 2; }, 10000));
    ::kill(run.pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(run.pid, &status, 0), run.pid);
    const std::vector<std::string> pids = pidsIn(recorders.pids);
    const auto anyRuns = [&pids] {
      return std::any_of(pids.begin(), pids.end(),
                         [](const std::string& pid) { return edge_test::processRuns(pid); });
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return !anyRuns(); }, 10000))
        << "the program runs on without its supervisor";
    for (const std::string& pid : pids)
      if (edge_test::processRuns(pid)) ::kill(std::stoi(pid), SIGKILL);
    // The cgroup goes too, once it is empty.
    const std::string report = readRest(run.report);
    const std::string inCgroup = ": the program runs in the cgroup ";
    const size_t at = report.find(inCgroup);
    ASSERT_EQ(at != std::string::npos, noPidNamespace) << report;
    if (noPidNamespace) {
      const size_t from = at + inCgroup.size();
      const std::string cgroup = report.substr(from, report.find('\n', from) - from);
      EXPECT_TRUE(QTest::qWaitFor([&] { return ::access(cgroup.c_str(), F_OK) != 0; }, 10000)) << cgroup;
    }
  }
}

// The program inherits no descriptor of its caller's but its standard streams and the one passed
// to it: not the supervisor's report, not what its caller left open by mistake.
TEST(InstallSupervisor, TheProgramInheritsOnlyItsStandardStreamsAndThePassedDescriptor) {
  edge_test::TempDir dir("edge-supervisor");
  const std::string passedFile = dir.file("passed");
  edge_test::writeFile(passedFile, "the package\n");
  // Left open across exec by the caller.
  const int leaked = ::open("/dev/null", O_RDONLY);
  const int passed = ::open(passedFile.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(leaked, 0);
  ASSERT_GE(passed, 0);
  GroupedProcess process;
  process.setPassedDescriptor(passed);
  QSignalSpy ended(&process, &GroupedProcess::ended);
  // Descriptor 3 is the one ls opens to read the folder.
  process.start(QStringLiteral("/bin/ls"), {QStringLiteral("-1v"), QStringLiteral("/proc/self/fd")},
                std::chrono::milliseconds(20000));
  ASSERT_TRUE(ended.wait(30000));
  EXPECT_TRUE(process.succeeded()) << process.errorText().toStdString();
  EXPECT_EQ(process.output().toStdString(), "0\n1\n2\n3\n" + std::to_string(passed) + "\n");
  process.start(QStringLiteral("/bin/cat"), {QStringLiteral("/proc/self/fd/%1").arg(passed)},
                std::chrono::milliseconds(20000));
  ASSERT_TRUE(ended.wait(30000));
  EXPECT_EQ(process.output().toStdString(), "the package\n");
  ::close(leaked);
  ::close(passed);
}

// The client hands the supervisor the package folder's locked descriptor and may go at once: the
// lock stays held until the supervisor's result, in a PID namespace or in a cgroup, and the program
// itself never has the descriptor.
TEST(InstallSupervisor, TheHeldDescriptorKeepsItsLockUntilTheResult) {
  edge_test::TempDir dir("edge-supervisor");
  const std::string go = dir.file("go");
  const std::string program =
      programAfter(dir.file("lists-its-descriptors"), go, "exec /bin/ls -1 /proc/self/fd\n");
  const std::string folder = dir.file("folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const auto lockTaken = [&folder] {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool taken = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (fd >= 0) ::close(fd);
    return taken;
  };
  for (const bool noPidNamespace : {false, true}) {
    SCOPED_TRACE(noPidNamespace ? "without a PID namespace" : "in a PID namespace");
    ::unlink(go.c_str());
    const int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    DirectRun run;
    ASSERT_NO_FATAL_FAILURE(startSupervisor(run, {"--hold-fd", std::to_string(held), "20000", "500", program},
                                            noPidNamespace, [held] { ::fcntl(held, F_SETFD, 0); }));
    // The client's own copy goes, as with a client that was killed.
    ::close(held);
    QTest::qWait(300);
    EXPECT_FALSE(lockTaken()) << "the lock went with the client";
    edge_test::writeFile(go, "");
    const int status = waitSupervisor(run.pid);
    const std::string report = readRest(run.report);
    ASSERT_TRUE(WIFEXITED(status)) << status << "\n" << report;
    EXPECT_EQ(WEXITSTATUS(status), 0) << report;
    EXPECT_EQ(readRest(run.output), "0\n1\n2\n3\n");
    EXPECT_TRUE(lockTaken()) << "the lock outlived the supervisor";
  }
}

// A root process can reach the report's pipe (/proc/PID/fd) and write a result into it, without a
// line end so that the supervisor's own result is glued to it. Only the supervisor's own result,
// agreeing with its exit status, decides.
TEST(InstallSupervisor, AResultWrittenIntoTheReportByTheProgramIsNotTaken) {
  edge_test::TempDir dir("edge-supervisor");
  // Finds the supervisor above it and the report's descriptor on its command line.
  const char* const forge =
      "s=self\n"
      "while read -r p c rest < /proc/$s/stat; do\n"
      "  [ \"$c\" = '(edge-install-su)' ] && break\n"
      "  set -- $rest; s=$2\n"
      "done\n"
      "fd=$(tr '\\0' '\\n' < /proc/$p/cmdline | sed -n '/^--report-fd$/{n;p}')\n"
      "printf 'edge-install-supervisor: result: exit 0' > /proc/$p/fd/$fd\n";
  for (const char* line : {"", "\n"}) {
    SCOPED_TRACE(*line ? "a whole line" : "without a line end");
    const ScriptRun run = runScript(dir.file("forges"),
                                    std::string(forge) + "printf '" + line + "' > /proc/$p/fd/$fd\nexit 3\n",
                                    std::chrono::milliseconds(20000));
    ASSERT_TRUE(run.ended);
    EXPECT_TRUE(run.started);
    EXPECT_FALSE(run.succeeded);
    if (*line) EXPECT_EQ(run.exitCode, 3);
  }
}

}  // namespace

