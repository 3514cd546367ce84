// The TUN reader's batches and delivery modes. A SOCK_SEQPACKET socket pair stands in for the
// device: like a TUN descriptor it hands out one packet per read.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dataplane/base/packet_allocation.h"
#include "dataplane/base/pop.h"
#include "dataplane/channel/dtls_client.h"
#include "dataplane/connection/kcp_delivery.h"
#include "dataplane/connection/transport.h"
#include "dataplane/connection/tun_reader.h"
#include "dataplane/connection/work_queue.h"
#include "dataplane/tun/tun_device.h"
#include "tcp_test_packets.h"
#include "transport_test_support.h"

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
    tun_offload_fd = -1;
    uv_send_worker.unactive();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void device(const std::string& packet) {
    ASSERT_EQ(::write(fds_[1], packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
  }
  void device(const edge_test::tcp::Bytes& read) { device(std::string(read.begin(), read.end())); }
  // The queued packets' bytes, in order.
  std::vector<edge_test::tcp::Bytes> queuedPackets() {
    std::vector<edge_test::tcp::Bytes> out;
    for (auto& task : queued()) {
      const Transport::WritePacket* p = task->args;
      const auto* at = reinterpret_cast<const unsigned char*>(p->pt + 16);
      out.emplace_back(at, at + p->pt_length);
    }
    return out;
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

TEST_F(TunReader, AnOffloadingDevicesTrainsArriveAsTheirSegmentsInOrder) {
  using namespace edge_test::tcp;
  tun_offload_fd = fds_[0];
  // A train, a lone packet with its header, and the flow's next train.
  const Bytes first = payloadOf(5000, 1), second = payloadOf(3000, 2);
  std::vector<Bytes> expected = kernelSegments(first, 1348, kAck);
  Segment lone;
  lone.srcPort = 40001;
  lone.payload = payloadOf(100, 3);
  const Bytes lonePacket = lone.bytes();
  expected.push_back(lonePacket);
  for (const Bytes& s : kernelSegments(second, 1348, kAck | kPsh, 1000 + 5000)) expected.push_back(s);

  device(trainRead(first, 1348, kAck));
  Bytes loneRead(kTunOffloadHeader, 0);
  loneRead.insert(loneRead.end(), lonePacket.begin(), lonePacket.end());
  device(loneRead);
  device(trainRead(second, 1348, kAck | kPsh, 1000 + 5000));
  EXPECT_EQ(batch(), static_cast<int>(expected.size()));
  EXPECT_EQ(queuedPackets(), expected);
}

TEST_F(TunReader, ABatchStartsNoReadOnceItHoldsSixtyFourPackets) {
  using namespace edge_test::tcp;
  tun_offload_fd = fds_[0];
  // Three trains of forty segments of one flow: two reads make the first batch, the third the next.
  std::vector<Bytes> expected;
  for (uint32_t k = 0; k < 3; ++k) {
    const Bytes payload = payloadOf(40 * 1348, k);
    device(trainRead(payload, 1348, kAck, 1000 + k * 40 * 1348));
    for (const Bytes& s : kernelSegments(payload, 1348, kAck, 1000 + k * 40 * 1348)) expected.push_back(s);
  }
  EXPECT_EQ(batch(), 80);
  EXPECT_EQ(batch(), 40);
  EXPECT_EQ(queuedPackets(), expected) << "the flow's segments keep their order across batches";
}

// A device flooded with packets the tunnel does not carry: a batch makes at most 32 reads, whatever
// they yield, and leaves the rest to the next one.
TEST_F(TunReader, ABatchMakesAtMost32ReadsWhateverTheyYield) {
  for (int k = 0; k < 100; ++k) device(ipv6Packet());
  device(ipv4Packet(40, 'v'));
  EXPECT_EQ(batch(), 0);
  int left = 0;
  char packet[128];
  while (::recv(fds_[0], packet, sizeof packet, MSG_DONTWAIT) > 0) ++left;
  EXPECT_EQ(left, 100 + 1 - 32);
}

TEST_F(TunReader, AtTheQueueBoundPacketsAreDroppedAndThePoolKeepsItsReserve) {
  Transport::BlockPool& pool = Transport::writePacketPool().blocks();
  const uint32_t all = pool.capacity();
  ASSERT_EQ(pool.available(), all);
  // The queue fills to its bound with packets from the pool: what is left of the pool is what
  // producers and workers may hold in hand, and the headroom of the link's own packets.
  while (uv_send_worker.size() < Transport::kQueueLimit) {
    for (int k = 0; k < 10; ++k) device(ipv4Packet(40, 'q'));
    ASSERT_EQ(batch(), 10);
  }
  EXPECT_EQ(pool.available(), all - Transport::kQueueLimit);
  constexpr uint32_t kReserve = Transport::kPoolInHand + Transport::kControlHeadroom;
  EXPECT_EQ(all - Transport::kQueueLimit, kReserve);
  // More packets are read and dropped at the bound; their packets go back to the pool.
  for (int k = 0; k < 10; ++k) device(ipv4Packet(40, 'r'));
  EXPECT_EQ(batch(), 10);
  EXPECT_EQ(uv_send_worker.size(), Transport::kQueueLimit);
  EXPECT_EQ(pool.available(), kReserve);

  // With the pool's reserve held elsewhere, packets are still taken from the device (no spinning
  // on a readable device) and dropped: nothing is queued, nothing blocks.
  std::vector<Transport::WritePacket*> held;
  while (Transport::WritePacket* p = Transport::init_write_packet()) held.push_back(p);
  EXPECT_EQ(held.size(), kReserve);
  for (int k = 0; k < 5; ++k) device(ipv4Packet(40, 's'));
  EXPECT_EQ(batch(), 5);
  char rest;
  EXPECT_EQ(::recv(fds_[0], &rest, 1, MSG_DONTWAIT), -1) << "the device was drained";
  EXPECT_EQ(uv_send_worker.size(), Transport::kQueueLimit);

  for (Transport::WritePacket* p : held) Transport::destroy_write_packet(p);
  uv_send_worker.unactive();
  EXPECT_EQ(pool.available(), all) << "every packet went back";
}

// A device whose MTU is above the tunnel's hands over packets a transport packet cannot carry:
// each is dropped (not sent cut short), the reader's first one logged.
TEST_F(TunReader, PacketsLargerThanATransportPacketCarriesAreDroppedAndLogged) {
  edge_test::LogCapture log;
  auto& dtls = DtlsClient::Instance();
  int savedFd = fd_tun;
  fd_tun = fds_[0];
  for (const bool offloaded : {false, true}) {
    SCOPED_TRACE(offloaded ? "offloading device" : "plain device");
    tun_offload_fd = offloaded ? fds_[0] : -1;
    log.clear();
    const std::string header = offloaded ? std::string(kTunOffloadHeader, '\0') : std::string();
    device(header + ipv4Packet(1500, 'L'));
    device(header + ipv4Packet(1484, 'k'));  // the largest a transport packet carries
    device(header + ipv4Packet(1500, 'M'));
    dtls->isStarted = true;
    std::thread reader([] { tunnel_read_work(nullptr); });
    for (int k = 0; k < 500 && uv_send_worker.size() < 1; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    dtls->isStarted = false;
    reader.join();
    const std::vector<edge_test::tcp::Bytes> queued = queuedPackets();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].size(), 1484u);
    int logged = 0;
    for (const std::string& line : log.lines()) logged += line.rfind("TUN reader: a packet larger than the tunnel carries (", 0) == 0;
    EXPECT_EQ(logged, 1);
    EXPECT_EQ(log.count("TUN reader: 2 packets larger than the tunnel carries were dropped"), 1);
    uv_send_worker.unactive();
    uv_send_worker.active = true;
  }
  fd_tun = savedFd;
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

// The close waits for the TUN reader only so long: a reader still at work then (held here inside
// the KCP delivery's lock) keeps the device and the connection's record, and closes and frees them
// as it leaves, instead of having them closed and freed under it.
TEST(TunReaderClose, AReaderTheCloseStopsWaitingForKeepsItsDeviceAndRecordUntilItLeaves) {
  pop.transportProtocol = "none";
  pop.clientIp = "10.8.0.2";
  pop.serverIp = "10.8.0.1";
  int device[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, device), 0);
  const int tun = ::dup(device[0]);
  ::fcntl(tun, F_SETFL, O_NONBLOCK);
  fd_tun = tun;
  auto& dtls = DtlsClient::Instance();
  dtls->isStarted = true;  // the connection's pool work runs as with a channel up
  uv_loop_t loop;
  uv_loop_init(&loop);
  ASSERT_EQ(init_transport_without_channel(&loop), 1);
  Transport::KestanConnection* c = kestan_connection;
  c->udp = true;
  c->redundancy_type = RED_KCP;
  transport_kcp_setup(c, &loop);
  // The reader looks at the channel's flag before each batch: setting it again after the record's
  // mode publishes the mode to the reader's next batch (it waits for the device 10 ms at a time).
  dtls->isStarted = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Another thread holds the KCP lock until the test lets go (or, at the latest, after 15 s).
  std::atomic<bool> letGo{false}, holding{false};
  std::thread holder([&] {
    std::lock_guard held(kcpMutex);
    holding = true;
    for (int k = 0; k < 1500 && !letGo; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  ASSERT_TRUE(edge_test::waitFor([&] { return holding.load(); }));
  const std::string packet = ipv4Packet(60, 'h');
  ASSERT_EQ(::write(device[1], packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
  // The reader has taken the packet and waits for the lock.
  pollfd readable{tun, POLLIN, 0};
  ASSERT_TRUE(edge_test::waitFor([&] { return ::poll(&readable, 1, 0) == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The channel stops and its workers end, as the channel's stop does; then the close.
  dtls->isStarted = false;
  uv_recv_worker.awaken();
  uv_send_worker.awaken();
  uv_onread_worker.awaken();
  {
    edge_test::LogCapture log;
    transport_error_close(CLOSE_USER_STOP);
    EXPECT_EQ(kestan_connection, nullptr);
    EXPECT_EQ(fd_tun, -1);
    EXPECT_NE(::fcntl(tun, F_GETFD), -1) << "the device the reader may still read was closed";
    EXPECT_EQ(log.count("TUN reader still at work: it closes the device and frees the connection's record as it leaves"), 1);
  }
  // The next connection's channel is up before the reader is let go: the stop mark alone ends it.
  dtls->isStarted = true;
  letGo = true;
  holder.join();
  // Let go, the reader finishes its packet on the record it was left, then closes and frees them.
  EXPECT_TRUE(edge_test::waitFor([&] { return ::fcntl(tun, F_GETFD) == -1; }, std::chrono::seconds(10)))
      << "the reader runs on past the close";
  dtls->isStarted = false;
  EXPECT_TRUE(edge_test::waitFor([&] { return ::fcntl(tun, F_GETFD) == -1; }));
  EXPECT_TRUE(edge_test::waitFor([&] {
    uv_run(&loop, UV_RUN_NOWAIT);
    return uv_loop_alive(&loop) == 0;
  }));
  EXPECT_EQ(uv_loop_close(&loop), 0);
  edge_test::takePostedMessages();
  ::close(device[0]);
  ::close(device[1]);
}

}  // namespace
