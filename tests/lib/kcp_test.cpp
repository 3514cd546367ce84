// The KCP engine: its segment format byte by byte, and two engines exchanging a stream over a scripted
// link that loses, reorders and duplicates datagrams, on a virtual millisecond clock.
#include "ikcp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

struct WireSegment {
  IUINT32 conv, ts, sn, una, len;
  IUINT8 cmd, frg;
  IUINT16 wnd;
  std::string data;
};

IUINT32 le32(const std::string& b, size_t at) {
  return static_cast<IUINT32>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 |
                              static_cast<uint8_t>(b[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24);
}

// Splits a datagram into its segments, reading the header as the format lays it out.
std::vector<WireSegment> parseDatagram(const std::string& d) {
  std::vector<WireSegment> out;
  size_t at = 0;
  while (at + IKCP_OVERHEAD <= d.size()) {
    WireSegment s;
    s.conv = le32(d, at);
    s.cmd = static_cast<uint8_t>(d[at + 4]);
    s.frg = static_cast<uint8_t>(d[at + 5]);
    s.wnd = static_cast<IUINT16>(static_cast<uint8_t>(d[at + 6]) | static_cast<uint8_t>(d[at + 7]) << 8);
    s.ts = le32(d, at + 8);
    s.sn = le32(d, at + 12);
    s.una = le32(d, at + 16);
    s.len = le32(d, at + 20);
    EXPECT_LE(at + IKCP_OVERHEAD + s.len, d.size());
    s.data = d.substr(at + IKCP_OVERHEAD, s.len);
    at += IKCP_OVERHEAD + s.len;
    out.push_back(s);
  }
  EXPECT_EQ(at, d.size());
  return out;
}

std::string segmentBytes(IUINT32 conv, IUINT8 cmd, IUINT8 frg, IUINT16 wnd, IUINT32 ts, IUINT32 sn, IUINT32 una,
                         const std::string& data) {
  std::string b;
  auto put32 = [&b](IUINT32 v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
  };
  put32(conv);
  b.push_back(static_cast<char>(cmd));
  b.push_back(static_cast<char>(frg));
  b.push_back(static_cast<char>(wnd & 0xff));
  b.push_back(static_cast<char>(wnd >> 8));
  put32(ts);
  put32(sn);
  put32(una);
  put32(static_cast<IUINT32>(data.size()));
  return b + data;
}

// One engine and the datagrams it handed to its output.
struct Endpoint {
  explicit Endpoint(IUINT32 conv) : kcp(ikcp_create(conv, this)) {
    ikcp_setoutput(kcp, [](const char* buf, int len, ikcpcb*, void* user) {
      static_cast<Endpoint*>(user)->sent.emplace_back(buf, len);
      return 0;
    });
  }
  ~Endpoint() { ikcp_release(kcp); }
  std::vector<std::string> takeSent() { return std::exchange(sent, {}); }

  ikcpcb* kcp;
  std::vector<std::string> sent;
  std::vector<std::string> history;  // every datagram it sent over a Link, lost ones included
};

// What the link does with the n-th datagram in one direction.
struct Fate {
  int copies = 1;        // 0 drops it, 2 duplicates it
  IUINT32 extraDelay = 0;  // holds it back so later ones overtake it
};
using Script = std::function<Fate(size_t index, bool fromA)>;

// Two engines joined by a link with a fixed latency, both clocked every `tick` virtual ms.
class Link {
 public:
  explicit Link(Script script = {}, IUINT32 latency = 20) : script_(std::move(script)), latency_(latency) {}

  void step(IUINT32 tick) {
    now += tick;
    ikcp_update(a.kcp, now);
    ikcp_update(b.kcp, now);
    carry(a, true);
    carry(b, false);
    deliverDue();
  }

  IUINT32 now = 0;
  Endpoint a{0x0a000002}, b{0x0a000002};
  size_t datagramsFromA = 0, datagramsFromB = 0;

 private:
  struct InFlight {
    IUINT32 due;
    bool toB;
    std::string data;
  };

  void carry(Endpoint& from, bool fromA) {
    for (auto& d : from.takeSent()) {
      from.history.push_back(d);
      size_t& count = fromA ? datagramsFromA : datagramsFromB;
      const Fate fate = script_ ? script_(count, fromA) : Fate{};
      ++count;
      for (int c = 0; c < fate.copies; ++c) wire_.push_back({now + latency_ + fate.extraDelay, fromA, d});
    }
  }

  void deliverDue() {
    std::vector<InFlight> later;
    for (auto& f : wire_) {
      if (static_cast<IINT32>(now - f.due) < 0) {
        later.push_back(std::move(f));
        continue;
      }
      Endpoint& to = f.toB ? b : a;
      EXPECT_EQ(ikcp_input(to.kcp, f.data.data(), static_cast<long>(f.data.size())), 0);
    }
    wire_ = std::move(later);
  }

  Script script_;
  IUINT32 latency_;
  std::vector<InFlight> wire_;
};

std::string pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
  return s;
}

