#include <gtest/gtest.h>

#include "access/res_slb_provider_edge.h"

namespace {

TEST(LoadBalancerEdge, DefaultsAndLow16BitPorts) {
  ResSlbProviderEdge e;
  EXPECT_TRUE(e.getIp().empty() && e.getSrcIpAddr().empty() && e.getDomain().empty() && e.getMtlsDomain().empty());
  EXPECT_EQ(0, e.getPort());
  EXPECT_EQ(0, e.getSdpPort());
  e.setPort(static_cast<uint16_t>(70000u));
  EXPECT_EQ(4464, e.getPort());
  e.getSdpPort() = 8000;  // the sdp port is handed out by reference
  EXPECT_EQ(8000, e.getSdpPort());
}

}  // namespace
