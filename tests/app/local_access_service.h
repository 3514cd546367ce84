// The local access service as the real program meets it: the client's network namespace and the
// service's, joined through a gateway at the deployment's addresses; in the service's namespace the
// access point (HTTP DNS, load balancer, knock, certificate download, controller, exception reports)
// and the tunnel's transport server (UDP unless told otherwise). The policy grants 10.201.0.0/16,
// with one host in it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "access/access_test_support.h"
#include "dataplane/base/config.h"
#include "dataplane/base/password_scrambling.h"
#include "edge_deployment.h"
#include "support/netns.h"
#include "support/service_process.h"

namespace display_test {

// What the real program's settings hold besides English and the udp transport.
struct ProgramSettings {
  bool popIp = false;  // the access point named in the settings (no HTTP DNS, no load balancer)
  // A remembered login the program starts by itself; none when `account` is empty.
  std::string customer, account, password;
};

// Writes the program's settings into its folder with the configuration functions themselves, then
// goes back to the configuration this process had.
inline void writeProgramSettings(const std::string& dir, const ProgramSettings& settings) {
  const std::string previous = config_path;
  config_path_init(dir.c_str());
  clearConfig();
  resetConfig();
  auto text = [](const char* key, std::string value) { setConfigItem(key, value.data(), 0, 1); };
  auto number = [](const char* key, int value) { setConfigItem(key, &value, 1, 1); };
  text("language", "en_uk");
  text("transport_protocol", "udp");
  if (settings.popIp) text("pop_ip", deployment::kServiceAddress);
  if (!settings.account.empty()) {
    number("remlogin", 1);
    number("automatic_login", 1);
    text("customer", settings.customer);
    text("account", settings.account);
    text("password", get_encrypt_string(settings.password));
  }
  config_path_init(previous.c_str());
  clearConfig();
}

// The demo's account (scripts/run.sh and the README name it): its controller signs in no other
// password.
namespace demo {
constexpr const char* kEnterprise = "demo";
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "demo-password";
}  // namespace demo

class LocalAccessService {
 public:
  static constexpr const char* kPolicyNet = "10.201.0.0/16";

  // `onlyPassword`: the one password the controller signs an account in with (a wrong one is refused
  // as a real service refuses it); empty: any password, unless a test scripts the answer.
  explicit LocalAccessService(std::string transportProtocol = "udp", std::string onlyPassword = "")
      : protocol(std::move(transportProtocol)), password(std::move(onlyPassword)) {
    client->loopbackUp();
    server->loopbackUp();
    const edge_test::VethLink link =
        edge_test::connectThroughGateway(*client, std::string(deployment::kHostAddress) + "/24", *server,
                                         std::string(deployment::kServiceAddress) + "/24", "10.77.0.254");
    access_test::addHttpDnsAddresses(*server, link.nameB);
    server->execOk({"ip", "addr", "add", "10.201.0.1/32", "dev", "lo"});
  }

  // Starts both; false (with the reason in `why`) when one did not come up.
  bool start(std::string* why) {
    std::vector<std::string> args = access_test::accessPointArgs();
    args.insert(args.end(), {"--controller-port", "8443", "--client-cert", "optional", "--tunnel-port",
                             std::to_string(kTunnelPort), "--policies",
                             R"([{"cidr":"10.201.0.0/16","protocol":"all"}])", "--lb-port", "18443",
                             "--exception-port", "11879"});
    if (!password.empty()) args.insert(args.end(), {"--password", password});
    const std::vector<std::string> httpDns = access_test::httpDnsArgs();
    args.insert(args.end(), httpDns.begin(), httpDns.end());
    edge_test::ServiceProcess::Options role =
        access_test::role("access-point", args, server->name(), deployment::kServiceAddress);
    role.port = 8000;
    service = std::make_unique<edge_test::ServiceProcess>(role);
    if (!service->waitReady()) {
      *why = "the access service did not start:\n" + service->output();
      return false;
    }
    return startTransport(why);
  }

  // The tunnel's transport server, (again) after stopTransport.
  bool startTransport(std::string* why) {
    edge_test::ServiceProcess::Options transportOptions;
    transportOptions.program = edge_test::ServiceProcess::programPath("edge-transport-server");
    transportOptions.netns = server->name();
    transportOptions.args = {"--proto", protocol, "--host", deployment::kServiceAddress, "--port",
                             std::to_string(kTunnelPort), "--pki", edge_test::ServiceProcess::pkiDir(), "--tun",
                             "tun_pop", "--server-ip", "172.29.0.1", "--client-ip", "172.29.0.2", "--prefix", "24",
                             "--token", "746b3031"};
    transport = std::make_unique<edge_test::ServiceProcess>(transportOptions);
    if (!transport->waitReady()) {
      *why = "the transport server did not start:\n" + transport->output();
      return false;
    }
    return true;
  }

  // Nothing listens for the tunnel any more: a new connection is refused.
  void stopTransport() {
    if (transport) transport->finish();
    transport.reset();
  }

  ~LocalAccessService() {
    transport.reset();
    service.reset();
  }

  const std::string protocol;
  const std::string password;
  std::unique_ptr<edge_test::NetNs> client = std::make_unique<edge_test::NetNs>();
  std::unique_ptr<edge_test::NetNs> server = std::make_unique<edge_test::NetNs>();
  std::unique_ptr<edge_test::ServiceProcess> service, transport;

 private:
  static constexpr int kTunnelPort = 4433;
};

}  // namespace display_test
