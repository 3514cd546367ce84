// The TUN interface as the kernel shows it, made inside a network namespace of the test.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <log4cpp/Category.hh>
#include <log4cpp/StringQueueAppender.hh>

#include "base/log.h"
#include "dataplane/base/config.h"
#include "dataplane/base/pop.h"
#include "dataplane/channel/dtls_client.h"
#include "dataplane/connection/tun_reader.h"
#include "dataplane/tun/tun_device.h"
#include "support/netns.h"

namespace {

class TunDevice : public testing::Test {
 protected:
  void SetUp() override {
    EDGE_REQUIRE_NAMESPACES();
    pop.clientIp = "10.66.0.2";
    pop.netmask = "255.255.255.0";
    pop.serverIp = "10.66.0.1";
    setTunName("tun_ybex");
    ns_ = std::make_unique<edge_test::NetNs>();
  }
  void TearDown() override {
    if (fd_tun >= 0) ::close(fd_tun);
    fd_tun = -1;
  }
  static void setTunName(const std::string& name) { setConfigItem("tun_name", const_cast<char*>(name.c_str()), 0, 0); }
  int initInNamespace() {
    int result = -1;
    edge_test::runInNetNs(*ns_, [&] { result = init_tun(); });
    return result;
  }

  std::unique_ptr<edge_test::NetNs> ns_;
};

TEST_F(TunDevice, InterfaceHasItsAddressPeerMtuQueueAndKeepsItsOwnFlagsWhenUp) {
  ASSERT_EQ(initInNamespace(), 1);
  EXPECT_GE(fd_tun, 0);
  EXPECT_EQ(::fcntl(fd_tun, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  EXPECT_EQ(tun_device_name(), "tun_ybex");

  std::string link = ns_->execOk({"ip", "-d", "link", "show", "tun_ybex"});
  // Bringing it up must not clear the point-to-point, no-ARP and multicast flags the device has.
  EXPECT_NE(link.find("<POINTOPOINT,MULTICAST,NOARP,UP"), std::string::npos) << link;
  EXPECT_NE(link.find("mtu 1400"), std::string::npos) << link;
  EXPECT_NE(link.find("qlen 10000"), std::string::npos) << link;
  EXPECT_NE(link.find("tun type tun pi off"), std::string::npos) << link;
  std::string addr = ns_->execOk({"ip", "-4", "addr", "show", "tun_ybex"});
  EXPECT_NE(addr.find("inet 10.66.0.2 peer 10.66.0.1/24"), std::string::npos) << addr;

  // The descriptor holds the interface: closing it removes it.
  ::close(fd_tun);
  fd_tun = -1;
  EXPECT_FALSE(ns_->exec({"ip", "link", "show", "tun_ybex"}).ok());
}

TEST_F(TunDevice, LongNameIsCutToFifteenCharacters) {
  setTunName("edge0123456789abcdef");  // 20 characters
  ASSERT_EQ(initInNamespace(), 1);
  EXPECT_EQ(tun_device_name(), "edge0123456789a");
  EXPECT_TRUE(ns_->exec({"ip", "link", "show", "edge0123456789a"}).ok());
}

TEST_F(TunDevice, FailedConfigurationLeavesNoInterfaceBehind) {
  pop.netmask = "not an address";
  EXPECT_EQ(initInNamespace(), 0);
  EXPECT_EQ(fd_tun, -1);
  EXPECT_FALSE(ns_->exec({"ip", "link", "show", "tun_ybex"}).ok());
}

// Runs init_tun in a child (so that what it changes stays there) and reports by exit code:
// 0 when it failed as expected with the expected log line.
int childInitTunFails(const std::function<bool()>& prepare, const std::string& expectedLine) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!prepare()) ::_exit(10);
    auto* appender = new log4cpp::StringQueueAppender("tun-child");
    logger->addAppender(appender);
    if (init_tun() != 0 || fd_tun != -1) ::_exit(11);
    auto& q = appender->getQueue();
    while (!q.empty()) {
      if (q.front().find(expectedLine) != std::string::npos) ::_exit(0);
      q.pop();
    }
    ::_exit(12);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Hides /dev/net/tun behind an empty file system in a mount namespace of the calling process alone.
bool withoutTunNode() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("none", "/dev/net", "tmpfs", 0, nullptr) == 0;
}

// Enters the test's namespace and drops the right to configure network devices.
bool withoutNetAdmin(const std::string& nsPath) {
  int fd = ::open(nsPath.c_str(), O_RDONLY);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
  data[CAP_NET_ADMIN / 32].permitted &= ~(1u << (CAP_NET_ADMIN % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

TEST_F(TunDevice, RefusedOpenAndRefusedCreationAreReported) {
  const std::string nsPath = ns_->path();
  // No device node to open (a private mount hides it).
  EXPECT_EQ(childInitTunFails(withoutTunNode, "tun fd create fail"), 0);
  // Root without the right to create interfaces opens the device but cannot set it up.
  EXPECT_EQ(childInitTunFails([&] { return withoutNetAdmin(nsPath); },
                              "TUN OPEN FAILED tunnelName = tun_ybex, ifr.ifr_name = tun_ybex"),
            0);
}

// A local program floods the device with IPv6 (which the tunnel does not carry) while the reader
// runs; the channel stops mid-flood: the reader sees the stop between reads and ends while the flood
// goes on, not when the device runs dry. (How soon is the machine's load: only "before the flood
// ends" tells the fault apart.)
TEST_F(TunDevice, ReaderEndsAtAStopUnderAnIpv6FloodNotWhenTheDeviceRunsDry) {
  ASSERT_EQ(initInNamespace(), 1);
  ns_->execOk({"ip", "-6", "addr", "add", "2001:db8:25::2/64", "dev", "tun_ybex", "nodad"});
  // Senders enough to keep the device's queue from running dry under the reader.
  constexpr int kSenders = 4;
  int socks[kSenders];
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(9);
  ASSERT_EQ(::inet_pton(AF_INET6, "2001:db8:25::1", &to.sin6_addr), 1);
  edge_test::runInNetNs(*ns_, [&] {
    for (int& fd : socks) fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  });
  std::atomic<bool> flooding{true};
  std::atomic<uint64_t> sent{0};
  std::vector<std::thread> senders;
  for (const int fd : socks) {
    ASSERT_GE(fd, 0);
    senders.emplace_back([&, fd] {
      char payload[64] = {};
      while (flooding) {
        if (::sendto(fd, payload, sizeof payload, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0) ++sent;
      }
    });
  }
  auto& dtls = DtlsClient::Instance();
  dtls->isStarted = true;  // as while a connection runs
  std::atomic<bool> left{false};
  std::chrono::steady_clock::time_point leftAt;
  std::thread reader([&] {
    tunnel_read_work(nullptr);
    leftAt = std::chrono::steady_clock::now();
    left = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t sentBeforeStop = sent;
  const auto stoppedAt = std::chrono::steady_clock::now();
  dtls->isStarted = false;
  // The flood goes on for a while after the stop.
  while (!left && std::chrono::steady_clock::now() - stoppedAt < std::chrono::seconds(3)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool leftDuringFlood = left;
  flooding = false;
  for (auto& t : senders) t.join();
  reader.join();
  for (const int fd : socks) ::close(fd);
  ASSERT_GT(sentBeforeStop, 1000u) << "no flood";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(leftAt - stoppedAt).count();
  std::printf("TUN reader ended %lld ms after the stop (%llu IPv6 packets sent before it)\n", static_cast<long long>(ms),
              static_cast<unsigned long long>(sentBeforeStop));
  EXPECT_TRUE(leftDuringFlood) << "the reader went on reading the flood for 3 s after the stop";
}

// A device whose MTU was raised above the tunnel's: a packet too large for a transport packet is
// dropped with a log line, once, not in silence.
TEST_F(TunDevice, PacketsLargerThanTheTunnelCarriesAreDroppedWithALogLine) {
  ASSERT_EQ(initInNamespace(), 1);
  ns_->execOk({"ip", "link", "set", "tun_ybex", "mtu", "1500"});
  auto* appender = new log4cpp::StringQueueAppender("tun-reader-too-large");
  logger->addAppender(appender);
  auto& dtls = DtlsClient::Instance();
  dtls->isStarted = true;
  std::thread reader([] { tunnel_read_work(nullptr); });
  // Full-size pings to the peer leave through the device: 1500 bytes each.
  ns_->exec({"ping", "-n", "-c", "3", "-i", "0.2", "-W", "1", "-s", "1472", "-M", "do", "10.66.0.1"});
  dtls->isStarted = false;
  reader.join();
  int logged = 0;
  for (auto& q = appender->getQueue(); !q.empty(); q.pop()) {
    logged += q.front().find("TUN reader: a packet larger than the tunnel carries (1500 bytes, at most 1484): dropped") !=
              std::string::npos;
  }
  logger->removeAppender(appender);
  EXPECT_EQ(logged, 1);
}

}  // namespace
