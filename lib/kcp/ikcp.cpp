/*
 * Implements the KCP protocol: reliable, ordered delivery over an unreliable datagram output.
 * ikcp_send cuts messages into segments on snd_queue. ikcp_flush, driven by ikcp_update on the
 * caller's clock, sends acknowledgements and window probes, moves segments into snd_buf within the
 * send, remote and congestion windows, and sends those new or due, packing segments into datagrams
 * of at most mtu bytes through the output callback. ikcp_input parses the peer's datagrams, drops
 * acknowledged segments, updates RTT and congestion state, and files data into rcv_buf.
 * Consecutive segments then move to rcv_queue, from which ikcp_recv reassembles messages by
 * fragment counts. All state lives in the calloc'd ikcpcb and nothing here takes a lock.
 */
#include "ikcp.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <list>
#include <new>
#include <vector>

namespace {

// Defaults and limits every KCP peer assumes.
constexpr IUINT32 kRtoNoDelay = 30;  // minimum RTO with nodelay
constexpr IUINT32 kRtoMin = 100;
constexpr IUINT32 kRtoDefault = 200;
constexpr IUINT32 kRtoMax = 60000;
constexpr IUINT32 kAskSend = 1;  // probe flags: ask the peer's window / tell ours
constexpr IUINT32 kAskTell = 2;
constexpr IUINT32 kWndSnd = 32;
constexpr IUINT32 kWndRcv = 128;  // also the fewest fragments a message may not reach
// Default mtu; the datagram buffer is sized for three times mtu plus one header.
constexpr IUINT32 kMtuDefault = 1400;
constexpr IUINT32 kInterval = 100;
// A segment transmitted this many times sets state to -1.
constexpr IUINT32 kDeadLink = 20;
constexpr IUINT32 kThreshInit = 2;
constexpr IUINT32 kThreshMin = 2;
constexpr IUINT32 kProbeInit = 7000;    // first window probe after 7 s of a closed window
constexpr IUINT32 kProbeLimit = 120000;  // probes back off to every 120 s
constexpr int kFastAckLimit = 5;

// Sequence numbers and clocks wrap at 2^32, so order is decided by the signed difference:
// timediff(1, 0xffffffff) is 2, meaning 1 is later.
IINT32 timediff(IUINT32 later, IUINT32 earlier) { return static_cast<IINT32>(later - earlier); }

// resendts, rto, fastack and xmit are the sender's bookkeeping and are never put on the wire.
struct Segment {
  IUINT32 conv = 0, cmd = 0, frg = 0, wnd = 0, ts = 0, sn = 0, una = 0;
  IUINT32 resendts = 0, rto = 0, fastack = 0, xmit = 0;
  std::vector<char> data;
};

char* put8(char* p, IUINT8 v) {
  *p = static_cast<char>(v);
  return p + 1;
}
char* put16(char* p, IUINT16 v) {
  p[0] = static_cast<char>(v & 0xff);
  p[1] = static_cast<char>(v >> 8);
  return p + 2;
}
// Wire integers are little-endian on any host: put32(0x01020304) writes bytes 04 03 02 01.
char* put32(char* p, IUINT32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return p + 4;
}
const char* get8(const char* p, IUINT8& v) {
  v = static_cast<IUINT8>(*p);
  return p + 1;
}
const char* get16(const char* p, IUINT16& v) {
  v = static_cast<IUINT16>(static_cast<IUINT8>(p[0]) | (static_cast<IUINT8>(p[1]) << 8));
  return p + 2;
}
// Rebuilds the value from the highest byte down, the inverse of put32.
const char* get32(const char* p, IUINT32& v) {
  v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<IUINT8>(p[i]);
  return p + 4;
}

// Header only; the caller copies the data after it.
char* encodeHeader(char* p, const Segment& s) {
  // Header layout 4+1+1+2+4+4+4+4 = 24 bytes: conv, cmd, frg, wnd, ts, sn, una, length; cmd and
  // frg are cut to 8 bits and wnd to 16.
  p = put32(p, s.conv);
  p = put8(p, static_cast<IUINT8>(s.cmd));
  p = put8(p, static_cast<IUINT8>(s.frg));
  p = put16(p, static_cast<IUINT16>(s.wnd));
  p = put32(p, s.ts);
  p = put32(p, s.sn);
  p = put32(p, s.una);
  return put32(p, static_cast<IUINT32>(s.data.size()));
}

}  // namespace

