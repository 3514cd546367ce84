// The namespace harness itself: what it makes is reachable, and everything goes away afterwards.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/netns.h"
#include "support/temp_dir.h"

namespace {

// A datagram sent from a to toAddress arrives at a socket bound in b.
bool udpReaches(const edge_test::NetNs& a, const edge_test::NetNs& b, const std::string& toAddress) {
  // The port is left at zero so that bind picks an ephemeral one; getsockname then writes that
  // port back into addr, and the same addr serves as sendto's destination.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, toAddress.c_str(), &addr.sin_addr);
  int receiver = -1, sender = -1;
  // A socket keeps the namespace it was created in, so the receiver stays in b and the sender in a
  // even though both are used from the calling thread afterwards.
  edge_test::runInNetNs(b, [&] {
    receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::bind(receiver, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(receiver, reinterpret_cast<sockaddr*>(&addr), &len);  // the ephemeral port
  });
  edge_test::runInNetNs(a, [&] { sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  ::sendto(sender, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  pollfd pfd{receiver, POLLIN, 0};
  // Waits at most 5000 ms; only a readable receiver counts as arrival.
  bool arrived = ::poll(&pfd, 1, 5000) == 1;
  ::close(sender);
  ::close(receiver);
  return arrived;
}

// A namespace named through ip netns shows as a file under /run/netns, so its absence means it was
// removed.
bool namespaceExists(const std::string& name) { return std::filesystem::exists("/run/netns/" + name); }

TEST(NetnsHarness, VethPairConnectsTwoNamespacesAndEverythingIsRemoved) {
  EDGE_REQUIRE_NAMESPACES();
  std::string nameA, nameB;
  {
    // The inner scope ends the NetNs objects before the checks at its close.
    edge_test::NetNs a, b;
    nameA = a.name();
    nameB = b.name();
    EXPECT_NE(nameA, nameB);
    edge_test::connectVeth(a, "10.199.0.1/24", b, "10.199.0.2/24");
    EXPECT_TRUE(udpReaches(a, b, "10.199.0.2"));
    // The host never sees the ends.
    EXPECT_FALSE(edge_test::runCommand({"ip", "link", "show", "veth-a"}).ok());
    pid_t sleeper = b.spawn({"sleep", "60"});
    ASSERT_GT(sleeper, 0);
    // Signal 0 only tests that the spawned process exists inside b.
    EXPECT_EQ(::kill(sleeper, 0), 0);
  }
  EXPECT_FALSE(namespaceExists(nameA));
  EXPECT_FALSE(namespaceExists(nameB));
}

TEST(NetnsHarness, EnteringMovesOnlyTheCallingThread) {
  EDGE_REQUIRE_NAMESPACES();
  edge_test::NetNs ns;
  ns.execOk({"ip", "link", "add", "edge-probe0", "type", "veth", "peer", "name", "edge-probe1"});
  bool seenInside = false;
  // The probe link made inside ns is visible only from the thread running in it; the check just
  // after runs back on the host.
  edge_test::runInNetNs(ns, [&] { seenInside = edge_test::runCommand({"ip", "link", "show", "edge-probe0"}).ok(); });
  EXPECT_TRUE(seenInside);
  EXPECT_FALSE(edge_test::runCommand({"ip", "link", "show", "edge-probe0"}).ok());
}

// Other runs share the host, some in pid namespaces of their own where their pids cannot be seen:
// only this run's namespaces are ever removed.
TEST(NetnsHarness, OnlyThisRunsNamespacesAreRemoved) {
  EDGE_REQUIRE_NAMESPACES();
  // The child is reaped at once, so its pid names no live process.
  pid_t dead = ::fork();  // a pid this process cannot see alive
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string others[] = {"edge-" + std::to_string(dead) + "-0",
                                "edge-" + std::to_string(::getpid()) + "-00000000-0"};
  for (const std::string& other : others) ASSERT_TRUE(edge_test::runCommand({"ip", "netns", "add", other}).ok());
  // Made by ip rather than by NetNs, so only removeOwnNamespaces can clear it.
  const std::string leftover = edge_test::runPrefix() + "left";
  ASSERT_TRUE(edge_test::runCommand({"ip", "netns", "add", leftover}).ok());
  {
    edge_test::NetNs ns;
    // rfind at position 0 is a starts-with test for the run prefix.
    EXPECT_EQ(ns.name().rfind(edge_test::runPrefix(), 0), 0u) << ns.name();
  }
  edge_test::removeOwnNamespaces();
  EXPECT_FALSE(namespaceExists(leftover));
  for (const std::string& other : others) {
    EXPECT_TRUE(namespaceExists(other)) << other;
    // The test created these, so it deletes them itself.
    edge_test::runCommand({"ip", "netns", "delete", other});
  }
}

TEST(NetnsHarness, PrivateEtcChildWritesOnlyTheCopy) {
  EDGE_REQUIRE_NAMESPACES();
  // Read before the child writes, so the last check compares against the host's own content.
  std::string hostResolv = edge_test::readFile("/etc/resolv.conf");
  edge_test::PrivateEtcChild child;
  child.start([] {
    std::ofstream("/etc/resolv.conf", std::ios::trunc) << "nameserver 10.199.9.9\n";
    return 7;
  });
  int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  // The child's write went to its private copy, read here through etcFile.
  EXPECT_EQ(edge_test::readFile(child.etcFile("resolv.conf")), "nameserver 10.199.9.9\n");
  EXPECT_EQ(edge_test::readFile("/etc/resolv.conf"), hostResolv);
}

}  // namespace
