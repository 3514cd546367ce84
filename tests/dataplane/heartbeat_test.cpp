// Heartbeat probes, their replies and the link quality derived from them. The clock is the test's:
// probes and replies are placed in time by setting it (and the record's slots) directly, and the
// connection runs on a loop of the test's own whose thread is the test's (see receive_path_test).
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "control/mainmsg.h"
#include "dataplane/base/byte_order.h"
#include "dataplane/base/packet_allocation.h"
#include "dataplane/base/pop.h"
#include "dataplane/connection/heartbeat.h"
#include "dataplane/connection/transport.h"
#include "transport_test_support.h"

namespace {

using edge_test::intPayload;
using edge_test::LogCapture;
using edge_test::LoopConnection;
using edge_test::takePostedMessages;
using edge_test::WirePacket;

constexpr uint32_t kServerIp = 0x0a080001;
constexpr const char* kToken = "\x11\x22\x33\x44";
constexpr uint64_t kStart = 50'000'000;

uint64_t fakeNow = kStart;
uint64_t fakeClock() { return fakeNow; }

class Heartbeat : public testing::Test {
 protected:
  void SetUp() override {
    fakeNow = kStart;
    set_tick_source(fakeClock);
    pop.transportProtocol = "none";  // no channel while the connection is set up
    pop.clientIp = "10.8.0.2";
    pop.serverIp = "10.8.0.1";
    std::memcpy(pop.transportToken, kToken, 4);
    pop.redundancyType = RED_NONE;
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, device_), 0);
    ASSERT_NO_FATAL_FAILURE(connect());
  }
  // A connection (again, after one closed).
  void connect() {
    connection_.reset();
    uv_send_worker.unactive();
    if (fd_tun > 0) ::close(fd_tun);
    fd_tun = ::dup(device_[0]);
    takePostedMessages();
    connection_ = std::make_unique<LoopConnection>();
    ASSERT_TRUE(connection_->workersEnded);
    c_ = kestan_connection;
    c_->udp = true;  // what the link-quality figures depend on, fixed at set-up
    uv_send_worker.active = true;   // the probes stay queued for the test to read
  }
  void TearDown() override {
    uv_send_worker.unactive();
    connection_.reset();
    if (fd_tun > 0 && fd_tun != device_[0]) ::close(fd_tun);
    fd_tun = -1;
    ::close(device_[0]);
    ::close(device_[1]);
    set_tick_source(nullptr);
  }

  void tick() { transport_heartbeat(nullptr); }
  // The payload of the latest queued probe.
  std::string lastProbe() {
    const Transport::WritePacket* p = uv_send_worker.q.back()->args;
    EXPECT_EQ(p->type, TYPE_HEARTBEAT_ECHO);
    EXPECT_EQ(p->pt_length, 32);
    EXPECT_EQ(p->pKestan_connection, c_);
    EXPECT_EQ(uv_send_worker.q.back()->func, &transport_data_send);
    return std::string(p->pt + 16, 32);
  }
  static std::string fromAccessPoint(char type, const std::string& payload) {
    WirePacket w;
    w.type = type;
    w.payload = payload;
    w.token = kToken;
    w.address = kServerIp;
    return w.bytes();
  }
  static std::string replyBytes(uint32_t slot) {
    std::string payload = std::string(4, '\0') + "rest is not read";
    uint32_to_bytes(slot, &payload[0]);
    return fromAccessPoint(TYPE_HEARTBEAT_ECHO_REPLY, payload);
  }
  // A receive worker handles the packet (on a thread of its own, as in the engine).
  static void receive(const std::string& bytes) {
    std::thread worker([&bytes] { dtls_onread(edge_test::bufferOf(bytes)); });
    worker.join();
  }
  static void reply(uint32_t slot) { receive(replyBytes(slot)); }
  static std::string be32(uint32_t v) {
    std::string s(4, '\0');
    uint32_to_bytes(v, &s[0]);
    return s;
  }

  int device_[2] = {-1, -1};
  std::unique_ptr<LoopConnection> connection_;
  Transport::KestanConnection* c_ = nullptr;
};