// ikcpcb is calloc'd, so it holds only a pointer to these lists; every move between lists adjusts
// the matching counter (nsnd_que, nsnd_buf, nrcv_buf, nrcv_que).
struct IKCPQUEUES {
  std::list<Segment> snd_queue;  // accepted by ikcp_send, not yet given a sequence number
  std::list<Segment> snd_buf;    // sent, waiting for acknowledgement, by sn
  std::list<Segment> rcv_buf;    // received out of order, by sn
  std::list<Segment> rcv_queue;  // in order, ready for ikcp_recv
};

namespace {

// The receive window left to advertise, 0 once rcv_queue holds rcv_wnd segments, which makes the
// peer stop sending and start probing.
IUINT32 unusedWindow(const ikcpcb* kcp) { return kcp->nrcv_que < kcp->rcv_wnd ? kcp->rcv_wnd - kcp->nrcv_que : 0; }

// Empty datagrams and a missing callback are skipped without error.
void output(ikcpcb* kcp, const char* data, int size) {
  if (size > 0 && kcp->output) kcp->output(data, size, kcp, kcp->user);
}

// Moves segments that are next in sequence from the reorder buffer to the receive queue.
void moveInOrder(ikcpcb* kcp) {
  auto& q = *kcp->queues;
  while (!q.rcv_buf.empty()) {
    Segment& s = q.rcv_buf.front();
    // Stops at a gap or when rcv_queue is full; ikcp_recv calls this again after draining, so the
    // held segments move on then.
    if (s.sn != kcp->rcv_nxt || kcp->nrcv_que >= kcp->rcv_wnd) break;
    q.rcv_queue.splice(q.rcv_queue.end(), q.rcv_buf, q.rcv_buf.begin());
    kcp->nrcv_buf--;
    kcp->nrcv_que++;
    kcp->rcv_nxt++;
  }
}

void shrinkBuffer(ikcpcb* kcp) {
  auto& buf = kcp->queues->snd_buf;
  // snd_una is the lowest sn still unacknowledged, or snd_nxt when nothing is in flight.
  kcp->snd_una = buf.empty() ? kcp->snd_nxt : buf.front().sn;
}

void updateRtt(ikcpcb* kcp, IINT32 rtt) {
  // The peer's echoed timestamp can put rtt anywhere up to the clock's range: the sums are taken in
  // 64 bits so that they cannot overflow, and every result stays within the range of its inputs.
  const int64_t sample = rtt;
  if (kcp->rx_srtt == 0) {
    // On the first sample rttval is half the RTT: rtt 80 gives srtt 80, rttval 40 and rto
    // 80+max(100,160) = 240 with the default interval.
    kcp->rx_srtt = rtt;
    kcp->rx_rttval = rtt / 2;
  } else {
    int64_t delta = sample - kcp->rx_srtt;
    if (delta < 0) delta = -delta;
    // rttval moves a quarter of the way toward |delta| and srtt an eighth of the way toward the
    // sample.
    kcp->rx_rttval = static_cast<IINT32>((3 * int64_t{kcp->rx_rttval} + delta) / 4);
    kcp->rx_srtt = static_cast<IINT32>((7 * int64_t{kcp->rx_srtt} + sample) / 8);
    if (kcp->rx_srtt < 1) kcp->rx_srtt = 1;
  }
  const int64_t rto = int64_t{kcp->rx_srtt} + std::max<int64_t>(kcp->interval, 4 * int64_t{kcp->rx_rttval});
  kcp->rx_rto = static_cast<IINT32>(std::clamp<int64_t>(rto, kcp->rx_minrto, kRtoMax));
}

// Drops the one sent segment the peer acknowledged.
void acknowledge(ikcpcb* kcp, IUINT32 sn) {
  // Only sn in [snd_una, snd_nxt) can be in flight; snd_buf is ordered by sn, so the scan stops
  // once it has passed sn.
  if (timediff(sn, kcp->snd_una) < 0 || timediff(sn, kcp->snd_nxt) >= 0) return;
  auto& buf = kcp->queues->snd_buf;
  for (auto it = buf.begin(); it != buf.end(); ++it) {
    if (it->sn == sn) {
      buf.erase(it);
      kcp->nsnd_buf--;
      break;
    }
    if (timediff(sn, it->sn) < 0) break;
  }
}

// Drops every sent segment below the peer's next expected sn.
void acknowledgeBelow(ikcpcb* kcp, IUINT32 una) {
  auto& buf = kcp->queues->snd_buf;
  // una is the peer's next expected sn, so every segment strictly before it has been delivered.
  while (!buf.empty() && timediff(una, buf.front().sn) > 0) {
    buf.pop_front();
    kcp->nsnd_buf--;
  }
}

// Segments below the highest acknowledged sn were skipped over once more, counted only for those
// sent no later than the acknowledged one (a resent segment is not blamed for acks of older sends).
void countSkips(ikcpcb* kcp, IUINT32 maxack, IUINT32 ts) {
  if (timediff(maxack, kcp->snd_una) < 0 || timediff(maxack, kcp->snd_nxt) >= 0) return;
  for (auto& s : kcp->queues->snd_buf) {
    if (timediff(maxack, s.sn) < 0) break;
    // fastack counts how many later acknowledgements skipped this segment; ikcp_flush resends it
    // early once the count reaches fastresend.
    if (maxack != s.sn && timediff(ts, s.ts) >= 0) s.fastack++;
  }
}

// Queues an (sn, ts) pair for the next flush. acklist grows to the next power of two of at least 8
// pairs, so the 9th pending ack grows it from 8 to 16.
void pushAck(ikcpcb* kcp, IUINT32 sn, IUINT32 ts) {
  if (kcp->ackcount + 1 > kcp->ackblock) {
    IUINT32 block = 8;
    while (block < kcp->ackcount + 1) block <<= 1;
    auto* list = static_cast<IUINT32*>(std::malloc(sizeof(IUINT32) * 2 * block));
    if (!list) return;  // the peer retransmits and we acknowledge then
    if (kcp->acklist) {
      std::memcpy(list, kcp->acklist, sizeof(IUINT32) * 2 * kcp->ackcount);
      std::free(kcp->acklist);
    }
    kcp->acklist = list;
    kcp->ackblock = block;
  }
  kcp->acklist[kcp->ackcount * 2] = sn;
  kcp->acklist[kcp->ackcount * 2 + 1] = ts;
  kcp->ackcount++;
}

// Files a received data segment into the reorder buffer, once, if it is inside the window.
void acceptData(ikcpcb* kcp, Segment&& seg) {
  // The window is [rcv_nxt, rcv_nxt+rcv_wnd): rcv_nxt 10 and rcv_wnd 128 accept sn 10 to 137.
  if (timediff(seg.sn, kcp->rcv_nxt + kcp->rcv_wnd) >= 0 || timediff(seg.sn, kcp->rcv_nxt) < 0) return;
  auto& buf = kcp->queues->rcv_buf;
  auto it = buf.end();
  // Scans from the tail, where in-order arrivals land, and inserts after the first smaller sn,
  // keeping rcv_buf sorted and free of duplicates.
  while (it != buf.begin()) {
    auto prev = std::prev(it);
    if (prev->sn == seg.sn) return;  // duplicate
    if (timediff(seg.sn, prev->sn) > 0) break;
    it = prev;
  }
  buf.insert(it, std::move(seg));
  kcp->nrcv_buf++;
  moveInOrder(kcp);
}

void growCongestionWindow(ikcpcb* kcp) {
  // Never grows past the peer's window. Below ssthresh it adds one segment per call (slow start:
  // cwnd 1 becomes 2). Afterwards incr grows by about mss*mss/incr plus mss/16, and cwnd follows
  // incr in whole segments.
  if (kcp->cwnd >= kcp->rmt_wnd) return;
  const IUINT32 mss = kcp->mss;
  if (kcp->cwnd < kcp->ssthresh) {
    kcp->cwnd++;
    kcp->incr += mss;
  } else {
    if (kcp->incr < mss) kcp->incr = mss;
    kcp->incr += (mss * mss) / kcp->incr + (mss / 16);
    if ((kcp->cwnd + 1) * mss <= kcp->incr) kcp->cwnd = (kcp->incr + mss - 1) / (mss > 0 ? mss : 1);
  }
  if (kcp->cwnd > kcp->rmt_wnd) {
    kcp->cwnd = kcp->rmt_wnd;
    kcp->incr = kcp->rmt_wnd * mss;
  }
}

// Appends one segment to the datagram being built, sending the datagram first when it would not fit.
char* appendSegment(ikcpcb* kcp, char* ptr, const Segment& s, bool withData) {
  const int used = static_cast<int>(ptr - kcp->buffer);
  const int need = IKCP_OVERHEAD + (withData ? static_cast<int>(s.data.size()) : 0);
  // A datagram that this segment would push past mtu is sent first and the buffer restarts, so
  // each datagram stays within mtu while each segment's data fits in mss.
  if (used + need > static_cast<int>(kcp->mtu)) {
    output(kcp, kcp->buffer, used);
    ptr = kcp->buffer;
  }
  ptr = encodeHeader(ptr, s);
  if (withData && !s.data.empty()) {
    std::memcpy(ptr, s.data.data(), s.data.size());
    ptr += s.data.size();
  }
  return ptr;
}

// While the peer advertises a zero window, waits 7000, then asks for its window and waits 10500,
// then 15750, each wait half as long again as the last, up to 120000. Any nonzero window resets
// the schedule.
void scheduleWindowProbe(ikcpcb* kcp) {
  if (kcp->rmt_wnd != 0) {
    kcp->ts_probe = 0;
    kcp->probe_wait = 0;
    return;
  }
  if (kcp->probe_wait == 0) {
    kcp->probe_wait = kProbeInit;
    kcp->ts_probe = kcp->current + kcp->probe_wait;
  } else if (timediff(kcp->current, kcp->ts_probe) >= 0) {
    if (kcp->probe_wait < kProbeInit) kcp->probe_wait = kProbeInit;
    kcp->probe_wait += kcp->probe_wait / 2;
    if (kcp->probe_wait > kProbeLimit) kcp->probe_wait = kProbeLimit;
    kcp->ts_probe = kcp->current + kcp->probe_wait;
    kcp->probe |= kAskSend;
  }
}

}  // namespace

