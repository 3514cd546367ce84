// The access policies turned into rules and routes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/access_policy_rules.h"

namespace {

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

TEST(PolicyRules, UnreadablePoliciesAreSkippedNeverWidened) {
  for (const auto& [cidr, protocol, ports] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"not-a-network", "tcp", "80"}, {"10.0.0.0", "tcp", "80"}, {"10.0.0.0/0", "all", "1-65535"},
           {"10.0.0.0/33", "all", "1"}, {"300.0.0.0/8", "all", "1"}, {"10.0.0.0/8", "Tcp", "80"},
           {"10.0.0.0/8", "tcp", "1-2-3"}, {"10.0.0.0/8", "tcp", "x"}, {"10.0.0.0/8", "tcp", "90-80"},
           {"10.0.0.0/8", "tcp", "70000"}, {"10.0.0.0/8", "tcp", ","}}) {
    Policies p;
    p.add(cidr, protocol, ports);
    std::vector<PacketFilterRule*> rules = buildPolicyRules(p.list, kView);
    EXPECT_EQ(rules.size(), 3u) << cidr << " " << protocol << " " << ports;  // DNS twice and the server
    freePolicyRules(rules);
    EXPECT_EQ(routeTexts(buildPolicyRoutes(p.list, kView)).size(), 2u) << cidr;
  }
}

TEST(PolicyRoutes, DnsFirstThenDistinctNetworksInTextOrder) {
  Policies p;
  p.add("9.0.0.0/8", "all").add("10.0.0.0/8", "tcp").add("10.9.9.9/8", "udp").add("172.29.0.0/24", "all");
  EXPECT_EQ(routeTexts(buildPolicyRoutes(p.list, kView)),
            (std::vector<std::string>{"172.29.0.1/32", "172.29.0.3/32", "10.0.0.0/8", "9.0.0.0/8"}));
}

}  // namespace
