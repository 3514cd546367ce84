// The access policies turned into rules and routes.
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "control/access_policy_rules.h"

namespace {

// Owns the policies it creates and deletes them when it goes out of scope; add returns the holder
// so calls chain, and leaves every port open unless told otherwise.
struct Policies {
  std::vector<ResTolvarAccessPolicy*> list;
  Policies& add(const std::string& cidr, const std::string& protocol, const std::string& ports = "1-65535") {
    auto* p = new ResTolvarAccessPolicy();
    p->setCidr(cidr);
    p->setAProtocol(protocol);
    p->setPorts(ports);
    list.push_back(p);
    return *this;
  }
  ~Policies() {
    for (auto* p : list) delete p;
  }
};

// Turns each route into "address/prefix" text and frees the whole list through freePolicyRoutes,
// so the returned strings are all that is left of the routes.
std::vector<std::string> routeTexts(std::vector<TunnelRoute*> routes) {
  std::vector<std::string> out;
  for (TunnelRoute* r : routes) out.push_back(std::string(r->dst_ip) + "/" + std::to_string(r->prefix));
  freePolicyRoutes(routes);
  return out;
}

const PolicyTunnelView kView{"172.29.0.1", "172.29.0.3", "172.29.0.254", "172.29.0.0/24"};

TEST(PolicyRules, DnsPoliciesAndServerInOrder) {
  Policies p;
  p.add("10.1.2.3/16", "TCP", "80,443,8000-8100").add("10.1.0.0/16", "udp", "53").add("172.29.0.0/24", "all");
  std::vector<PacketFilterRule*> rules = buildPolicyRules(p.list, kView);
  ASSERT_EQ(rules.size(), 6u);
  EXPECT_EQ(rules[0]->transportProtocol, 17);
  EXPECT_EQ(rules[0]->netmask, 0xffffffffu);
  ASSERT_EQ(rules[0]->portFilterRuleSize, 1);
  EXPECT_EQ(rules[0]->ports[0]->minPort, 53);
  EXPECT_EQ(rules[2]->ip, 0x0a010000u);  // network = address AND netmask
  EXPECT_EQ(rules[2]->netmask, 0xffff0000u);
  EXPECT_EQ(rules[2]->transportProtocol, 6);
  ASSERT_EQ(rules[2]->portFilterRuleSize, 3);
  EXPECT_EQ(rules[2]->ports[1]->minPort, 443);
  EXPECT_EQ(rules[2]->ports[2]->minPort, 8000);
  EXPECT_EQ(rules[2]->ports[2]->maxPort, 8100);
  EXPECT_EQ(rules[4]->transportProtocol, 0);
  EXPECT_EQ(rules[5]->transportProtocol, 1);  // the tunnel server, ICMP, no ranges
  EXPECT_EQ(rules[5]->portFilterRuleSize, 0);
  EXPECT_EQ(rules[5]->ports, nullptr);
  freePolicyRules(rules);

  // No policies, both DNS servers: three rules.
  std::vector<PacketFilterRule*> few = buildPolicyRules({}, kView);
  EXPECT_EQ(few.size(), 3u);
  freePolicyRules(few);
}

// Each entry alone must leave only the base three rules and two DNS routes, so a policy whose
// network, protocol or port list cannot be read is dropped whole: "/-0", prefix 33, octet 300,
// mixed-case "Tcp", a reversed range "90-80", port 70000, or a list whose items are all blank such
// as "," or " ".
TEST(PolicyRules, UnreadablePoliciesAreSkippedNeverWidened) {
  for (const auto& [cidr, protocol, ports] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"not-a-network", "tcp", "80"}, {"10.0.0.0", "tcp", "80"}, {"10.0.0.0/-0", "all", "1-65535"},
           {"10.0.0.0/33", "all", "1"}, {"300.0.0.0/8", "all", "1"}, {"10.0.0.0/8", "Tcp", "80"},
           {"10.0.0.0/8", "tcp", "1-2-3"}, {"10.0.0.0/8", "tcp", "x"}, {"10.0.0.0/8", "tcp", "90-80"},
           {"10.0.0.0/8", "tcp", "70000"}, {"10.0.0.0/8", "tcp", ","}, {"10.0.0.0/8", "tcp", " "},
           {"10.0.0.0/8", "tcp", "8 0"}, {"10.0.0.0/8", "tcp", "80x, 443"}, {"10.0.0.0/8", "tcp", " - 80"}}) {
    Policies p;
    p.add(cidr, protocol, ports);
    std::vector<PacketFilterRule*> rules = buildPolicyRules(p.list, kView);
    EXPECT_EQ(rules.size(), 3u) << cidr << " " << protocol << " " << ports;  // DNS twice and the server
    freePolicyRules(rules);
    EXPECT_EQ(routeTexts(buildPolicyRoutes(p.list, kView)).size(), 2u) << cidr;
  }
}