extern "C" {

ikcpcb* ikcp_create(IUINT32 conv, void* user) {
  // calloc zeroes every field not set below, so counters, probes, nodelay and cwnd start at 0;
  // cwnd 0 is raised to 1 at the end of a flush.
  auto* kcp = static_cast<ikcpcb*>(std::calloc(1, sizeof(ikcpcb)));
  if (!kcp) return nullptr;
  kcp->queues = new (std::nothrow) IKCPQUEUES;
  kcp->buffer = static_cast<char*>(std::malloc((kMtuDefault + IKCP_OVERHEAD) * 3));
  // On any failed allocation, whatever was made is released and null is returned.
  if (!kcp->queues || !kcp->buffer) {
    delete kcp->queues;
    std::free(kcp->buffer);
    std::free(kcp);
    return nullptr;
  }
  kcp->conv = conv;
  kcp->user = user;
  kcp->snd_wnd = kWndSnd;
  kcp->rcv_wnd = kWndRcv;
  kcp->rmt_wnd = kWndRcv;
  kcp->mtu = kMtuDefault;
  kcp->mss = kcp->mtu - IKCP_OVERHEAD;
  kcp->rx_rto = kRtoDefault;
  kcp->rx_minrto = kRtoMin;
  kcp->interval = kInterval;
  kcp->ts_flush = kInterval;
  kcp->ssthresh = kThreshInit;
  kcp->fastlimit = kFastAckLimit;
  kcp->dead_link = kDeadLink;
  return kcp;
}

// Accepts null; queued and in-flight segments are dropped with the queues, and nothing is flushed.
void ikcp_release(ikcpcb* kcp) {
  if (!kcp) return;
  delete kcp->queues;
  std::free(kcp->buffer);
  std::free(kcp->acklist);
  std::free(kcp);
}

// The callback receives each finished datagram and the user pointer given to ikcp_create; its
// return value is not used.
void ikcp_setoutput(ikcpcb* kcp, int (*out)(const char* buf, int len, ikcpcb* kcp, void* user)) { kcp->output = out; }

// Size of the next whole message, or -1 while rcv_queue is empty or the message's fragments have
// not all arrived. The first segment's frg counts the fragments after it, so frg 2 needs three
// queued segments.
int ikcp_peeksize(const ikcpcb* kcp) {
  const auto& q = kcp->queues->rcv_queue;
  if (q.empty()) return -1;
  const Segment& first = q.front();
  if (first.frg == 0) return static_cast<int>(first.data.size());
  if (kcp->nrcv_que < first.frg + 1) return -1;
  int size = 0;
  for (const Segment& s : q) {
    size += static_cast<int>(s.data.size());
    if (s.frg == 0) break;
  }
  return size;
}

// A negative len peeks: the message is copied but not removed. Returns -1 when empty, -2 when
// incomplete, -3 when the buffer is too small, else the size; a null buffer discards the message.
int ikcp_recv(ikcpcb* kcp, char* buffer, int len) {
  auto& q = *kcp->queues;
  if (q.rcv_queue.empty()) return -1;
  const bool peek = len < 0;
  if (peek) len = -len;
  const int size = ikcp_peeksize(kcp);
  if (size < 0) return -2;
  if (size > len) return -3;

  // Measured before draining, so a window this read reopens sends a WINS at the next flush.
  const bool windowWasFull = kcp->nrcv_que >= kcp->rcv_wnd;
  int copied = 0;
  for (auto it = q.rcv_queue.begin(); it != q.rcv_queue.end();) {
    if (buffer && !it->data.empty()) {
      std::memcpy(buffer + copied, it->data.data(), it->data.size());
    }
    copied += static_cast<int>(it->data.size());
    const IUINT32 fragment = it->frg;
    if (peek) {
      ++it;
    } else {
      it = q.rcv_queue.erase(it);
      kcp->nrcv_que--;
    }
    if (fragment == 0) break;
  }

  moveInOrder(kcp);
  // The peer stopped at our closed window; tell it there is room again.
  if (kcp->nrcv_que < kcp->rcv_wnd && windowWasFull) kcp->probe |= kAskTell;
  return copied;
}

// Returns the bytes accepted, -1 for a negative len, or -2 when the message would need 128 or more
// fragments. A null buffer queues zero-filled space.
int ikcp_send(ikcpcb* kcp, const char* buffer, int len) {
  if (len < 0) return -1;
  auto& q = kcp->queues->snd_queue;
  int sent = 0;

  // A stream tops up the last queued segment first.
  if (kcp->stream != 0) {
    if (!q.empty() && q.back().data.size() < kcp->mss) {
      Segment& last = q.back();
      const int extend = std::min<int>(len, static_cast<int>(kcp->mss - last.data.size()));
      if (buffer) {
        last.data.insert(last.data.end(), buffer, buffer + extend);
        buffer += extend;
      } else {
        last.data.resize(last.data.size() + extend);  // no data: zero bytes reserved
      }
      // In stream mode frg is always 0, so the receiver takes every segment as a whole message.
      last.frg = 0;
      len -= extend;
      sent = extend;
    }
    if (len <= 0) return sent;
  }

  // len 0 gives one empty segment, and len mss+1 gives two.
  int count = len <= static_cast<int>(kcp->mss) ? 1 : static_cast<int>((len + kcp->mss - 1) / kcp->mss);
  // In stream mode, bytes already added to the last segment are still reported when the rest is
  // refused.
  if (count >= static_cast<int>(kWndRcv)) return (kcp->stream != 0 && sent > 0) ? sent : -2;
  if (count == 0) count = 1;

  for (int i = 0; i < count; ++i) {
    const int size = std::min<int>(len, static_cast<int>(kcp->mss));
    Segment seg;
    if (buffer) seg.data.assign(buffer, buffer + size);
    else seg.data.resize(size);
    // frg counts down to 0 on the last fragment: a three-segment message gets 2, 1, 0.
    seg.frg = kcp->stream == 0 ? static_cast<IUINT32>(count - i - 1) : 0;
    q.push_back(std::move(seg));
    kcp->nsnd_que++;
    if (buffer) buffer += size;
    len -= size;
    sent += size;
  }
  return sent;
}

// Returns 0, or -1 for short input or a foreign conv, -2 when a segment claims more data than
// remains, -3 for an unknown command; segments before the bad one have already taken effect.
int ikcp_input(ikcpcb* kcp, const char* data, long size) {
  if (data == nullptr || size < IKCP_OVERHEAD) return -1;
  const IUINT32 prevUna = kcp->snd_una;
  bool sawAck = false;
  IUINT32 maxack = 0, maxackTs = 0;

  while (size >= IKCP_OVERHEAD) {
    IUINT32 conv, ts, sn, una, len;
    IUINT8 cmd, frg;
    IUINT16 wnd;
    data = get32(data, conv);
    if (conv != kcp->conv) return -1;
    data = get8(data, cmd);
    data = get8(data, frg);
    data = get16(data, wnd);
    data = get32(data, ts);
    data = get32(data, sn);
    data = get32(data, una);
    data = get32(data, len);
    size -= IKCP_OVERHEAD;
    // Checked before len is used, so a truncated segment is never read past the datagram's end.
    if (static_cast<unsigned long>(size) < len) return -2;
    if (cmd != IKCP_CMD_PUSH && cmd != IKCP_CMD_ACK && cmd != IKCP_CMD_WASK && cmd != IKCP_CMD_WINS) return -3;

    // Every segment, of any command, updates the peer's window and its cumulative acknowledgement.
    kcp->rmt_wnd = wnd;
    acknowledgeBelow(kcp, una);
    shrinkBuffer(kcp);

    if (cmd == IKCP_CMD_ACK) {
      // A ts ahead of our clock (negative difference) gives no RTT sample.
      if (timediff(kcp->current, ts) >= 0) updateRtt(kcp, timediff(kcp->current, ts));
      acknowledge(kcp, sn);
      shrinkBuffer(kcp);
      // maxack keeps the highest acknowledged sn, moving only when both sn and ts are later, so
      // countSkips below runs once per datagram.
      if (!sawAck || (timediff(sn, maxack) > 0 && timediff(ts, maxackTs) > 0)) {
        maxack = sn;
        maxackTs = ts;
      }
      sawAck = true;
    } else if (cmd == IKCP_CMD_PUSH) {
      // A duplicate below rcv_nxt is acknowledged again, since its earlier ack evidently went
      // missing; only segments not yet delivered are filed.
      if (timediff(sn, kcp->rcv_nxt + kcp->rcv_wnd) < 0) {
        pushAck(kcp, sn, ts);
        if (timediff(sn, kcp->rcv_nxt) >= 0) {
          Segment seg;
          seg.conv = conv;
          seg.cmd = cmd;
          seg.frg = frg;
          seg.wnd = wnd;
          seg.ts = ts;
          seg.sn = sn;
          seg.una = una;
          seg.data.assign(data, data + len);
          acceptData(kcp, std::move(seg));
        }
      }
    } else if (cmd == IKCP_CMD_WASK) {
      kcp->probe |= kAskTell;  // answered with our window at the next flush
    }
    data += len;
    size -= static_cast<long>(len);
  }

  if (sawAck) countSkips(kcp, maxack, maxackTs);
  // cwnd grows once per datagram that advanced snd_una, not once per acknowledged segment.
  if (timediff(kcp->snd_una, prevUna) > 0) growCongestionWindow(kcp);
  return 0;
}

// Does nothing before the first ikcp_update. Order: pending acks, window probes, new segments into
// flight, then first sends and resends, all in one buffer sent in mtu-sized datagrams.
void ikcp_flush(ikcpcb* kcp) {
  if (kcp->updated == 0) return;
  auto& q = *kcp->queues;
  const IUINT32 current = kcp->current;
  char* ptr = kcp->buffer;

  Segment control;
  control.conv = kcp->conv;
  control.cmd = IKCP_CMD_ACK;
  // Every outgoing segment carries this free receive window and rcv_nxt as una.
  control.wnd = unusedWindow(kcp);
  control.una = kcp->rcv_nxt;

  for (IUINT32 i = 0; i < kcp->ackcount; ++i) {
    control.sn = kcp->acklist[i * 2];
    control.ts = kcp->acklist[i * 2 + 1];
    ptr = appendSegment(kcp, ptr, control, false);
  }
  kcp->ackcount = 0;

  scheduleWindowProbe(kcp);
  control.sn = control.ts = 0;
  if (kcp->probe & kAskSend) {
    control.cmd = IKCP_CMD_WASK;
    ptr = appendSegment(kcp, ptr, control, false);
  }
  if (kcp->probe & kAskTell) {
    control.cmd = IKCP_CMD_WINS;
    ptr = appendSegment(kcp, ptr, control, false);
  }
  kcp->probe = 0;

  // The smaller of our send window and the peer's, and of cwnd too unless nocwnd is set.
  IUINT32 cwnd = std::min(kcp->snd_wnd, kcp->rmt_wnd);
  if (kcp->nocwnd == 0) cwnd = std::min(kcp->cwnd, cwnd);

  // Queued segments enter flight while the window has room.
  while (timediff(kcp->snd_nxt, kcp->snd_una + cwnd) < 0 && !q.snd_queue.empty()) {
    Segment& s = q.snd_queue.front();
    s.conv = kcp->conv;
    s.cmd = IKCP_CMD_PUSH;
    s.wnd = control.wnd;
    s.ts = current;
    s.sn = kcp->snd_nxt++;
    s.una = kcp->rcv_nxt;
    s.resendts = current;
    s.rto = kcp->rx_rto;
    s.fastack = 0;
    s.xmit = 0;
    q.snd_buf.splice(q.snd_buf.end(), q.snd_queue, q.snd_queue.begin());
    kcp->nsnd_que--;
    kcp->nsnd_buf++;
  }

  // fastresend 0 turns fast resend off, as no fastack count reaches 0xffffffff.
  const IUINT32 resent = kcp->fastresend > 0 ? static_cast<IUINT32>(kcp->fastresend) : 0xffffffffu;
  // Without nodelay, the first resend time gets an extra margin of rx_rto/8.
  const IUINT32 rtomin = kcp->nodelay == 0 ? static_cast<IUINT32>(kcp->rx_rto) >> 3 : 0;
  bool lost = false;
  bool fastResent = false;

  for (Segment& s : q.snd_buf) {
    bool send = false;
    if (s.xmit == 0) {
      send = true;
      s.xmit++;
      s.rto = kcp->rx_rto;
      s.resendts = current + s.rto + rtomin;
    } else if (timediff(current, s.resendts) >= 0) {
      // Timed out: back off (doubling without nodelay, by half with it).
      send = true;
      s.xmit++;
      kcp->xmit++;
      if (kcp->nodelay == 0) {
        // Without nodelay rto grows by the larger of itself and rx_rto (200 becomes 400). With
        // nodelay 1 it grows by half its own value (200 to 300), above 1 by half of rx_rto.
        s.rto += std::max(s.rto, static_cast<IUINT32>(kcp->rx_rto));
      } else {
        const IINT32 step = kcp->nodelay < 2 ? static_cast<IINT32>(s.rto) : kcp->rx_rto;
        s.rto += step / 2;
      }
      s.resendts = current + s.rto;
      lost = true;
    } else if (s.fastack >= resent) {
      // Skipped by enough later acknowledgements: resend before the time-out.
      if (static_cast<int>(s.xmit) <= kcp->fastlimit || kcp->fastlimit <= 0) {
        send = true;
        s.xmit++;
        s.fastack = 0;
        s.resendts = current + s.rto;
        fastResent = true;
      }
    }
    if (send) {
      s.ts = current;
      s.wnd = control.wnd;
      s.una = kcp->rcv_nxt;
      ptr = appendSegment(kcp, ptr, s, true);
      // Only marks state as dead; the segment is still sent and kept for later resends.
      if (s.xmit >= kcp->dead_link) kcp->state = static_cast<IUINT32>(-1);
    }
  }
  // The last, possibly partial, datagram; output skips it when nothing was written.
  output(kcp, kcp->buffer, static_cast<int>(ptr - kcp->buffer));

  // A fast resend sets ssthresh to half the segments in flight (at least 2) and cwnd to that plus
  // the resend threshold. A time-out instead restarts from cwnd 1 with ssthresh half the window
  // used in this flush.
  if (fastResent) {
    const IUINT32 inflight = kcp->snd_nxt - kcp->snd_una;
    kcp->ssthresh = std::max(inflight / 2, kThreshMin);
    kcp->cwnd = kcp->ssthresh + resent;
    kcp->incr = kcp->cwnd * kcp->mss;
  }
  if (lost) {
    kcp->ssthresh = std::max(cwnd / 2, kThreshMin);
    kcp->cwnd = 1;
    kcp->incr = kcp->mss;
  }
  if (kcp->cwnd < 1) {
    kcp->cwnd = 1;
    kcp->incr = kcp->mss;
  }
}

// Call repeatedly with the caller's clock. It flushes once ts_flush is reached and schedules the
// next flush an interval later; a jump of 10000 or more either way restarts the schedule from now.
void ikcp_update(ikcpcb* kcp, IUINT32 current) {
  kcp->current = current;
  if (kcp->updated == 0) {
    kcp->updated = 1;
    kcp->ts_flush = current;
  }
  IINT32 slap = timediff(current, kcp->ts_flush);
  if (slap >= 10000 || slap < -10000) {  // the clock jumped: start afresh
    kcp->ts_flush = current;
    slap = 0;
  }
  if (slap >= 0) {
    kcp->ts_flush += kcp->interval;
    // A caller behind by more than an interval gets the next flush scheduled from now rather than
    // a run of catch-up flushes.
    if (timediff(current, kcp->ts_flush) >= 0) kcp->ts_flush = current + kcp->interval;
    ikcp_flush(kcp);
  }
}

// When ikcp_update should next be called: now if a flush or resend is due, else the earlier of
// next flush and next resend, at most one interval away. Interval 100, flush in 40 and a resend in
// 25 give current+25.
IUINT32 ikcp_check(const ikcpcb* kcp, IUINT32 current) {
  if (kcp->updated == 0) return current;
  IUINT32 tsFlush = kcp->ts_flush;
  if (timediff(current, tsFlush) >= 10000 || timediff(current, tsFlush) < -10000) tsFlush = current;
  if (timediff(current, tsFlush) >= 0) return current;

  const IINT32 tmFlush = timediff(tsFlush, current);
  IINT32 tmPacket = 0x7fffffff;
  for (const Segment& s : kcp->queues->snd_buf) {
    const IINT32 diff = timediff(s.resendts, current);
    if (diff <= 0) return current;
    tmPacket = std::min(tmPacket, diff);
  }
  IUINT32 minimal = static_cast<IUINT32>(std::min(tmPacket, tmFlush));
  if (minimal >= kcp->interval) minimal = kcp->interval;
  return current + minimal;
}

int ikcp_setmtu(ikcpcb* kcp, int mtu) {
  // Rejects mtu below 50 or below the header size; if allocation fails the old mtu and buffer
  // stay.
  if (mtu < 50 || mtu < IKCP_OVERHEAD) return -1;
  auto* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(mtu + IKCP_OVERHEAD) * 3));
  if (!buffer) return -2;
  kcp->mtu = static_cast<IUINT32>(mtu);
  kcp->mss = kcp->mtu - IKCP_OVERHEAD;
  std::free(kcp->buffer);
  kcp->buffer = buffer;
  return 0;
}

