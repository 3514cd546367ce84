#include "dataplane/connection/kcp_delivery.h"

#include <atomic>
#include <cstring>

#include <log4cpp/Category.hh>

#include "base/log.h"
#include "dataplane/base/byte_order.h"
#include "dataplane/base/ipv4.h"
#include "dataplane/base/packet_allocation.h"
#include "dataplane/base/pop.h"
#include "dataplane/base/transport_task.h"
#include "dataplane/connection/fec.h"
#include "dataplane/connection/heartbeat.h"
#include "dataplane/connection/transport.h"
#include "dataplane/connection/work_queue.h"

std::mutex kcpMutex;

namespace {

constexpr int kAckFlushAbove = 64;
constexpr size_t kMinIpPacket = 20;
constexpr size_t kIpv6Header = 40;

uv_timer_t* kcpTimer = nullptr;  // the thread of the loop it runs on only
std::atomic<uint64_t> clockTicks{0};
// Whether the stream is in sync (receive path, under the lock): then every front is a frame and its
// magic and length decide; after a loss only a plausible frame ends the search. A loss is logged
// once, not for every read until the next frame.
bool streamInSync = true;

ikcpcb* kcpOf(const Transport::KestanConnection* c) { return c ? static_cast<ikcpcb*>(c->kcp) : nullptr; }

unsigned char modeOf(const Transport::KestanConnection* c) {
  return c ? static_cast<unsigned char>(c->redundancy_type) : RED_NONE;
}

bool fecUnderKcp() { return modeOf(kestan_connection) == RED_KCP_FEC; }

bool startsWithMagic(const char* d) { return d[0] == Transport::magic[0] && d[1] == Transport::magic[1]; }

// Whether the IP header's own length (of the bytes held) agrees with the frame's length n.
bool ipHeaderAgrees(const unsigned char* ip, size_t held, size_t n) {
  if (held < 1) return true;
  switch (ip[0] >> 4) {
    case 4: return held < 4 || static_cast<size_t>(ip[2] << 8 | ip[3]) == n;
    case 6: return held < 6 || static_cast<size_t>(ip[4] << 8 | ip[5]) + kIpv6Header == n;
    default: return false;
  }
}

// After a loss of sync, where the search may stop: a frame the access point could have sent, its
// magic, a length that a packet read from a TUN device can have, and (of the bytes held) an IPv4
// or IPv6 header that names the same length.
bool plausibleFrame(const char* d, size_t held) {
  if (held < kKcpFrameHeader || !startsWithMagic(d)) return false;
  const size_t n = bytes_to_uint16(d + 2);
  if (n < kMinIpPacket || n > static_cast<size_t>(Transport::kMaxPayload)) return false;
  return ipHeaderAgrees(reinterpret_cast<const unsigned char*>(d) + kKcpFrameHeader, held - kKcpFrameHeader, n);
}

// Where the next frame may start after a front that is not one: the first magic that is plausible
// or too short to judge yet; `held` when there is none (a trailing 'J' is kept: it may be half of
// the next magic).
size_t nextFrameStart(const char* d, size_t held) {
  for (size_t at = 1; at < held; ++at) {
    if (d[at] != Transport::magic[0]) continue;
    const size_t rest = held - at;
    if (rest == 1) return at;
    if (d[at + 1] != Transport::magic[1]) continue;
    if (rest <= kKcpFrameHeader || plausibleFrame(d + at, rest)) return at;
  }
  return held;
}

// Takes every whole segment (or message) KCP has ready into the stream buffer, whatever its size,
// writing the frames it completes. One larger than the room left is dropped with a line; the frame
// begun before it can no longer be completed and goes too, and the stream is out of sync.
void drainStream(Transport::KestanConnection* c) {
  ikcpcb* kcp = kcpOf(c);
  uv_buf_t* stream = c->kcp_recv_buf;
  for (int size; (size = ikcp_peeksize(kcp)) >= 0;) {
    const size_t room = static_cast<size_t>(read_buf_len) - stream->len;
    if (static_cast<size_t>(size) > room) {
      ikcp_recv(kcp, nullptr, size);
      if (logger) {
        logger->error("kcp: %d bytes received do not fit the stream buffer (%zu bytes free): dropped with the %zu bytes held",
                      size, room, stream->len);
      }
      stream->len = 0;
      streamInSync = false;
      continue;
    }
    if (ikcp_recv(kcp, stream->base + stream->len, size) != size) break;
    stream->len += static_cast<size_t>(size);
    kcp_stream_take_frames(stream);
  }
}

}  // namespace

