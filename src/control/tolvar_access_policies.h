// The access-policy request ("/client/access_policies"): the networks, protocols and ports the user
// may reach.
#pragma once

#include <string>
#include <vector>

#include "control/restful_client.h"

class ResTolvarAccessPolicy {
 public:
  const std::string& getCidr() const { return cidr; }
  void setCidr(const std::string& value) { cidr = value; }
  const std::string& getAProtocol() const { return protocol; }
  void setAProtocol(const std::string& value) { protocol = value; }
  const std::string& getPorts() const { return ports; }
  void setPorts(const std::string& value) { ports = value; }

 private:
  std::string cidr;
  std::string protocol;
  std::string ports;
};

class TolvarAccessPoliciesIF : public REST_IF {
 public:
  TolvarAccessPoliciesIF();
  virtual ~TolvarAccessPoliciesIF();
  TolvarAccessPoliciesIF(const TolvarAccessPoliciesIF&) = delete;
  TolvarAccessPoliciesIF& operator=(const TolvarAccessPoliciesIF&) = delete;

  std::string genHeaders() override;
  // Appends one policy per element of the answer's array; elements that are not objects, or that
  // hold an object or array where a text belongs, are skipped.
  void parseResBody(const std::string& body) override;
  const std::vector<ResTolvarAccessPolicy*>& getResTolvarAccessPolicies() const { return resTolvarAccessPolicies; }

 private:
  std::vector<ResTolvarAccessPolicy*> resTolvarAccessPolicies;
};
