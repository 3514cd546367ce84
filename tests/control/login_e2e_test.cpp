// A whole connection end to end: the engine (edge-login-driver, in place of the window) in one
// network namespace, the access service in another at the deployment's service address: the
// access point (knock, certificate download, controller) and the tunnel's transport server.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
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
    const edge_test::VethLink link =
        edge_test::connectThroughGateway(*client_, std::string(deployment::kHostAddress) + "/24", *server_,
                                         std::string(deployment::kServiceAddress) + "/24", kGateway);
    access_test::addHttpDnsAddresses(*server_, link.nameB);
    server_->execOk({"ip", "addr", "add", std::string(kRoutedHost) + "/32", "dev", "lo"});
    ASSERT_NO_FATAL_FAILURE(startService());
    ASSERT_NO_FATAL_FAILURE(startTransport());
  }

  // The access point with HTTP DNS, load balancer, knock, certificate download and controller;
  // `extra` options go to the access point role.
  void startService(const std::vector<std::string>& extra = {}) {
    service_.reset();
    std::vector<std::string> args = access_test::accessPointArgs();
    args.insert(args.end(), {"--controller-port", "8443", "--client-cert", "optional", "--tunnel-port",
                             std::to_string(kTunnelPort), "--policies", kPolicies, "--lb-port", "18443",
                             "--exception-port", "11879"});
    const std::vector<std::string> httpDns = access_test::httpDnsArgs();
    args.insert(args.end(), httpDns.begin(), httpDns.end());
    args.insert(args.end(), extra.begin(), extra.end());
    ServiceProcess::Options service = access_test::role("access-point", args, server_->name(), deployment::kServiceAddress);
    service.port = 8000;
    service_ = std::make_unique<ServiceProcess>(service);
    ASSERT_TRUE(service_->waitReady()) << service_->output();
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
    // The engine writes lines of its own on standard output, some without a line end.
    o.ownProtocolChannel = true;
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

  // After the end: no TUN device, no route through it, no host route to the access point, and
  // (while the driver runs) no rule.
  void expectNothingLeft(bool driverRuns = true) {
    EXPECT_FALSE(client_->exec({"ip", "link", "show", kTun}).ok());
    const std::string routes = client_->execOk({"ip", "route"});
    EXPECT_FALSE(contains(routes, kTun)) << routes;
    EXPECT_FALSE(contains(routes, hostRoute())) << routes;
    if (driverRuns) EXPECT_EQ(status()["rules"].asInt(), 0);
  }
  static std::string hostRoute() { return std::string(deployment::kServiceAddress) + " via"; }

  // The driver's events of one kind, in order.
  std::vector<Json::Value> events(const std::string& kind) {
    std::vector<Json::Value> out;
    for (const Json::Value& r : driver_->records())
      if (r["event"].asString() == kind) out.push_back(r);
    return out;
  }
  // Posts a stop and waits for its answer, 1023 carrying 2; returns the milliseconds the engine took
  // from the stop to the answer (-1 when none came).
  long long stopAndTime() {
    const size_t before = events("window").size();
    send(cmd("stop"));
    if (!eventually([&] {
          const std::vector<Json::Value> w = events("window");
          return w.size() > before && w.back()["type"].asInt() == 1023;
        }, 40s)) {
      return -1;
    }
    const Json::Value answer = events("window").back();
    EXPECT_EQ(answer["value"].asInt(), 2) << windowText();
    return answer["ms"].asInt64() - events("stop").back()["ms"].asInt64();
  }
  // A password login at the access point named in the settings, up to the connected page and the
  // first policies' route.
  void connectWithPolicies() {
    ASSERT_NO_FATAL_FAILURE(startDriver());
    login();
    ASSERT_TRUE(windowEndsWith({"1017", "1020"})) << windowText() << driver_->output();
    ASSERT_TRUE(eventually([&] { return contains(client_->execOk({"ip", "route", "show", kRoutedNet}), kTun); }))
        << client_->execOk({"ip", "route"}) << driver_->output();
  }
  // Waits until the driver's log holds `text`.
  bool logged(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    return eventually([&] { return contains(driver_->output(), text); }, timeout);
  }
  // The access policies the driver has finished updating (a failed fetch counts).
  int policyUpdates() { return status()["policy_updates"].asInt(); }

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

  // The connecting request as it went out: PUT, the body byte for byte, the access token the
  // refresh grant gave (the controller refuses a token it did not issue).
  const std::vector<Json::Value> connecting = controllerRequests("/client/services/connecting");
  ASSERT_EQ(connecting.size(), 1u);
  EXPECT_EQ(connecting[0]["method"].asString(), "PUT");
  EXPECT_EQ(connecting[0]["body"].asString(),
            "{\n\t\"clientType\" : \"windows\",\n\t\"encryption\" : \n\t{\n\t\t\"type\" : \"aes-gcm\"\n\t},\n"
            "\t\"isMtls\" : true,\n\t\"redundancy\" : \n\t{\n\t\t\"type\" : \"disable\"\n\t}\n}\n");
  EXPECT_EQ(connecting[0]["query"].asString(), "access_token=access-2");
  EXPECT_TRUE(connecting[0]["access_token_known"].asBool());
  EXPECT_EQ(connecting[0]["status"].asInt(), 200);
  // The console's lines of the load balancer's answer and of the refresh.
  EXPECT_TRUE(contains(driver_->output(), "\nslb resbody = [{")) << driver_->output();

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
  // (Standard output's own line: the log's copy has its time stamp before it.)
  EXPECT_TRUE(logged("\nreauthhhhhhhhhhhhhhhhhhhhh  success\n")) << driver_->output();
  // No secret reaches the log.
  const std::string log = driver_->output();
  for (const char* secret : {"access-1", "refresh-1", "00112233445566778899aabbccddeeff", "Zq9x"}) {
    EXPECT_FALSE(contains(log, secret)) << secret;
  }

  send(cmd("stop"));
  ASSERT_TRUE(windowEndsWith({"1023:2"})) << windowText() << driver_->output();
  expectNothingLeft();
  // No policy update after the stop: the driver's log, complete once it has ended, has none after
  // the close.
  EXPECT_EQ(WEXITSTATUS(driver_->finish(60s)), 0);
  const std::string whole = driver_->output();
  ASSERT_NE(whole.find("close reason 0x1000"), std::string::npos) << whole;
  EXPECT_LT(whole.rfind("acl_update url"), whole.find("close reason 0x1000")) << whole;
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

// The controller grants every address (prefix 0) and ports written with blanks: the rules and the
// routes are as granted; the default route goes through the tunnel as its two halves beside the
// system's own, and the host route to the access point keeps the tunnel's own path.
TEST_P(LoginSteps, EveryAddressAndBlanksAroundPortsAreInstalledAsGranted) {
  script(R"({"role":"controller","cmd":"respond","path":"/client/access_policies","status":200,
             "json":[{"cidr":"0.0.0.0/0","protocol":"all"},{"cidr":"10.202.0.0/16","protocol":"tcp","ports":"80, 443"}]})");
  ASSERT_NO_FATAL_FAILURE(startDriver());
  login();
  ASSERT_TRUE(windowEndsWith({"1017", "1020"})) << windowText() << driver_->output();
  ASSERT_TRUE(eventually([&] { return contains(client_->execOk({"ip", "route"}), std::string("128.0.0.0/1 dev ") + kTun); }))
      << client_->execOk({"ip", "route"}) << driver_->output();
  const std::string routes = client_->execOk({"ip", "route"});
  EXPECT_TRUE(contains(routes, std::string("0.0.0.0/1 dev ") + kTun)) << routes;
  EXPECT_TRUE(contains(routes, std::string("10.202.0.0/16 dev ") + kTun)) << routes;
  EXPECT_TRUE(contains(routes, std::string("default via ") + kGateway)) << routes;
  EXPECT_TRUE(contains(routes, hostRoute())) << routes;
  EXPECT_FALSE(contains(driver_->output(), "access policy skipped")) << driver_->output();
  // The DNS server and both policies (the server's ICMP rule is not shown).
  EXPECT_EQ(status()["rules"].asInt(), 3);
  // A host behind the access point that no narrower policy names is reached through the tunnel,
  // while the tunnel itself still runs over the host route.
  EXPECT_TRUE(ping(kRoutedHost));
  send(cmd("stop"));
  ASSERT_TRUE(windowEndsWith({"1023:2"})) << windowText() << driver_->output();
  expectNothingLeft();
  EXPECT_TRUE(contains(client_->execOk({"ip", "route"}), std::string("default via ") + kGateway));
}

