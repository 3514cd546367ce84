// The resolver-file restore of a whole process, in a private mount namespace over a copy of /etc:
// this test program runs itself again as the child (the manager is set up before main there).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dataplane/routes/resolver_file.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace {

const char kRoleVariable[] = "EDGE_RESOLVER_CHILD";
const char kNotice[] = "Responding for Reply the request of killing process...";

// The child's part: save the copy (as a tunnel's resolver set-up would) and change the file, then
// wait for a signal or return at once.
TEST(ResolverRestoreChild, DISABLED_Role) {
  const std::string role = std::getenv(kRoleVariable) ? std::getenv(kRoleVariable) : "";
  // The primary instance's engine owns the restore from its start; a second instance never does.
  if (role.find("second") == std::string::npos) m_dnsManager.ownRestore();
  if (role.find("backup") != std::string::npos) {
    ASSERT_TRUE(m_dnsManager.makeBackup());
    edge_test::writeFile("/etc/resolv.conf", "nameserver 10.66.0.53\n");
  }
  std::printf("child ready\n");
  std::fflush(stdout);
  if (role.find("quit") != std::string::npos) return;
  for (;;) ::pause();
}

struct Outcome {
  int status = -1;
  std::string output, resolv;
  bool copyLeft = false;
  bool chownFailed = false;
};

Outcome runChild(const std::string& role, int sig, const std::string& foreignCopy = "", mode_t copyMode = 0644,
                 uid_t copyOwner = 0) {
  Outcome o;
  edge_test::TempDir dir("edge-resolver-e2e");
  edge_test::PrivateEtcChild child;
  edge_test::writeFile(child.etcFile("resolv.conf"), "nameserver 192.0.2.1\n");
  if (!foreignCopy.empty()) {
    edge_test::writeFile(child.etcFile("resolv.conf_old"), foreignCopy);
    ::chmod(child.etcFile("resolv.conf_old").c_str(), copyMode);
    if (::chown(child.etcFile("resolv.conf_old").c_str(), copyOwner, copyOwner) != 0) o.chownFailed = true;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string out = dir.file("child.out");
  child.startProgram({self, "--gtest_also_run_disabled_tests", "--gtest_filter=ResolverRestoreChild.DISABLED_Role"},
                     out, {std::string(kRoleVariable) + "=" + role});
  if (sig != 0) {
    for (int k = 0; k < 1000 && edge_test::readFile(out).find("child ready") == std::string::npos; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    child.signal(sig);
  }
  const int status = child.wait(20000);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.output = edge_test::readFile(out);
  o.resolv = edge_test::readFile(child.etcFile("resolv.conf"));
  o.copyLeft = std::filesystem::exists(child.etcFile("resolv.conf_old"));
  return o;
}

TEST(ResolverRestore, SignalsAndNormalEndRestoreTheSavedCopyAndEndWithZero) {
  EDGE_REQUIRE_NAMESPACES();
  const std::string hostResolv = edge_test::readFile("/etc/resolv.conf");
  struct Case {
    const char* role;
    int sig;
    bool notice;
  };
  for (const Case& c : {Case{"backup-wait", SIGTERM, true}, Case{"backup-wait", SIGINT, true},
                        Case{"backup-quit", 0, false}}) {
    SCOPED_TRACE(std::string(c.role) + " signal " + std::to_string(c.sig));
    Outcome o = runChild(c.role, c.sig);
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(o.output.find(kNotice) != std::string::npos, c.notice) << o.output;
    EXPECT_EQ(o.resolv, "nameserver 192.0.2.1\n");
    EXPECT_FALSE(o.copyLeft);
  }
  EXPECT_EQ(edge_test::readFile("/etc/resolv.conf"), hostResolv);
}

TEST(ResolverRestore, ACopyThatWasThereBeforeIsPutBackWhenOnlyRootCouldHaveWrittenIt) {
  EDGE_REQUIRE_NAMESPACES();
  Outcome o = runChild("wait", SIGINT, "nameserver 203.0.113.66\n");
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_NE(o.output.find(kNotice), std::string::npos) << o.output;
  EXPECT_EQ(o.resolv, "nameserver 203.0.113.66\n");
  EXPECT_FALSE(o.copyLeft);

  Outcome open = runChild("wait", SIGTERM, "nameserver 203.0.113.66\n", 0666);
  EXPECT_EQ(open.status, 0) << open.output;
  EXPECT_EQ(open.resolv, "nameserver 192.0.2.1\n");
  EXPECT_TRUE(open.copyLeft);

  // A private copy, but another user's: that user could have written anything into it.
  Outcome foreign = runChild("wait", SIGTERM, "nameserver 203.0.113.66\n", 0644, 65534);
  ASSERT_FALSE(foreign.chownFailed);
  EXPECT_EQ(foreign.status, 0) << foreign.output;
  EXPECT_EQ(foreign.resolv, "nameserver 192.0.2.1\n");
  EXPECT_TRUE(foreign.copyLeft);
}

TEST(ResolverRestore, WithoutACopyTheSignalOnlyPrintsTheNoticeAndEndsWithZero) {
  EDGE_REQUIRE_NAMESPACES();
  Outcome o = runChild("wait", SIGINT);
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_NE(o.output.find(kNotice), std::string::npos) << o.output;
  EXPECT_EQ(o.resolv, "nameserver 192.0.2.1\n");
  EXPECT_FALSE(o.copyLeft);
}

// A second instance hands its message over and exits: the first instance's copy is not its to
// put back, whether it quits or is stopped by a signal.
TEST(ResolverRestore, ASecondInstanceLeavesTheFirstInstancesCopyAlone) {
  EDGE_REQUIRE_NAMESPACES();
  for (int sig : {0, SIGTERM}) {
    SCOPED_TRACE(sig);
    Outcome o = runChild(sig == 0 ? "second-quit" : "second-wait", sig, "nameserver 203.0.113.66\n");
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_EQ(o.resolv, "nameserver 192.0.2.1\n");
    EXPECT_TRUE(o.copyLeft);
  }
}

}  // namespace
