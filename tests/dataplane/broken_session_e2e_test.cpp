// A DTLS session that keeps an error and fails every read (a fault of the library's, planted by the
// driver) must not leave a "connected" tunnel that reads nothing until the 30 s silence rule: the
// connection closes at once, and the log says why.
#include <chrono>
#include <string>

#include "dataplane/base/transport_packet.h"
#include "tunnel_e2e_fixture.h"

namespace {

using namespace edge_test::tunnel;

class BrokenSession : public TunnelTest {
 protected:
  BrokenSession() : TunnelTest("udp") {}
};

TEST_F(BrokenSession, ClosesAtOnceWithTheReasonLogged) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(startDriver());
  ASSERT_NO_FATAL_FAILURE(connect());
  ASSERT_TRUE(ping(kServerTunIp, 2));
  ASSERT_TRUE(driver_->command(cmd("break_session")));
  // Well inside the silence rule's 30 s (and its 1 s heartbeat): the read failures alone close it.
  ASSERT_NO_FATAL_FAILURE(expectClosed(1, CLOSE_PEER_DISCONNECT, 5s)) << server_process_->output();
  EXPECT_TRUE(contains(driver_->output(), "DTLS channel: every read fails with error = ")) << driver_->output();
  EXPECT_TRUE(contains(driver_->output(), "the session is broken, the connection is closed")) << driver_->output();
}

}  // namespace