// Reads everything ready at `to` into `got`.
void drain(ikcpcb* to, std::string& got) {
  char buf[8192];
  for (int n; (n = ikcp_recv(to, buf, sizeof buf)) > 0;) got.append(buf, n);
}

// The tunnel's settings: nodelay RTO, 1 ms clock, fast resend after 2, no congestion window, stream.
void tunnelSettings(ikcpcb* kcp) {
  ikcp_nodelay(kcp, 1, 1, 2, 1);
  ikcp_wndsize(kcp, 2048, 2048);
  kcp->interval = 1;
  kcp->stream = 1;
  kcp->rx_minrto = 3000;
}

TEST(KcpWireFormat, EncodesAndDecodesTheHeaderFieldByField) {
  Endpoint e(0x11223344);
  ikcp_update(e.kcp, 1000);

  // A hand-built data segment from the peer.
  const std::string push = segmentBytes(0x11223344, IKCP_CMD_PUSH, 0, 0x0102, 0xA0B0C0D0, 0, 0, "hello");
  ASSERT_EQ(push.size(), 29u);
  EXPECT_EQ(push.substr(0, 8), std::string("\x44\x33\x22\x11\x51\x00\x02\x01", 8));
  ASSERT_EQ(ikcp_input(e.kcp, push.data(), static_cast<long>(push.size())), 0);
  EXPECT_EQ(e.kcp->rmt_wnd, 0x0102u);
  EXPECT_EQ(e.kcp->rcv_nxt, 1u);
  EXPECT_EQ(ikcp_peeksize(e.kcp), 5);

  // Our acknowledgement and a data segment of ours share one datagram.
  ASSERT_EQ(ikcp_send(e.kcp, "abc", 3), 3);
  ikcp_update(e.kcp, 1000 + e.kcp->interval);
  const auto sent = e.takeSent();
  ASSERT_EQ(sent.size(), 1u);
  const std::string& d = sent[0];
  ASSERT_EQ(d.size(), 2u * IKCP_OVERHEAD + 3);
  // ACK: conv LE, cmd 82, frg 0, wnd 127 (one message waits unread), ts echoed, sn 0, una 1, len 0.
  EXPECT_EQ(d.substr(0, 24), std::string("\x44\x33\x22\x11\x52\x00\x7f\x00"
                                         "\xd0\xc0\xb0\xa0"
                                         "\x00\x00\x00\x00"
                                         "\x01\x00\x00\x00"
                                         "\x00\x00\x00\x00",
                                         24));
  const auto segs = parseDatagram(d);
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[1].cmd, IKCP_CMD_PUSH);
  EXPECT_EQ(segs[1].conv, 0x11223344u);
  EXPECT_EQ(segs[1].frg, 0);
  EXPECT_EQ(segs[1].wnd, 127);
  EXPECT_EQ(segs[1].ts, 1000 + e.kcp->interval);
  EXPECT_EQ(segs[1].sn, 0u);
  EXPECT_EQ(segs[1].una, 1u);
  EXPECT_EQ(segs[1].data, "abc");

  char buf[16];
  EXPECT_EQ(ikcp_recv(e.kcp, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
}

TEST(KcpWireFormat, RefusesForeignShortTruncatedAndUnknownSegments) {
  Endpoint e(7);
  const std::string good = segmentBytes(7, IKCP_CMD_PUSH, 0, 32, 0, 0, 0, "data");
  const struct {
    std::string datagram;
    int result;
  } cases[] = {
      {segmentBytes(8, IKCP_CMD_PUSH, 0, 32, 0, 0, 0, "data"), -1},  // another conversation
      {good.substr(0, IKCP_OVERHEAD - 1), -1},                       // shorter than a header
      {good.substr(0, good.size() - 1), -2},                         // len runs past the datagram
      {segmentBytes(7, 80, 0, 32, 0, 0, 0, ""), -3},                 // no such command
  };
  for (const auto& c : cases) EXPECT_EQ(ikcp_input(e.kcp, c.datagram.data(), static_cast<long>(c.datagram.size())), c.result);
  EXPECT_EQ(ikcp_input(e.kcp, nullptr, 100), -1);
  EXPECT_EQ(e.kcp->rcv_nxt, 0u);
  EXPECT_EQ(ikcp_getconv(good.data()), 7u);
}

// An acknowledgement may echo any timestamp: one from the far past gives a round trip near the
// clock's whole range, which must bound the time-out instead of overflowing the estimate.
TEST(KcpWireFormat, AcknowledgementsWithFarPastTimestampsBoundTheTimeOut) {
  Endpoint e(7);
  ikcp_update(e.kcp, 0x7ffffff0);
  const std::string ack = segmentBytes(7, IKCP_CMD_ACK, 0, 32, 0, 0, 0, "");
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(ikcp_input(e.kcp, ack.data(), static_cast<long>(ack.size())), 0);
    EXPECT_EQ(e.kcp->rx_rto, 60000);
    EXPECT_GT(e.kcp->rx_srtt, 0);
    EXPECT_GE(e.kcp->rx_rttval, 0);
  }
}

