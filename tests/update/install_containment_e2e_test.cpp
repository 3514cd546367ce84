// The installer's program runs in a PID namespace of its own (it needs root to make one): a process
// that keeps changing its id, which no walk of /proc can be sure to catch, still ends with the
// installation.
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTest>

#include "update/process_group.h"
#include "support/netns.h"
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
  const std::string hops = dir.file("hops");
  const std::string stop = dir.file("stop");
  const std::string hopper = dir.file("hopper");
  const std::string program = dir.file("postinst");
  edge_test::writeFile(hopper,
                       "#!/bin/bash\n"
                       "trap '' TERM HUP\n"
                       "[ -e '" + stop + "' ] && exit 0\n"
                       "echo hop >> '" + hops + "'\n"
                       "exec setsid -f '" + hopper + "'\n");
  edge_test::writeFile(program, "#!/bin/sh\n'" + hopper + "' &\nsleep 0.5\nexit 0\n");
  ASSERT_EQ(::chmod(hopper.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  int outlived = 0;
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    GroupedProcess process;
    QSignalSpy ended(&process, &GroupedProcess::ended);
    process.start(QString::fromStdString(program), {}, std::chrono::milliseconds(20000));
    ASSERT_TRUE(ended.wait(static_cast<int>(GroupedProcess::longestRun(std::chrono::milliseconds(20000)).count())));
    EXPECT_TRUE(process.succeeded());
    const size_t after = linesIn(hops);
    EXPECT_GT(after, 0u);
    // Nothing hops on once the installation has ended.
    QTest::qWait(1000);
    if (linesIn(hops) != after) ++outlived;
  }
  edge_test::writeFile(stop, "");
  EXPECT_EQ(outlived, 0) << "the hopper outlived " << outlived << " of 10 installations";
}

}  // namespace
