// The access-control rule store: ownership of handed-over rules, the logged count and the display copy.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <log4cpp/Category.hh>
#include <log4cpp/StringQueueAppender.hh>

#include "base/log.h"
#include "dataplane/routes/acl_rules.h"

namespace {

// Builds a heap rule with a /24 mask. The rule, its array of range pointers and each range are
// separate allocations, and all of them are handed to updatePacketFilterRules, which frees them on
// the next update. A rule without ranges keeps ports null and a count of 0.
PacketFilterRule* makeRule(uint32_t ip, uint8_t protocol, std::vector<std::pair<int, int>> ranges) {
  auto* rule = new PacketFilterRule{ip, 0xffffff00u, protocol, static_cast<int>(ranges.size()), nullptr};
  if (!ranges.empty()) {
    rule->ports = new PortFilterRule*[ranges.size()];
    for (size_t k = 0; k < ranges.size(); ++k) rule->ports[k] = new PortFilterRule{ranges[k].first, ranges[k].second};
  }
  return rule;
}

// Catches the store's log lines for the duration of a test.
class AclRuleStore : public testing::Test {
 protected:
  // Attaches a queue appender to the shared logger, then empties the store and drains the queue.
  // Each test then starts with zero rules, and the reset's own "update rules" line is not counted.
  void SetUp() override {
    appender_ = new log4cpp::StringQueueAppender("acl-test");
    logger->addAppender(appender_);  // the category owns it from here on
    std::vector<PacketFilterRule*> none;
    updatePacketFilterRules(&none);
    drainLog();
  }
  // Emptying the store frees this test's rules, so none remain for the next test.
  void TearDown() override {
    std::vector<PacketFilterRule*> none;
    updatePacketFilterRules(&none);
    logger->removeAppender(appender_);
  }
  // Pops every queued line in order, so each line is seen once. A later logged() call only sees
  // lines logged after the previous one.
  std::vector<std::string> drainLog() {
    std::vector<std::string> lines;
    auto& q = appender_->getQueue();
    while (!q.empty()) {
      lines.push_back(q.front());
      q.pop();
    }
    return lines;
  }
  bool logged(const std::string& text) {
    for (const auto& line : drainLog())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // Starts from an empty vector, because get_curpacketFilterRuleVector appends to what it is
  // given.
  std::vector<PacketFilterRule2> display() {
    std::vector<PacketFilterRule2> out;
    get_curpacketFilterRuleVector(out);
    return out;
  }

  log4cpp::StringQueueAppender* appender_ = nullptr;
};

// Each update logs the count held before it: 0 before the three rules, 3 before the one, and 1
// before the empty list. The final empty update leaves nothing to display.
TEST_F(AclRuleStore, EachUpdateLogsTheCountHeldBeforeItAndFreesTheOldRules) {
  std::vector<PacketFilterRule*> three = {makeRule(0x0a000000, 6, {{80, 80}}), makeRule(0x0a010000, 17, {}),
                                          makeRule(0x0a020000, 0, {{1, 2}, {3, 4}})};
  updatePacketFilterRules(&three);
  EXPECT_TRUE(logged("update rules 0"));
  std::vector<PacketFilterRule*> one = {makeRule(0x0b000000, 6, {})};
  updatePacketFilterRules(&one);  // the three are freed here (ASan reports a leak otherwise)
  EXPECT_TRUE(logged("update rules 3"));
  std::vector<PacketFilterRule*> none;
  updatePacketFilterRules(&none);
  EXPECT_TRUE(logged("update rules 1"));
  EXPECT_TRUE(display().empty());
}

// Of the four rules, three are appended after the placeholder, so entries start at index 1. Only
// the trailing ICMP rule (protocol 1) is dropped. Each entry shows only its last port range but
// keeps the full count: the first rule, with 80-80 and 443-443, shows 443 twice with a count of 2.
// An entry without ranges shows 0 and 0.
TEST_F(AclRuleStore, DisplayShowsTheLastPortRangeAndHidesOnlyATrailingIcmpRule) {
  std::vector<PacketFilterRule*> rules = {makeRule(0x0a000000, 6, {{80, 80}, {443, 443}}),
                                          makeRule(0x0a010000, 1, {}),  // ICMP in the middle: shown
                                          makeRule(0x0a020000, 17, {{1000, 2000}}),
                                          makeRule(0x0a030001, 1, {})};  // trailing ICMP: hidden
  updatePacketFilterRules(&rules);
  std::vector<PacketFilterRule2> out = {PacketFilterRule2{}};  // appended to, not cleared
  get_curpacketFilterRuleVector(out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1].ip, 0x0a000000u);
  EXPECT_EQ(out[1].netmask, 0xffffff00u);
  EXPECT_EQ(out[1].transportProtocol, 6);
  EXPECT_EQ(out[1].portFilterRuleSize, 2);
  EXPECT_EQ(out[1].ports[0], 443);
  EXPECT_EQ(out[1].ports[1], 443);
  EXPECT_EQ(out[2].transportProtocol, 1);
  EXPECT_EQ(out[2].portFilterRuleSize, 0);
  EXPECT_EQ(out[2].ports[0], 0);
  EXPECT_EQ(out[2].ports[1], 0);
  EXPECT_EQ(out[3].ports[0], 1000);
  EXPECT_EQ(out[3].ports[1], 2000);
}

}  // namespace
