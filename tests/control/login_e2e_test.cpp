// A whole connection end to end: the engine (edge-login-driver, in place of the window) in one
// network namespace, the access service in another at the deployment's service address: the
// access point (knock, certificate download, controller) and the tunnel's transport server.
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "access/access_test_support.h"
#include "edge_deployment.h"
#include "support/netns.h"
#include "support/service_process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using edge_test::NetNs;
using edge_test::ServiceProcess;

constexpr const char* kGateway = "10.77.0.254";
// The controller's connecting answer names these (tests/service/roles/controller.py).
constexpr const char* kClientTunIp = "172.29.0.2";
constexpr const char* kServerTunIp = "172.29.0.1";
constexpr const char* kTokenHex = "746b3031";  // "tk01"
constexpr const char* kTun = "tun_ybex";
constexpr int kTunnelPort = 4433;
// A network behind the access point that the policy grants; the second policy cannot be read and
// must not turn into "everything".
constexpr const char* kRoutedNet = "10.201.0.0/16";
constexpr const char* kRoutedHost = "10.201.0.1";
constexpr const char* kPolicies =
    R"([{"cidr":"10.201.0.0/16","protocol":"all"},{"cidr":"not-a-network","protocol":"tcp","ports":"80"}])";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

Json::Value cmd(const std::string& name) {
  Json::Value c;
  c["cmd"] = name;
  return c;
}

