// The race-detector run checks itself (this program is built only in that run): with the committed
// suppressions and the Qt hand-over wrappers, Qt's hand-overs between threads are quiet, and a race
// planted in our own code is reported, also when Qt runs that code in a slot and after a QProcess.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/netns.h"
#include "support/service_process.h"

namespace {

edge_test::CommandResult runProbe(const std::string& mode) {
  const std::string options =
      "TSAN_OPTIONS=suppressions=" EDGE_SOURCE_DIR "/tests/tsan/suppressions.txt exitcode=66";
  return edge_test::runCommand({"timeout", "60", "env", options,
                                edge_test::ServiceProcess::programPath("edge-race-probe"), mode});
}

TEST(RaceDetector, QtHandOversBetweenThreadsAreNotReported) {
  const edge_test::CommandResult run = runProbe("handovers");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("ThreadSanitizer"), std::string::npos) << run.output;
  // 100 rows with values 0..99 and names "row-0".."row-99": 4950 + 590 characters.
  EXPECT_NE(run.output.find("handovers 5540 100\n"), std::string::npos) << run.output;
}

TEST(RaceDetector, RacesOfOurCodeAreReportedAlsoInSlots) {
  const struct {
    const char* mode;
    std::vector<const char*> frames;  // both sides of the race, by name
  } cases[] = {
      {"slots", {"plantedWriteInWorkerSlot", "plantedReadInMainSlot"}},
      {"thread", {"plantedWriteOnPlainThread", "plantedReadInMainSlot"}},
      {"process", {"plantedWriteAfterProcess", "plantedReadAfterProcess"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const edge_test::CommandResult run = runProbe(c.mode);
    EXPECT_EQ(run.status, 66) << run.output;
    EXPECT_NE(run.output.find("WARNING: ThreadSanitizer: data race"), std::string::npos) << run.output;
    for (const char* frame : c.frames) EXPECT_NE(run.output.find(frame), std::string::npos) << frame << "\n" << run.output;
    EXPECT_EQ(run.output.find("after multi-threaded fork"), std::string::npos) << run.output;
  }
}

}  // namespace
