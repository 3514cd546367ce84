// What the client's own queues drop is counted where it is dropped and logged once per report;
// the link's own packets (heartbeat probes, the uplink's hold-back markers) are never dropped behind
// data. The send queue runs here without a worker (open, nobody taking): a starved send worker.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dataplane/base/packet_allocation.h"
#include "dataplane/base/packet_drops.h"
#include "dataplane/connection/work_queue.h"
#include "transport_test_support.h"

namespace {

using Transport::kControlHeadroom;
using Transport::kQueueLimit;

void sendNothing(Transport::WritePacket* p) { Transport::destroy_write_packet(p); }

Transport::WritePacket* packetOf(char type) {
  Transport::WritePacket* p = Transport::init_write_packet();
  p->type = type;
  p->pt_length = 32;
  return p;
}

uint64_t sendQueueDrops() { return packet_drops()[DropPlace::SendQueue]; }

class PacketDrops : public testing::Test {
 protected:
  void SetUp() override {
    uv_send_worker.unactive();
    uv_send_worker.active = true;  // open, and no worker takes anything
    log_new_packet_drops();       // what earlier tests dropped is reported already
  }
  void TearDown() override { uv_send_worker.unactive(); }

  // Offers n packets of the type, one at a time or gathered as a worker's batch is.
  static void offer(char type, size_t n, bool gathered) {
    if (!gathered) {
      for (size_t k = 0; k < n; ++k) submitSendTask(packetOf(type), sendNothing);
      return;
    }
    SendTaskBatch batch;
    for (size_t k = 0; k < n; ++k) submitSendTask(packetOf(type), sendNothing);
  }
};

// Every datagram offered is queued or counted; probes take the headroom beyond the bound, so a queue
// that data filled still carries them, and only a probe past the headroom is dropped (and counted).
TEST_F(PacketDrops, AStarvedSendQueueCountsEveryDropAndStillTakesProbes) {
  for (const bool gathered : {false, true}) {
    SCOPED_TRACE(gathered ? "gathered" : "one at a time");
    uv_send_worker.unactive();
    uv_send_worker.active = true;
    const uint64_t before = sendQueueDrops();
    const size_t data = kQueueLimit + 3000;
    offer(TYPE_PAYLOAD, data, gathered);
    EXPECT_EQ(uv_send_worker.size(), kQueueLimit);
    EXPECT_EQ(sendQueueDrops() - before, data - kQueueLimit) << "offered = queued + counted";

    offer(TYPE_HEARTBEAT_ECHO, kControlHeadroom, gathered);
    EXPECT_EQ(uv_send_worker.size(), kQueueLimit + kControlHeadroom) << "no probe dropped behind data";
    EXPECT_EQ(sendQueueDrops() - before, data - kQueueLimit);
    offer(TYPE_HEARTBEAT_ECHO, 1, gathered);
    offer(TYPE_PAYLOAD, 1, gathered);
    EXPECT_EQ(uv_send_worker.size(), kQueueLimit + kControlHeadroom);
    EXPECT_EQ(sendQueueDrops() - before, data - kQueueLimit + 2);
  }
}

// A packet the pool cannot give is a drop too.
TEST_F(PacketDrops, NoFreePacketIsCounted) {
  const uint64_t before = packet_drops()[DropPlace::NoFreePacket];
  std::vector<Transport::WritePacket*> taken;
  while (Transport::WritePacket* p = Transport::init_write_packet()) taken.push_back(p);
  EXPECT_EQ(taken.size(), size_t{Transport::kPoolBlocks});
  EXPECT_EQ(Transport::init_write_packet(), nullptr);
  EXPECT_EQ(packet_drops()[DropPlace::NoFreePacket] - before, 2u);
  for (Transport::WritePacket* p : taken) Transport::destroy_write_packet(p);
}

// One line per report, only when something was dropped since the last one, naming where.
TEST_F(PacketDrops, EachReportLogsWhatWasDroppedSinceThePreviousOnce) {
  edge_test::LogCapture log;
  log_new_packet_drops();
  EXPECT_TRUE(log.lines().empty()) << "nothing dropped: nothing logged";
  offer(TYPE_PAYLOAD, kQueueLimit + 40, false);
  uv_send_worker.unactive();
  uv_send_worker.active = true;
  offer(TYPE_PAYLOAD, kQueueLimit + 2, true);
  const uint64_t all = packet_drops().total();
  log_new_packet_drops();
  log_new_packet_drops();
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "transport: 42 datagrams dropped at the client's queues since the last report (send queue full 42); " +
                                std::to_string(all) + " in all");
}

}  // namespace
