// The TUN device's segmentation offload: reads that stand for trains of TCP segments are cut into
// exactly the segments the kernel would have sent, checksums left to the device are completed, and
// consecutive segments of one flow on their way into the device are joined into trains that cut
// back into the very same packets.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dataplane/tun_offload.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The Internet checksum the plain way (RFC 1071): big-endian 16-bit words, an odd byte padded.
uint16_t referenceChecksum(const Bytes& data, size_t from, size_t to, uint32_t sum = 0) {
  for (size_t i = from; i < to; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | (i + 1 < to ? data[i + 1] : 0));
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}
uint16_t get16(const Bytes& p, size_t at) { return static_cast<uint16_t>(p[at] << 8 | p[at + 1]); }
uint32_t get32(const Bytes& p, size_t at) { return static_cast<uint32_t>(get16(p, at)) << 16 | get16(p, at + 2); }
void put16(Bytes& p, size_t at, uint16_t v) {
  p[at] = static_cast<unsigned char>(v >> 8);
  p[at + 1] = static_cast<unsigned char>(v);
}
void put32(Bytes& p, size_t at, uint32_t v) {
  put16(p, at, static_cast<uint16_t>(v >> 16));
  put16(p, at + 2, static_cast<uint16_t>(v));
}

constexpr size_t kIp = 20;
constexpr unsigned char kAck = 0x10, kPsh = 0x08, kFin = 0x01, kCwr = 0x80, kSyn = 0x02;

uint32_t pseudoSum(const Bytes& p, unsigned protocol) {
  return static_cast<uint32_t>(get16(p, 12)) + get16(p, 14) + get16(p, 16) + get16(p, 18) + protocol +
         static_cast<uint32_t>(p.size() - kIp);
}
bool ipChecksumRight(const Bytes& p) { return referenceChecksum(p, 0, kIp) == 0xffff; }
bool transportChecksumRight(const Bytes& p, unsigned protocol) {
  return referenceChecksum(p, kIp, p.size(), pseudoSum(p, protocol)) == 0xffff;
}

// An IPv4 TCP packet with right checksums: 12 bytes of options (a timestamp, as Linux sends).
struct Segment {
  uint32_t seq = 1000;
  uint16_t id = 7;
  unsigned char flags = kAck;
  uint16_t srcPort = 40000;
  uint16_t window = 500;
  bool dontFragment = true;
  Bytes payload;

  Bytes bytes() const {
    Bytes p(kIp + 32 + payload.size());
    p[0] = 0x45;
    put16(p, 2, static_cast<uint16_t>(p.size()));
    put16(p, 4, id);
    p[6] = dontFragment ? 0x40 : 0;
    p[8] = 64;
    p[9] = 6;
    put32(p, 12, 0x0a630002);
    put32(p, 16, 0x0a630001);
    put16(p, kIp, srcPort);
    put16(p, kIp + 2, 5201);
    put32(p, kIp + 4, seq);
    put32(p, kIp + 8, 77777);
    p[kIp + 12] = 8 << 4;
    p[kIp + 13] = flags;
    put16(p, kIp + 14, window);
    const unsigned char options[12] = {1, 1, 8, 10, 0, 0, 0, 42, 0, 0, 0, 17};
    std::memcpy(&p[kIp + 20], options, sizeof options);
    std::copy(payload.begin(), payload.end(), p.begin() + kIp + 32);
    put16(p, 10, static_cast<uint16_t>(~referenceChecksum(p, 0, kIp)));
    put16(p, kIp + 16, static_cast<uint16_t>(~referenceChecksum(p, kIp, p.size(), pseudoSum(p, 6))));
    return p;
  }
};

Bytes payloadOf(size_t n, unsigned seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed * 31 + i * 7);
  return b;
}