class Login : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    EDGE_REQUIRE_NAMESPACES();
    client_ = std::make_unique<NetNs>();
    server_ = std::make_unique<NetNs>();
    client_->loopbackUp();
    server_->loopbackUp();
    edge_test::connectThroughGateway(*client_, std::string(deployment::kHostAddress) + "/24", *server_,
                                     std::string(deployment::kServiceAddress) + "/24", kGateway);
    server_->execOk({"ip", "addr", "add", std::string(kRoutedHost) + "/32", "dev", "lo"});

    std::vector<std::string> args = access_test::accessPointArgs();
    args.insert(args.end(), {"--controller-port", "8443", "--client-cert", "optional", "--tunnel-port",
                             std::to_string(kTunnelPort), "--policies", kPolicies, "--httpdns-port", "443",
                             "--lb-port", "18443", "--exception-port", "11879", "--httpdns-account",
                             deployment::kHttpDnsAccountId, "--httpdns-secret", deployment::kHttpDnsSecret});
    ServiceProcess::Options service = access_test::role("access-point", args, server_->name(), deployment::kServiceAddress);
    service.port = 8000;
    service_ = std::make_unique<ServiceProcess>(service);
    ASSERT_TRUE(service_->waitReady()) << service_->output();

    ASSERT_NO_FATAL_FAILURE(startTransport());
  }

  void startTransport() {
    ServiceProcess::Options transport;
    transport.program = ServiceProcess::programPath("edge-transport-server");
    transport.netns = server_->name();
    transport.args = {"--proto", GetParam(), "--host", deployment::kServiceAddress, "--port", std::to_string(kTunnelPort),
                      "--pki", ServiceProcess::pkiDir(), "--tun", "tun_pop", "--server-ip", kServerTunIp,
                      "--client-ip", kClientTunIp, "--prefix", "24", "--token", kTokenHex};
    transport_ = std::make_unique<ServiceProcess>(transport);
    ASSERT_TRUE(transport_->waitReady()) << transport_->output();
  }

  void TearDown() override {
    if (driver_) {
      const int status = driver_->finish(60s);
      const std::string out = driver_->output();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << out;
      for (const char* bad : {"AddressSanitizer", "ThreadSanitizer", "runtime error", "connection loop still busy"}) {
        EXPECT_FALSE(contains(out, bad)) << out;
      }
    }
    driver_.reset();
    transport_.reset();
    service_.reset();
  }

  // popIp: the access point named in the settings; otherwise the selection asks HTTP DNS and the
  // load balancer.
  void startDriver(bool popIp = true) {
    ServiceProcess::Options o;
    o.program = ServiceProcess::programPath("edge-login-driver");
    o.netns = client_->name();
    o.args = {"--dir", dir_.path(), "--proto", GetParam(), "--tun", kTun,
              "--policy-first", "1000", "--policy-repeat", "3000", "--refresh-first", "2000", "--password", "pw&=+Zq9x"};
    if (popIp) o.args.insert(o.args.end(), {"--pop-ip", deployment::kServiceAddress});
    driver_ = std::make_unique<ServiceProcess>(o);
    ASSERT_TRUE(driver_->waitReady()) << driver_->output();
  }

  void send(Json::Value c) { ASSERT_TRUE(driver_->command(std::move(c))) << driver_->output(); }
  void login() { send(cmd("login")); }

  // The window messages so far: type, or type:value for those with a payload.
  std::vector<std::string> window() {
    std::vector<std::string> out;
    for (const Json::Value& r : driver_->records()) {
      if (r["event"].asString() != "window") continue;
      out.push_back(r.isMember("value") ? r["type"].asString() + ":" + r["value"].asString() : r["type"].asString());
    }
    return out;
  }
  // Waits until the window messages end with `tail`.
  bool windowEndsWith(const std::vector<std::string>& tail, std::chrono::milliseconds timeout = 40s) {
    return eventually(
        [&] {
          const std::vector<std::string> w = window();
          return w.size() >= tail.size() && std::equal(tail.begin(), tail.end(), w.end() - tail.size());
        },
        timeout);
  }
  std::string windowText() {
    std::string t;
    for (const std::string& w : window()) t += w + " ";
    return t;
  }

  Json::Value status() {
    size_t before = 0;
    for (const Json::Value& r : driver_->records()) before += r["event"].asString() == "status";
    send(cmd("status"));
    Json::Value found;
    eventually([&] {
      size_t n = 0;
      for (const Json::Value& r : driver_->records()) {
        if (r["event"].asString() == "status" && ++n > before) found = r;
      }
      return !found.isNull();
    }, 5s);
    return found;
  }

  std::vector<Json::Value> controllerRequests(const std::string& path) {
    std::vector<Json::Value> out;
    for (const Json::Value& r : service_->records()) {
      if (r["role"].asString() == "controller" && r["path"].asString() == path) out.push_back(r);
    }
    return out;
  }

  bool ping(const std::string& to) {
    edge_test::CommandResult r = client_->exec({"ping", "-n", "-c", "2", "-i", "0.2", "-W", "5", to});
    if (!r.ok()) ADD_FAILURE() << "ping " << to << ": " << r.output;
    return r.ok();
  }

  // After the end: no TUN device, no route through it, no host route to the access point.
  void expectNothingLeft() {
    EXPECT_FALSE(client_->exec({"ip", "link", "show", kTun}).ok());
    const std::string routes = client_->execOk({"ip", "route"});
    EXPECT_FALSE(contains(routes, kTun)) << routes;
    EXPECT_FALSE(contains(routes, std::string(deployment::kServiceAddress) + " via")) << routes;
    EXPECT_EQ(status()["rules"].asInt(), 0);
  }

  void script(const std::string& text) { ASSERT_TRUE(service_->command(access_test::json(text))) << text; }

  edge_test::TempDir dir_{"edge-login"};
  std::unique_ptr<NetNs> client_, server_;
  std::unique_ptr<ServiceProcess> service_, transport_, driver_;
};

