// The installer's program runs in a PID namespace of its own (it needs root to make one), or where
// none can be made (a container's seccomp profile, a unit with RestrictNamespaces) in a cgroup of its
// own: a process that keeps changing its id, which no walk of /proc can be sure to catch, still ends
// with the installation.
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "update/process_group.h"
#include "support/netns.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace {

size_t linesIn(const std::string& path) {
  const std::string text = edge_test::readFile(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The hopper ignores SIGTERM and SIGHUP, notes each hop, forks (setsid -f), its parent ends and the
// child, in a session of its own, does the same again, until the stop file exists.
TEST(InstallContainment, AForkHopperNeverOutlivesTheInstallation) {
  EDGE_REQUIRE_NAMESPACES();
  edge_test::TempDir dir("edge-hopper");
  const std::string hopper = dir.file("hopper");
  const std::string program = dir.file("postinst");
  const std::string hops = dir.file("hops");
  const std::string stop = dir.file("stop");
  edge_test::writeFile(hopper,
                       "#!/bin/bash\n"
                       "trap '' TERM HUP\n"
                       "[ -e '" + stop + "' ] && exit 0\n"
                       "echo hop >> '" + hops + "'\n"
                       "exec setsid -f '" + hopper + "'\n");
  edge_test::writeFile(program, "#!/bin/sh\n'" + hopper + "' &\nsleep 0.5\nexit 0\n");
  ASSERT_EQ(::chmod(hopper.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  // The supervisor as the build made it, and the same where no PID namespace can be made.
  const QString supervisor = GroupedProcess::supervisorProgram();
  const std::string noNamespace = dir.file("supervisor-without-pid-namespace");
  edge_test::writeFile(noNamespace, "#!/bin/sh\nexec '" +
                                        edge_test::ServiceProcess::programPath("edge-no-pid-namespace") +
                                        "' '" + supervisor.toStdString() + "' \"$@\"\n");
  ASSERT_EQ(::chmod(noNamespace.c_str(), 0755), 0);
  const struct {
    const char* name;
    QString supervisor;
  } cases[] = {
      {"in a PID namespace", supervisor},
      {"without a PID namespace", QString::fromStdString(noNamespace)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(hops.c_str());
    GroupedProcess::supervisorProgram() = c.supervisor;
    int outlived = 0;
    for (int run = 0; run < 10; ++run) {
      SCOPED_TRACE(run);
      GroupedProcess process;
      QSignalSpy ended(&process, &GroupedProcess::ended);
      process.start(QString::fromStdString(program), {}, std::chrono::milliseconds(20000));
      ASSERT_TRUE(
          ended.wait(static_cast<int>(GroupedProcess::longestRun(std::chrono::milliseconds(20000)).count())));
      EXPECT_TRUE(process.succeeded()) << process.errorText().toStdString();
      const size_t after = linesIn(hops);
      EXPECT_GT(after, 0u);
      // Nothing hops on once the installation has ended.
      QTest::qWait(1000);
      if (linesIn(hops) != after) ++outlived;
    }
    GroupedProcess::supervisorProgram() = supervisor;
    // Whatever escaped ends now.
    edge_test::writeFile(stop, "");
    QTest::qWait(200);
    ::unlink(stop.c_str());
    EXPECT_EQ(outlived, 0) << "the hopper outlived " << outlived << " of 10 installations";
    std::printf("[ figures  ] fork-hopper %s: outlived %d of 10 installations\n", c.name, outlived);
  }
}

}  // namespace
