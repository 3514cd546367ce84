#include <gtest/gtest.h>

#include "control/res_slb_provider_edge.h"
#include "control/tolvar_interface.h"

namespace {

TEST(ConnectionRecord, NewRecordIsEmptyWithNoEncryptionOrRedundancy) {
  Pop p;
  EXPECT_TRUE(p.popIp.empty());
  EXPECT_EQ(0, p.negotiationPort);
  EXPECT_EQ(0, p.knockPort);
  EXPECT_EQ(0, p.transportPort);
  EXPECT_EQ(ENC_NONE, p.encryptionType);
  EXPECT_EQ(RED_NONE, p.redundancyType);
  for (char c : p.transportToken) EXPECT_EQ(0, c);
  EXPECT_FALSE(p.enableAppAcceleration);
  EXPECT_TRUE(p.accessToken.empty() && p.refreshToken.empty() && p.tunnelCidr.empty());
}

TEST(ConnectionRecord, CopiesFieldByField) {
  Pop a;
  a.popIp = "10.0.0.1";
  a.transportPort = 443;
  a.transportToken[0] = 'T';
  a.last_city = "Paris";
  Pop b;
  b = a;
  EXPECT_EQ("10.0.0.1", b.popIp);
  EXPECT_EQ(443, b.transportPort);
  EXPECT_EQ('T', b.transportToken[0]);
  EXPECT_EQ("Paris", b.last_city);
}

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