// What the controller grants is read as granted: prefix 0 is every address (an allow-all rule and
// the default route), prefix 32 one host, blanks around the port numbers are read past (as atoi
// reads them) and an item of blanks alone is no item, and a range may hold one port.
TEST(PolicyRules, PrefixZeroAndBlanksAroundPortsAreReadAsGranted) {
  struct Case {
    std::string cidr, ports;
    uint32_t ip, netmask;
    std::vector<std::pair<int, int>> ranges;
    std::string route;
  } cases[] = {
      {"0.0.0.0/0", "1-65535", 0, 0, {{1, 65535}}, "0.0.0.0/0"},
      {"10.0.0.0/0", "53", 0, 0, {{53, 53}}, "0.0.0.0/0"},
      {"10.1.0.0/16", "80, 443", 0x0a010000u, 0xffff0000u, {{80, 80}, {443, 443}}, "10.1.0.0/16"},
      {"10.1.0.0/16", " 53", 0x0a010000u, 0xffff0000u, {{53, 53}}, "10.1.0.0/16"},
      {"10.1.0.0/16", "1000 - 2000 ,\t22 ", 0x0a010000u, 0xffff0000u, {{1000, 2000}, {22, 22}}, "10.1.0.0/16"},
      {"10.1.2.3/32", "1-65535", 0x0a010203u, 0xffffffffu, {{1, 65535}}, "10.1.2.3/32"},
      {"10.1.0.0/16", "80, ,443", 0x0a010000u, 0xffff0000u, {{80, 80}, {443, 443}}, "10.1.0.0/16"},
      {"10.1.0.0/16", "8080-8080", 0x0a010000u, 0xffff0000u, {{8080, 8080}}, "10.1.0.0/16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cidr + " \"" + c.ports + "\"");
    Policies p;
    p.add(c.cidr, "tcp", c.ports);
    std::vector<PacketFilterRule*> rules = buildPolicyRules(p.list, kView);
    // Two DNS rules, the policy's rule at index 2, and the server's rule.
    ASSERT_EQ(rules.size(), 4u);
    const PacketFilterRule* rule = rules[2];
    EXPECT_EQ(rule->ip, c.ip);
    EXPECT_EQ(rule->netmask, c.netmask);
    std::vector<std::pair<int, int>> ranges;
    for (int i = 0; i < rule->portFilterRuleSize; ++i) ranges.emplace_back(rule->ports[i]->minPort, rule->ports[i]->maxPort);
    EXPECT_EQ(ranges, c.ranges);
    freePolicyRules(rules);
    const std::vector<std::string> routes = routeTexts(buildPolicyRoutes(p.list, kView));
    ASSERT_EQ(routes.size(), 3u);
    EXPECT_EQ(routes[2], c.route);
  }
}

TEST(PolicyRoutes, DnsFirstThenDistinctNetworksInTextOrder) {
  Policies p;
  p.add("9.0.0.0/8", "all").add("10.0.0.0/8", "tcp").add("10.9.9.9/8", "udp").add("172.29.0.0/24", "all");
  EXPECT_EQ(routeTexts(buildPolicyRoutes(p.list, kView)),
            (std::vector<std::string>{"172.29.0.1/32", "172.29.0.3/32", "10.0.0.0/8", "9.0.0.0/8"}));
}

}  // namespace