// Policies were installed; a later fetch fails: the routes and rules stay as they were.
TEST_P(LoginSteps, FailedPolicyFetchKeepsRoutesAndRules) {
  ASSERT_NO_FATAL_FAILURE(connectWithPolicies());
  ASSERT_EQ(status()["rules"].asInt(), 2);
  script(R"({"role":"controller","cmd":"respond","path":"/client/access_policies","status":500})");
  // One whole update (both attempts) after the answer changed has failed.
  const int done = policyUpdates();
  ASSERT_TRUE(eventually([&] { return policyUpdates() >= done + 2; }, 30s)) << driver_->output();
  EXPECT_TRUE(contains(driver_->output(), "first_update_ERR")) << driver_->output();
  bool refused = false;
  for (const Json::Value& r : controllerRequests("/client/access_policies")) refused |= r["status"].asInt() == 500;
  EXPECT_TRUE(refused);
  EXPECT_TRUE(contains(client_->execOk({"ip", "route", "show", kRoutedNet}), kTun)) << client_->execOk({"ip", "route"});
  EXPECT_EQ(status()["rules"].asInt(), 2);
}

// The controller holds a policy answer back: the ticks meanwhile find the update still at work and
// start nothing; a stop gives the request up, and the window hears 1023 carrying 2 within 2 s.
TEST_P(LoginSteps, PolicyRequestInFlightHoldsFurtherTicksAndAStopGivesItUp) {
  ASSERT_NO_FATAL_FAILURE(connectWithPolicies());
  script(R"({"role":"controller","cmd":"respond","path":"/client/access_policies","silence":true})");
  const size_t asked = controllerRequests("/client/access_policies").size();
  ASSERT_TRUE(eventually([&] { return controllerRequests("/client/access_policies").size() > asked; }, 20s));
  ASSERT_TRUE(logged("Access policy update: the previous tick is still at work, this one is skipped", 20s))
      << driver_->output();
  EXPECT_EQ(controllerRequests("/client/access_policies").size(), asked + 1);

  const long long ms = stopAndTime();
  std::printf("stop to 1023 with a policy request in flight: %lld ms\n", ms);
  EXPECT_GE(ms, 0) << windowText() << driver_->output();
  EXPECT_LE(ms, 2000) << driver_->output();
  expectNothingLeft();
  EXPECT_TRUE(contains(driver_->output(), "TolvarIF Interface request cancelled")) << driver_->output();
}

