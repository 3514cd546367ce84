// The heartbeat's silence limit against the receive workers' clock: a reply stamped after the tick
// read the clock is news, not 30 s of silence.
#include <gtest/gtest.h>

#include "control/mainmsg.h"
#include "control/tolvar_interface.h"
#include "dataplane/TransportNs.h"
#include "dataplane/heartbeat.h"
#include "dataplane/transport.h"

namespace {

// A fresh transport record, as the set-up leaves it.
class HeartbeatSilence : public testing::Test {
 protected:
  void start() {
    pop.transportProtocol = "udp";
    stop_transport_heartbeat_flag = 0;
    close_reason = 0;
    c_ = new Transport::KestanConnection();
    transport_quality_reset(c_);
    kestan_connection = c_;
  }
  void finish() {
    if (kestan_connection == c_) {
      kestan_connection = nullptr;
      delete c_;
    }
  }
  Transport::KestanConnection* c_ = nullptr;
};

TEST_F(HeartbeatSilence, ClosesOnlyAfterMoreThanThirtySecondsWithoutPackets) {
  const struct {
    int64_t lastReceivedAgoMs;  // negative: stamped by a worker after the tick's clock
    bool closes;
  } cases[] = {{-50, false}, {0, false}, {29000, false}, {31000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lastReceivedAgoMs);
    start();
    c_->transport_r_time = static_cast<uint64_t>(static_cast<int64_t>(GetTickCount()) - c.lastReceivedAgoMs);
    transport_heartbeat(nullptr);
    EXPECT_EQ(kestan_connection == nullptr, c.closes);
    EXPECT_EQ(close_reason, c.closes ? CLOSE_HEARTBEAT_TIMEOUT : 0);
    if (c.closes) {
      // The close posted its reason exactly as the state machine expects it.
      Message_s* m = mainmsgTakeNext();
      EXPECT_EQ(m->type, static_cast<uint32_t>(MAINMSG_TRANSPORT_CLOSED));
      int code = 0;
      std::memcpy(&code, m->cmd, sizeof code);
      EXPECT_EQ(code, CLOSE_HEARTBEAT_TIMEOUT);
      std::free(m->cmd);
      std::free(m);
    }
    finish();
  }
}

}  // namespace