// The password login from 1000 to a working tunnel, its timers, and the user's stop.
TEST_P(Login, PasswordLoginCarriesTrafficKeepsPoliciesFreshAndStopsClean) {
  ASSERT_NO_FATAL_FAILURE(startDriver(false));
  login();
  ASSERT_TRUE(windowEndsWith({"1017", "1020"})) << windowText() << driver_->output();

  const std::string addr = client_->execOk({"ip", "-4", "addr", "show", kTun});
  EXPECT_TRUE(contains(addr, std::string("inet ") + kClientTunIp)) << addr;
  // The policy's network and the DNS server through the tunnel; the unreadable policy adds nothing.
  ASSERT_TRUE(eventually([&] { return contains(client_->execOk({"ip", "route", "show", kRoutedNet}), kTun); }))
      << client_->execOk({"ip", "route"}) << driver_->output();
  const std::string routes = client_->execOk({"ip", "route"});
  EXPECT_TRUE(contains(routes, std::string(kServerTunIp) + " dev " + kTun)) << routes;
  EXPECT_FALSE(contains(routes, std::string("default dev ") + kTun)) << routes;
  EXPECT_TRUE(contains(driver_->output(), "access policy skipped")) << driver_->output();
  // Rules: the DNS server and the readable policy (the server's ICMP rule is not shown).
  EXPECT_EQ(status()["rules"].asInt(), 2);

  // The service saw the login's steps in order.
  std::vector<std::string> steps;
  for (const Json::Value& r : service_->records()) {
    const std::string role = r["role"].asString();
    std::string step = role == "controller" ? (r["grant_type"].asString().empty() ? r["path"].asString()
                                                                                     : r["grant_type"].asString())
                                            : role;
    if (steps.empty() || steps.back() != step) steps.push_back(step);
  }
  std::string order;
  for (const std::string& s : steps) order += s + " ";
  EXPECT_TRUE(contains(order, "httpdns load_balancer knock certdl knock password")) << order;
  EXPECT_TRUE(contains(order, "password knock refresh_token knock /client/services/connecting") ||
              contains(order, "password refresh_token /client/services/connecting"))
      << order;

  // Traffic across the tunnel and through the installed route.
  EXPECT_TRUE(ping(kServerTunIp));
  EXPECT_TRUE(ping(kRoutedHost));
  const std::string blob = dir_.file("blob");
  client_->execOk({"dd", "if=/dev/urandom", "of=" + blob, "bs=1M", "count=2", "status=none"});
  const pid_t http =
      server_->spawn({"python3", "-m", "http.server", "--bind", kServerTunIp, "--directory", dir_.path(), "18080"});
  const std::string copy = dir_.file("copy");
  EXPECT_TRUE(eventually([&] {
    return client_->exec({"curl", "-sf", "--max-time", "20", "-o", copy,
                          std::string("http://") + kServerTunIp + ":18080/blob"}).ok();
  }));
  server_->stop(http);
  const std::string sums = client_->execOk({"sha256sum", blob, copy});
  EXPECT_EQ(sums.substr(0, 64), sums.substr(sums.find('\n') + 1, 64)) << sums;

  // Policies at +1 s and again one (shortened) period later, without a client certificate, with
  // the access token; a refresh grant at the (shortened) +2 s with the granted refresh token.
  ASSERT_TRUE(eventually([&] { return controllerRequests("/client/access_policies").size() >= 2; }, 20s))
      << driver_->output();
  for (const Json::Value& r : controllerRequests("/client/access_policies")) {
    EXPECT_TRUE(r["access_token_known"].asBool()) << r;
    EXPECT_TRUE(r["client_subject"].asString().empty()) << r;
    EXPECT_EQ(r["status"].asInt(), 200) << r;
  }
  ASSERT_TRUE(eventually([&] {
    int refreshes = 0;
    for (const Json::Value& r : controllerRequests("/oauth/token")) refreshes += r["grant_type"] == "refresh_token";
    return refreshes >= 2;  // the login's own and the timer's
  }, 20s)) << driver_->output();
  for (const Json::Value& r : controllerRequests("/oauth/token")) EXPECT_EQ(r["status"].asInt(), 200) << r;
  // No secret reaches the log.
  const std::string log = driver_->output();
  for (const char* secret : {"access-1", "refresh-1", "00112233445566778899aabbccddeeff", "Zq9x"}) {
    EXPECT_FALSE(contains(log, secret)) << secret;
  }

  send(cmd("stop"));
  ASSERT_TRUE(windowEndsWith({"1023:2"})) << windowText() << driver_->output();
  expectNothingLeft();
  const size_t fetched = controllerRequests("/client/access_policies").size();
  std::this_thread::sleep_for(3500ms);  // one more policy period: no update after the stop
  EXPECT_EQ(controllerRequests("/client/access_policies").size(), fetched);
  EXPECT_FALSE(client_->exec({"ip", "link", "show", kTun}).ok());
}

// The access point drops the tunnel: the window hears 1023 carrying 1 and nothing is left.
TEST_P(Login, TransportFailureEndsWithFailure) {
  ASSERT_NO_FATAL_FAILURE(startDriver());
  login();
  ASSERT_TRUE(windowEndsWith({"1017", "1020"})) << windowText() << driver_->output();
  ASSERT_TRUE(transport_->command(cmd("disconnect"))) << transport_->output();
  ASSERT_TRUE(windowEndsWith({"1023:1"})) << windowText() << driver_->output();
  expectNothingLeft();
}

