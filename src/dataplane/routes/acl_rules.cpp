#include "dataplane/routes/acl_rules.h"

#include <log4cpp/Category.hh>

#include "base/log.h"

std::vector<PacketFilterRule*> packetFilterRuleVector;
// Usable from static initialisation on, so a policy update can never meet an unset lock.
pthread_mutex_t packetFilterRuleMutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

class RuleLock {
 public:
  RuleLock() { pthread_mutex_lock(&packetFilterRuleMutex); }
  ~RuleLock() { pthread_mutex_unlock(&packetFilterRuleMutex); }
  RuleLock(const RuleLock&) = delete;
  RuleLock& operator=(const RuleLock&) = delete;
};

void freeRule(PacketFilterRule* rule) {
  if (rule->ports != nullptr) {
    for (int k = 0; k < rule->portFilterRuleSize; ++k) delete rule->ports[k];
    delete[] rule->ports;
  }
  delete rule;
}

}  // namespace

void init_tun_var() {
  // The lock is statically initialised with default attributes; initialising it a second time
  // would be undefined, so there is nothing left to do here.
}

void updatePacketFilterRules(std::vector<PacketFilterRule*>* rules) {
  RuleLock lock;
  if (logger != nullptr) logger->info("update rules %d", static_cast<int>(packetFilterRuleVector.size()));
  for (PacketFilterRule* rule : packetFilterRuleVector) freeRule(rule);
  packetFilterRuleVector.clear();
  if (rules != nullptr) packetFilterRuleVector.assign(rules->begin(), rules->end());
}

void get_curpacketFilterRuleVector(std::vector<PacketFilterRule2>& out) {
  RuleLock lock;
  const size_t count = packetFilterRuleVector.size();
  for (size_t k = 0; k < count; ++k) {
    const PacketFilterRule* rule = packetFilterRuleVector[k];
    // The policy update stores the rule for the access point's own tunnel address last, as ICMP.
    if (k + 1 == count && rule->transportProtocol == 1) break;
    PacketFilterRule2 copy{};
    copy.ip = rule->ip;
    copy.netmask = rule->netmask;
    copy.transportProtocol = rule->transportProtocol;
    copy.portFilterRuleSize = rule->portFilterRuleSize;
    if (rule->ports != nullptr && rule->portFilterRuleSize > 0) {
      const PortFilterRule* last = rule->ports[rule->portFilterRuleSize - 1];
      copy.ports[0] = last->minPort;
      copy.ports[1] = last->maxPort;
    }
    out.push_back(copy);
  }
}
