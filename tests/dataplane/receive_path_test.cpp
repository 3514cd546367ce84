// The receive path: datagram and stream reads, the packet checks and dispatch, and the close they
// can cause. A SOCK_SEQPACKET socket pair stands in for the TUN device (one packet per read), the
// message queue is read directly (no message thread runs here), and the connection runs on a loop
// of the test's own with no channel, so the pool workers of a real connection end at once and the
// test plays their parts on threads of its own.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/mainmsg.h"
#include "dataplane/base/pop.h"
#include "dataplane/connection/heartbeat.h"
#include "dataplane/connection/transport.h"
#include "dataplane/tun/tun_device.h"
#include "tcp_test_packets.h"
#include "transport_test_support.h"

namespace {

using edge_test::intPayload;
using edge_test::LogCapture;
using edge_test::LoopConnection;
using edge_test::PostedMessage;
using edge_test::takePostedMessages;
using edge_test::WirePacket;

// Packets whose address field differs from this value are dropped as coming from another server;
// the "foreign address" case checks this with kServerIp + 1.
constexpr uint32_t kServerIp = 0x0a080001;  // 10.8.0.1
// SetUp copies these four bytes into pop.transportToken, and serverPacket stamps them on every
// packet, so the token check passes unless a case replaces them.
constexpr const char* kToken = "\x11\x22\x33\x44";

// Tick source the tests install with set_tick_source to fix the time a read is stamped with.
// TearDown removes it again by passing nullptr.
uint64_t fakeNow = 0;
uint64_t fakeClock() { return fakeNow; }

// Builds a packet the way the server sends it: the given type and payload, with this file's token
// and server address. Other header fields keep WirePacket's defaults, so a case can change just
// one of them.
WirePacket serverPacket(char type, std::string payload) {
  WirePacket w;
  w.type = type;
  w.payload = std::move(payload);
  w.token = kToken;
  w.address = kServerIp;
  return w;
}

// The log line a close writes, with the code in hex. Tests compare whole lines, so this text,
// double space included, has to match the close's log output character for character.
std::string closedLine(int code) {
  char text[64];
  std::snprintf(text, sizeof text, "transport:  closed by 0x%x", code);
  return text;
}

// Each test gets a fresh device pair, a set pop record and an empty message queue. The connection
// itself is made inside each test by LoopConnection, after pop is filled in.
class ReceivePath : public testing::Test {
 protected:
  void SetUp() override {
    pop.transportProtocol = "none";  // no channel: see the file's comment
    pop.clientIp = "10.8.0.2";
    pop.serverIp = "10.8.0.1";
    std::memcpy(pop.transportToken, kToken, 4);
    pop.redundancyType = RED_NONE;
    // device_[0] is the engine's end and device_[1] the test's end. SOCK_SEQPACKET keeps each
    // device write a separate packet. device_[1] is made non-blocking next, so reading what is
    // waiting stops when nothing is left.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, device_), 0);
    ::fcntl(device_[1], F_SETFL, O_NONBLOCK);
    fd_tun = ::dup(device_[0]);  // the close closes the engine's descriptor
    // Drops anything an earlier test left queued, so each test sees only its own posts.
    takePostedMessages();
  }
  void TearDown() override {
    // After a close, fd_tun is already -1 and the dup is already closed. Otherwise the dup is
    // still open and is closed here. The check against device_[0] keeps the pair's own end from
    // being closed twice.
    if (fd_tun > 0 && fd_tun != device_[0]) ::close(fd_tun);
    fd_tun = -1;
    ::close(device_[0]);
    ::close(device_[1]);
    // Without this, later tests would keep reading the fake clock.
    set_tick_source(nullptr);
  }

