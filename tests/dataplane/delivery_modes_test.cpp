// The FEC and KCP delivery modes of the "udp" transport: group encoding and its limits, the group
// decoder against damaged and partial groups, the KCP stream's framing and resynchronisation, and
// KCP both ways with a peer engine. The connection runs on a loop of the test's own with no
// channel; a SOCK_SEQPACKET socket pair stands in for the TUN device, and the test takes what the
// engine queues for sending from the send queue.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dataplane/base/pop.h"
#include "dataplane/connection/fec.h"
#include "dataplane/connection/heartbeat.h"
#include "dataplane/connection/kcp_delivery.h"
#include "dataplane/connection/transport.h"
#include "dataplane/connection/tun_reader.h"
#include "ikcp.h"
#include "transport_test_support.h"

namespace {

using edge_test::LogCapture;
using edge_test::LoopConnection;
using edge_test::WirePacket;

constexpr uint32_t kServerIp = 0x0a080001;  // 10.8.0.1
constexpr uint32_t kClientIp = 0x0a080002;  // 10.8.0.2, KCP's conversation
constexpr const char* kToken = "\x11\x22\x33\x44";

// KCP's clock, moved by the test: each round of an exchange is 10 ms later.
uint64_t fakeNow = 1000000;
uint64_t fakeClock() { return fakeNow; }

// An IPv4 packet of `size` bytes (at least 20) whose header names its length; the rest is `tag`.
std::string ipv4Packet(int size, int tag) {
  std::string p(static_cast<size_t>(size), static_cast<char>(tag));
  p[0] = 0x45;
  p[1] = static_cast<char>(tag);
  uint16_to_bytes(static_cast<uint16_t>(size), &p[2]);
  return p;
}

// An IPv6 packet of `size` bytes (at least 40) whose header names its payload's length.
std::string ipv6Packet(int size, int tag) {
  std::string p(static_cast<size_t>(size), static_cast<char>(tag));
  p[0] = 0x60;
  uint16_to_bytes(static_cast<uint16_t>(size - 40), &p[4]);
  return p;
}

// The packet with a frame header, and the start of a plausible IPv4 packet, inside its payload (at
// byte `at`), as far as its size allows.
std::string holdingAFrameHeader(std::string packet, size_t at) {
  const std::string inner = std::string("Jq\x00\x28", 4) + ipv4Packet(40, 0x5a).substr(0, 4);
  if (packet.size() > at) packet.replace(at, std::min(inner.size(), packet.size() - at), inner.substr(0, packet.size() - at));
  return packet;
}

std::string item(const std::string& bytes) {
  char len[2];
  uint16_to_bytes(static_cast<uint16_t>(bytes.size()), len);
  return std::string(len, 2) + bytes;
}

std::string frame(const std::string& packet) {
  char len[2];
  uint16_to_bytes(static_cast<uint16_t>(packet.size()), len);
  return std::string("Jq") + std::string(len, 2) + packet;
}

// A symbol packet's header fields, to build damaged ones.
std::string symbolPacket(uint32_t g, int k, int n, int index, int size, int dataLength, int bytes) {
  std::string p(11, '\0');
  uint32_to_bytes(g, &p[0]);
  p[4] = static_cast<char>(k);
  p[5] = static_cast<char>(n);
  p[6] = static_cast<char>(index);
  uint16_to_bytes(static_cast<uint16_t>(size), &p[7]);
  uint16_to_bytes(static_cast<uint16_t>(dataLength), &p[9]);
  return p + std::string(static_cast<size_t>(bytes), 'x');
}

struct Symbol {
  uint32_t group;
  int k, n, index, size, dataLength;
  std::string packet;  // the whole symbol packet (payload of the transport packet)
};

Symbol parseSymbol(const std::string& p) {
  return {bytes_to_uint32(p.data()), static_cast<unsigned char>(p[4]), static_cast<unsigned char>(p[5]),
          static_cast<unsigned char>(p[6]), bytes_to_uint16(p.data() + 7), bytes_to_uint16(p.data() + 9), p};
}

// The commands of the KCP segments in a datagram, in order.
std::vector<int> kcpCommands(const std::string& datagram) {
  std::vector<int> out;
  for (size_t at = 0; at + IKCP_OVERHEAD <= datagram.size();) {
    out.push_back(static_cast<unsigned char>(datagram[at + 4]));
    uint32_t len = 0;
    for (int i = 3; i >= 0; --i) len = len << 8 | static_cast<unsigned char>(datagram[at + 20 + static_cast<size_t>(i)]);
    at += IKCP_OVERHEAD + len;
  }
  return out;
}

class DeliveryModes : public testing::Test {
 protected:
  void SetUp() override {
    pop.transportProtocol = "none";  // no channel: the test plays the workers' parts
    pop.clientIp = "10.8.0.2";
    pop.serverIp = "10.8.0.1";
    std::memcpy(pop.transportToken, kToken, 4);
    pop.fecSource = 4;
    pop.fecRepair = 2;
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, device_), 0);
    ::fcntl(device_[1], F_SETFL, O_NONBLOCK);
    fd_tun = ::dup(device_[0]);
    ::fcntl(fd_tun, F_SETFL, O_NONBLOCK);  // a write the test does not read in time fails, never hangs
  }
  void TearDown() override {
    connection_.reset();
    if (peer_ != nullptr) ikcp_release(peer_);
    uv_send_worker.unactive();
    if (fd_tun > 0) ::close(fd_tun);
    fd_tun = -1;
    ::close(device_[0]);
    ::close(device_[1]);
    pop.redundancyType = RED_NONE;
    pop.fecSource = pop.fecRepair = 0;
    set_tick_source(nullptr);
  }

  void connect(unsigned char mode) {
    pop.redundancyType = static_cast<char>(mode);
    connection_ = std::make_unique<LoopConnection>();
    ASSERT_EQ(connection_->started, 1);
    transport_redundancy_setup(kestan_connection, &connection_->loop);
    uv_send_worker.active = true;  // as while a connection runs; the test drains it
  }

  // Runs the queued KCP send tasks and takes the payloads of the packets queued for the channel.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (!uv_send_worker.q.empty()) {
      Transport::SendTaskPtr task = uv_send_worker.q.front();
      uv_send_worker.q.pop();
      if (task->func == &transport_data_send_kcp) {
        task->work();
        continue;
      }
      const Transport::WritePacket* p = task->args;
      out.emplace_back(p->pt + Transport::kHeaderLength, static_cast<size_t>(p->pt_length));
    }
    return out;
  }

  // A TYPE_PAYLOAD datagram from the access point, through the receive path.
  static void receive(const std::string& payload) {
    WirePacket w;
    w.payload = payload;
    w.token = kToken;
    w.address = kServerIp;
    dtls_onread(edge_test::bufferOf(w.bytes()));
  }

  std::vector<std::string> deviceWrites() { return edge_test::packetsWaiting(device_[1]); }

  // A packet read from the device in a KCP mode, as the TUN reader hands it over.
  static void kcpFromDevice(const std::string& packet) {
    Transport::WritePacket* w = Transport::init_write_packet();
    std::memcpy(w->pt + Transport::kHeaderLength, packet.data(), packet.size());
    w->type = TYPE_PAYLOAD;
    w->pt_length = static_cast<int16_t>(packet.size());
    w->pKestan_connection = kestan_connection;
    kcp_tun_packet(w);
  }

  // The access point's KCP engine, set up as the client's.
  ikcpcb* makePeer() {
    peer_ = ikcp_create(kClientIp, this);
    ikcp_setoutput(peer_, [](const char* buf, int len, ikcpcb*, void* user) {
      static_cast<DeliveryModes*>(user)->peerOut_.emplace_back(buf, static_cast<size_t>(len));
      return 0;
    });
    ikcp_nodelay(peer_, 1, 1, 2, 1);
    ikcp_wndsize(peer_, 2048, 2048);
    peer_->stream = 1;
    ikcp_update(peer_, kcp_now());
    return peer_;
  }

  // The peer sends a frame of each packet.
  void peerSends(const std::vector<std::string>& packets) {
    for (const std::string& p : packets) {
      const std::string f = frame(p);
      ASSERT_GT(ikcp_send(peer_, f.data(), static_cast<int>(f.size())), 0);
    }
  }

  // Rounds of 10 ms: the peer's datagrams through the receive path, the client's back to the peer,
  // until `want` packets reached the device (or 2000 rounds went by). Returns what the device got.
  std::vector<std::string> carryDown(size_t want) {
    std::vector<std::string> got;
    for (int round = 0; round < 2000 && got.size() < want; ++round) {
      fakeNow += 10;
      ikcp_update(peer_, kcp_now());
      ikcp_flush(peer_);
      for (const std::string& seg : std::exchange(peerOut_, {})) receive(seg);
      for (std::string& p : deviceWrites()) got.push_back(std::move(p));
      transport_kcp_update(nullptr);
      for (const std::string& seg : sent()) ikcp_input(peer_, seg.data(), static_cast<long>(seg.size()));
    }
    return got;
  }

  int device_[2] = {-1, -1};
  std::unique_ptr<LoopConnection> connection_;
  ikcpcb* peer_ = nullptr;
  std::vector<std::string> peerOut_;
};

