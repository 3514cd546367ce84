// The installer's programs run under the install supervisor (GroupedProcess): whatever a program
// starts ends with it, however it detaches itself and however it takes SIGTERM; the bound holds; the
// program has no controlling terminal and reads nothing. The programs here are small shell scripts
// that write the process ids of what they start.
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include "app/process_group.h"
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

TEST(InstallSupervisor, NothingTheProgramStartedOutlivesIt) {
  // Each script writes the ids of what it leaves behind to $PIDS (one a line).
  const struct {
    const char* name;
    const char* script;
    int boundMs;
    bool timedOut;
    int exitCode;
  } cases[] = {
      {"a child in a session of its own, after a normal end",
       "setsid sh -c 'echo $$ >> \"$PIDS\"; exec sleep 600' &\nsleep 0.3\nexit 0\n", 20000, false, 0},
      {"a double-forked daemon", "sh -c 'sleep 600 & echo $! >> \"$PIDS\"' &\nsleep 0.3\nexit 3\n", 20000, false, 3},
      {"past the bound, everything ignoring SIGTERM",
       "trap '' TERM\nsh -c \"trap '' TERM; exec sleep 600\" &\necho $! >> \"$PIDS\"\necho $$ >> \"$PIDS\"\nwait\n", 1000, true, -1},
      // The program ends at SIGTERM within the grace period; its child does not and must still go.
      {"past the bound, the program ends at SIGTERM, its child ignores it",
       "sh -c \"trap '' TERM; exec sleep 600\" &\necho $! >> \"$PIDS\"\necho $$ >> \"$PIDS\"\nwait\n", 1000, true, -1},
      {"past the bound, a detached child ignoring SIGTERM",
       "setsid sh -c \"trap '' TERM; echo \\$\\$ >> \\\"$PIDS\\\"; exec sleep 600\" &\nsleep 600\n", 1000, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    edge_test::TempDir dir("edge-supervisor");
    const std::string pids = dir.file("pids");
    ::setenv("PIDS", pids.c_str(), 1);
    const ScriptRun run = runScript(dir.file("program"), c.script, std::chrono::milliseconds(c.boundMs));
    ::unsetenv("PIDS");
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

  // A program that writes what looks like the supervisor's result does not decide its own outcome.
  run = runScript(dir.file("forges"), "echo 'edge-install-supervisor: result: exit 0' >&2\nexit 5\n", std::chrono::milliseconds(20000));
  EXPECT_FALSE(run.succeeded);
  EXPECT_EQ(run.exitCode, 5);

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