uint32_t kcp_now() { return static_cast<uint32_t>(GetTickCount()); }

void transport_kcp_setup(Transport::KestanConnection* c, uv_loop_t* loop) {
  std::lock_guard lock(kcpMutex);
  ikcpcb* kcp = ikcp_create(ipv4_to_int(pop.clientIp), loop);
  ikcp_setoutput(kcp, transport_kcp_output);
  ikcp_nodelay(kcp, 1, 1, 2, 1);
  ikcp_wndsize(kcp, 2048, 2048);
  // Below the 10 ms floor that ikcp_nodelay applies; stream mode; a patient retransmission time-out.
  kcp->interval = 1;
  kcp->stream = 1;
  kcp->rx_minrto = 3000;
  c->kcp = kcp;
  c->kcp_recv_buf = new uv_buf_t{new char[static_cast<size_t>(read_buf_len)], 0};
  streamInSync = true;
}

void transport_kcp_release(Transport::KestanConnection* c) {
  std::lock_guard lock(kcpMutex);
  if (ikcpcb* kcp = kcpOf(c)) ikcp_release(kcp);
  c->kcp = nullptr;
  if (c->kcp_recv_buf != nullptr) {
    delete[] c->kcp_recv_buf->base;
    delete c->kcp_recv_buf;
    c->kcp_recv_buf = nullptr;
  }
}

void start_kcp_clock(uv_loop_t* loop) {
  if (kcpTimer != nullptr) {
    // Its loop's owner closes it before that loop ends: one left over would belong to a loop still
    // running, which only its own thread may touch.
    if (logger) logger->error("kcp clock still running on another loop: not started");
    return;
  }
  kcpTimer = new uv_timer_t();
  uv_timer_init(loop, kcpTimer);
  uv_timer_start(kcpTimer, transport_kcp_update, 0, kKcpUpdateIntervalMs);
}

void stop_kcp_clock() {
  if (kcpTimer == nullptr) return;
  uv_timer_stop(kcpTimer);
  uv_close(reinterpret_cast<uv_handle_t*>(kcpTimer), [](uv_handle_t* h) { delete reinterpret_cast<uv_timer_t*>(h); });
  kcpTimer = nullptr;
}

void transport_kcp_update(uv_timer_t*) {
  const SendTaskBatch segments;  // what the update sends leaves in one hand-off, after the lock
  std::lock_guard lock(kcpMutex);
  ikcpcb* kcp = kcpOf(kestan_connection);
  if (kcp == nullptr) return;
  ikcp_update(kcp, kcp_now());
  if (fecUnderKcp()) transport_kcp_fec_flush();
  ++clockTicks;
}

uint64_t kcp_clock_ticks() { return clockTicks.load(); }

int transport_kcp_output(const char* buf, int len, ikcpcb*, void*) {
  Transport::KestanConnection* c = kestan_connection;
  if (c == nullptr || len <= 0) return -1;
  switch (modeOf(c)) {
    case RED_KCP: {
      if (len > Transport::kMaxPayload) return -1;
      Transport::WritePacket* p = Transport::init_write_packet();
      if (p == nullptr) return 0;  // every packet is in use: the segment is lost, as by a full queue
      p->type = TYPE_PAYLOAD;
      p->pKestan_connection = c;
      p->pt_length = static_cast<int16_t>(len);
      std::memcpy(p->pt + Transport::kHeaderLength, buf, static_cast<size_t>(len));
      submitSendTask(p);
      return 0;
    }
    case RED_KCP_FEC:
      if (c->snd_fec_buf_count >= fec_counts().source) transport_kcp_fec_flush();
      fec_send_append(c, buf, len);
      return 0;
    default:
      return -1;
  }
}

void transport_kcp_fec_flush() { fec_send_flush(kestan_connection); }

