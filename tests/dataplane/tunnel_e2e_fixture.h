// The end-to-end tunnel fixture: the client's tunnel (edge-tunnel-driver) in one network namespace,
// the access point's transport (edge-transport-server) in another at the deployment's service
// address, joined by a veth pair. The client namespace reaches the access point through a default
// gateway, so the host route the client installs is used for real.
#pragma once

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "edge_deployment.h"
#include "support/netns.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace edge_test::tunnel {

using namespace std::chrono_literals;

using edge_test::NetNs;
using edge_test::ServiceProcess;

inline constexpr const char* kGateway = "10.77.0.254";
inline constexpr const char* kServerTunIp = "10.200.0.1";
inline constexpr const char* kClientTunIp = "10.200.0.2";
inline constexpr const char* kToken = "a1b2c3d4";
inline constexpr const char* kClientTun = "tun_ybex";
// A network behind the access point, reached through a route the client installs.
inline constexpr const char* kRoutedNet = "10.201.0.0/16";
inline constexpr const char* kRoutedHost = "10.201.0.1";

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline std::vector<Json::Value> eventsOf(ServiceProcess& p, const std::string& event) {
  std::vector<Json::Value> out;
  for (const Json::Value& r : p.records()) {
    if (r.get("event", "").asString() == event) out.push_back(r);
  }
  return out;
}

// Waits until the process recorded at least n such events; returns the n-th (null when none came).
inline Json::Value waitEvent(ServiceProcess& p, const std::string& event, size_t n = 1,
                      std::chrono::milliseconds timeout = 40s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<Json::Value> found = eventsOf(p, event);
    if (found.size() >= n) return found[n - 1];
    if (std::chrono::steady_clock::now() > deadline) return Json::Value();
    std::this_thread::sleep_for(50ms);
  }
}

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

inline std::string pki(const std::string& file) { return ServiceProcess::pkiDir() + "/" + file; }

// The datagrams the namespace's veth devices dropped so far, both ways: a busy machine's backlog
// of received packets overflows before any socket sees them.
inline long long vethDrops(const NetNs& ns) {
  const std::string counts = ns.execOk(
      {"sh", "-c",
       "for d in $(ip -o link show type veth | awk -F': ' '{print $2}' | cut -d@ -f1); do "
       "cat /sys/class/net/$d/statistics/rx_dropped /sys/class/net/$d/statistics/tx_dropped; done"});
  std::istringstream in(counts);
  long long drops = 0, value = 0;
  while (in >> value) drops += value;
  return drops;
}

// The UDP receive errors (buffer overflows) of a namespace so far: the datagrams its sockets lost.
inline long long udpReceiveDrops(const NetNs& ns) {
  const std::string snmp = ns.execOk({"cat", "/proc/net/snmp"});
  // Two "Udp:" lines: the field names, then the values.
  const size_t names = snmp.find("Udp: ");
  const size_t values = snmp.find("Udp: ", names + 1);
  if (names == std::string::npos || values == std::string::npos) return 0;
  std::istringstream n(snmp.substr(names, snmp.find('\n', names) - names));
  std::istringstream v(snmp.substr(values, snmp.find('\n', values) - values));
  std::string name, value;
  long long drops = 0;
  while (n >> name && v >> value) {
    if (name == "RcvbufErrors") drops += std::stoll(value);
  }
  return drops;
}

// The channel's protocol ("udp" or "tcp") and any extra options of the two programs are the
// test's to choose before it starts them.
class TunnelTest : public testing::Test {
 protected:
  explicit TunnelTest(std::string proto) : proto_(std::move(proto)) {}

  void SetUp() override {
    EDGE_REQUIRE_NAMESPACES();
    client_ = std::make_unique<NetNs>();
    server_ = std::make_unique<NetNs>();
    client_->loopbackUp();
    server_->loopbackUp();
    edge_test::connectThroughGateway(*client_, std::string(deployment::kHostAddress) + "/24", *server_,
                                     std::string(deployment::kServiceAddress) + "/24", kGateway);
    server_->execOk({"ip", "addr", "add", std::string(kRoutedHost) + "/32", "dev", "lo"});
  }

