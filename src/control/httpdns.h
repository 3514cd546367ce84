// The load-balancer addresses of a domain, asked of the HTTP DNS service with a signed request.
#pragma once

#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "control/tolvar_if_agency.h"
#include "edge_deployment.h"

// One service address is given this long to answer; a lookup asks every address in turn.
inline constexpr int kHttpDnsRequestMs = 8000;
inline constexpr int kHttpDnsLookupBoundMs =
    static_cast<int>(std::size(deployment::kHttpDnsServers)) * kHttpDnsRequestMs;

// Asks the service addresses in turn and stops at the first that gives addresses; appends them to
// `addresses` (only IPv4 literals are kept) and leaves it as it is when none answered.
void getSlbVector(std::string& domain, std::vector<std::string>& addresses);

// What vouches for the HTTP DNS service. A deployment whose HTTP DNS is a public service trusts it
// on its own terms, without widening the controller's trust (the deployment's CA alone).
struct HttpDnsTrust {
  enum Kind { DeploymentCa, SystemStore, CaFile };
  Kind kind = DeploymentCa;
  std::string caPem;  // CaFile: the certificates
};
// The deployment's choice.
HttpDnsTrust deploymentHttpDnsTrust();
// The TLS settings of a lookup under `trust`: the server is verified against those CAs alone.
QSslConfiguration httpDnsSslConfiguration(const HttpDnsTrust& trust);
// The trust the lookups use from now on (the deployment's until a test sets another).
void setHttpDnsTrust(const HttpDnsTrust& trust);

// The signed lookup URL of `domain` at one service address; `expires` is the request's expiry
// time (now + 3600 s).
std::string httpDnsLookupUrl(const std::string& serviceAddress, const std::string& accountId,
                             const std::string& secret, const std::string& domain, std::time_t expires);

// The agency of one lookup: reads the service's answer into the caller's address list.
class HDNSIFAgency : public TolvarIFAgency {
  Q_OBJECT

 public:
  HDNSIFAgency(REST_IF* record, std::vector<std::string>* addresses);

  void setDomain(std::string& domain) { m_domain = domain; }
  int respondParser(QNetworkReply* reply) override;
  // The addresses of an answer body's "ips" array in order; false when the body has no such array.
  // Entries that are not IPv4 literals are left out.
  static bool parseAddresses(const std::string& body, std::vector<std::string>& addresses);

 private:
  std::vector<std::string>* m_popArray = nullptr;
  std::string m_domain;
};
