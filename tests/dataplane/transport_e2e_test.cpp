// The tunnel end to end, over DTLS ("udp") and TLS ("tcp"): the client's tunnel (edge-tunnel-driver)
// in one network namespace, the access point's transport (edge-transport-server) in another at the
// deployment's service address, joined by a veth pair. The client namespace reaches the access
// point through a default gateway, so the host route the client installs is used for real.
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "edge_deployment.h"
#include "support/netns.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using edge_test::NetNs;
using edge_test::ServiceProcess;

constexpr const char* kGateway = "10.77.0.254";
constexpr const char* kServerTunIp = "10.200.0.1";
constexpr const char* kClientTunIp = "10.200.0.2";
constexpr const char* kToken = "a1b2c3d4";
constexpr const char* kClientTun = "tun_ybex";
// A network behind the access point, reached through a route the client installs.
constexpr const char* kRoutedNet = "10.201.0.0/16";
constexpr const char* kRoutedHost = "10.201.0.1";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<Json::Value> eventsOf(ServiceProcess& p, const std::string& event) {
  std::vector<Json::Value> out;
  for (const Json::Value& r : p.records()) {
    if (r.get("event", "").asString() == event) out.push_back(r);
  }
  return out;
}

// Waits until the process recorded at least n such events; returns the n-th (null when none came).
Json::Value waitEvent(ServiceProcess& p, const std::string& event, size_t n = 1,
                      std::chrono::milliseconds timeout = 40s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::vector<Json::Value> found = eventsOf(p, event);
    if (found.size() >= n) return found[n - 1];
    if (std::chrono::steady_clock::now() > deadline) return Json::Value();
    std::this_thread::sleep_for(50ms);
  }
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::string pki(const std::string& file) { return ServiceProcess::pkiDir() + "/" + file; }

class Transport : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    EDGE_REQUIRE_NAMESPACES();
    client_ = std::make_unique<NetNs>();
    server_ = std::make_unique<NetNs>();
    client_->loopbackUp();
    server_->loopbackUp();
    edge_test::connectVeth(*client_, std::string(deployment::kHostAddress) + "/24", *server_,
                           std::string(deployment::kServiceAddress) + "/24", "uplink", "pop0");
    // The server side also plays the client's default gateway.
    server_->execOk({"ip", "addr", "add", std::string(kGateway) + "/24", "dev", "pop0"});
    client_->execOk({"ip", "route", "add", "default", "via", kGateway});
    server_->execOk({"ip", "addr", "add", std::string(kRoutedHost) + "/32", "dev", "lo"});
  }

  void TearDown() override {
    if (driver_) checkDriverEndsCleanly();
    driver_.reset();
    server_process_.reset();
  }

  bool tcp() const { return GetParam() == "tcp"; }

  void startServer(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--proto", GetParam(), "--host", deployment::kServiceAddress, "--port", "0",
                                  "--pki", ServiceProcess::pkiDir(), "--tun", "tun_pop", "--server-ip", kServerTunIp,
                                  "--client-ip", kClientTunIp, "--prefix", "24", "--token", kToken};
    args.insert(args.end(), extra.begin(), extra.end());
    server_process_ = makeProcess("edge-transport-server", args, *server_);
    ASSERT_TRUE(server_process_->waitReady()) << server_process_->output();
    port_ = server_process_->port();
  }

  void startDriver(int port = 0) {
    std::vector<std::string> args{"--proto", GetParam(), "--pop-ip", deployment::kServiceAddress, "--port",
                                  std::to_string(port ? port : port_), "--client-ip", kClientTunIp, "--server-ip",
                                  kServerTunIp, "--netmask", "255.255.255.0", "--token", kToken, "--tun", kClientTun,
                                  "--route", kRoutedNet};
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
    // Ends once: no second close for the same connection.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(eventsOf(*driver_, "closed").size(), n);
    // The TUN device went with the connection.
    EXPECT_FALSE(client_->exec({"ip", "link", "show", kClientTun}).ok());
  }

  Json::Value status() {
    const size_t before = eventsOf(*driver_, "status").size();
    EXPECT_TRUE(driver_->command(cmd("status")));
    return waitEvent(*driver_, "status", before + 1, 5s);
  }

  bool ping(const std::string& to, int count = 3, int size = 56, const std::string& interval = "0.2") {
    edge_test::CommandResult r = client_->exec(
        {"ping", "-n", "-c", std::to_string(count), "-i", interval, "-W", "5", "-s", std::to_string(size), to});
    if (!r.ok()) ADD_FAILURE() << "ping " << to << ": " << r.output;
    return r.ok();
  }

  // The driver ends with its input, without a hang, a sanitizer report or a leak.
  void checkDriverEndsCleanly() {
    const int status = driver_->finish(60s);
    const std::string out = driver_->output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << out;
    EXPECT_FALSE(contains(out, "LeakSanitizer")) << out;
    EXPECT_FALSE(contains(out, "AddressSanitizer")) << out;
    EXPECT_FALSE(contains(out, "runtime error")) << out;
    EXPECT_FALSE(contains(out, "loop still busy")) << out;  // a handle or pool item outlived its connection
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

  std::unique_ptr<NetNs> client_, server_;
  std::unique_ptr<ServiceProcess> server_process_, driver_;
  int port_ = 0;
};

