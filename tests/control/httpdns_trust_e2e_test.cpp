// What vouches for the HTTP DNS service: the deployment's CA by default; a deployment with a public
// HTTP DNS names its own trust (a CA file, or the system's store) without widening the
// controller's. The HTTP DNS role answers on this machine with a certificate of the deployment's CA
// or of a foreign one; the system-store case runs this program again as a child in a private mount
// namespace whose system trust store holds the foreign CA.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../access/access_test_support.h"
#include "control/httpdns.h"
#include "control/tolvar_if_agency.h"
#include "support/netns.h"
#include "support/temp_dir.h"

namespace {

const char kPortVariable[] = "EDGE_HTTPDNS_TRUST_CHILD_PORT";
const std::string kDomain = std::string("corp.") + deployment::kPopDomain;

// An HTTP DNS service on this machine whose certificate comes from `cert` ("server": the
// deployment's CA; "foreign-server": the foreign CA).
std::unique_ptr<edge_test::ServiceProcess> httpDnsService(const std::string& cert) {
  auto service = std::make_unique<edge_test::ServiceProcess>(access_test::role(
      "httpdns", {"--httpdns-account", deployment::kHttpDnsAccountId, "--httpdns-secret", deployment::kHttpDnsSecret,
                  "--httpdns-cert", cert}));
  return service;
}

// One lookup at the service on `port` under `trust`: the addresses it gave.
std::vector<std::string> lookUp(int port, const HttpDnsTrust& trust) {
  setHttpDnsTrust(trust);
  REST_IF record;
  record.setUrl(httpDnsLookupUrl("127.0.0.1:" + std::to_string(port), deployment::kHttpDnsAccountId,
                                 deployment::kHttpDnsSecret, kDomain, std::time(nullptr) + 3600));
  record.setMethod("GET");
  record.setTimeout(kHttpDnsRequestMs);
  record.setRetry(0);
  std::vector<std::string> addresses;
  std::string domain = kDomain;
  {
    HDNSIFAgency agency(&record, &addresses);
    agency.setDomain(domain);
    agency.callTolvarIF(0);
  }
  setHttpDnsTrust(deploymentHttpDnsTrust());
  return addresses;
}

// Whether the controller's agency reaches a server on `port`.
bool controllerAgencyReaches(int port) {
  REST_IF record;
  record.setUrl("https://127.0.0.1:" + std::to_string(port) + "/x");
  record.setMethod("GET");
  record.setRetry(0);
  TolvarIFAgency agency(&record, "TolvarIF");
  agency.callTolvarIF(0);
  return record.getResCode() != 0;
}

HttpDnsTrust caFile(const std::string& path) {
  HttpDnsTrust trust;
  trust.kind = HttpDnsTrust::CaFile;
  trust.caPem = edge_test::readFile(path);
  return trust;
}

TEST(HttpDnsTrust, TheDeploymentsChoiceIsItsCaByDefault) {
  EXPECT_EQ(deploymentHttpDnsTrust().kind, HttpDnsTrust::DeploymentCa);
}

// The deployment's CA (the default) and a CA file: each trusts its own server and refuses the other.
TEST(HttpDnsTrust, EachTrustAcceptsItsOwnServerAndRefusesTheOther) {
  auto deploymentServer = httpDnsService("server");
  auto foreignServer = httpDnsService("foreign-server");
  ASSERT_TRUE(deploymentServer->waitReady()) << deploymentServer->output();
  ASSERT_TRUE(foreignServer->waitReady()) << foreignServer->output();
  const HttpDnsTrust deploymentCa;
  const HttpDnsTrust foreignCa = caFile(std::string(deployment::kPkiDir) + "/foreign-ca.crt");

  EXPECT_EQ(lookUp(deploymentServer->port(), deploymentCa), std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(lookUp(foreignServer->port(), deploymentCa).empty());
  EXPECT_EQ(lookUp(foreignServer->port(), foreignCa), std::vector<std::string>{"127.0.0.1"});
  EXPECT_TRUE(lookUp(deploymentServer->port(), foreignCa).empty());
  // The HTTP DNS trust is its own: the controller's agency still refuses the foreign CA's server.
  EXPECT_FALSE(controllerAgencyReaches(foreignServer->port()));
  EXPECT_TRUE(controllerAgencyReaches(deploymentServer->port()));
}

// The child's part: exit 0 when the system trusts the foreign CA here, a lookup trusting the system's
// store reaches the foreign server and one trusting the deployment's CA does not.
TEST(HttpDnsTrustChild, DISABLED_Role) {
  const char* port = std::getenv(kPortVariable);
  ASSERT_NE(port, nullptr);
  HttpDnsTrust system;
  system.kind = HttpDnsTrust::SystemStore;
  const std::vector<std::string> bySystem = lookUp(std::atoi(port), system);
  const std::vector<std::string> byDeployment = lookUp(std::atoi(port), HttpDnsTrust());
  std::printf("trusting the system: %zu addresses; trusting the deployment's CA: %zu\n", bySystem.size(),
              byDeployment.size());
  std::fflush(stdout);
  std::_Exit(bySystem == std::vector<std::string>{"127.0.0.1"} && byDeployment.empty() ? 0 : 1);
}

TEST(HttpDnsTrust, TheSystemStoreTrustsWhatTheSystemTrusts) {
  EDGE_REQUIRE_NAMESPACES();
  auto foreignServer = httpDnsService("foreign-server");
  ASSERT_TRUE(foreignServer->waitReady()) << foreignServer->output();
  edge_test::TempDir dir("edge-httpdns-trust-e2e");
  edge_test::PrivateEtcChild child;
  ASSERT_EQ(child.addSystemTrust(std::string(deployment::kPkiDir) + "/foreign-ca.crt"), "");
  const std::string out = dir.file("child.out");
  const int status = child.runOwnTest("HttpDnsTrustChild.DISABLED_Role", out,
                                      {std::string(kPortVariable) + "=" + std::to_string(foreignServer->port()),
                                       "QT_QPA_PLATFORM=offscreen"});
  const std::string output = edge_test::readFile(out);
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
}

}  // namespace
