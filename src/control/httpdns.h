// The load-balancer addresses of a domain, asked of the HTTP DNS service with a signed request.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "control/tolvar_if_agency.h"

// Asks the service addresses in turn and stops at the first that gives addresses; appends them to
// `addresses` (only IPv4 literals are kept) and leaves it as it is when none answered.
void getSlbVector(std::string& domain, std::vector<std::string>& addresses);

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
