// The access-control rules of the current access policy: kept for display, not used to filter.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <vector>

// An inclusive destination-port range.
struct PortFilterRule {
  int minPort;
  int maxPort;
};

// One rule as the policy update builds it. Once handed to the store, the store owns the rule and
// its port ranges (every range and the `ports` array are heap-allocated with new / new[]).
struct PacketFilterRule {
  uint32_t ip;                // network address, host byte order
  uint32_t netmask;           // host byte order
  uint8_t transportProtocol;  // 0 any, 1 ICMP, 6 TCP, 17 UDP
  int portFilterRuleSize;
  PortFilterRule** ports;  // portFilterRuleSize ranges, or null when there are none
};

// The display copy of one rule: `ports` holds the minimum and maximum of its last range
// (both 0 when it has none).
struct PacketFilterRule2 {
  uint32_t ip;
  uint32_t netmask;
  uint8_t transportProtocol;
  int portFilterRuleSize;
  int ports[2];
};

extern std::vector<PacketFilterRule*> packetFilterRuleVector;
extern pthread_mutex_t packetFilterRuleMutex;

// Set-up of the store's lock; called once by the message queue's set-up.
void init_tun_var();
// Replaces the held rules by the given ones and takes ownership of them (not of the vector).
void updatePacketFilterRules(std::vector<PacketFilterRule*>* rules);
// Appends the display copy of the held rules to out; a trailing ICMP rule is never shown.
void get_curpacketFilterRuleVector(std::vector<PacketFilterRule2>& out);
