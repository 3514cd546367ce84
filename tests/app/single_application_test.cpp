// The engine's road to the window stays safe while the application object goes away.
#include <string>

#include <gtest/gtest.h>

#include "support/netns.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace {

TEST(SingleApplication, EmitWhileTheApplicationObjectIsDestroyed) {
  edge_test::TempDir tmp("edge-emit-probe");
  const edge_test::CommandResult r = edge_test::runCommand(
      {"env", "TMPDIR=" + tmp.path(), "QT_QPA_PLATFORM=offscreen", edge_test::ServiceProcess::programPath("edge-emit-probe")});
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.find("Sanitizer"), std::string::npos) << r.output;
}

}  // namespace