  // Every packet written to the device so far.
  std::vector<std::string> deviceWrites() { return edge_test::packetsWaiting(device_[1]); }
  // Runs a raw-read on a thread of its own, as the raw-read worker does.
  static void onreadOnWorker(void (*onread)(Transport::TransportBufferPtr), const std::string& bytes) {
    // Capturing by reference holds because join waits before bytes and onread can go out of scope.
    std::thread worker([&] { onread(edge_test::bufferOf(bytes)); });
    worker.join();
  }
  // Runs the receive tasks that stream reads queued, as the receive worker does.
  static void runReceiveTasks() {
    // Pops one task at a time under the queue's mutex and runs it with the mutex released. The
    // loop ends the first time it finds the queue empty, which leaves task null.
    for (;;) {
      Transport::RecvTaskPtr task;
      uv_mutex_lock(&uv_recv_worker.m);  // a close on the loop thread may empty the queue meanwhile
      if (!uv_recv_worker.q.empty()) {
        task = uv_recv_worker.q.front();
        uv_recv_worker.q.pop();
      }
      uv_mutex_unlock(&uv_recv_worker.m);
      if (!task) return;
      task->work();
    }
  }

  // Both ends of the socket pair; -1 until SetUp creates them.
  int device_[2] = {-1, -1};
};

TEST_F(ReceivePath, DatagramChecksDropOrCloseInTheirOrder) {
  // One read and what it must cause: the exact log lines, the packets written to the device, and
  // the close code, if any.
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> log;
    std::vector<std::string> device;
    int closeCode;  // 0: the connection goes on
  };
  // Builds a server packet, lets change alter header fields, and serialises it. substr on the
  // result then cuts a packet short.
  auto packet = [](char type, std::string payload, auto&& change) {
    WirePacket w = serverPacket(type, std::move(payload));
    change(w);
    return w.bytes();
  };
  // Leaves the packet as serverPacket built it.
  auto same = [](WirePacket&) {};
  const std::string payload(100, 'p');
  // Eight bytes fail before any header field is read. Twelve bytes with a stated total of 12 or 9
  // reach read_packet and fail its pt_length < 8 check. The magic case keeps Transport::magic[0]
  // and changes only the second byte, so both bytes must be compared. Only the payload-length and
  // token failures and a disconnect close the connection. Types 7, 15 and the heartbeat reply are
  // dropped without a log line or a write.
  const Case cases[] = {
      {"empty read", "", {}, {}, 0},
      {"8 bytes", packet(TYPE_PAYLOAD, "", same).substr(0, 8), {"transport_udp_on_read: length is invalid"}, {}, 0},
      {"12 bytes, total length 12", packet(TYPE_PAYLOAD, "", [](WirePacket& w) { w.totalLength = 12; }).substr(0, 12),
       {"read_packet: pt_length < 8"}, {}, 0},
      {"12 bytes, total length 9", packet(TYPE_PAYLOAD, "", [](WirePacket& w) { w.totalLength = 9; }).substr(0, 12),
       {"read_packet: pt_length < 8"}, {}, 0},
      {"foreign magic", "Xq" + packet(TYPE_PAYLOAD, payload, same).substr(2), {"transport_udp_on_read: magic is invalid"},
       {}, 0},
      {"magic differing in its second byte only",
       std::string(1, Transport::magic[0]) + "Q" + packet(TYPE_PAYLOAD, payload, same).substr(2),
       {"transport_udp_on_read: magic is invalid"}, {}, 0},
      {"foreign address", packet(TYPE_PAYLOAD, payload, [](WirePacket& w) { w.address = kServerIp + 1; }),
       {"transport_udp_on_read: server ip is invalid"}, {}, 0},
      {"115 bytes, total length 116", packet(TYPE_PAYLOAD, std::string(99, 'p'), [](WirePacket& w) {
         // A stated total of 116 for the 115 bytes that arrived: the case expects no log, no write
         // and no close.
         w.totalLength = 116;
         w.payloadLength = 100;
       }),
       {}, {}, 0},
      {"115 bytes, payload length 100", packet(TYPE_PAYLOAD, std::string(99, 'p'), [](WirePacket& w) {
         // Here the total matches the 115 bytes received, but a payload length of 100 disagrees
         // with the 99 bytes carried, and that closes with CLOSE_BAD_PACKET.
         w.totalLength = 115;
         w.payloadLength = 100;
       }),
       {"read_packet: pt_length != payload_length + 8"}, {}, CLOSE_BAD_PACKET},
      {"longer than its total length", packet(TYPE_PAYLOAD, payload, [](WirePacket& w) { w.totalLength = 50; }),
       {}, {payload}, 0},
      {"longer than its stated payload length", packet(TYPE_PAYLOAD, payload, [](WirePacket& w) { w.payloadLength = 99; }),
       {"read_packet: pt_length != payload_length + 8"}, {}, CLOSE_BAD_PACKET},
      {"foreign token", packet(TYPE_PAYLOAD, payload, [](WirePacket& w) { w.token = "\x11\x22\x33\x45"; }),
       {"read_packet: token invalid"}, {}, CLOSE_BAD_PACKET},
      {"disconnect", packet(TYPE_DISCONNECT, "", same), {"transport : recv transfer disconect, exit"}, {},
       CLOSE_PEER_DISCONNECT},
      {"payload", packet(TYPE_PAYLOAD, payload, same), {}, {payload}, 0},
      {"type 7", packet(7, payload, same), {}, {}, 0},
      {"type nibble 15", packet(15, payload, same), {}, {}, 0},
      {"type 1", packet(TYPE_HEARTBEAT_REPLY, payload, same), {}, {}, 0},
  };
  // Each case gets a fresh LoopConnection and log capture, so an earlier close cannot leak into
  // the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (fd_tun < 0) fd_tun = ::dup(device_[0]);  // an earlier case's close shut it
    LoopConnection connection;
    // The workers of a no-channel connection have ended, so only the test's own dtls_onread call
    // reads for this connection.
    ASSERT_TRUE(connection.workersEnded);
    LogCapture log;
    onreadOnWorker(dtls_onread, c.bytes);
    std::vector<std::string> expectedLog = c.log;
    std::vector<PostedMessage> expectedPosts;
    // A close requested on a worker thread runs on the loop. The loop is turned until the
    // connection is gone. The close's log line is then expected after the case's own lines, along
    // with exactly one MAINMSG_TRANSPORT_CLOSED post carrying the code.
    if (c.closeCode != 0) {
      ASSERT_TRUE(connection.runUntil([] { return kestan_connection == nullptr; }));
      expectedLog.push_back(closedLine(c.closeCode));
      expectedPosts.push_back({MAINMSG_TRANSPORT_CLOSED, intPayload(c.closeCode)});
    } else {
      // One loop turn lets anything the read queued run, and afterwards the connection must still
      // be there.
      connection.runOnce();
      EXPECT_NE(kestan_connection, nullptr);
    }
    EXPECT_EQ(log.lines(), expectedLog);
    EXPECT_EQ(deviceWrites(), c.device);
    const auto posts = takePostedMessages();
    // The sizes must match first, so the element comparison below never reads past either vector.
    ASSERT_EQ(posts.size(), expectedPosts.size());
    for (size_t k = 0; k < posts.size(); ++k) {
      EXPECT_EQ(posts[k].type, expectedPosts[k].type);
      EXPECT_EQ(posts[k].payload, expectedPosts[k].payload);
    }
  }
}

