#pragma once

// Network and mount namespaces for the end-to-end tests. Everything made here carries the prefix
// "edge-<pid>-" and is removed by its owner's destructor, also when a test fails; namespaces left by a
// crashed run (prefix ours, pid dead) are removed the first time a namespace is made.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace edge_test {

// Skips the current test unless the process may make namespaces (root with CAP_SYS_ADMIN).
#define EDGE_REQUIRE_NAMESPACES()                                                     \
  do {                                                                                \
    if (!::edge_test::canMakeNamespaces())                                            \
      GTEST_SKIP() << "needs root and network namespaces: " << ::edge_test::namespaceSkipReason(); \
  } while (0)

bool canMakeNamespaces();
std::string namespaceSkipReason();

struct CommandResult {
  int status = -1;     // exit code, or 128 + signal, or -1 when the program could not start
  std::string output;  // standard output and standard error together
  bool ok() const { return status == 0; }
};

// Runs argv (no shell; argv[0] looked up on PATH) and waits for it.
CommandResult runCommand(const std::vector<std::string>& argv);

// The name prefix of this run's namespaces ("edge-<pid>-<random>-"): several runs share the host.
const std::string& runPrefix();
// Removes this run's namespaces (and their processes), never another run's. Runs at exit too.
void removeOwnNamespaces();

// One named network namespace ("ip netns" style, under /run/netns), removed on destruction together
// with every process started in it.
class NetNs {
 public:
  NetNs();
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  const std::string& name() const { return name_; }
  std::string path() const { return "/run/netns/" + name_; }

  // Runs a command inside the namespace and waits for it.
  CommandResult exec(const std::vector<std::string>& argv) const;
  // Same, but records a test failure (with the output) when the command fails; returns the output.
  std::string execOk(const std::vector<std::string>& argv) const;

  // Starts a long-running process inside the namespace; its output goes to logFile (or /dev/null).
  // It is stopped (SIGTERM, then SIGKILL) by stop() or by the destructor.
  pid_t spawn(const std::vector<std::string>& argv, const std::string& logFile = "");
  // Stops a process started by spawn and returns its wait status.
  int stop(pid_t pid);

  // Brings up "lo" (a fresh namespace has it down).
  void loopbackUp() const;

 private:
  std::string name_;
  std::vector<pid_t> children_;
};

// A veth pair between two namespaces, each end addressed (CIDR, e.g. "10.77.0.1/24") and up.
// The ends live inside the namespaces and go away with them.
struct VethLink {
  std::string nameA, nameB;  // interface names inside a and inside b
};
VethLink connectVeth(const NetNs& a, const std::string& cidrA, const NetNs& b, const std::string& cidrB,
                     const std::string& nameA = "veth-a", const std::string& nameB = "veth-b");

// A client namespace and an access point's namespace on a veth pair ("uplink" in the client, "pop0"
// in the server), the server side also playing the client's default gateway, so the client's host
// route to the access point is used for real.
VethLink connectThroughGateway(const NetNs& client, const std::string& clientCidr, const NetNs& server,
                               const std::string& serverCidr, const std::string& gateway);

// Moves the calling thread into a network namespace for the object's lifetime and back afterwards.
// Threads started meanwhile by this thread inherit the namespace; already running threads (a libuv
// pool, for instance) stay where they are.
class EnterNetNs {
 public:
  explicit EnterNetNs(const NetNs& ns);
  ~EnterNetNs();
  EnterNetNs(const EnterNetNs&) = delete;
  EnterNetNs& operator=(const EnterNetNs&) = delete;
  bool ok() const { return ok_; }

 private:
  int original_ = -1;
  bool ok_ = false;
};

// Runs fn on a new thread that lives in the namespace, and waits for it.
void runInNetNs(const NetNs& ns, const std::function<void()>& fn);

// A forked child in a private mount namespace whose /etc is a bind-mounted copy of the host's /etc
// (the copy lives in a temporary folder the object removes). The host's /etc is never written.
class PrivateEtcChild {
 public:
  PrivateEtcChild();
  ~PrivateEtcChild();
  PrivateEtcChild(const PrivateEtcChild&) = delete;
  PrivateEtcChild& operator=(const PrivateEtcChild&) = delete;

  // The copy seen from outside: what the child sees as /etc/<name>.
  std::string etcFile(const std::string& name) const { return etcCopy_ + "/" + name; }

  // Forks; the child enters its mount namespace, mounts the copy and runs fn, exiting with its
  // result (or 120 when the namespace could not be set up). Returns the child's pid.
  pid_t start(const std::function<int()>& fn);
  // Same, but the child execs argv with extraEnv ("NAME=value") added to the environment and its
  // output (standard output and error) going to outputFile when one is given.
  pid_t startProgram(const std::vector<std::string>& argv, const std::string& outputFile = "",
                     const std::vector<std::string>& extraEnv = {});
  // Sends a signal to the child.
  void signal(int sig) const;
  // Waits for the child; returns its wait status (see <sys/wait.h>). Kills it after timeoutMs.
  int wait(int timeoutMs = 10000);

  // Puts the CA certificate at caPath into the copy's system trust store, as update-ca-certificates
  // would: appended to the bundle and linked under its subject hash. Returns an error text, or ""
  // on success.
  std::string addSystemTrust(const std::string& caPath);
  // Runs this test program again as the child, with only the named disabled test (for example
  // "Child.DISABLED_Role"), and waits for it. Its output goes to outputFile; returns the wait status.
  int runOwnTest(const std::string& testName, const std::string& outputFile,
                 const std::vector<std::string>& extraEnv, int timeoutMs = 30000);

 private:
  std::string root_;     // temporary folder
  std::string etcCopy_;  // root_/etc
  pid_t pid_ = -1;
};

}  // namespace edge_test
