/*
 * Turns the controller's access-policy answer, a JSON array of objects with cidr, protocol and
 * ports text, into policy records allocated on the heap. The request object owns these records and
 * frees them in its destructor. An element for which any of the three reads fails is dropped, and
 * an empty ports text widens to the full range 1-65535.
 */
#include "control/tolvar_access_policies.h"

#include "control/json_members.h"

TolvarAccessPoliciesIF::TolvarAccessPoliciesIF() {
  url = "/client/access_policies";
  method = "GET";
  heaContentType = "application/json";
  heaAccept = "application/json";
}

TolvarAccessPoliciesIF::~TolvarAccessPoliciesIF() {
  for (ResTolvarAccessPolicy* policy : resTolvarAccessPolicies) delete policy;
  resTolvarAccessPolicies.clear();
}

std::string TolvarAccessPoliciesIF::genHeaders() { return "Accept:" + heaAccept + "\r\n"; }

void TolvarAccessPoliciesIF::parseResBody(const std::string& body) {
  Json::Value root;
  if (!json_members::parse(body, root) || !root.isArray()) return;
  // Each call appends to the policies already held, and nothing here clears earlier ones.
  for (const Json::Value& element : root) {
    if (!element.isObject()) continue;
    bool ok = true;
    const std::string cidr = json_members::text(element, "cidr", &ok);
    const std::string protocol = json_members::text(element, "protocol", &ok);
    std::string ports = json_members::text(element, "ports", &ok);
    if (!ok) continue;
    if (ports.empty()) ports = "1-65535";
    auto* policy = new ResTolvarAccessPolicy();
    policy->setCidr(cidr);
    policy->setAProtocol(protocol);
    policy->setPorts(ports);
    resTolvarAccessPolicies.push_back(policy);
  }
}
