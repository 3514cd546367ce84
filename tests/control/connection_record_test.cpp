// The connection record and the load-balancer edge record.
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "access/res_slb_provider_edge.h"
#include "control/pop_candidates.h"
#include "control/tolvar_connecting.h"
#include "dataplane/base/config.h"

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

// An SMS worker takes its access point into the record while the connecting answer is read on the
// message thread: the access point's fields are only ever read under the selection's lock (the
// race detector's run fails this test otherwise).
TEST(ConnectionRecord, AccessPointFieldsAreReadUnderTheSelectionLock) {
  setConfigItem("transport_protocol", const_cast<char*>("udp"), 0, 0);
  std::atomic<bool> done{false};
  Pop first;
  first.popIp = "10.77.0.1";
  setPopAccessPoint(first);
  std::thread smsWorker([&done] {
    Pop candidate;
    candidate.negotiationPort = 8443;
    for (int i = 0; !done; ++i) {
      candidate.popIp = "10.77.0." + std::to_string(i % 200 + 1);
      setPopAccessPoint(candidate);
    }
  });
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(negotiateV2(200, R"({"port":4433,"token":"tk01","tunnel":{"clientIp":"172.29.0.2"}})"), 1);
    EXPECT_EQ(controllerBaseUrl().rfind("https://10.77.0.", 0), 0u);
  }
  done = true;
  smsWorker.join();
}

}  // namespace