  void TearDown() override {
    if (HasFailure()) printLastLogLines();
    if (driver_) checkDriverEndsCleanly();
    driver_.reset();
    if (server_process_) checkServerEndsCleanly();
    server_process_.reset();
  }

  bool tcp() const { return proto_ == "tcp"; }

  void startServer(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--proto", proto_, "--host", deployment::kServiceAddress, "--port", "0",
                                  "--pki", ServiceProcess::pkiDir(), "--tun", "tun_pop", "--server-ip", kServerTunIp,
                                  "--client-ip", kClientTunIp, "--prefix", "24", "--token", kToken};
    args.insert(args.end(), extra.begin(), extra.end());
    server_process_ = makeProcess(serverProgram_, args, *server_);
    ASSERT_TRUE(server_process_->waitReady()) << server_process_->output();
    port_ = server_process_->port();
  }

  void startDriver(int port = 0, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--proto", proto_, "--pop-ip", deployment::kServiceAddress, "--port",
                                  std::to_string(port ? port : port_), "--client-ip", kClientTunIp, "--server-ip",
                                  kServerTunIp, "--netmask", "255.255.255.0", "--token", kToken, "--tun", kClientTun,
                                  "--route", kRoutedNet};
    args.insert(args.end(), driverExtra_.begin(), driverExtra_.end());
    args.insert(args.end(), extra.begin(), extra.end());
    driver_ = makeProcess("edge-tunnel-driver", args, *client_);
    ASSERT_TRUE(driver_->waitReady()) << driver_->output();
  }

  // Connects and waits for the n-th "connected".
  void connect(size_t n = 1) {
    ASSERT_TRUE(driver_->command(cmd("connect")));
    ASSERT_FALSE(waitEvent(*driver_, "connected", n).isNull()) << driver_->output();
  }

  // Stops (or lets something else close) and checks the n-th close carries the code.
  void expectClosed(size_t n, int code, std::chrono::milliseconds timeout = 40s) {
    Json::Value closed = waitEvent(*driver_, "closed", n, timeout);
    ASSERT_FALSE(closed.isNull()) << driver_->output();
    EXPECT_EQ(closed["code"].asInt(), code);
    // Ends once: the closed connection's loop and pool work are over, so a second close of it would
    // have been posted by now; the barrier is handled after anything posted so far.
    const size_t barriers = eventsOf(*driver_, "barrier").size();
    ASSERT_TRUE(driver_->command(cmd("barrier")));
    ASSERT_FALSE(waitEvent(*driver_, "barrier", barriers + 1, 10s).isNull()) << driver_->output();
    EXPECT_EQ(eventsOf(*driver_, "closed").size(), n);
    // The TUN device went with the connection.
    EXPECT_FALSE(client_->exec({"ip", "link", "show", kClientTun}).ok());
  }

  Json::Value status() {
    const size_t before = eventsOf(*driver_, "status").size();
    EXPECT_TRUE(driver_->command(cmd("status")));
    return waitEvent(*driver_, "status", before + 1, 5s);
  }

  // The access point's counters ("stats").
  Json::Value serverStats() {
    const size_t before = eventsOf(*server_process_, "stats").size();
    EXPECT_TRUE(server_process_->command(cmd("stats")));
    return waitEvent(*server_process_, "stats", before + 1, 5s);
  }

  bool ping(const std::string& to, int count = 3, int size = 56, const std::string& interval = "0.2") {
    edge_test::CommandResult r = client_->exec(
        {"ping", "-n", "-c", std::to_string(count), "-i", interval, "-W", "5", "-s", std::to_string(size), to});
    if (!r.ok()) ADD_FAILURE() << "ping " << to << ": " << r.output;
    return r.ok();
  }

  // A file of mb MiB, downloaded over HTTP across the tunnel, arrives with the same sha256.
  void expectDownloadIntact(int mb, std::chrono::seconds limit = 20s) {
    edge_test::TempDir dir("edge-tunnel");
    const std::string blob = dir.file("blob");
    client_->execOk({"dd", "if=/dev/urandom", "of=" + blob, "bs=1M", "count=" + std::to_string(mb), "status=none"});
    const pid_t http = server_->spawn({"python3", "-m", "http.server", "--bind", kServerTunIp, "--directory",
                                       dir.path(), "18080"});
    const std::string copy = dir.file("copy");
    EXPECT_TRUE(eventually([&] {
      return client_->exec({"curl", "-sf", "--max-time", std::to_string(limit.count()), "-o", copy,
                            std::string("http://") + kServerTunIp + ":18080/blob"}).ok();
    }, 2 * limit)) << driver_->output();
    server_->stop(http);
    const std::string sums = client_->execOk({"sha256sum", blob, copy});
    EXPECT_EQ(sums.substr(0, 64), sums.substr(sums.find('\n') + 1, 64)) << sums;
  }

  // What both ends said last, for a failed test: where each stood when it failed.
  void printLastLogLines(size_t count = 40) {
    const auto tail = [count](const std::string& out) {
      size_t from = out.size();
      for (size_t lines = 0; from > 0 && lines <= count; --from) {
        if (out[from - 1] == '\n') ++lines;
      }
      return out.substr(from);
    };
    if (driver_) std::printf("---- the client's last lines ----\n%s\n", tail(driver_->output()).c_str());
    if (server_process_) std::printf("---- the access point's last lines ----\n%s\n", tail(server_process_->output()).c_str());
  }

  // The driver ends with its input, without a hang, a sanitizer report or a leak.
  void checkDriverEndsCleanly() {
    const int status = driver_->finish(60s);
    const std::string out = driver_->output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << out;
    EXPECT_FALSE(contains(out, "LeakSanitizer")) << out;
    EXPECT_FALSE(contains(out, "AddressSanitizer")) << out;
    EXPECT_FALSE(contains(out, "ThreadSanitizer")) << out;
    EXPECT_FALSE(contains(out, "runtime error")) << out;
    EXPECT_FALSE(contains(out, "loop still busy")) << out;  // a handle or pool item outlived its connection
  }

  // The access point ends with its input, every thread of it, without a hang or a sanitizer
  // report (it spreads a session over threads).
  void checkServerEndsCleanly(std::chrono::milliseconds timeout = 30s) {
    const int status = server_process_->finish(timeout);
    const std::string out = server_process_->output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << out;
    EXPECT_FALSE(contains(out, "Sanitizer")) << out;
    EXPECT_FALSE(contains(out, "runtime error")) << out;
  }

  static Json::Value cmd(const std::string& name) {
    Json::Value c;
    c["cmd"] = name;
    return c;
  }
  static Json::Value toggle(const std::string& name, bool on) {
    Json::Value c = cmd(name);
    c["on"] = on;
    return c;
  }

  static std::unique_ptr<ServiceProcess> makeProcess(const std::string& program, const std::vector<std::string>& args,
                                                     const NetNs& ns) {
    ServiceProcess::Options o;
    o.program = ServiceProcess::programPath(program);
    o.args = args;
    o.netns = ns.name();
    return std::make_unique<ServiceProcess>(o);
  }

  std::string proto_;
  // The access point's program: edge-transport-server-stock runs it on wolfSSL as it comes.
  std::string serverProgram_ = "edge-transport-server";
  std::vector<std::string> driverExtra_;  // options every driver start gets
  std::unique_ptr<NetNs> client_, server_;
  std::unique_ptr<ServiceProcess> server_process_, driver_;
  int port_ = 0;
};

}  // namespace edge_test::tunnel