// The segments the kernel makes of `payload` sent at once with this MSS.
std::vector<Bytes> kernelSegments(const Bytes& payload, size_t mss, unsigned char flags) {
  std::vector<Bytes> out;
  for (size_t off = 0, i = 0; off < payload.size() || out.empty(); off += mss, ++i) {
    Segment s;
    s.seq = 1000 + static_cast<uint32_t>(off);
    s.id = static_cast<uint16_t>(7 + i);
    const bool last = off + mss >= payload.size();
    s.flags = static_cast<unsigned char>(flags & ~(i > 0 ? kCwr : 0) & ~(last ? 0 : kFin | kPsh));
    s.payload.assign(payload.begin() + static_cast<long>(std::min(off, payload.size())),
                     payload.begin() + static_cast<long>(std::min(off + mss, payload.size())));
    out.push_back(s.bytes());
  }
  return out;
}

// What the kernel hands the reader for such a send: the header and one packet of the whole train,
// its TCP checksum field holding the pseudo-header's sum.
Bytes trainRead(const Bytes& payload, size_t mss, unsigned char flags) {
  Segment whole;
  whole.flags = flags;
  whole.payload = payload;
  Bytes p = whole.bytes();
  put16(p, kIp + 16, referenceChecksum(p, 0, 0, pseudoSum(p, 6)));
  TunOffloadHeader h{kTunNeedsChecksum, kTunGsoTcpV4, static_cast<uint16_t>(kIp + 32), static_cast<uint16_t>(mss), kIp, 16};
  Bytes read(sizeof h);
  std::memcpy(read.data(), &h, sizeof h);
  read.insert(read.end(), p.begin(), p.end());
  return read;
}

std::vector<Bytes> cut(const Bytes& read) {
  const TunOffloadRead r(reinterpret_cast<const char*>(read.data()), read.size());
  std::vector<Bytes> out;
  for (int i = 0; i < r.packets(); ++i) {
    Bytes p(1500);
    const int n = r.packet(i, reinterpret_cast<char*>(p.data()), p.size());
    EXPECT_GT(n, 0);
    p.resize(static_cast<size_t>(n > 0 ? n : 0));
    out.push_back(p);
  }
  return out;
}

TEST(TunOffload, ChecksumsMatchTheReferenceForEveryLengthAndStart) {
  const Bytes data = payloadOf(300, 3);
  for (size_t from : {0u, 2u, 4u, 6u, 10u}) {
    for (size_t n = 0; from + n <= data.size(); n += (n < 80 ? 1 : 37)) {
      const uint16_t ours = tunChecksumFold(tunChecksumAdd(0, data.data() + from, n));
      ASSERT_EQ(ours, referenceChecksum(data, from, from + n)) << "from " << from << " n " << n;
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
  // A UDP datagram of odd length whose checksum field holds the pseudo-header's sum.
  Bytes p(kIp + 8 + 33);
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
  const Bytes body = payloadOf(33, 5);
  std::copy(body.begin(), body.end(), p.begin() + kIp + 8);
  put16(p, kIp + 6, referenceChecksum(p, 0, 0, pseudoSum(p, 17)));
  TunOffloadHeader h{kTunNeedsChecksum, kTunGsoNone, 0, 0, kIp, 6};
  Bytes read(sizeof h);
  std::memcpy(read.data(), &h, sizeof h);
  read.insert(read.end(), p.begin(), p.end());

  const std::vector<Bytes> got = cut(read);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(transportChecksumRight(got[0], 17));
  EXPECT_TRUE(std::equal(got[0].begin() + kIp + 8, got[0].end(), body.begin()));

  // Without the flag the packet passes untouched.
  h.flags = 0;
  std::memcpy(read.data(), &h, sizeof h);
  EXPECT_EQ(cut(read), std::vector<Bytes>{p});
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
  // Every write so far, cut back into the packets it stands for.
  std::vector<std::vector<Bytes>> writes() {
    writer_.flush();
    std::vector<std::vector<Bytes>> out;
    Bytes buf(kTunOffloadReadSize);
    for (;;) {
      const ssize_t n = ::recv(fds_[1], buf.data(), buf.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      out.push_back(cut(Bytes(buf.begin(), buf.begin() + n)));
    }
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