// The controller asks for a second factor: 1013 carrying 403, the code, then on to the tunnel.
// What does not depend on the transport runs over one of them.
class LoginSteps : public Login {};

// The access point goes silent: after the heartbeat's time-out the window hears 1023 carrying 1.
TEST_P(LoginSteps, SilentAccessPointEndsWithFailure) {
  ASSERT_NO_FATAL_FAILURE(startDriver());
  login();
  ASSERT_TRUE(windowEndsWith({"1017", "1020"})) << windowText() << driver_->output();
  Json::Value silent = cmd("silent");
  silent["on"] = true;
  ASSERT_TRUE(transport_->command(silent)) << transport_->output();
  ASSERT_TRUE(windowEndsWith({"1023:1"}, 60s)) << windowText() << driver_->output();
  EXPECT_TRUE(contains(driver_->output(), "close reason 0x1001")) << driver_->output();
  expectNothingLeft();
}

TEST_P(LoginSteps, SecondFactorCodeCompletesTheLogin) {
  ASSERT_NO_FATAL_FAILURE(startDriver());
  script(R"({"role":"controller","cmd":"respond","path":"/oauth/token","status":403,"json":{"error":"need_code"},"times":1})");
  login();
  ASSERT_TRUE(windowEndsWith({"1013:403"})) << windowText() << driver_->output();
  Json::Value code = cmd("code");
  code["code"] = "123456";
  code["sms"] = false;
  send(code);
  ASSERT_TRUE(windowEndsWith({"1017", "1020"})) << windowText() << driver_->output();
  // The code grant: user account@customer, password the clear password, "-" and the code's MD5.
  std::vector<Json::Value> grants = controllerRequests("/oauth/token");
  ASSERT_GE(grants.size(), 2u);
  std::map<std::string, std::string> form;
  for (const Json::Value& pair : grants[1]["form_decoded"]) form[pair[0].asString()] = pair[1].asString();
  EXPECT_EQ(form["grant_type"], "password");
  EXPECT_EQ(form["username"], "alice@acme");
  EXPECT_EQ(form["password"], "pw&=+Zq9x-e10adc3949ba59abbe56e057f20f883e");
  send(cmd("stop"));
  ASSERT_TRUE(windowEndsWith({"1023:2"})) << windowText();
}

// A refused code ends the attempt with 1013 carrying 2 (a wrong second factor): nothing is started.
TEST_P(LoginSteps, WrongSecondFactorCodeIsReportedAsSuch) {
  ASSERT_NO_FATAL_FAILURE(startDriver());
  script(R"({"role":"controller","cmd":"respond","path":"/oauth/token","status":403,"json":{"error":"need_code"},"times":1})");
  login();
  ASSERT_TRUE(windowEndsWith({"1013:403"})) << windowText() << driver_->output();
  // Refused each time the code grant is tried (two retries after the first).
  script(R"({"role":"controller","cmd":"respond","path":"/oauth/token","status":400,"json":{"error":"invalid_grant","error_description":"E003"},"times":3})");
  Json::Value code = cmd("code");
  code["code"] = "654321";
  code["sms"] = true;
  send(code);
  ASSERT_TRUE(windowEndsWith({"1013:403", "1013:2"})) << windowText() << driver_->output();
  // The code went as typed (an SMS code), after the clear password.
  std::vector<Json::Value> grants = controllerRequests("/oauth/token");
  ASSERT_GE(grants.size(), 2u);
  std::map<std::string, std::string> form;
  for (const Json::Value& pair : grants[1]["form_decoded"]) form[pair[0].asString()] = pair[1].asString();
  EXPECT_EQ(form["password"], "pw&=+Zq9x-654321");
  EXPECT_TRUE(controllerRequests("/client/services/connecting").empty());
  EXPECT_FALSE(client_->exec({"ip", "link", "show", kTun}).ok());
}