TEST_F(Heartbeat, ProbeCarriesItsSlotAndTheLinkFiguresOnceLossIsKnown) {
  struct Case {
    int32_t avgLatency;
    int32_t lossRate;
    std::string bytes4to11;
  };
  const Case cases[] = {
      {0, -1, std::string(8, '\0')},
      {37, 5, be32(37) + be32(5)},
      {-1, 0, be32(0xffffffff) + be32(0)},
      {-1, -1, std::string(8, '\0')},
      {1200, 1000, be32(1200) + be32(1000)},
  };
  uint32_t slot = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(slot);
    c_->avg_latency = c.avgLatency;
    c_->loss_rate = c.lossRate;
    fakeNow += 1000;
    c_->transport_r_time = c_->transport_hb_time = fakeNow;
    tick();
    const std::string probe = lastProbe();
    EXPECT_EQ(probe.substr(0, 4), be32(slot));
    EXPECT_EQ(probe.substr(4, 8), c.bytes4to11);
    EXPECT_EQ(probe.substr(12), std::string(20, '\0'));
    EXPECT_EQ(c_->quality_tab[slot].send_time, fakeNow);
    EXPECT_EQ(c_->quality_tab[slot].latency, -1);
    ++slot;
    EXPECT_EQ(c_->quality_index, slot);
  }
}

