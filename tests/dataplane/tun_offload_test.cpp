// The TUN device's segmentation offload: reads that stand for trains of TCP segments are cut into
// exactly the segments the kernel would have sent, checksums left to the device are completed, and
// consecutive segments of one flow on their way into the device are joined into trains that cut
// back into the very same packets.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dataplane/tun/tun_offload.h"
#include "tcp_test_packets.h"
#include "transport_test_support.h"

namespace {

using namespace edge_test::tcp;

TEST(TunOffload, ChecksumsMatchTheReferenceForEveryLengthAndStart) {
  const Bytes data = payloadOf(300, 3);
  for (size_t from : {0u, 2u, 4u, 6u, 10u}) {
    for (size_t n = 0; from + n <= data.size(); n += (n < 80 ? 1 : 37)) {
      const uint16_t ours = tunChecksumFold(tunChecksumAdd(0, data.data() + from, n));
      ASSERT_EQ(ours, referenceChecksum(data, from, from + n)) << "from " << from << " n " << n;
    }
  }
}

// Words of all ones followed by a few small bytes make the 64-bit sums carry out at every step
// (the sum's low half lands just below 2^64, the small bytes push it over), from every start within
// a word: each carry must come back in at the bottom.
TEST(TunOffload, ChecksumsOfCarryHeavyDataMatchTheReference) {
  for (size_t ones : {8u, 15u, 16u, 17u, 24u, 33u, 64u, 255u, 1400u, 65000u}) {
    for (size_t small : {1u, 2u, 3u, 7u, 9u}) {
      for (size_t from = 0; from < 16; ++from) {
        Bytes data(from, 0xa5);
        data.insert(data.end(), ones, 0xff);
        for (size_t k = 0; k < small; ++k) data.push_back(static_cast<unsigned char>(k + 1));
        const size_t n = data.size() - from;
        const uint16_t expected = referenceChecksum(data, from, data.size());
        ASSERT_EQ(tunChecksumFold(tunChecksumAdd(0, data.data() + from, n)), expected)
            << ones << " ones, " << small << " small bytes, from " << from;
        Bytes copy(n);
        ASSERT_EQ(tunChecksumFold(tunChecksumCopy(0, copy.data(), data.data() + from, n)), expected);
        // A sum carried in that is all ones already.
        ASSERT_EQ(tunChecksumFold(tunChecksumAdd(~uint64_t{0}, data.data() + from, n)),
                  referenceChecksum(data, from, data.size(), 0xffff));
      }
    }
  }
}

TEST(TunOffload, TrainsAreCutIntoTheKernelsOwnSegments) {
  struct Case {
    const char* name;
    size_t payload, mss;
    unsigned char flags;
  };
  const Case cases[] = {
      {"three segments, a short last one", 3000, 1348, kAck | kPsh},
      {"an exact multiple", 4044, 1348, kAck},
      {"odd sizes", 2701, 1347, kAck | kPsh},
      {"CWR on the first, FIN and PSH on the last", 2900, 1000, kAck | kPsh | kFin | kCwr},
      {"one segment", 500, 1348, kAck | kPsh},
      {"a full 64 KiB train", 65535 - kIp - 32, 1348, kAck},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = payloadOf(c.payload, 9);
    const std::vector<Bytes> got = cut(trainRead(payload, c.mss, c.flags));
    const std::vector<Bytes> expected = kernelSegments(payload, c.mss, c.flags);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(ipChecksumRight(got[i]));
      EXPECT_TRUE(transportChecksumRight(got[i], 6));
      EXPECT_EQ(got[i], expected[i]);
    }
  }
}