// ---- FEC ----

TEST_F(DeliveryModes, EncodeCutsTheGroupIntoSymbolsOfTheRecordsSize) {
  connect(RED_FEC);
  const struct {
    int length, symbol, k, n;
  } cases[] = {{100, 32, 4, 6}, {1000, 252, 4, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::string data(static_cast<size_t>(c.length), '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 1);
    const uint32_t g = fec_packet_seq;
    fec_encode(data.data(), static_cast<uint16_t>(data.size()));
    const std::vector<std::string> out = sent();
    ASSERT_EQ(out.size(), static_cast<size_t>(c.n));
    for (int i = 0; i < c.n; ++i) {
      const Symbol s = parseSymbol(out[static_cast<size_t>(i)]);
      EXPECT_EQ(s.packet.size(), static_cast<size_t>(c.symbol + 11));
      EXPECT_EQ(s.group, g);
      EXPECT_EQ(s.k, c.k);
      EXPECT_EQ(s.n, c.n);
      EXPECT_EQ(s.index, i);
      EXPECT_EQ(s.size, c.symbol);
      EXPECT_EQ(s.dataLength, c.length);
    }
    // The source symbols are the data's slices, the last padded with zeros.
    std::string joined;
    for (int i = 0; i < c.k; ++i) joined += out[static_cast<size_t>(i)].substr(11);
    EXPECT_EQ(joined.substr(0, data.size()), data);
    EXPECT_EQ(joined.substr(data.size()), std::string(joined.size() - data.size(), '\0'));
    EXPECT_EQ(fec_packet_seq, g + 1);
  }
}

TEST_F(DeliveryModes, GroupCountsTakeDefaultsAndStayWithinWhatTheDecoderAccepts) {
  const struct {
    uint32_t source, repair;
    int wantSource, wantRepair;
  } cases[] = {{0, 0, 10, 2}, {0, 3, 10, 3}, {4, 0, 4, 0}, {10, 2, 10, 2}, {20, 4, 20, 4},
               {21, 2, 20, 2}, {255, 255, 20, 4}, {10, 20, 10, 14}, {100000, 1, 20, 1}};
  for (const auto& c : cases) {
    pop.fecSource = c.source;
    pop.fecRepair = c.repair;
    const FecCounts counts = fec_counts();
    EXPECT_EQ(counts.source, c.wantSource) << c.source << "/" << c.repair;
    EXPECT_EQ(counts.repair, c.wantRepair) << c.source << "/" << c.repair;
  }

  // The largest group the send buffer can make, with counts far beyond the limits, is accepted
  // and rebuilt whole by the receiving side.
  pop.fecSource = 255;
  pop.fecRepair = 255;
  connect(RED_FEC);
  std::vector<std::string> packets;
  for (int i = 0; i < 20; ++i) packets.push_back(ipv4Packet(1400, i));
  for (const std::string& p : packets) fec_send_append(kestan_connection, p.data(), static_cast<int>(p.size()));
  fec_send_flush(kestan_connection);
  const std::vector<std::string> out = sent();
  ASSERT_FALSE(out.empty());
  const Symbol first = parseSymbol(out[0]);
  EXPECT_LE(first.k, kFecMaxSource);
  EXPECT_LE(first.n, kFecMaxTotal);
  EXPECT_LE(first.packet.size(), static_cast<size_t>(Transport::kMaxPayload));
  for (size_t i = out.size() - static_cast<size_t>(first.k); i < out.size(); ++i) receive(out[i]);  // repair first
  for (size_t i = 0; i < out.size(); ++i) receive(out[i]);
  EXPECT_EQ(deviceWrites(), packets);

  // One group of one packet as long as a read from the device can be: its symbols still fit a
  // packet buffer.
  pop.fecSource = 1;
  pop.fecRepair = 1;
  const std::string longest = ipv4Packet(Transport::kMaxPayload, 77);
  fec_send_append(kestan_connection, longest.data(), static_cast<int>(longest.size()));
  fec_send_flush(kestan_connection);
  const std::vector<std::string> symbols = sent();
  ASSERT_GE(symbols.size(), 2u);
  for (const std::string& sym : symbols) EXPECT_LE(sym.size(), static_cast<size_t>(Transport::kMaxPayload));
  for (size_t i = 1; i < symbols.size(); ++i) receive(symbols[i]);
  EXPECT_EQ(deviceWrites(), std::vector<std::string>{longest});
}

TEST_F(DeliveryModes, GroupIsDeliveredFromAnyKOfItsSymbolsOnce) {
  pop.fecSource = 3;
  connect(RED_FEC);
  const std::vector<std::string> packets{ipv4Packet(60, 1), ipv4Packet(60, 2), ipv4Packet(60, 3)};
  std::string data;
  for (const std::string& p : packets) data += item(p);
  fec_encode(data.data(), static_cast<uint16_t>(data.size()));
  const std::vector<std::string> out = sent();
  ASSERT_EQ(out.size(), 5u);
  ASSERT_EQ(parseSymbol(out[0]).k, 3);
  const uint32_t g = parseSymbol(out[0]).group;

  receive(out[0]);
  receive(out[0]);  // a duplicated datagram is not a second symbol
  receive(out[3]);
  EXPECT_TRUE(deviceWrites().empty());
  receive(out[4]);  // the third: the group is rebuilt
  EXPECT_EQ(deviceWrites(), packets);
  receive(out[1]);
  receive(out[2]);
  EXPECT_TRUE(deviceWrites().empty()) << "later symbols are only counted";
  ASSERT_NE(fec_packet_array[g & 0xFFFF], nullptr);
  EXPECT_EQ(fec_packet_array[g & 0xFFFF]->r, 5);
}

TEST_F(DeliveryModes, GroupsBeyondTheLimitsOpenNothing) {
  connect(RED_FEC);
  LogCapture log;
  const struct {
    int k, n;
  } cases[] = {{21, 23}, {3, 25}};
  uint32_t g = 5000;
  for (const auto& c : cases) {
    log.clear();
    receive(symbolPacket(g, c.k, c.n, 0, 32, 40, 32));
    EXPECT_EQ(fec_packet_array[g & 0xFFFF], nullptr);
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "fec_symbol error");
    EXPECT_EQ(lines[1], "fec_symbol k=" + std::to_string(c.k));
    EXPECT_EQ(lines[2], "fec_symbol n=" + std::to_string(c.n));
    ++g;
  }
}

TEST_F(DeliveryModes, GroupIsFreed128NumbersLater) {
  connect(RED_FEC);
  receive(symbolPacket(72, 2, 3, 0, 32, 40, 32));
  ASSERT_NE(fec_packet_array[72], nullptr);
  receive(symbolPacket(199, 2, 3, 0, 32, 40, 32));
  EXPECT_NE(fec_packet_array[72], nullptr);
  receive(symbolPacket(200, 2, 3, 0, 32, 40, 32));
  EXPECT_EQ(fec_packet_array[72], nullptr);
  // A group whose slot another number took is replaced.
  receive(symbolPacket(200 + 65536, 2, 3, 0, 32, 40, 32));
  ASSERT_NE(fec_packet_array[200], nullptr);
  EXPECT_EQ(fec_packet_array[200]->packet_seq, 200u + 65536u);
}

// Symbols that do not fit their packet or their group are dropped with a log line: never read or
// written past a buffer (the sanitizers watch), never delivered.
TEST_F(DeliveryModes, DamagedSymbolsAreDropped) {
  connect(RED_FEC);
  LogCapture log;
  const struct {
    const char* what;
    std::string packet;
  } cases[] = {
      {"shorter than its header", std::string(10, '\x01')},
      {"symbol length beyond the packet", symbolPacket(300, 2, 3, 0, 200, 40, 100)},
      {"symbol length 0", symbolPacket(301, 2, 3, 0, 0, 0, 10)},
      {"index beyond n", symbolPacket(302, 2, 3, 7, 32, 40, 32)},
      {"index equal to n", symbolPacket(306, 2, 3, 3, 32, 40, 32)},
      {"data length beyond the group", symbolPacket(303, 2, 3, 0, 32, 65, 32)},
      {"k 0", symbolPacket(304, 0, 3, 0, 32, 0, 32)},
      {"n below k", symbolPacket(305, 4, 3, 0, 32, 40, 32)},
  };
  for (const auto& c : cases) {
    log.clear();
    receive(c.packet);
    EXPECT_EQ(log.lines().size(), 1u) << c.what;
  }
  // The last index of a group is its own.
  receive(symbolPacket(307, 2, 3, 2, 32, 40, 32));
  ASSERT_NE(fec_packet_array[307], nullptr);
  EXPECT_EQ(fec_packet_array[307]->r, 1);
  // Symbols that disagree with the group they name.
  receive(symbolPacket(310, 2, 3, 0, 32, 40, 32));
  for (const std::string& other : {symbolPacket(310, 2, 4, 1, 32, 40, 32), symbolPacket(310, 3, 3, 1, 32, 40, 32),
                                   symbolPacket(310, 2, 3, 1, 36, 40, 36)}) {
    log.clear();
    receive(other);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(fec_packet_array[310]->r, 1);
  }
  // A group whose items claim more than it holds ends its walk at the first such item.
  std::string data = item(ipv4Packet(30, 9));
  data += std::string("\x05\x00", 2);  // an item of 1280 bytes in a 64-byte group
  data.resize(64, '\0');
  pop.fecSource = 1;
  pop.fecRepair = 0;
  fec_encode(data.data(), static_cast<uint16_t>(data.size()));
  for (const std::string& s : sent()) receive(s);
  EXPECT_EQ(deviceWrites(), std::vector<std::string>{ipv4Packet(30, 9)});
}

// The close frees the group table after a wait for the workers that has a time bound: a decode
// still at work then must end before the table goes, and one after finds none (the sanitizers watch).
// The decoder runs a fixed number of rounds; the table is renewed each time the decoder has made
// progress, so the two overlap and neither can starve the other.
TEST_F(DeliveryModes, GroupTableIsFreedOnlyBetweenDecodes) {
  connect(RED_FEC);
  constexpr int kRounds = 2000;
  std::mutex progressMutex;
  std::condition_variable progressed;
  int decoded = 0;
  std::thread decoder([&] {
    for (int i = 0; i < kRounds; ++i) {
      const uint32_t g = 1000 + static_cast<uint32_t>(i);
      receive(symbolPacket(g, 2, 3, 0, 32, 40, 32));
      receive(symbolPacket(g, 2, 3, 1, 32, 40, 32));
      {
        std::lock_guard lock(progressMutex);
        ++decoded;
      }
      progressed.notify_one();
    }
  });
  int renewals = 0;
  for (int seen = 0; seen < kRounds; ++renewals) {
    {
      std::unique_lock lock(progressMutex);
      if (!progressed.wait_for(lock, std::chrono::seconds(30), [&] { return decoded > seen; })) break;
      seen = decoded;
    }
    free_fec();
    init_fec();
  }
  decoder.join();
  EXPECT_EQ(decoded, kRounds);
  EXPECT_GE(renewals, 1);
}

// A peer that numbers its groups so that the number 128 below a new one is never held (low 16 bits
// 256 m + r, r < 128) and never completes them: what the table holds stays within its bounds, the
// oldest groups going first, counted, with a line at the first drop and whenever the count doubles.
TEST_F(DeliveryModes, GroupsThatNeverCompleteAreBoundedInCountAndBytes) {
  connect(RED_FEC);
  LogCapture log;
  auto hostile = [](int i) { return static_cast<uint32_t>(i / 128 * 256 + i % 128); };
  const uint64_t droppedBefore = fec_groups_dropped();

  // Many small groups: the count bound.
  constexpr int kGroups = kFecMaxHeldGroups + 40;
  for (int i = 0; i < kGroups; ++i) receive(symbolPacket(hostile(i), 2, 3, 0, 32, 40, 32));
  EXPECT_EQ(fec_held().groups, static_cast<size_t>(kFecMaxHeldGroups));
  EXPECT_EQ(fec_groups_dropped() - droppedBefore, 40u);
  EXPECT_EQ(fec_packet_array[hostile(39)], nullptr) << "the oldest went first";
  EXPECT_NE(fec_packet_array[hostile(40)], nullptr);
  // A group still held completes as any other.
  const std::string packet = ipv4Packet(60, 3);
  std::string data = item(packet);
  data.resize(64, '\0');
  const uint32_t last = hostile(kGroups);
  std::string first = symbolPacket(last, 2, 2, 0, 32, 62, 0) + data.substr(0, 32);
  std::string second = symbolPacket(last, 2, 2, 1, 32, 62, 0) + data.substr(32);
  receive(first);
  receive(second);
  EXPECT_EQ(deviceWrites(), std::vector<std::string>{packet});

  // Few large groups, 19 of 20 symbols each: the bytes bound.
  free_fec();
  init_fec();
  constexpr int kSize = 3276;  // 20 x 3276 is the most k x size allows
  for (int i = 0; i < 100; ++i)
    for (int index = 0; index < 19; ++index) receive(symbolPacket(hostile(i), 20, 24, index, kSize, 20 * kSize, kSize));
  // As many whole groups as the bound holds, the newest among them.
  const FecHeld held = fec_held();
  EXPECT_EQ(held.groups, kFecMaxHeldBytes / (19u * kSize));
  EXPECT_EQ(held.bytes, held.groups * 19u * kSize);
  EXPECT_NE(fec_packet_array[hostile(99)], nullptr);
  EXPECT_EQ(fec_packet_array[hostile(0)], nullptr);

  const uint64_t dropped = fec_groups_dropped() - droppedBefore;
  int lines = 0;
  for (const std::string& line : log.lines()) lines += line.find("dropped to bound the groups held") != std::string::npos;
  int doublings = 0;
  for (uint64_t total = droppedBefore + 1; total <= droppedBefore + dropped; ++total) doublings += (total & (total - 1)) == 0;
  EXPECT_EQ(lines, doublings);
  EXPECT_GE(lines, 1);
}

// A symbol packet cut short of its symbol length by up to the header's 11 bytes is dropped, never
// decoded from whatever lies behind the packet: the group is delivered once its whole symbol comes.
TEST_F(DeliveryModes, SymbolsShorterThanTheirLengthAreNeverDelivered) {
  connect(RED_FEC);
  LogCapture log;
  const int size = 64;
  for (int cut = 1; cut <= kFecSymbolHeader; ++cut) {
    SCOPED_TRACE(cut);
    const uint32_t g = 400 + static_cast<uint32_t>(cut);
    const std::string packet = ipv4Packet(size - 2, 0x30 + cut);  // the item fills the symbol
    const std::string whole = symbolPacket(g, 1, 1, 0, size, size, 0) + item(packet);
    log.clear();
    receive(whole.substr(0, whole.size() - static_cast<size_t>(cut)));
    EXPECT_TRUE(deviceWrites().empty());
    EXPECT_EQ(log.lines().size(), 1u);
    receive(whole);
    EXPECT_EQ(deviceWrites(), std::vector<std::string>{packet});
  }
}

// With the largest source count and packets as long as the TUN reader takes, a group is cut before
// an item that would need a 21st source symbol, so no group is refused and every packet arrives.
TEST_F(DeliveryModes, GroupsAreCutBeforeTheyNeedMoreSymbolsThanTheSourceCount) {
  pop.fecSource = 20;
  pop.fecRepair = 4;
  connect(RED_FEC);
  LogCapture log;
  for (int length = 1460; length <= Transport::kMaxPayload; ++length) {
    SCOPED_TRACE(length);
    std::vector<std::string> packets;
    for (int i = 0; i < 20; ++i) {
      packets.push_back(ipv4Packet(length, i));
      Transport::WritePacket* w = Transport::init_write_packet();
      std::memcpy(w->pt + Transport::kHeaderLength, packets.back().data(), packets.back().size());
      w->pt_length = static_cast<int16_t>(length);
      w->pKestan_connection = kestan_connection;
      fec_tun_packet(w);
    }
    fec_tun_batch_end();
    const std::vector<std::string> out = sent();
    for (const std::string& sym : out) {
      const Symbol s = parseSymbol(sym);
      EXPECT_LE(s.k, 20);
      EXPECT_LE(sym.size(), static_cast<size_t>(Transport::kMaxPayload));
      if (s.index < s.k) receive(sym);
    }
    EXPECT_EQ(deviceWrites(), packets);
  }
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST_F(DeliveryModes, TunReaderGroupsPacketsBySourceCountAndBatch) {
  connect(RED_FEC);
  int tun[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, tun), 0);
  ::fcntl(tun[0], F_SETFL, O_NONBLOCK);
  kestan_connection.load()->udp = true;  // the reader's mode choice; no channel runs all the same
  std::vector<std::string> packets;
  for (int i = 0; i < 6; ++i) {
    packets.push_back(ipv4Packet(100 + i, i));
    ASSERT_EQ(::write(tun[1], packets.back().data(), packets.back().size()), static_cast<ssize_t>(100 + i));
  }
  EXPECT_EQ(tunnel_read_batch(tun[0]), 6);
  ::close(tun[0]);
  ::close(tun[1]);

  // Two groups: one of four packets, one of two; each with its two repair symbols.
  const std::vector<std::string> out = sent();
  ASSERT_EQ(out.size(), 12u);
  const Symbol first = parseSymbol(out[0]), second = parseSymbol(out[6]);
  EXPECT_EQ(first.dataLength, 4 * 2 + 100 + 101 + 102 + 103);
  EXPECT_EQ(second.dataLength, 2 * 2 + 104 + 105);
  EXPECT_EQ(second.group, first.group + 1);
  // Delivered from their repair symbols and the fewest source symbols.
  for (const std::string& s : out) {
    const Symbol sym = parseSymbol(s);
    if (sym.index >= sym.n - sym.k) receive(s);
  }
  EXPECT_EQ(deviceWrites(), packets);
}

// ---- KCP ----

TEST_F(DeliveryModes, StreamWritesWholeFramesAndKeepsTheRest) {
  connect(RED_KCP);
  uv_buf_t* stream = kestan_connection.load()->kcp_recv_buf;
  const std::string a = ipv4Packet(100, 1), b = ipv4Packet(80, 2);
  const std::string bytes = frame(a) + frame(b).substr(0, 42);  // one and a half frames
  std::memcpy(stream->base, bytes.data(), bytes.size());
  stream->len = bytes.size();
  {
    std::lock_guard lock(kcpMutex);
    kcp_stream_take_frames(stream);
  }
  EXPECT_EQ(deviceWrites(), std::vector<std::string>{a});
  ASSERT_EQ(stream->len, 42u);
  const std::string rest = frame(b).substr(42);
  std::memcpy(stream->base + stream->len, rest.data(), rest.size());
  stream->len += rest.size();
  {
    std::lock_guard lock(kcpMutex);
    kcp_stream_take_frames(stream);
  }
  EXPECT_EQ(deviceWrites(), std::vector<std::string>{b});
  EXPECT_EQ(stream->len, 0u);
}

TEST_F(DeliveryModes, StreamResynchronisesOnTheNextPlausibleFrameAndLogsOncePerLoss) {
  connect(RED_KCP);
  LogCapture log;
  uv_buf_t* stream = kestan_connection.load()->kcp_recv_buf;
  const std::string a = ipv4Packet(60, 1), b = ipv4Packet(70, 2), c = ipv4Packet(80, 3);
  auto feed = [&](const std::string& bytes) {
    std::memcpy(stream->base + stream->len, bytes.data(), bytes.size());
    stream->len += bytes.size();
    std::lock_guard lock(kcpMutex);
    kcp_stream_take_frames(stream);
  };
  // Noise that holds a magic with an implausible length, then a frame.
  feed("noise Jq\xff\xff more noise" + frame(a));
  // Noise over two reads before the next frame: one loss of sync.
  feed(std::string("garbage J"));
  feed(std::string("unk") + frame(b));
  feed(frame(c));
  // After a loss an IPv6 packet's frame ends the search too; one whose length field disagrees with
  // its frame does not.
  const std::string d = ipv6Packet(100, 4);
  std::string skewed = frame(ipv4Packet(60, 5));
  skewed[7] = 61;
  feed("xx" + skewed + frame(d));
  EXPECT_EQ(deviceWrites(), (std::vector<std::string>{a, b, c, d}));
  EXPECT_EQ(log.count("kcp stream lost sync: skipping to the next frame"), 3);
  EXPECT_EQ(stream->len, 0u);
}

// In sync every frame is written as it stands, whatever its packet holds: the access point's
// frames of every size a TUN device read can have, IPv4 and IPv6, each with a frame header inside
// its payload, reach the device whole, in order and once.
TEST_F(DeliveryModes, InSyncFramesReachTheDeviceWholeAndOnce) {
  set_tick_source(fakeClock);
  connect(RED_KCP);
  makePeer();
  LogCapture log;

  // An IPv6 frame whose payload holds a frame header, then two IPv4 frames: three packets. Then
  // frames that a search after a loss of sync would pass over: longer than a TUN read, and with a
  // header that names another length.
  const std::vector<std::string> first{holdingAFrameHeader(ipv6Packet(120, 6), 60), ipv4Packet(100, 1), ipv4Packet(200, 2)};
  peerSends(first);
  EXPECT_EQ(carryDown(first.size()), first);
  std::string padded = ipv4Packet(100, 3);
  padded[3] = 96;
  const std::vector<std::string> unusual{ipv4Packet(2000, 4), padded};
  peerSends(unusual);
  EXPECT_EQ(carryDown(unusual.size()), unusual);

  std::vector<std::string> packets;
  for (int size = 20; size <= Transport::kMaxPayload; ++size) {
    packets.push_back(holdingAFrameHeader(ipv4Packet(size, size), std::max(20, size / 2)));
    if (size >= 40) packets.push_back(holdingAFrameHeader(ipv6Packet(size, size), std::max(40, size / 2)));
  }
  std::vector<std::string> got;
  constexpr size_t kChunk = 32;  // what the stand-in device holds unread with room to spare
  for (size_t at = 0; at < packets.size(); at += kChunk) {
    const std::vector<std::string> chunk(packets.begin() + static_cast<long>(at),
                                         packets.begin() + static_cast<long>(std::min(at + kChunk, packets.size())));
    peerSends(chunk);
    for (std::string& p : carryDown(chunk.size())) got.push_back(std::move(p));
  }
  for (std::string& p : carryDown(1)) got.push_back(std::move(p));  // nothing more comes
  ASSERT_EQ(got.size(), packets.size());
  for (size_t i = 0; i < packets.size(); ++i) ASSERT_TRUE(got[i] == packets[i]) << "packet " << i << ", " << packets[i].size() << " bytes";
  EXPECT_EQ(log.count("kcp stream lost sync: skipping to the next frame"), 0);
}

// A frame is written only once all its bytes are held: short of its last one to four bytes, it waits.
TEST_F(DeliveryModes, StreamFramesWaitForTheirLastBytes) {
  connect(RED_KCP);
  uv_buf_t* stream = kestan_connection.load()->kcp_recv_buf;
  std::memset(stream->base, 'J', 4096);  // what a buffer may hold from earlier frames
  for (size_t cut = 1; cut <= 4; ++cut) {
    SCOPED_TRACE(cut);
    const std::string p = ipv4Packet(100, static_cast<int>(cut));
    const std::string f = frame(p);
    std::lock_guard lock(kcpMutex);
    std::memcpy(stream->base, f.data(), f.size() - cut);
    stream->len = f.size() - cut;
    kcp_stream_take_frames(stream);
    EXPECT_TRUE(deviceWrites().empty());
    std::memcpy(stream->base + stream->len, f.data() + f.size() - cut, cut);
    stream->len = f.size();
    kcp_stream_take_frames(stream);
    EXPECT_EQ(deviceWrites(), std::vector<std::string>{p});
    EXPECT_EQ(stream->len, 0u);
  }
}

// KCP hands over segments of any size the peer's MTU allows, and messages of several fragments;
// each is taken whole. One larger than the stream buffer's room is dropped with a line, together
// with the frame begun before it (which it would have ended), and the stream goes on behind it.
TEST_F(DeliveryModes, SegmentsAndMessagesOfAnySizeAreTakenWhole) {
  set_tick_source(fakeClock);
  connect(RED_KCP);
  makePeer();
  LogCapture log;

  ASSERT_EQ(ikcp_setmtu(peer_, 9000), 0);  // segments of up to 8976 bytes
  std::vector<std::string> packets;
  for (int i = 0; i < 12; ++i) packets.push_back(ipv4Packet(1400, i));
  peerSends(packets);
  EXPECT_EQ(carryDown(packets.size()), packets);

  ASSERT_EQ(ikcp_setmtu(peer_, 1400), 0);
  peer_->stream = 0;  // messages: three fragments each
  packets.clear();
  for (int m = 0; m < 2; ++m) {
    std::string message;
    for (int i = 0; i < 3; ++i) {
      packets.push_back(ipv4Packet(1300, 20 + 3 * m + i));
      message += frame(packets.back());
    }
    ASSERT_EQ(ikcp_send(peer_, message.data(), static_cast<int>(message.size())), static_cast<int>(message.size()));
    ASSERT_GT(peer_->nsnd_que, 2u);
  }
  EXPECT_EQ(carryDown(packets.size()), packets);

  // A whole frame and half of the next, then more than the buffer holds.
  const std::string whole = ipv4Packet(300, 49);
  const std::string begun = frame(whole) + frame(ipv4Packet(600, 48)).substr(0, 300);
  ASSERT_GT(ikcp_send(peer_, begun.data(), static_cast<int>(begun.size())), 0);
  EXPECT_EQ(carryDown(1), std::vector<std::string>{whole});
  ASSERT_EQ(ikcp_setmtu(peer_, 60000), 0);
  std::string huge;
  while (huge.size() <= static_cast<size_t>(read_buf_len)) huge += frame(ipv4Packet(1400, 50));
  ASSERT_EQ(ikcp_send(peer_, huge.data(), static_cast<int>(huge.size())), static_cast<int>(huge.size()));
  const std::vector<std::string> after{ipv4Packet(80, 51), ipv4Packet(90, 52)};
  peerSends(after);
  EXPECT_EQ(carryDown(after.size() + 1), after);
  EXPECT_EQ(log.count("kcp: " + std::to_string(huge.size()) + " bytes received do not fit the stream buffer (" +
                      std::to_string(read_buf_len - 300) + " bytes free): dropped with the 300 bytes held"),
            1);
}

// The control block runs with the tunnel's settings, read back as KCP holds them.
TEST_F(DeliveryModes, KcpRunsWithTheTunnelsSettings) {
  connect(RED_KCP);
  const ikcpcb* kcp = static_cast<const ikcpcb*>(kestan_connection.load()->kcp);
  ASSERT_NE(kcp, nullptr);
  const struct {
    const char* name;
    long long actual, expected;
  } settings[] = {
      {"conv (the client's tunnel address)", kcp->conv, kClientIp},
      {"nodelay", kcp->nodelay, 1},
      {"interval", kcp->interval, 1},
      {"fastresend", kcp->fastresend, 2},
      {"nocwnd", kcp->nocwnd, 1},
      {"snd_wnd", kcp->snd_wnd, 2048},
      {"rcv_wnd", kcp->rcv_wnd, 2048},
      {"stream", kcp->stream, 1},
      {"rx_minrto", kcp->rx_minrto, 3000},
      {"mtu", kcp->mtu, 1400},
  };
  for (const auto& setting : settings) EXPECT_EQ(setting.actual, setting.expected) << setting.name;
  EXPECT_EQ(kcp->user, &connection_->loop);
  EXPECT_EQ(kcp->output, &transport_kcp_output);
}

// The TUN reader hands KCP a packet only while fewer than 1024 segments wait to be sent (queued or
// not yet acknowledged); from 1024 on it drops what it reads.
TEST_F(DeliveryModes, TunReaderDropsPacketsOnce1024SegmentsWait) {
  set_tick_source(fakeClock);
  connect(RED_KCP);
  kestan_connection.load()->udp = true;  // the reader's mode choice; no channel runs all the same
  ikcpcb* kcp = static_cast<ikcpcb*>(kestan_connection.load()->kcp);
  {
    std::lock_guard lock(kcpMutex);
    const std::string full(kcp->mss, 'x');
    for (int i = 0; i < 1023; ++i) ikcp_send(kcp, full.data(), static_cast<int>(full.size()));
    ASSERT_EQ(ikcp_waitsnd(kcp), 1023);
  }
  int tun[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, tun), 0);
  ::fcntl(tun[0], F_SETFL, O_NONBLOCK);
  auto readOne = [&](const std::string& packet) {
    ASSERT_EQ(::write(tun[1], packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
    EXPECT_EQ(tunnel_read_batch(tun[0]), 1);
  };
  readOne(ipv4Packet(100, 1));
  EXPECT_EQ(uv_send_worker.q.size(), 1u) << "1023 waiting: the packet goes to KCP";
  sent();
  {
    std::lock_guard lock(kcpMutex);
    ASSERT_EQ(ikcp_waitsnd(kcp), 1024);
  }
  readOne(ipv4Packet(100, 2));
  EXPECT_TRUE(uv_send_worker.q.empty()) << "1024 waiting: the packet is dropped";
  ::close(tun[0]);
  ::close(tun[1]);
}

// More than 64 pending acknowledgements make the receive path send them at once, without waiting
// for the clock; 64 wait for it.
TEST_F(DeliveryModes, MoreThan64PendingAcknowledgementsAreSentAtOnce) {
  set_tick_source(fakeClock);
  connect(RED_KCP);
  makePeer();
  peer_->stream = 0;
  ASSERT_EQ(ikcp_setmtu(peer_, 90), 0);  // one 48-byte segment per datagram
  const ikcpcb* kcp = static_cast<const ikcpcb*>(kestan_connection.load()->kcp);
  transport_kcp_update(nullptr);  // the client's clock has run
  sent();
  std::vector<std::string> packets;
  for (int i = 0; i < 65; ++i) packets.push_back(ipv4Packet(20, i));
  peerSends(packets);
  ikcp_flush(peer_);
  const std::vector<std::string> datagrams = std::exchange(peerOut_, {});
  ASSERT_EQ(datagrams.size(), 65u);
  for (size_t i = 0; i < 64; ++i) receive(datagrams[i]);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(kcp->ackcount, 64u);
  receive(datagrams[64]);
  int acks = 0;
  for (const std::string& d : sent())
    for (int cmd : kcpCommands(d)) acks += cmd == IKCP_CMD_ACK;
  EXPECT_EQ(acks, 65);
  EXPECT_EQ(kcp->ackcount, 0u);
  EXPECT_EQ(deviceWrites(), packets);
}

TEST_F(DeliveryModes, KcpCarriesPacketsBothWaysInOrder) {
  set_tick_source(fakeClock);
  connect(RED_KCP);
  ikcpcb* peer = makePeer();

  // Client to access point: packets read from the device become one stream of frames.
  std::vector<std::string> up, down;
  for (int i = 0; i < 40; ++i) up.push_back(ipv4Packet(200 + i * 30, i));
  std::string expected;
  for (const std::string& p : up) {
    kcpFromDevice(p);
    expected += frame(p);
  }
  std::string stream;
  for (int round = 0; round < 20 && stream.size() < expected.size(); ++round) {
    for (const std::string& seg : sent()) ikcp_input(peer, seg.data(), static_cast<long>(seg.size()));
    char buf[4096];
    for (int got; (got = ikcp_recv(peer, buf, sizeof buf)) > 0;) stream.append(buf, static_cast<size_t>(got));
    fakeNow += 10;
    ikcp_update(peer, kcp_now());
    transport_kcp_update(nullptr);
  }
  EXPECT_EQ(stream.size(), expected.size());
  EXPECT_TRUE(stream == expected) << "the stream holds the frames in order";

  // Access point to client: the frames reach the device as packets, in order.
  for (int i = 0; i < 40; ++i) down.push_back(ipv4Packet(1300 - i * 20, 100 + i));
  peerSends(down);
  const std::vector<std::string> got = carryDown(down.size());
  EXPECT_EQ(got.size(), down.size());
  EXPECT_TRUE(got == down) << "the packets arrive whole and in order";

  // The heartbeat reply reports KCP's state.
  LogCapture log;
  WirePacket reply;
  reply.type = TYPE_HEARTBEAT_ECHO_REPLY;
  reply.payload = std::string(32, '\0');
  reply.token = kToken;
  reply.address = kServerIp;
  dtls_onread(edge_test::bufferOf(reply.bytes()));
  bool status = false;
  for (const std::string& line : log.lines()) status = status || line.rfind("kcp->nrcv_buf=", 0) == 0;
  EXPECT_TRUE(status);
}

// In KCP over FEC, KCP's output closes the group before it appends an item to a send buffer that
// already holds the source count: however small the segments, groups of 4, 4 and 1.
TEST_F(DeliveryModes, KcpOverFecClosesTheGroupAtTheSourceCountBeforeAppending) {
  pop.fecSource = 4;
  pop.fecRepair = 1;
  connect(RED_KCP_FEC);
  const std::string segment(100, 's');
  auto output = [&](int times) {
    std::lock_guard lock(kcpMutex);
    for (int i = 0; i < times; ++i) ASSERT_EQ(transport_kcp_output(segment.data(), 100, nullptr, nullptr), 0);
  };
  auto groupItems = [&] {
    std::vector<int> items;
    for (const std::string& s : sent()) {
      const Symbol sym = parseSymbol(s);
      if (sym.index == 0) items.push_back(sym.dataLength / 102);
    }
    return items;
  };
  output(4);
  EXPECT_TRUE(groupItems().empty()) << "four held: the group stays open until the next item";
  output(5);
  EXPECT_EQ(groupItems(), (std::vector<int>{4, 4}));
  {
    std::lock_guard lock(kcpMutex);
    transport_kcp_fec_flush();
  }
  EXPECT_EQ(groupItems(), std::vector<int>{1});
}

TEST_F(DeliveryModes, KcpOverFecSendsSegmentsAsGroupsAndTakesGroupsIntoKcp) {
  pop.fecSource = 4;
  pop.fecRepair = 1;
  connect(RED_KCP_FEC);
  ikcpcb* peer = makePeer();

  // Client to access point: the segment leaves as an FEC group whose item is the segment.
  const std::string p = ipv4Packet(300, 7);
  kcpFromDevice(p);
  const std::vector<std::string> out = sent();
  ASSERT_FALSE(out.empty());
  const Symbol s = parseSymbol(out[0]);
  EXPECT_EQ(out.size(), static_cast<size_t>(s.n));
  EXPECT_EQ(s.n, s.k + 1);
  std::string data;
  for (int i = 0; i < s.k; ++i) data += out[static_cast<size_t>(i)].substr(11);
  const uint16_t segment = bytes_to_uint16(data.data());
  ASSERT_EQ(ikcp_input(peer, data.data() + 2, segment), 0);
  char buf[4096];
  const int got = ikcp_recv(peer, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(got > 0 ? got : 0)), frame(p));

  // Access point to client: the peer's segments, grouped by the same encoder, reach KCP and the
  // device.
  const std::string q = ipv4Packet(500, 8);
  const std::string f = frame(q);
  ikcp_send(peer, f.data(), static_cast<int>(f.size()));
  ikcp_update(peer, kcp_now());
  ikcp_flush(peer);
  {
    std::lock_guard lock(kcpMutex);
    for (const std::string& seg : peerOut_) fec_send_append(kestan_connection, seg.data(), static_cast<int>(seg.size()));
    fec_send_flush(kestan_connection);
  }
  const std::vector<std::string> symbols = sent();
  for (size_t i = 1; i < symbols.size(); ++i) receive(symbols[i]);  // the first one lost
  EXPECT_EQ(deviceWrites(), std::vector<std::string>{q});
}

}  // namespace
