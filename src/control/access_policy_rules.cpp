/*
 * Turns the controller's access policies into packet-filter rules and tunnel routes. readPolicy
 * reads each policy's network (parsePolicyCidr), protocol word and port ranges, and a policy that
 * fails any part is dropped; only the rules pass logs the drop. The rules start with a UDP port-53
 * rule for each DNS server and end with an ICMP rule for the server. The routes start with host
 * routes for the DNS servers, then add each distinct policy network except the tunnel's own. The
 * caller owns the heap objects and must free them with freePolicyRules and freePolicyRoutes.
 */
#include "control/access_policy_rules.h"

#include <arpa/inet.h>

#include <cstring>
#include <set>

#include <log4cpp/Category.hh>

#include "base/log.h"
#include "dataplane/base/ipv4.h"
#include "dataplane/base/text_utils.h"

namespace {

bool isAddress(const std::string& text, uint32_t& hostOrder) {
  in_addr addr{};
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
  hostOrder = ntohl(addr.s_addr);
  return true;
}

// The digit bound keeps the later stoi from overflowing. Signs and blanks fail.
bool isDecimal(const std::string& text, int maxDigits) {
  if (text.empty() || static_cast<int>(text.size()) > maxDigits) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "any" 0, ICMP 1, TCP 6, UDP 17; -1 for any other word.
int protocolOf(const std::string& word) {
  // Only all-lower or all-upper spellings match, so "Tcp" gives -1 and the policy is dropped.
  if (word == "all" || word == "ALL") return 0;
  if (word == "icmp" || word == "ICMP") return 1;
  if (word == "tcp" || word == "TCP") return 6;
  if (word == "udp" || word == "UDP") return 17;
  return -1;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// `text` without the blanks around it: blanks around a port's number are ignored; anything else
// makes the item invalid.
std::string trimmed(const std::string& text) {
  size_t first = 0, last = text.size();
  while (first < last && isBlank(text[first])) ++first;
  while (last > first && isBlank(text[last - 1])) --last;
  return text.substr(first, last - first);
}

// " 80 " gives 80. "99999" passes the digit check but fails the range check.
bool portOf(const std::string& text, int& port) {
  const std::string digits = trimmed(text);
  if (!isDecimal(digits, 5)) return false;
  port = std::stoi(digits);
  return port >= 0 && port <= 65535;
}

// The ranges of a ports text ("80,443,1000-2000", blanks allowed around each number); false when
// any item cannot be read.
bool rangesOf(const std::string& ports, std::vector<PortFilterRule>& out) {
  std::vector<std::string> items;
  strSplit(ports, items, ",");
  for (const std::string& item : items) {
    // "80, ,443" therefore yields two ranges.
    if (trimmed(item).empty()) continue;  // as an empty item is
    const size_t dash = item.find('-');
    int low = 0, high = 0;
    if (dash == std::string::npos) {
      if (!portOf(item, low)) return false;
      high = low;
    } else if (!portOf(item.substr(0, dash), low) || !portOf(item.substr(dash + 1), high) || low > high) {
      return false;  // also "a-b-c": the second half is then not a number
    }
    out.push_back({low, high});
  }
  // A ports text with no readable item, such as an empty one, fails, so each policy rule carries
  // at least one range.
  return !out.empty();
}

// The rule and each PortFilterRule are allocated separately. With no ranges, ports stays null and
// the size is 0, which freePolicyRules relies on.
PacketFilterRule* newRule(uint32_t ip, uint32_t netmask, uint8_t protocol, const std::vector<PortFilterRule>& ranges) {
  auto* rule = new PacketFilterRule{};
  rule->ip = ip;
  rule->netmask = netmask;
  rule->transportProtocol = protocol;
  rule->portFilterRuleSize = static_cast<int>(ranges.size());
  rule->ports = nullptr;
  if (!ranges.empty()) {
    rule->ports = new PortFilterRule*[ranges.size()];
    for (size_t i = 0; i < ranges.size(); ++i) rule->ports[i] = new PortFilterRule(ranges[i]);
  }
  return rule;
}

void skipPolicy(const ResTolvarAccessPolicy& policy, const char* why, bool report) {
  if (report && logger) {
    logger->warn("access policy skipped (%s): cidr \"%s\" protocol \"%s\" ports \"%s\"", why, policy.getCidr().c_str(),
                 policy.getAProtocol().c_str(), policy.getPorts().c_str());
  }
}

// A policy's rule parts, or false when the policy cannot be read.
// `report`: log a skipped policy (the rules' pass does; the routes' pass reads the same policies).
bool readPolicy(const ResTolvarAccessPolicy& policy, uint32_t& network, uint32_t& netmask, int& protocol,
                std::vector<PortFilterRule>& ranges, bool report) {
  // The checks run in order, and the first part that fails names the reason in the log.
  if (!parsePolicyCidr(policy.getCidr(), network, netmask)) {
    skipPolicy(policy, "network", report);
    return false;
  }
  protocol = protocolOf(policy.getAProtocol());
  if (protocol < 0) {
    skipPolicy(policy, "protocol", report);
    return false;
  }
  if (!rangesOf(policy.getPorts(), ranges)) {
    skipPolicy(policy, "ports", report);
    return false;
  }
  return true;
}

}  // namespace

bool parsePolicyCidr(const std::string& cidr, uint32_t& network, uint32_t& netmask) {
  const size_t slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  uint32_t address = 0;
  const std::string prefixText = cidr.substr(slash + 1);
  if (!isAddress(cidr.substr(0, slash), address) || !isDecimal(prefixText, 2)) return false;
  const int prefix = std::stoi(prefixText);
  if (prefix > 32) return false;
  // Prefix 0 grants every address: the rule allows all, and the route is the default route.
  netmask = prefix == 0 ? 0u : prefix == 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
  network = address & netmask;
  return true;
}

std::vector<PacketFilterRule*> buildPolicyRules(const std::vector<ResTolvarAccessPolicy*>& policies,
                                                const PolicyTunnelView& view) {
  std::vector<PacketFilterRule*> rules;
  // An empty DNS entry is skipped without a log line; an entry that is not an address is logged.
  for (const std::string* dns : {&view.dns1, &view.dns2}) {
    uint32_t ip = 0;
    if (dns->empty()) continue;
    if (!isAddress(*dns, ip)) {
      if (logger) logger->warn("DNS server \"%s\" is not an address: no rule for it", dns->c_str());
      continue;
    }
    rules.push_back(newRule(ip, 0xffffffffu, 17, {{53, 53}}));
  }
  for (const ResTolvarAccessPolicy* policy : policies) {
    uint32_t network = 0, netmask = 0;
    int protocol = 0;
    std::vector<PortFilterRule> ranges;
    if (readPolicy(*policy, network, netmask, protocol, ranges, true)) {
      rules.push_back(newRule(network, netmask, static_cast<uint8_t>(protocol), ranges));
    }
  }
  uint32_t server = 0;
  // The last rule allows ICMP to the server with no port ranges. A serverIp that is not an address
  // adds nothing.
  if (isAddress(view.serverIp, server)) rules.push_back(newRule(server, 0xffffffffu, 1, {}));
  return rules;
}

void push_route(std::string address, uint8_t prefix, std::vector<TunnelRoute*>* list) {
  auto* route = new TunnelRoute{};
  std::memset(route->dst_ip, 0, sizeof route->dst_ip);
  // The memset and the size-minus-one copy keep dst_ip NUL-terminated; a longer text is cut.
  std::strncpy(route->dst_ip, address.c_str(), sizeof route->dst_ip - 1);
  route->prefix = prefix;
  list->push_back(route);
}

std::vector<TunnelRoute*> buildPolicyRoutes(const std::vector<ResTolvarAccessPolicy*>& policies,
                                            const PolicyTunnelView& view) {
  std::vector<TunnelRoute*> routes;
  uint32_t ignored = 0;
  if (isAddress(view.dns1, ignored)) push_route(view.dns1, 32, &routes);
  if (isAddress(view.dns2, ignored)) push_route(view.dns2, 32, &routes);
  std::set<std::string> networks;
  for (const ResTolvarAccessPolicy* policy : policies) {
    uint32_t network = 0, netmask = 0;
    int protocol = 0;
    std::vector<PortFilterRule> ranges;
    if (!readPolicy(*policy, network, netmask, protocol, ranges, false)) continue;
    // The network is rebuilt as "a.b.c.d/prefix" from the masked values, so policies that name the
    // same network in different forms collapse in the set. The match against tunnelCidr is by
    // text.
    const std::string text = int_to_ipv4(network) + "/" + std::to_string(netmask_to_prefix(int_to_ipv4(netmask)));
    if (text != view.tunnelCidr) networks.insert(text);
  }
  // The set yields routes in text order, not in policy order.
  for (const std::string& text : networks) {
    const size_t slash = text.find('/');
    push_route(text.substr(0, slash), static_cast<uint8_t>(std::stoi(text.substr(slash + 1)) & 0xff), &routes);
  }
  return routes;
}

// Each rule's ranges are freed, then its array, then the rule itself. Clearing the vector keeps no
// freed pointers behind.
void freePolicyRules(std::vector<PacketFilterRule*>& rules) {
  for (PacketFilterRule* rule : rules) {
    for (int i = 0; i < rule->portFilterRuleSize; ++i) delete rule->ports[i];
    delete[] rule->ports;
    delete rule;
  }
  rules.clear();
}

void freePolicyRoutes(std::vector<TunnelRoute*>& routes) {
  for (TunnelRoute* route : routes) delete route;
  routes.clear();
}
