// Turns the controller's access policies into the tunnel's routes and the access-control rules.
// Controller input never widens access beyond what it names: a policy whose network, protocol or
// ports cannot be read is skipped (and logged), never turned into "any".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "control/tolvar_access_policies.h"
#include "dataplane/routes/acl_rules.h"
#include "dataplane/routes/route_netlink.h"

// The connection's fields the policy update reads, copied once per update.
struct PolicyTunnelView {
  std::string dns1;
  std::string dns2;
  std::string serverIp;
  std::string tunnelCidr;
};

// A valid "a.b.c.d/n" (n 0 to 32) gives true with the network (address AND netmask) and netmask in
// host order; anything else false.
bool parsePolicyCidr(const std::string& cidr, uint32_t& network, uint32_t& netmask);

// Rules in order: DNS 1 and 2 (UDP 53), one per readable policy, the tunnel server (ICMP).
// The caller owns the rules (hand them to updatePacketFilterRules).
std::vector<PacketFilterRule*> buildPolicyRules(const std::vector<ResTolvarAccessPolicy*>& policies,
                                                const PolicyTunnelView& view);
// Routes in order: the DNS /32s, then the distinct policy networks other than the tunnel's own, in
// text order. The caller owns the routes (hand them to updateTunnelRoute).
std::vector<TunnelRoute*> buildPolicyRoutes(const std::vector<ResTolvarAccessPolicy*>& policies,
                                            const PolicyTunnelView& view);

void push_route(std::string address, uint8_t prefix, std::vector<TunnelRoute*>* list);
void freePolicyRules(std::vector<PacketFilterRule*>& rules);
void freePolicyRoutes(std::vector<TunnelRoute*>& routes);