// Traffic, the device, the routes and the link quality on one connection; then stop and again.
TEST_P(Transport, CarriesTrafficOverItsDeviceAndRoutes) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(startDriver());
  ASSERT_NO_FATAL_FAILURE(connect());
  EXPECT_FALSE(waitEvent(*server_process_, "handshake").isNull());

  // The device: point-to-point TUN, MTU 1400, queue 10000, up, its own flags kept.
  const std::string link = client_->execOk({"ip", "-d", "link", "show", kClientTun});
  for (const char* part : {"POINTOPOINT", "NOARP", "UP", "mtu 1400", "qlen 10000", "tun type tun"}) {
    EXPECT_TRUE(contains(link, part)) << part << " in\n" << link;
  }
  const std::string addr = client_->execOk({"ip", "-4", "addr", "show", kClientTun});
  EXPECT_TRUE(contains(addr, std::string("inet ") + kClientTunIp + " peer " + kServerTunIp + "/24")) << addr;

  // The routes: the policy's network through the tunnel, the access point through the real gateway.
  ASSERT_TRUE(eventually([&] {
    return contains(client_->execOk({"ip", "route", "show", kRoutedNet}), std::string("dev ") + kClientTun);
  })) << client_->execOk({"ip", "route"});
  const std::string host = client_->execOk({"ip", "route", "show", deployment::kServiceAddress});
  EXPECT_TRUE(contains(host, std::string("via ") + kGateway + " dev uplink")) << client_->execOk({"ip", "route"});

  // Pings, full-size packets included, across the tunnel and through the installed route.
  EXPECT_TRUE(ping(kServerTunIp));
  EXPECT_TRUE(ping(kServerTunIp, 3, 1372));
  EXPECT_TRUE(ping(kRoutedHost, 2, 1372));

  // A TCP download across the tunnel arrives intact.
  edge_test::TempDir dir("edge-tunnel");
  const std::string blob = dir.file("blob");
  client_->execOk({"dd", "if=/dev/urandom", "of=" + blob, "bs=1M", "count=3", "status=none"});
  const pid_t http = server_->spawn({"python3", "-m", "http.server", "--bind", kServerTunIp, "--directory",
                                     dir.path(), "18080"});
  const std::string copy = dir.file("copy");
  EXPECT_TRUE(eventually([&] {
    return client_->exec({"curl", "-sf", "--max-time", "20", "-o", copy,
                          std::string("http://") + kServerTunIp + ":18080/blob"}).ok();
  })) << driver_->output();
  server_->stop(http);
  const std::string sums = client_->execOk({"sha256sum", blob, copy});
  EXPECT_EQ(sums.substr(0, 64), sums.substr(sums.find('\n') + 1, 64)) << sums;

  // Bulk traffic both ways fills the channel's socket: the writer waits for room and the session
  // stays sound.
  const pid_t iperf = server_->spawn({"iperf3", "-s", "-B", kServerTunIp, "-p", "15201"});
  for (const bool reverse : {false, true}) {
    std::vector<std::string> run{"iperf3", "-c", kServerTunIp, "-p", "15201", "-t", "2", "--connect-timeout", "3000"};
    if (reverse) run.push_back("-R");
    EXPECT_TRUE(eventually([&] { return client_->exec(run).ok(); }, 20s)) << (reverse ? "download" : "upload");
  }
  server_->stop(iperf);
  EXPECT_TRUE(ping(kServerTunIp, 2));

  // Latency is measured; loss is none.
  Json::Value s;
  ASSERT_TRUE(eventually([&] {
    s = status();
    return s["latency"].asInt() >= 0;
  })) << s << driver_->output() << server_process_->output();
  EXPECT_EQ(s["loss"].asFloat(), 0.0f);

  // Stop, then connect again on the same process, while packets keep entering the device and
  // the link quality is being read (the close frees what both use).
  const pid_t flood = client_->spawn({"ping", "-n", "-q", "-i", "0.005", kServerTunIp});
  struct Window {
    std::atomic<bool> reading{true};
    std::thread thread;
    ~Window() {
      reading = false;
      if (thread.joinable()) thread.join();
    }
  } window;
  window.thread = std::thread([&] {
    while (window.reading) driver_->command(cmd("status"), 2s);
  });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(driver_->command(cmd("stop")));
  ASSERT_NO_FATAL_FAILURE(expectClosed(1, 0x1000));
  ASSERT_NO_FATAL_FAILURE(connect(2));
  client_->stop(flood);
  EXPECT_TRUE(ping(kServerTunIp, 2));
  ASSERT_TRUE(driver_->command(cmd("stop")));
  ASSERT_NO_FATAL_FAILURE(expectClosed(2, 0x1000));
}