TEST(KcpDefaults, MatchTheReferenceEngine) {
  Endpoint e(1);
  ikcpcb* k = e.kcp;
  EXPECT_EQ(k->mtu, 1400u);
  EXPECT_EQ(k->mss, 1376u);
  EXPECT_EQ(k->interval, 100u);
  EXPECT_EQ(k->snd_wnd, 32u);
  EXPECT_EQ(k->rcv_wnd, 128u);
  EXPECT_EQ(k->rmt_wnd, 128u);
  EXPECT_EQ(k->rx_rto, 200);
  EXPECT_EQ(k->rx_minrto, 100);
  EXPECT_EQ(k->ssthresh, 2u);
  EXPECT_EQ(k->dead_link, 20u);
  EXPECT_EQ(k->fastlimit, 5);
  EXPECT_EQ(k->stream, 0);

  ikcp_nodelay(k, 1, 1, 2, 1);
  EXPECT_EQ(k->rx_minrto, 30);
  EXPECT_EQ(k->interval, 10u);  // the clock has a 10 ms floor here
  EXPECT_EQ(k->fastresend, 2);
  EXPECT_EQ(k->nocwnd, 1);
  ikcp_wndsize(k, 2048, 64);
  EXPECT_EQ(k->snd_wnd, 2048u);
  EXPECT_EQ(k->rcv_wnd, 128u);  // never below the largest message
  EXPECT_EQ(ikcp_setmtu(k, 40), -1);
  EXPECT_EQ(ikcp_setmtu(k, 576), 0);
  EXPECT_EQ(k->mss, 552u);
}

struct Mode {
  const char* name;
  bool tunnel;  // the tunnel's settings, else the defaults in message mode
};

class KcpDelivery : public ::testing::TestWithParam<Mode> {};

