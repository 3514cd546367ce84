// The DTLS tunnel through outages of the path (a relay of the test's own goes dark one way or both)
// under a stream each way: DTLS 1.3 carries only the low 16 bits of a record number, so an end that
// sent on through an outage of more than 2^15 records would leave the other unable to place any later
// record. Each end keeps its records within a bound of what the other confirmed, and the tunnel
// carries again within two seconds of the path's return, with no close and no new connection.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay_tunnel_fixture.h"
#include "support/datagram_relay.h"
#include "support/udp_stream.h"

namespace {

using namespace edge_test::tunnel;
using edge_test::DatagramRelay;
using edge_test::UdpStream;
using Clock = std::chrono::steady_clock;

struct OutageCase {
  int seconds;
  int rate;  // datagrams a second, each way
  DatagramRelay::Way way;
};

const char* wayName(DatagramRelay::Way way) {
  switch (way) {
    case DatagramRelay::Way::Up: return "up";
    case DatagramRelay::Way::Down: return "down";
    case DatagramRelay::Way::Both: return "both";
  }
  return "?";
}

std::string caseName(const testing::TestParamInfo<OutageCase>& info) {
  return std::to_string(info.param.seconds) + "s_" + std::to_string(info.param.rate) + "_" + wayName(info.param.way);
}

// How soon after the path's return each stream has to carry again, and how much counts as carrying.
constexpr auto kCarriesAgainWithin = 2s;
constexpr uint64_t kCarried = 100;

// Seconds from `since` until the stream has received kCarried more datagrams than `before`, polled
// up to `limit`; negative when it never did.
double secondsUntilCarried(const UdpStream& stream, uint64_t before, Clock::time_point since, std::chrono::seconds limit) {
  while (Clock::now() - since < limit) {
    if (stream.received() >= before + kCarried) {
      return std::chrono::duration<double>(Clock::now() - since).count();
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

// What one outage showed: the datagrams each stream sent into the tunnel meanwhile, those the relay
// dropped each way, and the seconds from the path's return until each stream carried again
// (negative: never within the bound).
struct OutageSeen {
  uint64_t upOffered = 0, downOffered = 0;
  uint64_t upLost = 0, downLost = 0;
  double upAgain = -1, downAgain = -1;
};

class OutageTest : public RelayTunnelTest {
 protected:

  // Streams each way at the case's rate, the outage, the return; prints what it saw.
  OutageSeen runOutage(const OutageCase& c) {
    OutageSeen seen;
    UdpStream up(*client_, *server_, kServerTunIp, 17001);
    UdpStream down(*server_, *client_, kClientTunIp, 17002);
    // First past the session's first 2^16 record numbers each way, where a record placed a window
    // too low has no lower window to fall into.
    up.start(100000, 64);
    down.start(100000, 64);
    EXPECT_TRUE(eventually([&] {
      return status()["records_out"].asUInt64() > 70000 && serverStats()["records_out"].asUInt64() > 70000;
    }, 30s)) << driver_->output();
    up.start(c.rate, 64);
    down.start(c.rate, 64);
    // Both streams carry before the outage.
    EXPECT_GE(secondsUntilCarried(up, 0, Clock::now(), 10s), 0) << driver_->output();
    EXPECT_GE(secondsUntilCarried(down, 0, Clock::now(), 10s), 0) << driver_->output();
    std::this_thread::sleep_for(1s);

    const DatagramRelay::Tally upBefore = relay_->up(), downBefore = relay_->down();
    const uint64_t upSent = up.sent(), downSent = down.sent();
    relay_->outage(true, c.way);
    std::this_thread::sleep_for(std::chrono::seconds(c.seconds));
    seen.upOffered = up.sent() - upSent;
    seen.downOffered = down.sent() - downSent;
    seen.upLost = relay_->up().dropped - upBefore.dropped;
    seen.downLost = relay_->down().dropped - downBefore.dropped;
    const uint64_t upGot = up.received(), downGot = down.received();
    relay_->outage(false, c.way);
    const Clock::time_point back = Clock::now();
    seen.upAgain = secondsUntilCarried(up, upGot, back, 10s);
    seen.downAgain = secondsUntilCarried(down, downGot, back, 10s);
    up.stop();
    down.stop();

    const Json::Value client = status();
    const Json::Value ap = serverStats();
    std::printf("outage %d s %s under %d datagrams/s each way: %llu sent up and %llu down meanwhile, of which the path "
                "lost %llu up, %llu down; carried again up after %.2f s, down after %.2f s; data records held back: "
                "client %llu, access point %llu\n",
                c.seconds, wayName(c.way), c.rate, static_cast<unsigned long long>(seen.upOffered),
                static_cast<unsigned long long>(seen.downOffered), static_cast<unsigned long long>(seen.upLost),
                static_cast<unsigned long long>(seen.downLost), seen.upAgain, seen.downAgain,
                static_cast<unsigned long long>(client["records_held_back"].asUInt64()),
                static_cast<unsigned long long>(ap["held_back"].asUInt64()));
    return seen;
  }

  // Carried again both ways within the bound, on the one connection.
  void expectCarriesAgain(const OutageSeen& seen) {
    EXPECT_GE(seen.upAgain, 0) << "the uplink never carried again\n" << driver_->output();
    EXPECT_GE(seen.downAgain, 0) << "the downlink never carried again\n" << driver_->output();
    EXPECT_LE(seen.upAgain, std::chrono::duration<double>(kCarriesAgainWithin).count());
    EXPECT_LE(seen.downAgain, std::chrono::duration<double>(kCarriesAgainWithin).count());
    EXPECT_TRUE(eventsOf(*driver_, "closed").empty()) << driver_->output();
    EXPECT_EQ(eventsOf(*driver_, "connected").size(), 1u);
  }
};

class Outage : public OutageTest, public testing::WithParamInterface<OutageCase> {};

TEST_P(Outage, TheTunnelCarriesAgainWithinTwoSecondsOfThePathsReturn) {
  const OutageCase c = GetParam();
  // Past the heartbeat's silence bound the connection would be closed by design: the long outage
  // shows the record numbers, not that bound.
  if (c.seconds >= 25) driverExtra_ = {"--silence-limit-ms", std::to_string((c.seconds + 30) * 1000)};
  ASSERT_NO_FATAL_FAILURE(connectThroughRelay());
  const OutageSeen seen = runOutage(c);
  // Where the case means it, more went into the tunnel during the outage than a receiver can
  // bridge, in the direction(s) it darkened (held back, or lost on the path).
  if (c.seconds * c.rate >= 50000) {
    if (c.way != DatagramRelay::Way::Down) {
      EXPECT_GT(seen.upOffered, 1u << 15);
    }
    if (c.way != DatagramRelay::Way::Up) {
      EXPECT_GT(seen.downOffered, 1u << 15);
    }
  }
  expectCarriesAgain(seen);
}

// An access point that sends on through the outage, as one that does not hold back: the client's
// own library places its records again once they fail in a row, however many windows of 2^16
// record numbers the outage spanned (at 100 000 a second, 10 s are 15 of them).
TEST_F(OutageTest, TheClientReadsAgainFromAnAccessPointThatSentOnThroughTheOutage) {
  ASSERT_NO_FATAL_FAILURE(connectThroughRelay({"--no-hold-back"}));
  for (const OutageCase& c : {OutageCase{5, 10000, DatagramRelay::Way::Down}, OutageCase{10, 100000, DatagramRelay::Way::Down}}) {
    SCOPED_TRACE(std::to_string(c.seconds) + " s at " + std::to_string(c.rate));
    const OutageSeen seen = runOutage(c);
    EXPECT_GT(seen.downLost, 1u << 15);  // all of it: nothing held back
    expectCarriesAgain(seen);
  }
  EXPECT_EQ(serverStats()["held_back"].asUInt64(), 0u);
}

// A clean path 50 ms long each way carries a full-rate stream as the direct path does: the answers
// to the probes take a round trip of 100 ms (and whatever the receiver has queued), during which the
// records sent go on without reaching the bound. One direction at a time, so that the answers come
// back on an idle way; the stream offers more than this build carries, so the receiving end runs at
// its fullest on both paths. The relay switches between the two every 1.5 s (each turn counted from
// 100 ms after the switch), so that a machine whose load changes weighs on both alike. A bound too
// tight for the round trip cuts the long path's share to a fraction.
TEST_F(OutageTest, ALongCleanPathCarriesAFullRateStreamAsTheDirectPathDoes) {
  ASSERT_NO_FATAL_FAILURE(connectThroughRelay());
  UdpStream up(*client_, *server_, kServerTunIp, 17001);
  UdpStream down(*server_, *client_, kClientTunIp, 17002);
  for (UdpStream* stream : {&up, &down}) {
    const char* way = stream == &up ? "up" : "down";
    SCOPED_TRACE(way);
    stream->start(100000, 64);
    uint64_t direct = 0, longer = 0;
    const Json::Value clientBefore = status();
    const Json::Value apBefore = serverStats();
    for (int turn = 0; turn < 8; ++turn) {
      const bool longPath = turn % 2 == 1;
      relay_->delay(longPath ? 50ms : 0ms);
      std::this_thread::sleep_for(100ms);
      const uint64_t from = stream->received();
      std::this_thread::sleep_for(1400ms);
      (longPath ? longer : direct) += stream->received() - from;
    }
    stream->stop();
    relay_->delay(0ms);
    std::this_thread::sleep_for(300ms);
    const Json::Value client = status();
    const Json::Value ap = serverStats();
    std::printf("100000 datagrams/s %s, 4 x 1.4 s on each path: direct %llu, 50 ms each way %llu (held back: client %llu, "
                "access point %llu)\n",
                way, static_cast<unsigned long long>(direct), static_cast<unsigned long long>(longer),
                static_cast<unsigned long long>(client["records_held_back"].asUInt64() - clientBefore["records_held_back"].asUInt64()),
                static_cast<unsigned long long>(ap["held_back"].asUInt64() - apBefore["held_back"].asUInt64()));
    EXPECT_GT(direct, 1000u);  // the stream ran (a slow build carries a small share of the rate)
    EXPECT_GE(longer * 10, direct * 7);
  }
  EXPECT_TRUE(eventsOf(*driver_, "closed").empty()) << driver_->output();
}

// Each length at both rates, each way and both: the cases run as tests of their own, side by side.
std::vector<OutageCase> outageCases() {
  std::vector<OutageCase> cases;
  for (int seconds : {2, 5, 10, 60}) {
    for (int rate : {10000, 100000}) {
      for (DatagramRelay::Way way : {DatagramRelay::Way::Up, DatagramRelay::Way::Down, DatagramRelay::Way::Both}) {
        cases.push_back({seconds, rate, way});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(PathGoesDark, Outage, testing::ValuesIn(outageCases()), caseName);

}  // namespace