// Damage the client must drop without closing, and how the stream may cut or join packets.
TEST_P(Transport, ToleratesForeignPacketsAndStreamCuts) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(startDriver());
  ASSERT_NO_FATAL_FAILURE(connect());
  for (const char* foreign : {"foreign_magic", "foreign_address"}) {
    ASSERT_TRUE(server_process_->command(cmd(foreign))) << foreign;
    EXPECT_TRUE(ping(kServerTunIp, 2)) << "after " << foreign;
  }
  if (tcp()) {
    Json::Value coalesce = cmd("coalesce");
    coalesce["count"] = 4;
    ASSERT_TRUE(server_process_->command(coalesce));
    EXPECT_TRUE(ping(kServerTunIp, 12, 1000, "0.05"));  // replies arrive four to a write
    coalesce["count"] = 0;
    ASSERT_TRUE(server_process_->command(coalesce));
    ASSERT_TRUE(server_process_->command(toggle("split", true)));
    EXPECT_TRUE(ping(kServerTunIp, 3, 1372));  // every reply cut over two writes
    ASSERT_TRUE(server_process_->command(toggle("split", false)));
  }
  EXPECT_TRUE(eventsOf(*driver_, "closed").empty()) << driver_->output();

  // Probes the access point leaves unanswered: loss on "udp"; "tcp" reports none.
  ASSERT_TRUE(eventually([&] { return status()["latency"].asInt() >= 0; }));
  ASSERT_TRUE(server_process_->command(toggle("drop_probes", true)));
  if (tcp()) {
    ASSERT_FALSE(waitEvent(*server_process_, "probe", eventsOf(*server_process_, "probe").size() + 4, 20s).isNull());
    EXPECT_EQ(status()["loss"].asFloat(), 0.0f);
  } else {
    Json::Value s;
    EXPECT_TRUE(eventually([&] {
      s = status();
      return s["loss"].asFloat() > 0.0f;
    })) << s;
  }
  EXPECT_TRUE(eventsOf(*driver_, "closed").empty());
}