void transport_data_send_kcp(Transport::WritePacket* p) {
  std::lock_guard lock(kcpMutex);
  ikcpcb* kcp = kcpOf(kestan_connection);
  if (kcp != nullptr) ikcp_send(kcp, p->payload, p->payload_length + static_cast<int>(kKcpFrameHeader));
  Transport::destroy_write_packet(p);
  if (kcp == nullptr) return;
  ikcp_update(kcp, kcp_now());
  if (fecUnderKcp()) transport_kcp_fec_flush();
}

void kcp_input_segment(const char* data, int len) {
  if (ikcpcb* kcp = kcpOf(kestan_connection)) ikcp_input(kcp, data, len);
}

void transport_kcp_receive(Transport::ReadPacket* p) {
  std::lock_guard lock(kcpMutex);
  Transport::KestanConnection* c = kestan_connection;
  ikcpcb* kcp = kcpOf(c);
  if (kcp == nullptr) return;
  kcp->current = kcp_now();
  if (fecUnderKcp()) {
    fec_decode(p);
  } else {
    ikcp_input(kcp, p->pt_index, p->payload_length);
  }
  drainStream(c);
  if (static_cast<int>(kcp->ackcount) > kAckFlushAbove) {
    kcp->current = kcp_now();
    ikcp_flush(kcp);
  }
}

void kcp_stream_take_frames(uv_buf_t* stream) {
  const char* d = stream->base;
  const size_t held = stream->len;
  size_t off = 0;
  while (held - off > kKcpFrameHeader) {
    const char* front = d + off;
    const bool frame = streamInSync ? startsWithMagic(front) : plausibleFrame(front, held - off);
    if (!frame) {
      if (streamInSync && logger) logger->warn("kcp stream lost sync: skipping to the next frame");
      streamInSync = false;
      off += nextFrameStart(front, held - off);
      continue;
    }
    const size_t n = bytes_to_uint16(front + 2);
    if (held - off < n + kKcpFrameHeader) break;
    transport_write_tun(front + kKcpFrameHeader, static_cast<int>(n));
    streamInSync = true;
    off += n + kKcpFrameHeader;
  }
  if (off > 0) {
    std::memmove(stream->base, stream->base + off, held - off);
    stream->len = held - off;
  }
}

void print_kcp_status() {
  std::lock_guard lock(kcpMutex);
  const ikcpcb* kcp = kcpOf(kestan_connection);
  if (kcp == nullptr || !logger) return;
  logger->info(
      "kcp->nrcv_buf=%d    nrcv_que=%d    nsnd_buf=%d    nsnd_que=%d    ackcount=%d    snd_una=%d    snd_nxt=%d    "
      "rcv_nxt=%d    rx_rto=%d    rx_srtt=%d    rx_rttval=%d",
      static_cast<int>(kcp->nrcv_buf), static_cast<int>(kcp->nrcv_que), static_cast<int>(kcp->nsnd_buf),
      static_cast<int>(kcp->nsnd_que), static_cast<int>(kcp->ackcount), static_cast<int>(kcp->snd_una),
      static_cast<int>(kcp->snd_nxt), static_cast<int>(kcp->rcv_nxt), static_cast<int>(kcp->rx_rto),
      static_cast<int>(kcp->rx_srtt), static_cast<int>(kcp->rx_rttval));
}

void kcp_tun_packet(Transport::WritePacket* p) {
  {
    std::lock_guard lock(kcpMutex);
    ikcpcb* kcp = kcpOf(p->pKestan_connection);
    if (kcp == nullptr || ikcp_waitsnd(kcp) >= kKcpMaxWaitingSegments) {
      Transport::destroy_write_packet(p);
      return;
    }
  }
  // The frame is written in place, in front of the packet.
  char* frame = p->pt + Transport::kHeaderLength - kKcpFrameHeader;
  frame[0] = Transport::magic[0];
  frame[1] = Transport::magic[1];
  uint16_to_bytes(static_cast<uint16_t>(p->pt_length), frame + 2);
  p->payload = frame;
  p->payload_length = p->pt_length;
  submitSendTask(p, transport_data_send_kcp);
}