TEST_P(KcpDelivery, StreamArrivesInOrderDespiteLossReorderingAndDuplication) {
  // Every 7th datagram lost, every 5th twice, every 11th 35 ms late, in both directions.
  Link link([](size_t i, bool) {
    Fate f;
    if (i % 7 == 3) f.copies = 0;
    else if (i % 5 == 1) f.copies = 2;
    if (i % 11 == 4) f.extraDelay = 35;
    return f;
  });
  if (GetParam().tunnel) {
    tunnelSettings(link.a.kcp);
    tunnelSettings(link.b.kcp);
  }

  std::string expected, got;
  for (unsigned m = 0; m < 400; ++m) {
    const std::string msg = pattern(1 + (m * 389) % 1500, m);
    expected += msg;
    ASSERT_GE(ikcp_send(link.a.kcp, msg.data(), static_cast<int>(msg.size())), 0);
  }
  const IUINT32 tick = GetParam().tunnel ? 5 : 10;
  for (int steps = 0; got.size() < expected.size() && steps < 200000; ++steps) {
    link.step(tick);
    drain(link.b.kcp, got);
    ASSERT_TRUE(got.compare(0, got.size(), expected, 0, got.size()) == 0) << "out of order or corrupted";
  }
  EXPECT_EQ(got.size(), expected.size());
  // Everything acknowledged once the last acks got through.
  for (int steps = 0; ikcp_waitsnd(link.a.kcp) > 0 && steps < 20000; ++steps) link.step(tick);
  EXPECT_EQ(ikcp_waitsnd(link.a.kcp), 0);
  EXPECT_GT(link.a.kcp->xmit + 0u, 0u);  // the losses did cost retransmissions
}