// Each close reason ends the connection once with its code; the next connection works.
TEST_P(Transport, ClosesOnceWithItsReason) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(startDriver());
  const struct {
    const char* command;
    int code;
  } cases[] = {{"disconnect", 0x1004}, {"bad_token", 0x1003}, {"bad_length", 0x1003}};
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    ++n;
    ASSERT_NO_FATAL_FAILURE(connect(n));
    ASSERT_TRUE(server_process_->command(cmd(c.command)));
    ASSERT_NO_FATAL_FAILURE(expectClosed(n, c.code));
  }
  ASSERT_NO_FATAL_FAILURE(connect(n + 1));
  EXPECT_TRUE(ping(kServerTunIp, 2));
}

// An access point that falls silent is given up after 30 s.
TEST_P(Transport, SilentAccessPointTimesOut) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(startDriver());
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(server_process_->command(toggle("silent", true)));
  ASSERT_NO_FATAL_FAILURE(expectClosed(1, 0x1001, 60s));
}

// The client refuses an access point whose certificate is not from the deployment's CA or does
// not name it.
TEST_P(Transport, RefusesAccessPointsItCannotTrust) {
  const struct {
    const char* cert;
    const char* key;
  } cases[] = {{"foreign-server.crt", "foreign-server.key"}, {"wrongname.crt", "wrongname.key"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    ASSERT_NO_FATAL_FAILURE(startServer({"--cert", pki(c.cert), "--key", pki(c.key)}));
    ASSERT_NO_FATAL_FAILURE(startDriver());
    ASSERT_TRUE(driver_->command(cmd("connect")));
    EXPECT_FALSE(waitEvent(*driver_, "connect_failed", 1, 60s).isNull()) << driver_->output();
    EXPECT_TRUE(eventsOf(*driver_, "connected").empty());
    EXPECT_FALSE(client_->exec({"ip", "link", "show", kClientTun}).ok()) << "TUN device left behind";
    checkDriverEndsCleanly();
    driver_.reset();
    server_process_.reset();
  }
  if (!tcp()) return;
  // Another TLS 1.3 implementation with a foreign certificate.
  const pid_t other = server_->spawn({"openssl", "s_server", "-tls1_3", "-quiet", "-accept",
                                      std::string(deployment::kServiceAddress) + ":4443", "-cert",
                                      pki("foreign-server.crt"), "-key", pki("foreign-server.key")});
  ASSERT_TRUE(eventually([&] { return contains(server_->execOk({"ss", "-ltn"}), ":4443"); }, 10s));
  ASSERT_NO_FATAL_FAILURE(startDriver(4443));
  ASSERT_TRUE(driver_->command(cmd("connect")));
  EXPECT_FALSE(waitEvent(*driver_, "connect_failed", 1, 60s).isNull()) << driver_->output();
  EXPECT_TRUE(eventsOf(*driver_, "connected").empty());
  server_->stop(other);
}

// Nobody answers at the access point's port: the set-up gives up after its bounded tries and
// leaves nothing behind.
TEST_P(Transport, GivesUpOnAnAccessPointThatNeverAnswers) {
  ASSERT_NO_FATAL_FAILURE(startDriver(4999));
  ASSERT_TRUE(driver_->command(cmd("connect")));
  EXPECT_FALSE(waitEvent(*driver_, "connect_failed", 1, 90s).isNull()) << driver_->output();
  EXPECT_FALSE(client_->exec({"ip", "link", "show", kClientTun}).ok()) << "TUN device left behind";
}

// A peer that closes its session (both protocols) or resets its TCP connection ends the
// connection as the peer's disconnect, at once, although the client goes on writing to it.
TEST_P(Transport, PeerGoneClosesAsDisconnect) {
  std::vector<bool> resets{false};
  if (tcp()) resets.push_back(true);
  for (const bool reset : resets) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(startDriver());
    ASSERT_NO_FATAL_FAILURE(connect());
    if (reset) {
      ASSERT_TRUE(server_process_->command(cmd("reset")));
    } else {
      server_process_.reset();  // the server ends with its input and closes its session
    }
    ASSERT_NO_FATAL_FAILURE(expectClosed(1, 0x1004, 20s));
    checkDriverEndsCleanly();
    driver_.reset();
    server_process_.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, Transport, testing::Values("udp", "tcp"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