TEST_F(ReceivePath, DatagramWithTheDeviceDownIsDropped) {
  LoopConnection connection;
  const int device = fd_tun;
  // fd_tun at -1 is what the read treats as the tunnel being down. The saved descriptor is put
  // back afterwards so TearDown closes it.
  fd_tun = -1;
  LogCapture log;
  onreadOnWorker(dtls_onread, serverPacket(TYPE_PAYLOAD, "x").bytes());
  fd_tun = device;
  EXPECT_EQ(log.lines(), std::vector<std::string>{"transport_udp_on_read: tunnel interface is down"});
  EXPECT_TRUE(deviceWrites().empty());
}

TEST_F(ReceivePath, PayloadReachesTheDeviceIntactAndCountsAsHeard) {
  fakeNow = 5'000'000;
  set_tick_source(fakeClock);
  LoopConnection connection;
  // Every byte of the largest payload gets a distinct running pattern, so a byte that is lost,
  // moved or cut off makes the comparison fail.
  std::string largest(Transport::kMaxPayload, '\0');
  for (size_t k = 0; k < largest.size(); ++k) largest[k] = static_cast<char>(k * 7 + 1);
  // The clock moves on before the read, so transport_r_time must come from the read itself and not
  // from the connection's start, while transport_hb_time keeps 5'000'000.
  fakeNow += 12'345;
  onreadOnWorker(dtls_onread, serverPacket(TYPE_PAYLOAD, largest).bytes());
  EXPECT_EQ(deviceWrites(), std::vector<std::string>{largest});
  EXPECT_EQ(kestan_connection.load()->transport_r_time, fakeNow);
  EXPECT_EQ(kestan_connection.load()->transport_hb_time, 5'000'000u) << "a payload is no heartbeat reply";
}