INSTANTIATE_TEST_SUITE_P(Settings, KcpDelivery, ::testing::Values(Mode{"Defaults", false}, Mode{"Tunnel", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KcpWindow, SenderStopsAtAFullReceiveWindowProbesItAndResumes) {
  Link link;
  const int messages = 300;
  for (int m = 0; m < messages; ++m) {
    const std::string msg = pattern(100, m);
    ASSERT_EQ(ikcp_send(link.a.kcp, msg.data(), 100), 100);
  }
  // The receiver does not read: its 128-segment window fills and the sender halts.
  bool sawProbe = false;
  for (int steps = 0; steps < 1000; ++steps) {  // 10 s: beyond the 7 s wait before a window probe
    link.step(10);
    EXPECT_LE(link.a.kcp->snd_nxt - link.a.kcp->snd_una, link.a.kcp->snd_wnd);
  }
  EXPECT_EQ(link.b.kcp->nrcv_que, 128u);
  EXPECT_EQ(ikcp_waitsnd(link.a.kcp), messages - 128);
  EXPECT_EQ(link.a.kcp->rmt_wnd, 0u);

  // From here the sender asks for the window at its probe time.
  link.a.history.clear();
  for (int steps = 0; steps < 800 && !sawProbe; ++steps) {
    link.step(10);
    for (const auto& d : link.a.history)
      for (const auto& s : parseDatagram(d)) sawProbe |= s.cmd == IKCP_CMD_WASK;
    link.a.history.clear();
  }
  EXPECT_TRUE(sawProbe);

  // Reading reopens the window; the receiver tells the sender and the rest arrives in order.
  std::string got, expected;
  for (int m = 0; m < messages; ++m) expected += pattern(100, m);
  for (int steps = 0; got.size() < expected.size() && steps < 5000; ++steps) {
    drain(link.b.kcp, got);
    link.step(10);
  }
  drain(link.b.kcp, got);
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);

  // A message needs fewer than 128 fragments.
  const std::string big(127 * link.a.kcp->mss, 'x');
  EXPECT_EQ(ikcp_send(link.a.kcp, big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
  const std::string tooBig(127 * link.a.kcp->mss + 1, 'x');
  EXPECT_EQ(ikcp_send(link.a.kcp, tooBig.data(), static_cast<int>(tooBig.size())), -2);
}

// The sequence numbers a flush acknowledges.
std::vector<IUINT32> acknowledged(Endpoint& e) {
  ikcp_flush(e.kcp);
  std::vector<IUINT32> sns;
  for (const auto& d : e.takeSent())
    for (const auto& s : parseDatagram(d))
      if (s.cmd == IKCP_CMD_ACK) sns.push_back(s.sn);
  return sns;
}

// A data segment is acknowledged only when it is kept: the last one inside the receive window is,
// the first one past it is neither kept nor acknowledged (its sender must send it again).
TEST(KcpWindow, OnlySegmentsInsideTheReceiveWindowAreAcknowledged) {
  Endpoint e(7);
  ikcp_update(e.kcp, 1000);
  const IUINT32 wnd = e.kcp->rcv_wnd;
  for (IUINT32 sn : {wnd, wnd - 1}) {
    const std::string push = segmentBytes(7, IKCP_CMD_PUSH, 0, 32, 500, sn, 0, pattern(10, sn));
    ASSERT_EQ(ikcp_input(e.kcp, push.data(), static_cast<long>(push.size())), 0);
  }
  EXPECT_EQ(e.kcp->nrcv_buf, 1u);
  EXPECT_EQ(acknowledged(e), std::vector<IUINT32>{wnd - 1});
}

// In-order segments move to the receive queue only while it holds fewer than the window; the next
// window's worth waits in the reorder buffer, and what lies beyond is not acknowledged. Reading makes
// room again, and everything kept arrives in order.
TEST(KcpWindow, TheReceiveQueueHoldsAtMostTheWindow) {
  Endpoint e(7);
  ikcp_update(e.kcp, 1000);
  const IUINT32 wnd = e.kcp->rcv_wnd;
  std::string sent;
  for (IUINT32 sn = 0; sn < 3 * wnd; ++sn) {
    const std::string data = pattern(10, sn);
    if (sn < 2 * wnd) sent += data;
    const std::string push = segmentBytes(7, IKCP_CMD_PUSH, 0, 32, 500, sn, 0, data);
    ASSERT_EQ(ikcp_input(e.kcp, push.data(), static_cast<long>(push.size())), 0);
  }
  EXPECT_EQ(e.kcp->nrcv_que, wnd);
  EXPECT_EQ(e.kcp->nrcv_buf, wnd);
  EXPECT_EQ(e.kcp->rcv_nxt, wnd);
  const std::vector<IUINT32> acks = acknowledged(e);
  ASSERT_EQ(acks.size(), 2u * wnd);
  EXPECT_EQ(acks.back(), 2 * wnd - 1);

  std::string got;
  drain(e.kcp, got);
  EXPECT_EQ(e.kcp->rcv_nxt, 2 * wnd);
  EXPECT_TRUE(got == sent);
}

// Sends five messages in five datagrams with the first one lost, and reports when segment 0 goes out
// again and whether that was a time-out retransmission.
struct Resend {
  bool resent = false;
  IUINT32 xmitAtResend = 0;
  IUINT32 at = 0;
};

Resend firstSegmentResend(int fastresend) {
  Link link([](size_t i, bool fromA) { return Fate{fromA && i == 0 ? 0 : 1, 0}; }, 5);
  ikcp_nodelay(link.a.kcp, 1, 10, fastresend, 1);
  ikcp_nodelay(link.b.kcp, 1, 10, fastresend, 1);
  Resend r;
  for (int m = 0; m < 5; ++m) {
    ikcp_send(link.a.kcp, "segment", 7);
    link.step(10);
  }
  EXPECT_EQ(link.datagramsFromA, 5u);  // one data segment each, the first one lost
  link.a.history.clear();
  for (int steps = 0; steps < 100 && !r.resent; ++steps) {
    link.step(10);
    for (const auto& d : link.a.history)
      for (const auto& s : parseDatagram(d))
        if (s.cmd == IKCP_CMD_PUSH && s.sn == 0) r = {true, link.a.kcp->xmit, link.now};
    link.a.history.clear();
  }
  return r;
}

TEST(KcpFastResend, DuplicateAcknowledgementsResendALostSegmentBeforeItsTimeOut) {
  const Resend fast = firstSegmentResend(2);
  ASSERT_TRUE(fast.resent);
  EXPECT_EQ(fast.xmitAtResend, 0u) << "sent again by the time-out, not by the skipped acknowledgements";

  const Resend slow = firstSegmentResend(0);
  ASSERT_TRUE(slow.resent);
  EXPECT_EQ(slow.xmitAtResend, 1u);  // without fast resend only the time-out sends it again
  EXPECT_LT(fast.at, slow.at);
}

TEST(KcpRetransmission, TimeOutsBackOffByTheNodelayRuleUntilTheLinkIsDead) {
  // Nothing gets through: segment 0 goes out again at each time-out. The gaps between its sends
  // follow the rule of each nodelay setting (the initial RTO is 200 ms; without nodelay the first
  // time-out waits an eighth longer and each one doubles, nodelay 1 grows it by half, nodelay 2 by
  // half the smoothed RTO).
  const struct {
    int nodelay;
    std::vector<IUINT32> gaps;
  } cases[] = {
      {0, {225, 400, 800, 1600}},
      {1, {200, 300, 450, 675}},
      {2, {200, 300, 400, 500}},
  };
  for (const auto& c : cases) {
    Link link([](size_t, bool) { return Fate{0, 0}; });
    ikcp_nodelay(link.a.kcp, c.nodelay, -1, 0, 1);
    link.a.kcp->interval = 1;
    link.a.kcp->dead_link = 8;  // the default 20 takes hours of doubling
    ikcp_send(link.a.kcp, "x", 1);
    std::vector<IUINT32> sends;
    while (link.a.kcp->state == 0 && link.now < 100000) {
      link.step(1);
      for (const auto& d : link.a.history)
        for (const auto& s : parseDatagram(d))
          if (s.cmd == IKCP_CMD_PUSH) sends.push_back(link.now);
      link.a.history.clear();
    }
    ASSERT_GT(sends.size(), c.gaps.size());
    std::vector<IUINT32> gaps;
    for (size_t i = 1; i <= c.gaps.size(); ++i) gaps.push_back(sends[i] - sends[i - 1]);
    EXPECT_EQ(gaps, c.gaps) << "nodelay " << c.nodelay;
    EXPECT_EQ(link.a.kcp->state, 0xffffffffu);  // dead once a segment went out dead_link times
    EXPECT_EQ(sends.size(), link.a.kcp->dead_link);
  }
}

TEST(KcpRetransmission, MinimumRtoHoldsOffTimeOutsOnAFastLink) {
  Link link;
  tunnelSettings(link.a.kcp);
  tunnelSettings(link.b.kcp);
  ikcp_send(link.a.kcp, "ping", 4);
  for (int steps = 0; steps < 100; ++steps) link.step(1);
  EXPECT_GT(link.a.kcp->rx_srtt, 0);
  EXPECT_LT(link.a.kcp->rx_srtt, 100);  // about the 40 ms round trip
  EXPECT_EQ(link.a.kcp->rx_rto, 3000);
}

TEST(KcpStreamMode, JoinsSmallWritesAndSplitsLargeOnesIntoFullSegments) {
  Link link;
  ikcp_nodelay(link.a.kcp, 0, 10, 0, 1);  // no slow start: everything leaves in the first flush
  link.a.kcp->stream = 1;
  const std::string big = pattern(3000, 1);
  EXPECT_EQ(ikcp_send(link.a.kcp, "abc", 3), 3);
  EXPECT_EQ(ikcp_send(link.a.kcp, "defg", 4), 4);
  EXPECT_EQ(link.a.kcp->nsnd_que, 1u);  // joined into one segment
  EXPECT_EQ(ikcp_send(link.a.kcp, big.data(), 3000), 3000);
  EXPECT_EQ(link.a.kcp->nsnd_que, 3u);  // topped up to the mss, then 1376 and 255

  link.step(10);
  std::vector<size_t> lengths;
  for (const auto& d : link.a.history)
    for (const auto& s : parseDatagram(d))
      if (s.cmd == IKCP_CMD_PUSH) {
        lengths.push_back(s.len);
        EXPECT_EQ(s.frg, 0);
      }
  EXPECT_EQ(lengths, (std::vector<size_t>{1376, 1376, 255}));

  std::string got;
  for (int steps = 0; got.size() < 3007 && steps < 100; ++steps) {
    link.step(10);
    char buf[2048];
    for (int n; (n = ikcp_recv(link.b.kcp, buf, sizeof buf)) > 0;) {
      EXPECT_LE(n, 1376);  // a stream hands out a segment at a time
      got.append(buf, n);
    }
  }
  EXPECT_TRUE(got == "abcdefg" + big);
}

// A null buffer queues zero bytes, also where a stream tops up its last segment.
TEST(KcpStreamMode, ANullBufferQueuesZeroBytes) {
  Link link;
  ikcp_nodelay(link.a.kcp, 0, 10, 0, 1);
  link.a.kcp->stream = 1;
  EXPECT_EQ(ikcp_send(link.a.kcp, "ab", 2), 2);
  EXPECT_EQ(ikcp_send(link.a.kcp, nullptr, 3000), 3000);
  EXPECT_EQ(ikcp_send(link.a.kcp, "cd", 2), 2);
  std::string got;
  for (int steps = 0; got.size() < 3004 && steps < 100; ++steps) {
    link.step(10);
    drain(link.b.kcp, got);
  }
  EXPECT_TRUE(got == "ab" + std::string(3000, '\0') + "cd");

  link.a.kcp->stream = 0;
  link.b.kcp->stream = 0;
  EXPECT_EQ(ikcp_send(link.a.kcp, nullptr, 10), 10);
  got.clear();
  for (int steps = 0; got.empty() && steps < 100; ++steps) {
    link.step(10);
    drain(link.b.kcp, got);
  }
  EXPECT_TRUE(got == std::string(10, '\0'));
}

TEST(KcpMessageMode, KeepsMessageBoundariesAcrossFragments) {
  Link link;
  ikcp_nodelay(link.a.kcp, 0, 10, 0, 1);
  const std::string big = pattern(3000, 2);
  EXPECT_EQ(ikcp_send(link.a.kcp, "abc", 3), 3);
  EXPECT_EQ(ikcp_send(link.a.kcp, big.data(), 3000), 3000);
  EXPECT_EQ(link.a.kcp->nsnd_que, 4u);
  link.step(10);
  std::vector<int> fragments;
  for (const auto& d : link.a.history)
    for (const auto& s : parseDatagram(d))
      if (s.cmd == IKCP_CMD_PUSH) fragments.push_back(s.frg);
  EXPECT_EQ(fragments, (std::vector<int>{0, 2, 1, 0}));

  for (int steps = 0; steps < 10; ++steps) link.step(10);
  char buf[4096];
  EXPECT_EQ(ikcp_recv(link.b.kcp, buf, sizeof buf), 3);
  EXPECT_EQ(ikcp_peeksize(link.b.kcp), 3000);
  EXPECT_EQ(ikcp_recv(link.b.kcp, buf, 2999), -3);
  EXPECT_EQ(ikcp_recv(link.b.kcp, buf, -4096), 3000);  // a peek leaves it queued
  EXPECT_EQ(ikcp_recv(link.b.kcp, buf, sizeof buf), 3000);
  EXPECT_TRUE(std::string(buf, 3000) == big);
  EXPECT_EQ(ikcp_recv(link.b.kcp, buf, sizeof buf), -1);
}

TEST(KcpClock, CheckNamesTheNextUpdateTime) {
  Endpoint e(1);
  EXPECT_EQ(ikcp_check(e.kcp, 500), 500u);  // never updated: now
  ikcp_update(e.kcp, 1000);
  EXPECT_EQ(ikcp_check(e.kcp, 1000), 1100u);  // next flush, one interval on
  ikcp_send(e.kcp, "x", 1);
  ikcp_update(e.kcp, 1100);  // sent; resend due at 1100 + rto 200 + rto/8
  EXPECT_EQ(ikcp_check(e.kcp, 1150), 1200u);
  EXPECT_EQ(ikcp_check(e.kcp, 1200), 1200u);
  EXPECT_EQ(ikcp_check(e.kcp, 1000 + 20000), 21000u);  // a clock jump: at once
}

}  // namespace