TEST(TunOffload, PacketsWithAChecksumLeftToTheDeviceAreCompleted) {
  const struct {
    const char* name;
    size_t body;
    bool completesToZero;  // the last word of the body chosen so that the complement is 0
  } cases[] = {
      {"an odd length", 33, false},
      // UDP takes a 0 for "no checksum": the device writes 0xffff, the same sum.
      {"a sum whose complement is 0", 34, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A UDP datagram whose checksum field holds the pseudo-header's sum.
    Bytes p(kIp + 8 + c.body);
    p[0] = 0x45;
    put16(p, 2, static_cast<uint16_t>(p.size()));
    p[8] = 64;
    p[9] = 17;
    put32(p, 12, 0x0a630002);
    put32(p, 16, 0x0a630001);
    put16(p, 10, static_cast<uint16_t>(~referenceChecksum(p, 0, kIp)));
    put16(p, kIp, 5353);
    put16(p, kIp + 2, 53);
    put16(p, kIp + 4, static_cast<uint16_t>(p.size() - kIp));
    Bytes body = payloadOf(c.body, 5);
    std::copy(body.begin(), body.end(), p.begin() + kIp + 8);
    put16(p, kIp + 6, referenceChecksum(p, 0, 0, pseudoSum(p, 17)));
    if (c.completesToZero) {
      put16(p, p.size() - 2, 0);
      put16(p, p.size() - 2, static_cast<uint16_t>(~referenceChecksum(p, kIp, p.size())));
      ASSERT_EQ(referenceChecksum(p, kIp, p.size()), 0xffff);
      body.assign(p.begin() + kIp + 8, p.end());
    }
    TunOffloadHeader h{kTunNeedsChecksum, kTunGsoNone, 0, 0, kIp, 6};
    Bytes read(sizeof h);
    std::memcpy(read.data(), &h, sizeof h);
    read.insert(read.end(), p.begin(), p.end());

    const std::vector<Bytes> got = cut(read);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(transportChecksumRight(got[0], 17));
    EXPECT_TRUE(std::equal(got[0].begin() + kIp + 8, got[0].end(), body.begin()));
    EXPECT_NE(get16(got[0], kIp + 6), 0) << "0 would say the datagram carries no checksum";

    // Without the flag the packet passes untouched.
    h.flags = 0;
    std::memcpy(read.data(), &h, sizeof h);
    EXPECT_EQ(cut(read), std::vector<Bytes>{p});
  }
}

TEST(TunOffload, UnusableReadsStandForNoPacket) {
  const Bytes good = trainRead(payloadOf(3000, 1), 1348, kAck);
  auto changed = [&](size_t at, unsigned char value) {
    Bytes r = good;
    r[at] = value;
    return r;
  };
  const size_t ip = kTunOffloadHeader;
  const struct {
    const char* name;
    Bytes read;
  } cases[] = {
      {"only a header", Bytes(good.begin(), good.begin() + static_cast<long>(ip))},
      {"a train of UDP", changed(ip + 9, 17)},
      {"a train of IPv6", changed(ip, 0x60)},
      {"a train without a segment size", [&] {
         Bytes r = good;
         r[4] = r[5] = 0;
         return r;
       }()},
      {"an unknown kind of train", changed(1, 4)},
      {"a checksum place beyond the packet", [&] {
         Bytes r = changed(1, kTunGsoNone);
         TunOffloadHeader h;
         std::memcpy(&h, r.data(), sizeof h);
         h.csumStart = static_cast<uint16_t>(r.size() - ip - 1);
         std::memcpy(r.data(), &h, sizeof h);
         return r;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TunOffloadRead(reinterpret_cast<const char*>(c.read.data()), c.read.size()).packets(), 0);
  }
}

// A device stand-in that keeps each write as one message.
class TrainWriter : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void write(const Bytes& p, bool offload = true) {
    writer_.write(fds_[0], offload, reinterpret_cast<const char*>(p.data()), p.size());
  }
  // Every write so far as the device got it.
  std::vector<Bytes> rawWrites() {
    writer_.flush();
    std::vector<Bytes> out;
    Bytes buf(kTunOffloadReadSize);
    for (;;) {
      const ssize_t n = ::recv(fds_[1], buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
  }
  // Every write so far, cut back into the packets it stands for.
  std::vector<std::vector<Bytes>> writes() {
    std::vector<std::vector<Bytes>> out;
    for (const Bytes& w : rawWrites()) out.push_back(cut(w));
    return out;
  }

  int fds_[2];
  TunTrainWriter writer_;
};

TEST_F(TrainWriter, ConsecutiveSegmentsOfOneFlowLeaveAsOneTrainThatCutsBackIntoThem) {
  const std::vector<Bytes> segments = kernelSegments(payloadOf(6000, 4), 1348, kAck | kPsh);
  for (const Bytes& s : segments) write(s);
  const auto got = writes();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], segments);
}

TEST_F(TrainWriter, WhatMayNotJoinEndsTheTrainAndKeepsItsPlace) {
  const Bytes payload = payloadOf(1348 * 3, 2);
  const std::vector<Bytes> flow = kernelSegments(payload, 1348, kAck);  // three full segments
  Segment next;  // the segment after them
  next.seq = 1000 + static_cast<uint32_t>(payload.size());
  next.id = 10;
  next.payload = payloadOf(1348, 8);
  auto with = [&](auto change) {
    Segment s = next;
    change(s);
    return s.bytes();
  };
  Bytes damaged = next.bytes();
  damaged.back() ^= 0x5a;
  Bytes damagedHeader = next.bytes();
  damagedHeader[11] ^= 0x5a;  // the IPv4 header checksum; the TCP checksum is right
  const struct {
    const char* name;
    Bytes packet;
    size_t writes;  // the train of three, then this one alone, or one train of four
  } cases[] = {
      {"the next segment", next.bytes(), 1},
      {"another flow", with([](Segment& s) { s.srcPort = 40001; }), 2},
      {"a gap in the sequence", with([](Segment& s) { s.seq += 1; }), 2},
      {"another window", with([](Segment& s) { s.window = 501; }), 2},
      {"a SYN", with([](Segment& s) { s.flags = kSyn | kAck; }), 2},
      {"a FIN", with([](Segment& s) { s.flags = kFin | kAck; }), 2},
      {"a damaged checksum", damaged, 2},
      {"a damaged IPv4 header checksum", damagedHeader, 2},
      {"identification out of step where fragmenting is allowed", with([](Segment& s) {
         s.dontFragment = false;
         s.id = 99;
       }), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Bytes& s : flow) write(s);
    write(c.packet);
    const auto got = writes();
    ASSERT_EQ(got.size(), c.writes);
    std::vector<Bytes> all;
    for (const auto& w : got) all.insert(all.end(), w.begin(), w.end());
    std::vector<Bytes> expected = flow;
    expected.push_back(c.packet);
    EXPECT_EQ(all, expected);
    EXPECT_EQ(got[0].size(), c.writes == 1 ? 4u : 3u);
  }
}

// What the device is told: a TCP train of the first segment's size, its checksum to complete from
// the TCP header on, whose field holds the pseudo-header's sum (not complemented) as the kernel's
// own partial checksums do; the train's IPv4 header is whole and sound.
TEST_F(TrainWriter, ATrainCarriesThePseudoHeaderSumForTheDeviceToComplete) {
  const std::vector<Bytes> segments = kernelSegments(payloadOf(5000, 6), 1348, kAck);
  for (const Bytes& s : segments) write(s);
  const std::vector<Bytes> raw = rawWrites();
  ASSERT_EQ(raw.size(), 1u);
  ASSERT_GT(raw[0].size(), kTunOffloadHeader);
  TunOffloadHeader h;
  std::memcpy(&h, raw[0].data(), sizeof h);
  EXPECT_EQ(h.flags, kTunNeedsChecksum);
  EXPECT_EQ(h.gsoType, kTunGsoTcpV4);
  EXPECT_EQ(h.gsoSize, 1348);
  EXPECT_EQ(h.headerLength, segments[0].size() - 1348);
  EXPECT_EQ(h.csumStart, kIp);
  EXPECT_EQ(h.csumOffset, 16);
  const Bytes train(raw[0].begin() + kTunOffloadHeader, raw[0].end());
  EXPECT_EQ(get16(train, 2), train.size());
  EXPECT_TRUE(ipChecksumRight(train));
  EXPECT_EQ(get16(train, kIp + 16), referenceChecksum(Bytes{}, 0, 0, pseudoSum(train, 6)));
}

// A train the device refuses (here: too large a message for it) is written again as its segments,
// one by one, each as it came; the failure is logged once.
TEST_F(TrainWriter, ATrainTheDeviceRefusesIsWrittenAsItsSegments) {
  const int size = 4096;  // messages of at most about 8 KiB
  ASSERT_EQ(::setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  std::vector<Bytes> got;
  std::thread device([this, &got] {
    Bytes buf(kTunOffloadReadSize);
    for (;;) {
      const ssize_t n = ::recv(fds_[1], buf.data(), buf.size(), 0);
      if (n <= 0) return;
      got.emplace_back(buf.begin(), buf.begin() + n);
    }
  });
  edge_test::LogCapture log;
  const std::vector<Bytes> segments = kernelSegments(payloadOf(1348 * 9, 5), 1348, kAck);
  for (const Bytes& s : segments) write(s);
  writer_.flush();
  ::shutdown(fds_[0], SHUT_WR);
  device.join();
  ASSERT_EQ(got.size(), segments.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cut(got[i]), std::vector<Bytes>{segments[i]});
  }
  EXPECT_EQ(log.count(std::string("TUN device: a train of TCP segments (its segments are written one by one) could not be "
                                  "written (") + std::strerror(EMSGSIZE) + ")"), 1);
}

// A flow of its own: the segments moved to another source port, their checksums made anew.
std::vector<Bytes> onPort(std::vector<Bytes> segments, uint16_t port) {
  for (Bytes& s : segments) {
    put16(s, kIp, port);
    put16(s, kIp + 16, 0);
    put16(s, kIp + 16, static_cast<uint16_t>(~referenceChecksum(s, kIp, s.size(), pseudoSum(s, 6))));
  }
  return segments;
}

// Each write cut back into its packets, then all of them one after another.
std::vector<Bytes> flattened(const std::vector<std::vector<Bytes>>& writes) {
  std::vector<Bytes> all;
  for (const auto& w : writes) all.insert(all.end(), w.begin(), w.end());
  return all;
}

// The packets of one flow (source port) among them, in the order they came.
std::vector<Bytes> ofPort(const std::vector<Bytes>& packets, uint16_t port) {
  std::vector<Bytes> out;
  for (const Bytes& p : packets) {
    if (p.size() >= kIp + 2 && p[9] == 6 && get16(p, kIp) == port) out.push_back(p);
  }
  return out;
}

// Flows interleaved segment by segment, as a batch from the access point carries them: each leaves
// as one train, in the order the trains were started, and cuts back into its own segments.
TEST_F(TrainWriter, InterleavedFlowsLeaveAsOneTrainEachThatCutsBackIntoTheirSegments) {
  std::vector<std::vector<Bytes>> flows;
  for (int f = 0; f < TunTrainWriter::kFlows; ++f) {
    flows.push_back(onPort(kernelSegments(payloadOf(1348 * 4 - 100, static_cast<unsigned>(f)), 1348, kAck | kPsh),
                           static_cast<uint16_t>(41000 + f)));
  }
  for (size_t i = 0; i < flows[0].size(); ++i) {
    for (const auto& flow : flows) write(flow[i]);
  }
  const auto got = writes();
  ASSERT_EQ(got.size(), flows.size());
  for (size_t f = 0; f < flows.size(); ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(got[f], flows[f]);
  }
}

// What may not join passes the trains at once, unless it belongs to a held flow: then it goes after
// that flow's train, and the flow's next segments start a new one.
TEST_F(TrainWriter, PacketsThatMayNotJoinPassAloneAndKeepTheirPlaceInTheirFlow) {
  const std::vector<Bytes> a = onPort(kernelSegments(payloadOf(1348 * 4, 1), 1348, kAck), 42001);
  const std::vector<Bytes> b = onPort(kernelSegments(payloadOf(1348 * 4, 2), 1348, kAck), 42002);
  Segment ack;  // a pure acknowledgement of flow a
  ack.srcPort = 42001;
  const Bytes pureAck = ack.bytes();
  Bytes udp = Segment{}.bytes();  // another protocol
  udp[9] = 17;
  put16(udp, 10, 0);
  put16(udp, 10, static_cast<uint16_t>(~referenceChecksum(udp, 0, kIp)));
  const std::vector<const Bytes*> order = {&a[0], &b[0], &a[1], &udp, &b[1], &pureAck, &b[2], &a[2], &a[3], &b[3]};
  for (const Bytes* p : order) write(*p);
  const auto got = writes();
  const std::vector<std::vector<Bytes>> expected = {
      {udp}, {a[0], a[1]}, {pureAck}, {b[0], b[1], b[2], b[3]}, {a[2], a[3]}};
  EXPECT_EQ(got, expected);
}

// More flows than trains held: the train held longest goes to make room; every packet arrives
// once, each flow's in its order.
TEST_F(TrainWriter, MoreFlowsThanPlacesLoseNothingAndKeepEachFlowsOrder) {
  constexpr int kMany = TunTrainWriter::kFlows + 3;
  std::vector<std::vector<Bytes>> flows;
  for (int f = 0; f < kMany; ++f) {
    flows.push_back(onPort(kernelSegments(payloadOf(1348 * 3, static_cast<unsigned>(f + 9)), 1348, kAck),
                           static_cast<uint16_t>(43000 + f)));
  }
  for (size_t i = 0; i < flows[0].size(); ++i) {
    for (const auto& flow : flows) write(flow[i]);
  }
  const std::vector<Bytes> all = flattened(writes());
  EXPECT_EQ(all.size(), static_cast<size_t>(kMany) * flows[0].size());
  for (int f = 0; f < kMany; ++f) {
    SCOPED_TRACE(f);
    EXPECT_EQ(ofPort(all, static_cast<uint16_t>(43000 + f)), flows[static_cast<size_t>(f)]);
  }
}

TEST_F(TrainWriter, ATrainEndsAfterAShortOrPushedSegmentAndPacketsForAPlainDeviceGoAtOnce) {
  // A short segment or PSH ends a train: the next flow's segments start a new one.
  const std::vector<Bytes> first = kernelSegments(payloadOf(2000, 1), 1348, kAck | kPsh);
  std::vector<Bytes> second = kernelSegments(payloadOf(2696, 2), 1348, kAck);
  for (Bytes& s : second) {
    put32(s, kIp + 4, get32(s, kIp + 4) + 2000);
    put16(s, kIp + 16, 0);
    put16(s, kIp + 16, static_cast<uint16_t>(~referenceChecksum(s, kIp, s.size(), pseudoSum(s, 6))));
  }
  for (const Bytes& s : first) write(s);
  for (const Bytes& s : second) write(s);
  const auto got = writes();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], first);
  EXPECT_EQ(got[1].size(), 2u);

  // A device without the header gets every packet as it is, at once.
  for (const Bytes& s : first) write(s, false);
  Bytes buf(4096);
  for (const Bytes& s : first) {
    const ssize_t n = ::recv(fds_[1], buf.data(), buf.size(), MSG_DONTWAIT);
    ASSERT_EQ(n, static_cast<ssize_t>(s.size()));
    EXPECT_TRUE(std::equal(s.begin(), s.end(), buf.begin()));
  }
}

}  // namespace