TEST_F(ReceivePath, AWorkerBatchsSegmentsReachAnOffloadingDeviceAsOneTrain) {
  using namespace edge_test::tcp;
  LoopConnection connection;
  // With the device marked as offloading, packets delivered inside a TunWriteBatch are gathered
  // into combined writes instead of being written one by one.
  tun_offload_fd = fd_tun.load();
  const std::vector<Bytes> segments = kernelSegments(payloadOf(5000, 6), 1348, kAck | kPsh);
  // A segment from another source port, so the expected writes keep it apart from the train of the
  // first flow.
  const Bytes other = [] {
    Segment s;
    s.srcPort = 40002;
    s.payload = payloadOf(60, 7);
    return s.bytes();
  }();
  // Wraps an IP packet in a server packet and calls dtls_onread on the calling thread, so calls
  // made on the worker run inside the batch opened there.
  auto deliver = [](const Bytes& ip) { dtls_onread(edge_test::bufferOf(serverPacket(TYPE_PAYLOAD, std::string(ip.begin(), ip.end())).bytes())); };
  // What the device got, each write cut back into the packets it stands for.
  auto deviceGot = [this] {
    std::vector<std::vector<Bytes>> writes;
    for (const std::string& w : deviceWrites()) writes.push_back(cut(Bytes(w.begin(), w.end())));
    return writes;
  };
  std::thread worker([&] {
    TunWriteBatch batch;  // as the worker opens one around each batch it takes
    for (const Bytes& s : segments) deliver(s);
    deliver(other);
  });
  worker.join();
  // Two device writes: all kernel segments as one train, then the other segment alone.
  EXPECT_EQ(deviceGot(), (std::vector<std::vector<Bytes>>{segments, {other}}));

  // Outside a batch every packet is written at once, with its header.
  std::thread lone([&] {
    for (const Bytes& s : segments) deliver(s);
  });
  lone.join();
  const auto writes = deviceGot();
  ASSERT_EQ(writes.size(), segments.size());
  for (size_t k = 0; k < writes.size(); ++k) EXPECT_EQ(writes[k], std::vector<Bytes>{segments[k]});
  // Later tests write to a device that is not offloading.
  tun_offload_fd = -1;
}

TEST_F(ReceivePath, ConnectionKeepsTheTokenAndModeItWasSetUpWith) {
  LoopConnection connection;
  // The control plane rewrites the record while the connection runs (a new login, another mode).
  std::memcpy(pop.transportToken, "\x0f\x0e\x0d\x0c", 4);
  // Neither this change nor the token change reaches the running connection: the plain packet with
  // the old token is still written and logs nothing.
  pop.redundancyType = RED_FEC;
  LogCapture log;
  onreadOnWorker(dtls_onread, serverPacket(TYPE_PAYLOAD, "still plain").bytes());
  EXPECT_EQ(deviceWrites(), std::vector<std::string>{"still plain"});
  EXPECT_TRUE(log.lines().empty());
  EXPECT_NE(kestan_connection, nullptr);
}