// A stop in each step of the login, while the peer of that step is silent: the step is cut short,
// the window hears 1023 carrying 2 within 2 s of the stop, and nothing is left.
TEST_P(LoginSteps, StopInEachStepAgainstASilentPeer) {
  pid_t silentTransport = -1;
  struct Case {
    const char* peer;
    bool popIp;
    std::function<void()> silence;
    std::function<bool()> reached;  // the step is waiting for its silent peer
    std::vector<std::string> window;
  };
  const auto recorded = [this](const char* role, const char* path = nullptr) {
    return [this, role, path] {
      for (const Json::Value& r : service_->records())
        if (r["role"].asString() == role && (path == nullptr || r["path"].asString() == path)) return true;
      return false;
    };
  };
  const Case cases[] = {
      {"http dns", false, [this] { script(R"({"role":"httpdns","cmd":"respond","silence":true})"); },
       recorded("httpdns"), {"1023:2"}},
      {"load balancer", false, [this] { script(R"({"role":"load_balancer","cmd":"respond","silence":true})"); },
       recorded("load_balancer"), {"1023:2"}},
      {"knock", true, [this] { script(R"({"role":"knock","cmd":"reply","mode":"silent"})"); }, recorded("knock"),
       {"1023:2"}},
      {"controller", true,
       [this] { script(R"({"role":"controller","cmd":"respond","path":"/oauth/token","silence":true})"); },
       recorded("controller", "/oauth/token"), {"1023:2"}},
      {"transport", true,
       [this, &silentTransport] {
         // A transport port that takes the handshake's datagrams and never answers.
         transport_->finish();
         silentTransport = server_->spawn(
             {"python3", "-c",
              "import socket, time\ns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
              "s.bind(('" + std::string(deployment::kServiceAddress) + "', " + std::to_string(kTunnelPort) +
                  "))\nprint('bound', flush=True)\ntime.sleep(300)\n"});
       },
       [this] { return contains(driver_->output(), "pop.popIp = "); }, {"1017", "1023:2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    ASSERT_TRUE(service_->command(cmd("reset")));
    c.silence();
    driver_.reset();
    ASSERT_NO_FATAL_FAILURE(startDriver(c.popIp));
    login();
    ASSERT_TRUE(eventually(c.reached, 30s)) << windowText() << driver_->output();
    const long long ms = stopAndTime();
    std::printf("stop to 1023 while the %s is silent: %lld ms\n", c.peer, ms);
    EXPECT_GE(ms, 0) << windowText() << driver_->output();
    EXPECT_LE(ms, 2000) << driver_->output();
    EXPECT_EQ(window(), c.window) << windowText();
    // The step a stop cut short reports no failure of its own.
    EXPECT_FALSE(contains(driver_->output(), "curl_wasy_perform error")) << driver_->output();
    expectNothingLeft();
    const int status = driver_->finish(60s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << driver_->output();
  }
  if (silentTransport > 0) server_->stop(silentTransport);
}

// SIGTERM ends the connection as a stop does (TUN device, routes, rules, the host route to the
// access point), then the process ends with 0 after its notice.
TEST_P(LoginSteps, TerminationSignalEndsTheConnectionFirst) {
  ASSERT_NO_FATAL_FAILURE(connectWithPolicies());
  ASSERT_TRUE(contains(client_->execOk({"ip", "route"}), hostRoute()));
  driver_->signal(SIGTERM);
  const int status = driver_->wait(30s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << driver_->output();
  const std::string out = driver_->output();
  EXPECT_TRUE(contains(out, "close reason 0x1000")) << out;
  EXPECT_TRUE(contains(out, "\nResponding for Reply the request of killing process...\n")) << out;
  expectNothingLeft(false);
}

// The controller's certificate does not name it: the grant fails at once, the console says why
// (a line without a line end), and the window hears 1013 carrying 1.
TEST_P(LoginSteps, ControllerTlsFailureReachesTheWindow) {
  ASSERT_NO_FATAL_FAILURE(startService({"--controller-cert", "wrongname"}));
  ASSERT_NO_FATAL_FAILURE(startDriver());
  login();
  ASSERT_TRUE(windowEndsWith({"1013:1"})) << windowText() << driver_->output();
  EXPECT_TRUE(contains(driver_->output(), "curl_wasy_perform error = ")) << driver_->output();
  EXPECT_TRUE(controllerRequests("/client/services/connecting").empty());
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
  EXPECT_FALSE(client_->exec({"ip", "link", "show", kTun}).ok());
  const size_t stopped = window().size();

  login();
  ASSERT_TRUE(windowEndsWith({"1017", "1020"})) << windowText() << driver_->output();
  // Nothing of the stopped attempt (its tunnel start, had it not been dropped) came between its
  // answer and the next login's messages.
  std::vector<std::string> w = window();
  EXPECT_EQ(std::vector<std::string>(w.begin() + static_cast<long>(stopped), w.end()),
            (std::vector<std::string>{"1017", "1020"}))
      << windowText();

  const size_t before = window().size();
  send(cmd("stop"));
  login();
  ASSERT_TRUE(eventually([&] { return window().size() >= before + 2 && window().back() == "1020"; }))
      << windowText() << driver_->output();
  // Only the new login's messages: the old connection's end reached the engine before the new
  // login went on, and was dropped there.
  w = window();
  EXPECT_EQ(std::vector<std::string>(w.begin() + static_cast<long>(before), w.end()),
            (std::vector<std::string>{"1017", "1020"}))
      << windowText();
  EXPECT_TRUE(contains(driver_->output(), "message 1021 of an ended login or connection dropped")) << driver_->output();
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
