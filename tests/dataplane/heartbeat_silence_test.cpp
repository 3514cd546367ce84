// The heartbeat's silence check against the time of the last receipt. Receive workers stamp that
// time on other threads while a tick runs, so a tick can find a receipt newer than its own clock
// reading; under traffic that happens every second and must not count as 30 s of silence.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "control/mainmsg.h"
#include "control/tolvar_interface.h"
#include "dataplane/heartbeat.h"
#include "dataplane/transport.h"

namespace {

TEST(HeartbeatSilence, ClosesOnlyAfterThirtySecondsWithoutReceipt) {
  struct Case {
    const char* what;
    int64_t lastReceiptFromNowMs;
    bool closes;
  };
  const Case cases[] = {
      {"receipt stamped after the tick read the clock", +50, false},
      {"receipt just now", 0, false},
      {"29 s ago", -29000, false},
      {"31 s ago", -31000, true},
  };
  pop.transportProtocol = "udp";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* record = new Transport::KestanConnection();
    transport_quality_reset(record);
    record->transport_r_time = static_cast<uint64_t>(static_cast<int64_t>(GetTickCount()) + c.lastReceiptFromNowMs);
    kestan_connection = record;
    stop_transport_heartbeat_flag = 0;

    transport_heartbeat(nullptr);

    if (!c.closes) {
      EXPECT_EQ(kestan_connection, record);
      kestan_connection = nullptr;
      delete record;
      continue;
    }
    EXPECT_EQ(kestan_connection, nullptr);  // the close freed the record
    Message_s* m = mainmsgTakeNext();
    EXPECT_EQ(m->type, static_cast<uint32_t>(MAINMSG_TRANSPORT_CLOSED));
    int code = 0;
    ASSERT_EQ(m->len, 4);
    std::memcpy(&code, m->cmd, 4);
    EXPECT_EQ(code, CLOSE_HEARTBEAT_TIMEOUT);
    std::free(m->cmd);
    std::free(m);
  }
}

}  // namespace
