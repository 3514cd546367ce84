// The TUN reader's batches and delivery modes. A SOCK_SEQPACKET socket pair stands in for the
// device: like a TUN descriptor it hands out one packet per read.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dataplane/dtls_client.h"
#include "dataplane/packet_allocation.h"
#include "dataplane/pop.h"
#include "dataplane/transport.h"
#include "dataplane/tun_reader.h"
#include "dataplane/work_queue.h"

namespace {

std::string ipv4Packet(int size, char tag) {
  std::string p(static_cast<size_t>(size), tag);
  p[0] = 0x45;
  return p;
}
std::string ipv6Packet() {
  std::string p(60, 'x');
  p[0] = 0x60;
  return p;
}

class TunReader : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);  // the device is opened non-blocking
    // The reader takes the transport and the mode from the connection's record, not from `pop`.
    record_.udp = true;
    record_.redundancy_type = RED_NONE;
    pop.transportProtocol = "tcp";
    pop.redundancyType = RED_KCP;
    kestan_connection = &record_;
    uv_send_worker.active = true;  // as while a connection runs; nothing drains it here
  }
  void TearDown() override {
    kestan_connection = nullptr;
    uv_send_worker.unactive();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void device(const std::string& packet) {
    ASSERT_EQ(::write(fds_[1], packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
  }
  int batch() { return tunnel_read_batch(fds_[0]); }
  std::vector<Transport::SendTaskPtr> queued() {
    std::vector<Transport::SendTaskPtr> out;
    auto copy = uv_send_worker.q;
    while (!copy.empty()) {
      out.push_back(copy.front());
      copy.pop();
    }
    return out;
  }

  int fds_[2];
  Transport::KestanConnection record_{};
};

TEST_F(TunReader, PlainModeSendsBatchesOfTenIpv4PacketsAndDropsTheRest) {
  for (int k = 0; k < 12; ++k) {
    device(ipv4Packet(40 + k, static_cast<char>('a' + k)));
    if (k % 4 == 0) device(ipv6Packet());  // not counted towards the ten
  }
  EXPECT_EQ(batch(), 10);
  EXPECT_EQ(uv_send_worker.size(), 10u);
  EXPECT_EQ(batch(), 2);
  EXPECT_EQ(batch(), 0);  // nothing ready: returns after the wait

  auto tasks = queued();
  ASSERT_EQ(tasks.size(), 12u);
  for (int k = 0; k < 12; ++k) {
    Transport::WritePacket* p = tasks[static_cast<size_t>(k)]->args;
    EXPECT_EQ(p->type, TYPE_PAYLOAD);
    EXPECT_EQ(p->pt_length, 40 + k);
    EXPECT_EQ(p->pKestan_connection, &record_);
    EXPECT_EQ(p->pt[16 + 1], static_cast<char>('a' + k)) << "packets keep their order";
    EXPECT_EQ(tasks[static_cast<size_t>(k)]->func, &transport_data_send);
  }
}

TEST_F(TunReader, RedundantModesArePlainOnTcpAndDroppedWithoutTheirState) {
  // On "tcp" every mode is plain.
  record_.udp = false;
  for (const char mode : {RED_FEC, RED_KCP, RED_KCP_FEC}) {
    record_.redundancy_type = mode;
    device(ipv4Packet(70, 't'));
    EXPECT_EQ(batch(), 1);
  }
  EXPECT_EQ(uv_send_worker.size(), 3u);

  // On "udp" a record without an FEC send buffer or a KCP block drops (and frees) the packets.
  record_.udp = true;
  for (const char mode : {RED_FEC, RED_KCP, RED_KCP_FEC}) {
    record_.redundancy_type = mode;
    device(ipv4Packet(80, 'k'));
    EXPECT_EQ(batch(), 1);
  }
  EXPECT_EQ(uv_send_worker.size(), 3u);
}

TEST_F(TunReader, BatchReadAfterTheSendPathStoppedIsDroppedAndFreed) {
  // The close stops the send worker before it waits for the reader: the reader's last batch must
  // not stay queued for the next connection (its packets point at the freed record).
  uv_send_worker.unactive();
  device(ipv4Packet(60, 'z'));
  EXPECT_EQ(batch(), 1);
  EXPECT_EQ(uv_send_worker.size(), 0u);
}

TEST_F(TunReader, ReaderRunsWhileTheChannelIsStartedAndLeavesSoonAfter) {
  auto& dtls = DtlsClient::Instance();
  int savedFd = fd_tun;
  fd_tun = fds_[0];
  dtls->isStarted = true;
  std::atomic<bool> left{false};
  std::thread reader([&] {
    tunnel_read_work(nullptr);
    left = true;
  });
  device(ipv4Packet(50, 'r'));
  for (int k = 0; k < 500 && uv_send_worker.size() == 0; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(uv_send_worker.size(), 1u);
  EXPECT_FALSE(left);
  dtls->isStarted = false;
  reader.join();  // would hang if the reader missed the stop
  EXPECT_TRUE(left);
  fd_tun = savedFd;
}

}  // namespace
