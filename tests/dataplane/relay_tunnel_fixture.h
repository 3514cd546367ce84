// The DTLS tunnel with a relay of the test's own between the client and the access point: the
// relay (in the access point's namespace) is what a misbehaving path does to the datagrams.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/datagram_relay.h"
#include "tunnel_e2e_fixture.h"

namespace edge_test::tunnel {

class RelayTunnelTest : public TunnelTest {
 protected:
  RelayTunnelTest() : TunnelTest("udp") {}

  // The access point, the relay in front of it, and the client connected through the relay.
  void connectThroughRelay(const std::vector<std::string>& serverExtra = {}) {
    ASSERT_NO_FATAL_FAILURE(startServer(serverExtra));
    relay_ = std::make_unique<edge_test::DatagramRelay>(*server_, deployment::kServiceAddress, port_);
    ASSERT_NO_FATAL_FAILURE(startDriver(relay_->port()));
    ASSERT_NO_FATAL_FAILURE(connect());
  }

  std::unique_ptr<edge_test::DatagramRelay> relay_;
};

}  // namespace edge_test::tunnel