TEST_F(ReceivePath, PeerDisconnectClosesOnTheLoopThreadAndPostsItsCodeOnce) {
  LoopConnection connection;
  const std::string disconnect = serverPacket(TYPE_DISCONNECT, "").bytes();
  LogCapture log;
  // Two arrive before the loop gets to the first.
  std::thread worker([&] {
    dtls_onread(edge_test::bufferOf(disconnect));
    dtls_onread(edge_test::bufferOf(disconnect));
  });
  worker.join();
  // Both disconnects were requested from a worker thread, so the close happens only once the loop
  // runs.
  ASSERT_TRUE(connection.runUntil([] { return kestan_connection == nullptr; }));
  EXPECT_EQ(close_reason, CLOSE_PEER_DISCONNECT);
  EXPECT_EQ(fd_tun, -1) << "the close shuts the device";

  // A close asked for after the connection ended only logs.
  std::thread late([] { transport_error_close(CLOSE_PEER_DISCONNECT); });
  late.join();
  // One loop turn lets anything the late request queued run before the log and queue are checked.
  connection.runOnce();

  // Three closes were asked for, yet the log expects two close lines and the queue expects a
  // single post.
  EXPECT_EQ(log.count(closedLine(CLOSE_PEER_DISCONNECT)), 2);
  const auto posts = takePostedMessages();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].type, MAINMSG_TRANSPORT_CLOSED);
  EXPECT_EQ(posts[0].payload, intPayload(CLOSE_PEER_DISCONNECT));
}

TEST_F(ReceivePath, CloseWithoutAConnectionOnlyLogs) {
  ASSERT_EQ(kestan_connection, nullptr);
  const int device = fd_tun;
  // Hides the device so this close does not shut the fixture's descriptor, then restores it for
  // TearDown.
  fd_tun = -1;
  LogCapture log;
  transport_error_close(CLOSE_USER_STOP);
  fd_tun = device;
  EXPECT_EQ(log.lines(), std::vector<std::string>{closedLine(CLOSE_USER_STOP)});
  EXPECT_TRUE(takePostedMessages().empty());
}

TEST_F(ReceivePath, UnknownProtocolStartsAConnectionWhoseWorkersEndAtOnce) {
  LoopConnection connection;
  EXPECT_EQ(connection.started, 1);
  EXPECT_TRUE(connection.workersEnded);
  ASSERT_NE(kestan_connection, nullptr);
  EXPECT_EQ(kestan_connection.load()->loss_rate, -1);

  transport_error_close(CLOSE_USER_STOP);  // on the loop thread: runs at once
  EXPECT_EQ(kestan_connection, nullptr);
  const auto posts = takePostedMessages();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].type, MAINMSG_TRANSPORT_CLOSED);
  EXPECT_EQ(posts[0].payload, intPayload(CLOSE_USER_STOP));
  // The loop ends clean: the connection's destructor checks it closes.
}

// Stream reads go through the receive queue; the test drains it in place of the receive worker.
class StreamReceive : public ReceivePath {
 protected:
  void SetUp() override {
    ReceivePath::SetUp();
    connection_ = std::make_unique<LoopConnection>();
    // Marks the receive queue active so stream reads queue their tasks there, with no receive
    // worker running to take them.
    uv_recv_worker.active = true;
  }
  void TearDown() override {
    // The queue is shut before the connection is destroyed. The base TearDown then closes the
    // descriptors.
    uv_recv_worker.unactive();
    connection_.reset();
    ReceivePath::TearDown();
  }
  // One stream read on a worker thread, then the queued tasks run on this thread. It returns the
  // packets the device has received and not yet handed to an earlier call.
  std::vector<std::string> read(const std::string& bytes) {
    onreadOnWorker(tls_onread, bytes);
    runReceiveTasks();
    return deviceWrites();
  }

  std::unique_ptr<LoopConnection> connection_;
};

