// What the client's own queues drop is counted: with the send worker held (as a starved worker on
// a loaded machine is), a steady uplink meets a full send queue, and every datagram it offered
// either reaches the access point or is counted where the client dropped it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>
#include <json/json.h>

#include "support/udp_stream.h"
#include "tunnel_e2e_fixture.h"

namespace {

using namespace edge_test::tunnel;
using edge_test::UdpStream;

class QueueDrops : public TunnelTest {
 protected:
  QueueDrops() : TunnelTest("udp") {}
};

TEST_F(QueueDrops, AStarvedSendWorkerDropsNothingUncounted) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  ASSERT_NO_FATAL_FAILURE(startDriver());
  ASSERT_NO_FATAL_FAILURE(connect());
  UdpStream up(*client_, *server_, kServerTunIp, 17011);
  const Json::Value before = status();
  const Json::Value apBefore = serverStats();
  const auto kernelDrops = [this] {
    return udpReceiveDrops(*server_) + udpReceiveDrops(*client_) + vethDrops(*server_) + vethDrops(*client_);
  };
  const long long kernelDropsBefore = kernelDrops();
  up.start(50000, 64);
  std::this_thread::sleep_for(200ms);
  Json::Value stall = cmd("stall_send");
  stall["ms"] = 600;
  ASSERT_TRUE(driver_->command(stall));
  std::this_thread::sleep_for(800ms);
  up.stop();
  std::this_thread::sleep_for(500ms);  // what is queued arrives
  const Json::Value after = status();
  const Json::Value apAfter = serverStats();
  // What the kernel dropped on the way (sockets, links) and the access point's device: not the
  // client's to count, but known.
  const uint64_t elsewhere = static_cast<uint64_t>(kernelDrops() - kernelDropsBefore) +
                             apAfter["tun_dropped"].asUInt64() - apBefore["tun_dropped"].asUInt64();
  std::printf("access point: records in %llu, payloads in %llu; dropped by the kernel or the access point's device %llu\n",
              static_cast<unsigned long long>(apAfter["records_in"].asUInt64() - apBefore["records_in"].asUInt64()),
              static_cast<unsigned long long>(apAfter["payloads_in"].asUInt64() - apBefore["payloads_in"].asUInt64()),
              static_cast<unsigned long long>(elsewhere));
  const uint64_t offered = up.sent();
  const uint64_t delivered = up.received();
  const uint64_t counted = after["packets_dropped"].asUInt64() - before["packets_dropped"].asUInt64() +
                           after["records_held_back"].asUInt64() - before["records_held_back"].asUInt64();
  std::printf("uplink with the send worker held 600 ms: offered %llu, delivered %llu, counted as dropped %llu "
              "(at the send queue %llu)\n",
              static_cast<unsigned long long>(offered), static_cast<unsigned long long>(delivered),
              static_cast<unsigned long long>(counted),
              static_cast<unsigned long long>(after["send_queue_drops"].asUInt64() - before["send_queue_drops"].asUInt64()));
  EXPECT_GT(counted, 0u) << "the held worker's queue overflowed";
  // offered = delivered + counted (by the client, or on the way), within a small share: the client's
  // device may drop a few that nobody counts here.
  const uint64_t accounted = std::min(delivered + counted + elsewhere, offered);
  EXPECT_LE(offered - accounted, offered / 50)
      << "offered " << offered << ", delivered " << delivered << ", counted " << counted << ", elsewhere "
      << elsewhere << "\n"
      << "client:\n" << driver_->output() << "access point:\n" << server_process_->output();
  EXPECT_TRUE(eventsOf(*driver_, "closed").empty()) << "client:\n" << driver_->output() << "access point:\n"
                                                    << server_process_->output();
}

}  // namespace