// Refused first grants reach the window as 1013 with the mapped error, and nothing is started.
TEST_P(LoginSteps, RefusedGrantsAreMappedForTheWindow) {
  ASSERT_NO_FATAL_FAILURE(startDriver());
  struct Case {
    const char* answer;
    const char* window;
  } cases[] = {
      {R"("status":400,"json":{"error":"invalid_grant","error_description":"wrong password"})", "1013:1"},
      {R"("status":401,"json":{"error":"invalid_grant","error_description":"E002"})", "1013:1"},
      {R"("status":401,"json":{"error":"locked","error_description":"E004"})", "1013:3"},
  };
  for (const Case& c : cases) {
    script(std::string(R"({"role":"controller","cmd":"respond","path":"/oauth/token","times":1,)") + c.answer + "}");
    const size_t before = window().size();
    login();
    ASSERT_TRUE(eventually([&] { return window().size() > before; })) << c.answer << driver_->output();
    EXPECT_EQ(window().back(), c.window) << c.answer << " " << windowText();
  }
  EXPECT_TRUE(controllerRequests("/client/services/connecting").empty());
  EXPECT_FALSE(client_->exec({"ip", "link", "show", kTun}).ok());
}

// A stop while the login is under way ends it: 1023 carrying 2, no tunnel afterwards. A new login
// right after a connected one's stop waits for the old loop and ignores its end messages.
TEST_P(Login, StopDuringLoginAndReconnect) {
  ASSERT_NO_FATAL_FAILURE(startDriver());
  script(R"({"role":"controller","cmd":"respond","path":"/client/services/connecting","status":200,"delay":1.5,"times":1})");
  login();
  ASSERT_TRUE(windowEndsWith({"1017"})) << windowText() << driver_->output();
  send(cmd("stop"));
  ASSERT_TRUE(windowEndsWith({"1023:2"})) << windowText() << driver_->output();
  std::this_thread::sleep_for(2s);  // the queued tunnel start, had it not been dropped, would run now
  EXPECT_EQ(window().back(), "1023:2") << windowText();
  EXPECT_FALSE(client_->exec({"ip", "link", "show", kTun}).ok());

  login();
  ASSERT_TRUE(windowEndsWith({"1017", "1020"})) << windowText() << driver_->output();
  const size_t before = window().size();
  send(cmd("stop"));
  login();
  ASSERT_TRUE(eventually([&] { return window().size() >= before + 2 && window().back() == "1020"; }))
      << windowText() << driver_->output();
  // Only the new login's messages: the old connection's end was not reported in between.
  const std::vector<std::string> w = window();
  EXPECT_EQ(std::vector<std::string>(w.begin() + static_cast<long>(before), w.end()),
            (std::vector<std::string>{"1017", "1020"}))
      << windowText();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(window().back(), "1020") << windowText();
  EXPECT_TRUE(ping(kServerTunIp));
  send(cmd("stop"));
  ASSERT_TRUE(windowEndsWith({"1023:2"})) << windowText();
  expectNothingLeft();
}

// Over TLS a missing transport server is refused at once.
class LoginTcp : public Login {};

// The transport cannot be set up: the window hears 1015, nothing is left, and the next login works.
TEST_P(LoginTcp, FailedTransportSetUpIsReportedAndCleanedUp) {
  transport_->finish();
  ASSERT_NO_FATAL_FAILURE(startDriver());
  login();
  ASSERT_TRUE(windowEndsWith({"1017", "1015"})) << windowText() << driver_->output();
  EXPECT_FALSE(client_->exec({"ip", "link", "show", kTun}).ok());
  EXPECT_FALSE(contains(client_->execOk({"ip", "route"}), kTun));

  ASSERT_NO_FATAL_FAILURE(startTransport());
  login();
  ASSERT_TRUE(windowEndsWith({"1017", "1020"})) << windowText() << driver_->output();
  EXPECT_TRUE(ping(kServerTunIp));
}

INSTANTIATE_TEST_SUITE_P(Tcp, LoginTcp, testing::Values("tcp"),
                         [](const testing::TestParamInfo<std::string>& p) { return p.param; });
INSTANTIATE_TEST_SUITE_P(Protocols, Login, testing::Values("udp", "tcp"),
                         [](const testing::TestParamInfo<std::string>& p) { return p.param; });
INSTANTIATE_TEST_SUITE_P(Udp, LoginSteps, testing::Values("udp"),
                         [](const testing::TestParamInfo<std::string>& p) { return p.param; });

}  // namespace