TEST_F(StreamReceive, TwoWholePacketsAndHalfAThirdDeliverTwoAndTheThirdWithTheNextRead) {
  const std::string a(40, 'a'), b(1200, 'b'), c(300, 'c');
  const std::string third = serverPacket(TYPE_PAYLOAD, c).bytes();
  const std::string first = serverPacket(TYPE_PAYLOAD, a).bytes() + serverPacket(TYPE_PAYLOAD, b).bytes() +
                            third.substr(0, third.size() / 2);
  // The first read yields a and b. Half of the third packet stays buffered and is completed by the
  // next read.
  EXPECT_EQ(read(first), (std::vector<std::string>{a, b}));
  EXPECT_EQ(read(third.substr(third.size() / 2)), std::vector<std::string>{c});
  EXPECT_NE(kestan_connection, nullptr);
}

TEST_F(StreamReceive, PacketsCutAtEveryOffsetArriveWhole) {
  const std::string a(40, 'a'), b = "\x45short";
  const std::string stream = serverPacket(TYPE_PAYLOAD, a).bytes() + serverPacket(TYPE_PAYLOAD, b).bytes();
  LogCapture log;
  // Every split point from 1 to size - 1, inside headers and payloads alike. Each pair of reads
  // ends on a whole packet, so the next cut starts from an empty buffer.
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::vector<std::string> got = read(stream.substr(0, cut));
    for (auto& p : read(stream.substr(cut))) got.push_back(p);
    ASSERT_EQ(got, (std::vector<std::string>{a, b}));
  }
  EXPECT_TRUE(log.lines().empty());
  EXPECT_NE(kestan_connection, nullptr);
}

TEST_F(StreamReceive, AWorkerBatchsReadsReachTheReceiveQueueTogetherInOrder) {
  const std::string a(40, 'a'), b(50, 'b'), c(60, 'c');
  const std::string first = serverPacket(TYPE_PAYLOAD, a).bytes() + serverPacket(TYPE_PAYLOAD, b).bytes();
  std::thread worker([&] {
    RecvTaskBatch batch;  // as the read worker opens one around each batch it takes
    tls_onread(edge_test::bufferOf(first));
    tls_onread(edge_test::bufferOf(serverPacket(TYPE_PAYLOAD, c).bytes()));
    EXPECT_EQ(uv_recv_worker.size(), 0u) << "nothing is handed over before the batch ends";
  });
  worker.join();
  // Two reads carrying three packets give three tasks, one per packet, all handed over at once
  // when the batch ends.
  EXPECT_EQ(uv_recv_worker.size(), 3u);
  runReceiveTasks();
  EXPECT_EQ(deviceWrites(), (std::vector<std::string>{a, b, c}));
}

TEST_F(StreamReceive, ForeignBytesDropTheRestOfTheirReadOnly) {
  const std::string a(40, 'a'), b(50, 'b');
  const std::string pa = serverPacket(TYPE_PAYLOAD, a).bytes(), pb = serverPacket(TYPE_PAYLOAD, b).bytes();
  WirePacket foreignAddress = serverPacket(TYPE_PAYLOAD, a);
  foreignAddress.address = kServerIp + 1;
  struct Case {
    const char* name;
    std::string read;
    std::vector<std::string> delivered;
  };
  // Bytes that do not start a valid packet discard the rest of their read: nothing after leading
  // garbage is delivered, but packets before a bad tail are.
  const Case cases[] = {
      {"leading text", "GET / HTTP/1.1\r\n" + pa, {}},
      {"leading packet from another address", foreignAddress.bytes() + pa, {}},
      {"a packet, then text", pa + "garbage that is long enough", {a}},
      {"a packet, then a short foreign tail", pa + "xyz", {a}},
  };
  LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.read), c.delivered);
    // Nothing of the dropped bytes lingers: the next read starts clean.
    EXPECT_EQ(read(pb), std::vector<std::string>{b});
  }
  // Dropping foreign bytes writes no log line.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_NE(kestan_connection, nullptr);
}

}  // namespace