// The rate is kept in tenths of a percent; the log writes it as the window does ("11.6%").
TEST_F(Heartbeat, UnansweredProbeCountsAsLostOnlyOnceOlderThan1000ms) {
  struct Case {
    const char* protocol;
    uint64_t age;
    int32_t lossBefore;
    int32_t lossRate;
    float reportedLoss;
    const char* logLine;
  };
  const Case cases[] = {
      {"udp", 1000, -1, 0, 0.0f, "current loss rate = unknown -> 0.0%"},
      {"udp", 1001, -1, 500, 50.0f, "current loss rate = unknown -> 50.0%"},
      {"udp", 1001, 116, 500, 50.0f, "current loss rate = 11.6% -> 50.0%"},
      {"udp", 1000, 5, 0, 0.0f, "current loss rate = 0.5% -> 0.0%"},
      {"tcp", 5000, -1, 0, 0.0f, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    c_->udp = std::string(c.protocol) == "udp";
    transport_quality_reset(c_);
    c_->loss_rate = c.lossBefore;
    // Two probes: one sent `age` ago, none answered; the second is this tick's.
    c_->quality_tab[0] = {fakeNow - c.age, 0, -1};
    c_->quality_index = 1;
    c_->transport_r_time = fakeNow;
    LogCapture log;
    tick();
    EXPECT_EQ(c_->loss_rate, c.lossRate);
    EXPECT_EQ(c_->avg_latency, -1);
    int latency = 0;
    float loss = -1;
    get_network_status(&latency, &loss);
    EXPECT_EQ(latency, -1);
    EXPECT_FLOAT_EQ(loss, c.reportedLoss);
    if (c.logLine) {
      EXPECT_EQ(log.count(c.logLine), 1);
    }
    EXPECT_EQ(log.count("current avg latency = 0ms -> -1ms"), 0) << "no answers: no latency line";
  }
}

TEST_F(Heartbeat, RepliesGiveLatencyAndTheAverageOfAnsweredProbes) {
  LogCapture log;
  tick();  // slot 0 at kStart
  fakeNow += 42;
  reply(0);
  EXPECT_EQ(c_->quality_tab[0].recv_time, fakeNow);
  EXPECT_EQ(c_->quality_tab[0].latency, 42);
  EXPECT_EQ(c_->transport_r_time, fakeNow);
  EXPECT_EQ(c_->transport_hb_time, fakeNow);
  EXPECT_EQ(log.count("transport : recv transfer hb, latency=42ms"), 1);

  fakeNow = kStart + 1000;
  tick();  // slot 1, unanswered and fresh: counts in the total only
  EXPECT_EQ(c_->avg_latency, 42);
  EXPECT_EQ(c_->loss_rate, 0);
  EXPECT_EQ(log.count("current avg latency = -1ms -> 42ms"), 1);
  int latency = 0;
  float loss = -1;
  get_network_status(&latency, &loss);
  EXPECT_EQ(latency, 42);
  EXPECT_FLOAT_EQ(loss, 0.0f);

  // Three answered probes: the average is truncated.
  transport_quality_reset(c_);
  c_->quality_tab[10] = {fakeNow - 5000, fakeNow - 4990, 10};
  c_->quality_tab[11] = {fakeNow - 4000, fakeNow - 3980, 20};
  c_->quality_tab[12] = {fakeNow - 3000, fakeNow - 2969, 31};
  c_->quality_index = 13;
  tick();
  EXPECT_EQ(c_->avg_latency, 20);
  EXPECT_EQ(c_->loss_rate, 0);
}

TEST_F(Heartbeat, ReplyNamingASlotPast255OnlyCountsAsHeard) {
  tick();
  const auto slots = std::vector<Transport::KestanConnectionQuality>(std::begin(c_->quality_tab), std::end(c_->quality_tab));
  fakeNow += 700;
  reply(300);
  EXPECT_EQ(c_->transport_r_time, fakeNow);
  for (size_t k = 0; k < slots.size(); ++k) {
    ASSERT_EQ(c_->quality_tab[k].send_time, slots[k].send_time) << k;
    ASSERT_EQ(c_->quality_tab[k].recv_time, slots[k].recv_time) << k;
    ASSERT_EQ(c_->quality_tab[k].latency, slots[k].latency) << k;
  }
}

// Every probe names the newest answer received (its number plus one, 0 for none) in bytes 12 to 15,
// which tells the access point which of its records reached the client; an answer that comes after
// more than 1.5 s without one (the path was out) is followed by a probe at once, numbered beyond the
// timer's slots, so that the access point learns it without waiting for the next tick.
TEST_F(Heartbeat, ProbesNameTheNewestAnswerAndAnAnswerAfterAGapIsFollowedByAProbe) {
  tick();
  EXPECT_EQ(lastProbe().substr(12, 4), be32(0));
  fakeNow += 300;
  reply(0);
  EXPECT_EQ(uv_send_worker.size(), 1u) << "an answer in time brings no probe";
  fakeNow += 700;
  tick();
  EXPECT_EQ(lastProbe().substr(0, 4), be32(1));
  EXPECT_EQ(lastProbe().substr(12, 4), be32(1));
  fakeNow += 2000;
  reply(1);
  ASSERT_EQ(uv_send_worker.size(), 3u) << "an answer after a gap brings a probe at once";
  const std::string probe = lastProbe();
  EXPECT_GE(bytes_to_uint32(probe.data()), kMarkerProbeFirst);
  EXPECT_EQ(probe.substr(12, 4), be32(2));
  fakeNow += 100;
  reply(300);
  tick();
  EXPECT_EQ(lastProbe().substr(12, 4), be32(301));
}

// The uplink's marker probes, its answers and its hold-back are the connection record's: what one
// connection counted goes with it, and the next starts afresh.
TEST_F(Heartbeat, EachConnectionCountsItsOwnMarkerProbesAndAnswers) {
  tick();
  fakeNow += 300;
  reply(0);
  uint32_t first = 0;
  for (uint32_t k = 0; k < 3; ++k) {
    Transport::WritePacket* p = heartbeat_marker_probe(c_);
    ASSERT_NE(p, nullptr);
    if (k == 0) first = heartbeat_probe_number(p);
    EXPECT_EQ(heartbeat_probe_number(p), first + k);
    EXPECT_EQ(std::string(p->pt + 16 + 12, 4), be32(1)) << "the newest answer was probe 0";
    Transport::destroy_write_packet(p);
  }
  ASSERT_NO_FATAL_FAILURE(connect());
  Transport::WritePacket* p = heartbeat_marker_probe(c_);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(heartbeat_probe_number(p), kMarkerProbeFirst) << "a new connection numbers its markers from the first";
  EXPECT_EQ(std::string(p->pt + 16 + 12, 4), be32(0)) << "and has had no answer yet";
  Transport::destroy_write_packet(p);
}

// Records received are marked too: after every RecordHoldBack::kMarkerEvery of them a probe goes out
// (numbered beyond the timer's slots), whose answer tells the access point how far its records came:
// without it the access point holds its downlink back at its bound.
TEST_F(Heartbeat, AProbeGoesOutForEvery1024RecordsReceived) {
  constexpr uint64_t kEvery = RecordHoldBack::kMarkerEvery;
  static_assert(kEvery == 1024);
  const std::string answer = replyBytes(kMarkerProbeFirst + 4000);  // heard only: no slot, no gap
  std::vector<size_t> queuedAfter;
  std::thread worker([&] {
    for (uint64_t n = 1; n <= 3 * kEvery; ++n) {
      dtls_onread(edge_test::bufferOf(answer));
      queuedAfter.push_back(uv_send_worker.size());
    }
  });
  worker.join();
  ASSERT_EQ(queuedAfter.size(), 3 * kEvery);
  for (uint64_t n = 1; n <= 3 * kEvery; ++n) {
    ASSERT_EQ(queuedAfter[n - 1], n / kEvery) << "after record " << n;
  }
  uint32_t previous = 0;
  while (!uv_send_worker.q.empty()) {
    const uint32_t number = bytes_to_uint32(uv_send_worker.q.front()->args->pt + 16);
    uv_send_worker.q.pop();
    EXPECT_GE(number, kMarkerProbeFirst);
    EXPECT_NE(number, previous) << "each marker under a number of its own";
    previous = number;
  }
}

// What the previous connection sent and had confirmed says nothing of the next: it starts with
// nothing held back and nothing unconfirmed, however full the bound was at the close.
TEST_F(Heartbeat, ANewConnectionStartsWithNothingHeldBack) {
  RecordHoldBack& held = c_->uplinkHoldBack;
  for (uint64_t n = 0; n < RecordHoldBack::kMaxUnconfirmed + 10; ++n) held.admitData();
  ASSERT_EQ(held.heldBack(), 10u);
  ASSERT_FALSE(held.admitData());
  ASSERT_NO_FATAL_FAILURE(connect());
  RecordHoldBack& h = c_->uplinkHoldBack;
  EXPECT_EQ(h.heldBack(), 0u);
  EXPECT_EQ(h.unconfirmed(), 0u);
  EXPECT_TRUE(h.admitData());
}

TEST_F(Heartbeat, SlotNumbersWrapAfter255) {
  for (int n = 0; n < 257; ++n) {
    fakeNow += 1000;
    c_->transport_r_time = c_->transport_hb_time = fakeNow;
    tick();
  }
  ASSERT_EQ(uv_send_worker.size(), 257u);
  uint32_t expected = 0;
  while (!uv_send_worker.q.empty()) {
    EXPECT_EQ(bytes_to_uint32(uv_send_worker.q.front()->args->pt + 16), expected % 256);
    uv_send_worker.q.pop();
    ++expected;
  }
  EXPECT_EQ(c_->quality_index, 1);
  EXPECT_EQ(c_->quality_tab[0].send_time, fakeNow);
}

// Nothing received for more than 30 s closes; so do more than 30 s without a heartbeat reply while
// other packets still arrive (they prove only the downlink: an uplink that carries nothing would
// otherwise stay "connected" for as long as the access point sends anything).
TEST_F(Heartbeat, SilenceOfMoreThan30sClosesAfterTheProbeIsSent) {
  struct Case {
    const char* why;
    uint64_t silence;       // since the last packet of any kind
    uint64_t unanswered;    // since the last heartbeat reply
    bool closes;
  };
  const Case cases[] = {
      {"silent for 30000 ms", 30000, 30000, false},
      {"payloads arrive, no reply for 30000 ms", 0, 30000, false},
      {"payloads arrive, no reply for 30001 ms", 0, 30001, true},
      {"silent for 30001 ms", 30001, 30001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    if (kestan_connection == nullptr) {
      ASSERT_NO_FATAL_FAILURE(connect());
    }
    c_->transport_r_time = fakeNow - c.silence;
    c_->transport_hb_time = fakeNow - c.unanswered;
    LogCapture log;
    tick();
    EXPECT_EQ(kestan_connection == nullptr, c.closes);
    const int sent = log.indexOf("transport : send transfer hb");
    EXPECT_GE(sent, 0);
    if (!c.closes) {
      EXPECT_EQ(log.indexOf("transport:  closed by 0x1001"), -1);
      EXPECT_TRUE(takePostedMessages().empty());
      continue;
    }
    EXPECT_EQ(log.indexOf("transport: no heartbeat reply for 30001 ms although packets arrive: the uplink carries nothing") >= 0,
              c.silence < 30001);
    EXPECT_GT(log.indexOf("transport:  closed by 0x1001"), sent);
    const auto posts = takePostedMessages();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].type, MAINMSG_TRANSPORT_CLOSED);
    EXPECT_EQ(posts[0].payload, intPayload(CLOSE_HEARTBEAT_TIMEOUT));
    int latency = 0;
    float loss = -1;
    get_network_status(&latency, &loss);
    EXPECT_EQ(latency, -1);
    EXPECT_FLOAT_EQ(loss, 0.0f);
    log.clear();
    tick();  // nothing left to probe
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST_F(Heartbeat, OnceACloseHasBegunTicksDoNothing) {
  stop_transport_heartbeat_try();
  c_->transport_r_time = fakeNow - 60000;  // would otherwise close
  tick();
  EXPECT_EQ(uv_send_worker.size(), 0u);
  EXPECT_EQ(kestan_connection, c_);
  EXPECT_TRUE(takePostedMessages().empty());
}

// What lands while the tick is held just after its clock read: a receive worker stamps it 3 ms
// later than the tick's `now`.
std::string landing;
uint64_t clockWithALanding() {
  const uint64_t now = fakeNow;
  if (!landing.empty()) {
    const std::string bytes = std::exchange(landing, {});
    fakeNow += 3;
    std::thread worker([&bytes] { dtls_onread(edge_test::bufferOf(bytes)); });  // reads the clock too
    worker.join();
  }
  return now;
}

TEST_F(Heartbeat, APacketLandingAfterTheTickReadTheClockIsNoSilence) {
  std::string ipv4(40, 'p');
  ipv4[0] = 0x45;
  const struct {
    const char* what;
    std::string bytes;
    bool stampsReply;
  } cases[] = {
      {"a payload", fromAccessPoint(TYPE_PAYLOAD, ipv4), false},
      {"a heartbeat reply", replyBytes(0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakeNow += 10000;
    c_->transport_r_time = c_->transport_hb_time = fakeNow;
    const uint64_t tickAt = fakeNow;
    landing = c.bytes;
    set_tick_source(clockWithALanding);
    tick();
    set_tick_source(fakeClock);
    ASSERT_TRUE(landing.empty()) << "the tick did not read the clock";
    EXPECT_TRUE(takePostedMessages().empty());
    ASSERT_EQ(kestan_connection, c_) << "closed for a silence that never was";
    EXPECT_EQ(c_->transport_r_time, tickAt + 3);
    EXPECT_EQ(c_->transport_hb_time, c.stampsReply ? tickAt + 3 : tickAt);
  }
}

}  // namespace
