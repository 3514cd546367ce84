// The FEC, KCP and KCP-over-FEC delivery modes end to end over DTLS, in the fixture's two
// namespaces: the access point's transport speaks the same mode on its side, and drops a share of
// its transport packets both ways on command.
#include <regex>
#include <set>

#include "tunnel_e2e_fixture.h"

namespace {

using namespace edge_test::tunnel;

class DeliveryModes : public TunnelTest, public testing::WithParamInterface<std::string> {
 protected:
  DeliveryModes() : TunnelTest("udp") { driverExtra_ = groupOptions(); }

  std::vector<std::string> groupOptions() const {
    return {"--redundancy", GetParam(), "--fec-source", "10", "--fec-repair", "2"};
  }
  bool kcp() const { return GetParam() != "fec"; }

  void startBoth() {
    ASSERT_NO_FATAL_FAILURE(startServer(groupOptions()));
    ASSERT_NO_FATAL_FAILURE(startDriver());
    ASSERT_NO_FATAL_FAILURE(connect());
  }

  void setLoss(int percent) {
    Json::Value c = cmd("loss");
    c["percent"] = percent;
    ASSERT_TRUE(server_process_->command(c));
  }

  // How many of the first `count` echoes were answered, late answers included: ping keeps sending
  // until its deadline, so that no answer to one of them is given up early.
  int answered(int count, int size, const std::string& interval, int deadline) {
    const edge_test::CommandResult r = client_->exec({"ping", "-n", "-i", interval, "-w", std::to_string(deadline),
                                                      "-s", std::to_string(size), kServerTunIp});
    std::set<int> seqs;
    const std::regex reply("icmp_seq=(\\d+)");
    for (auto it = std::sregex_iterator(r.output.begin(), r.output.end(), reply); it != std::sregex_iterator(); ++it) {
      const int seq = std::stoi((*it)[1]);
      if (seq <= count) seqs.insert(seq);
    }
    return static_cast<int>(seqs.size());
  }
};

TEST_P(DeliveryModes, CarriesPingsAndFilesWhole) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  EXPECT_TRUE(ping(kServerTunIp));
  EXPECT_TRUE(ping(kServerTunIp, 3, 1372));
  EXPECT_TRUE(ping(kRoutedHost, 2, 1372));
  expectDownloadIntact(3);
  EXPECT_TRUE(eventsOf(*server_process_, "bad_packet").empty()) << server_process_->output();
  // The mode's state goes with the connection, and the next one starts it afresh.
  ASSERT_TRUE(driver_->command(cmd("stop")));
  ASSERT_NO_FATAL_FAILURE(expectClosed(1, 0x1000));
  ASSERT_NO_FATAL_FAILURE(connect(2));
  EXPECT_TRUE(ping(kServerTunIp, 2, 1372));
  expectDownloadIntact(1);
  if (kcp()) {
    // The second connection's loop has a KCP clock of its own: it keeps ticking with no traffic.
    const Json::UInt64 before = status()["kcp_ticks"].asUInt64();
    EXPECT_TRUE(eventually([&] { return status()["kcp_ticks"].asUInt64() > before + 2; }, 10s));
  }
  ASSERT_TRUE(driver_->command(cmd("stop")));
  ASSERT_NO_FATAL_FAILURE(expectClosed(2, 0x1000));
}

TEST_P(DeliveryModes, CarriesOnAtTenPercentLoss) {
  ASSERT_NO_FATAL_FAILURE(startBoth());
  EXPECT_TRUE(ping(kServerTunIp, 2));
  ASSERT_NO_FATAL_FAILURE(setLoss(10));
  const int count = 20;
  const int got = answered(count, 56, "0.1", 15);
  if (kcp()) {
    EXPECT_EQ(got, count) << "KCP delivers every echo, late ones allowed";
    expectDownloadIntact(1, 90s);
  } else {
    EXPECT_GE(got, count * 8 / 10) << "FEC rebuilds most of what was lost";
  }
  EXPECT_GE(answered(5, 1372, "0.2", 12), kcp() ? 5 : 3);
  ASSERT_NO_FATAL_FAILURE(setLoss(0));
  EXPECT_TRUE(ping(kServerTunIp, 2));
  EXPECT_TRUE(eventsOf(*driver_, "closed").empty()) << driver_->output();
}

INSTANTIATE_TEST_SUITE_P(Modes, DeliveryModes, testing::Values("fec", "kcp", "kcp+fec"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param == "kcp+fec" ? std::string("kcp_fec") : info.param;
                         });

}  // namespace
