// Spoofed datagrams into a running DTLS tunnel, at the client (sent as from the access point) and at
// the access point (sent as from the client), against the test access point on our wolfSSL and on
// the library as it comes: the crafted records that once ended a session, then 10 s of random
// datagrams at 20 000 a second. The streams each way carry throughout, and nothing closes.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "dtls_spoofed_datagrams.h"
#include "relay_tunnel_fixture.h"
#include "support/datagram_relay.h"
#include "support/udp_stream.h"

namespace {

using namespace edge_test::tunnel;
using edge_test::DatagramRelay;
using edge_test::UdpStream;

// Access point program, and whether the spoofed datagrams go to the client (else to the access
// point).
using Target = std::tuple<std::string, bool>;

constexpr int kStreamRate = 2000;  // datagrams a second each way through the tunnel
constexpr int kFloodRate = 20000;
constexpr auto kFloodTime = 10s;
constexpr auto kSlice = 500ms;  // the streams must carry in every slice of the flood

class SpoofedDatagrams : public RelayTunnelTest, public testing::WithParamInterface<Target> {
 protected:
  // Both ends' last log lines, for a failing check.
  std::string bothEnds() const {
    const auto tail = [](const std::string& out) { return out.size() > 4000 ? out.substr(out.size() - 4000) : out; };
    return "\n--- client:\n" + tail(driver_->output()) + "\n--- access point:\n" + tail(server_process_->output());
  }

  void spoof(const spoofed::Datagram& d) {
    relay_->sendAs(atClient() ? DatagramRelay::Way::Down : DatagramRelay::Way::Up, d.data(), d.size());
  }
  bool atClient() const { return std::get<1>(GetParam()); }

  // Streams received by both ends within `within` from now, beyond what they had.
  static bool bothCarry(const UdpStream& up, const UdpStream& down, std::chrono::milliseconds within) {
    const uint64_t upFrom = up.received(), downFrom = down.received();
    return eventually([&] { return up.received() > upFrom + 10 && down.received() > downFrom + 10; }, within);
  }
};

TEST_P(SpoofedDatagrams, TheTunnelCarriesThroughoutAndNothingCloses) {
  serverProgram_ = std::get<0>(GetParam());
  ASSERT_NO_FATAL_FAILURE(connectThroughRelay());
  UdpStream up(*client_, *server_, kServerTunIp, 17001);
  UdpStream down(*server_, *client_, kClientTunIp, 17002);
  up.start(kStreamRate, 64);
  down.start(kStreamRate, 64);
  ASSERT_TRUE(bothCarry(up, down, 10s)) << bothEnds();

  // The crafted sequences, each followed by the streams carrying on.
  int carriedAfter = 0;
  const std::vector<spoofed::Sequence> sequences = spoofed::allSequences();
  for (const spoofed::Sequence& sequence : sequences) {
    for (const spoofed::Datagram& d : sequence.datagrams) spoof(d);
    if (bothCarry(up, down, 2s)) {
      ++carriedAfter;
    } else {
      ADD_FAILURE() << "the tunnel stopped after " << sequence.name << bothEnds();
    }
  }

  // The flood: random lengths and bytes, in bursts every millisecond.
  std::atomic<bool> flooding{true};
  std::atomic<uint64_t> flooded{0};
  std::thread flood([&] {
    std::minstd_rand random(20261214);
    const auto start = std::chrono::steady_clock::now();
    for (int tick = 0; flooding; ++tick) {
      const auto due = start + std::chrono::microseconds(static_cast<int64_t>(tick) * 1000);
      std::this_thread::sleep_until(due);
      for (int i = 0; i < kFloodRate / 1000; ++i) {
        spoofed::Datagram d(16 + random() % 1200);
        for (uint8_t& b : d) b = static_cast<uint8_t>(random());
        spoof(d);
        ++flooded;
      }
    }
  });
  int slicesCarried = 0, slices = 0;
  uint64_t upAt = up.received(), downAt = down.received();
  for (std::chrono::milliseconds left = kFloodTime; left > 0ms; left -= kSlice) {
    std::this_thread::sleep_for(kSlice);
    const uint64_t upNow = up.received(), downNow = down.received();
    ++slices;
    if (upNow > upAt && downNow > downAt) ++slicesCarried;
    upAt = upNow;
    downAt = downNow;
  }
  flooding = false;
  flood.join();
  const bool carriesAfterFlood = bothCarry(up, down, 2s);
  up.stop();
  down.stop();
  std::printf("%s, spoofed at the %s: carried after %d of %zu crafted sequences; %llu random datagrams in %lld s, "
              "both streams carried in %d of %d slices of %lld ms\n",
              std::get<0>(GetParam()).c_str(), atClient() ? "client" : "access point", carriedAfter, sequences.size(),
              static_cast<unsigned long long>(flooded.load()), static_cast<long long>(kFloodTime.count()), slicesCarried,
              slices, static_cast<long long>(kSlice.count()));
  EXPECT_EQ(slicesCarried, slices) << bothEnds();
  EXPECT_TRUE(carriesAfterFlood) << bothEnds();
  EXPECT_TRUE(eventsOf(*driver_, "closed").empty()) << bothEnds();
  EXPECT_EQ(eventsOf(*driver_, "connected").size(), 1u) << bothEnds();
  EXPECT_FALSE(contains(driver_->output(), "every read fails")) << bothEnds();
}

INSTANTIATE_TEST_SUITE_P(
    AtEitherEnd, SpoofedDatagrams,
    testing::Combine(testing::Values("edge-transport-server", "edge-transport-server-stock"), testing::Bool()),
    [](const testing::TestParamInfo<Target>& info) {
      const std::string ap = std::get<0>(info.param) == "edge-transport-server" ? "OurLibrary" : "StockLibrary";
      return ap + (std::get<1>(info.param) ? "_AtTheClient" : "_AtTheAccessPoint");
    });

}  // namespace