int ikcp_interval(ikcpcb* kcp, int interval) {
  // Clamped to 10..5000, so 1 becomes 10 and 9000 becomes 5000.
  kcp->interval = static_cast<IUINT32>(std::clamp(interval, 10, 5000));
  return 0;
}

// A negative argument leaves that setting unchanged; a nonzero nodelay lowers the minimum rto from
// 100 to 30.
int ikcp_nodelay(ikcpcb* kcp, int nodelay, int interval, int resend, int nc) {
  if (nodelay >= 0) {
    kcp->nodelay = static_cast<IUINT32>(nodelay);
    kcp->rx_minrto = static_cast<IINT32>(nodelay ? kRtoNoDelay : kRtoMin);
  }
  if (interval >= 0) ikcp_interval(kcp, interval);
  if (resend >= 0) kcp->fastresend = resend;
  if (nc >= 0) kcp->nocwnd = nc;
  return 0;
}

int ikcp_wndsize(ikcpcb* kcp, int sndwnd, int rcvwnd) {
  if (!kcp) return -1;
  if (sndwnd > 0) kcp->snd_wnd = static_cast<IUINT32>(sndwnd);
  if (rcvwnd > 0) kcp->rcv_wnd = std::max(static_cast<IUINT32>(rcvwnd), kWndRcv);  // never below the fragment limit
  return 0;
}

// Counts segments, not bytes, queued plus in flight.
int ikcp_waitsnd(const ikcpcb* kcp) { return static_cast<int>(kcp->nsnd_buf + kcp->nsnd_que); }

// Reads the first four bytes as a little-endian conv, so data must hold at least four bytes.
IUINT32 ikcp_getconv(const void* data) {
  IUINT32 conv;
  get32(static_cast<const char*>(data), conv);
  return conv;
}

}  // extern "C"
