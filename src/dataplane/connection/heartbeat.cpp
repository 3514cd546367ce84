#include "dataplane/connection/heartbeat.h"

#include <atomic>
#include <ctime>
#include <string>

#include <log4cpp/Category.hh>

#include "base/log.h"
#include "dataplane/base/byte_order.h"
#include "dataplane/base/packet_allocation.h"
#include "dataplane/base/packet_drops.h"
#include "dataplane/base/pop.h"
#include "dataplane/connection/kcp_delivery.h"
#include "dataplane/connection/transport.h"
#include "dataplane/connection/work_queue.h"

// The probes a queue's worth of records brings (one per kMarkerEvery each way), with the timer's,
// fit in the room the queues keep for them beyond the bound: none is dropped behind data.
static_assert(Transport::kControlHeadroom >= 2 * (Transport::kQueueLimit / RecordHoldBack::kMarkerEvery) + 16);

std::atomic<int> stop_transport_heartbeat_flag{0};
std::mutex netStatusMutex;

namespace {
constexpr int kProbePayload = 32;
std::atomic<uint64_t> silenceLimitMs{kSilenceLimitMs};
constexpr uint64_t kProbeLostAfterMs = 1000;
// An answer after this long without one (a probe went unanswered: the path was out) is followed by
// a probe at once, which tells the access point that its records arrive again.
constexpr uint64_t kAnswerGapMs = 1500;
constexpr uint32_t kMarkerProbeNumbers = 65536 - kMarkerProbeFirst;
std::atomic<TickSource> tickSource{nullptr};

// A loss rate kept in tenths of a percent as the window shows it: "11.6%" ("unknown" before any).
std::string lossText(int tenths) {
  if (tenths < 0) return "unknown";
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + "%";
}

// The probe's payload: its number, the link as measured (under netStatusMutex), the newest answer.
void writeProbeBody(Transport::WritePacket* p, Transport::KestanConnection* c, uint32_t number) {
  p->type = TYPE_HEARTBEAT_ECHO;
  p->pt_length = kProbePayload;
  p->pKestan_connection = c;
  char* body = p->pt + Transport::kHeaderLength;
  std::memset(body, 0, kProbePayload);
  uint32_to_bytes(number, body);
  if (c->loss_rate >= 0) {
    uint32_to_bytes(static_cast<uint32_t>(c->avg_latency), body + 4);
    uint32_to_bytes(static_cast<uint32_t>(c->loss_rate), body + 8);
  }
  uint32_to_bytes(c->newestAnswer.load(std::memory_order_relaxed), body + 12);
}
}  // namespace

uint64_t uplink_records_held_back() {
  std::lock_guard lock(netStatusMutex);
  const Transport::KestanConnection* c = kestan_connection;
  return c != nullptr ? c->uplinkHoldBack.heldBack() : 0;
}

Transport::WritePacket* heartbeat_marker_probe(Transport::KestanConnection* c) {
  if (c == nullptr) return nullptr;
  Transport::WritePacket* p = Transport::init_write_packet();
  if (p == nullptr) return nullptr;
  const uint32_t number = kMarkerProbeFirst + c->markerProbes.fetch_add(1, std::memory_order_relaxed) % kMarkerProbeNumbers;
  std::lock_guard lock(netStatusMutex);
  writeProbeBody(p, c, number);
  return p;
}

uint32_t heartbeat_probe_number(const Transport::WritePacket* p) {
  return bytes_to_uint32(p->pt + Transport::kHeaderLength);
}

void heartbeat_record_received(Transport::KestanConnection* c) {
  if (c->recordsReceived.fetch_add(1, std::memory_order_relaxed) % RecordHoldBack::kMarkerEvery != RecordHoldBack::kMarkerEvery - 1) return;
  if (Transport::WritePacket* p = heartbeat_marker_probe(c)) submitSendTask(p);
}

void set_tick_source(TickSource source) { tickSource = source; }

void set_silence_limit_ms(uint64_t ms) { silenceLimitMs = ms > 0 ? ms : kSilenceLimitMs; }

uint64_t GetTickCount() {
  if (TickSource source = tickSource.load(std::memory_order_relaxed)) return source();
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void stop_transport_heartbeat_try() { stop_transport_heartbeat_flag = 1; }

void transport_quality_reset(Transport::KestanConnection* c) {
  std::lock_guard lock(netStatusMutex);
  c->avg_latency = 0;
  c->loss_rate = -1;
  c->quality_index = 0;
  for (auto& slot : c->quality_tab) slot = {0, 0, -1};
  c->uplinkHoldBack.reset();
  c->markerProbes = 0;
  c->recordsReceived = 0;
  c->newestAnswer = 0;
  c->holdingSinceMs = 0;
  c->holdingLogged = false;
}

void get_network_status(int* latency, float* loss) {
  std::lock_guard lock(netStatusMutex);
  const Transport::KestanConnection* c = kestan_connection;
  if (c == nullptr) {
    *latency = -1;
    *loss = 0.0f;
    return;
  }
  *latency = c->avg_latency;
  *loss = c->loss_rate == -1 ? 0.0f : static_cast<float>(c->loss_rate) / 10.0f;
}

void transport_heartbeat(uv_timer_t*) {
  const uint64_t now = GetTickCount();
  Transport::KestanConnection* c = kestan_connection;
  if (stop_transport_heartbeat_flag || c == nullptr) return;

  // With every packet in use the probe is lost, as a full queue would lose it: its slot still counts.
  Transport::WritePacket* p = Transport::init_write_packet();
  {
    std::lock_guard lock(netStatusMutex);
    const uint8_t s = c->quality_index;
    c->quality_tab[s] = {now, 0, -1};
    if (p != nullptr) writeProbeBody(p, c, s);
    c->quality_index = static_cast<uint8_t>(s + 1);
  }
  submitSendTask(p);
  if (logger) logger->info("transport : send transfer hb");
  log_new_packet_drops();

  // A receive worker may have stamped a packet after `now` was read: that is no silence. Replies
  // count on their own: packets from the access point prove only the downlink, and an uplink that
  // carries nothing must not keep the connection up.
  const uint64_t heard = c->transport_r_time;
  const uint64_t replied = c->transport_hb_time;
  const uint64_t limit = silenceLimitMs.load(std::memory_order_relaxed);
  const bool silent = now > heard && now - heard > limit;
  if (silent || (now > replied && now - replied > limit)) {
    if (!silent && logger) {
      logger->error("transport: no heartbeat reply for %llu ms although packets arrive: the uplink carries nothing",
                    static_cast<unsigned long long>(now - replied));
    }
    transport_error_close(CLOSE_HEARTBEAT_TIMEOUT);
    return;
  }

  std::lock_guard lock(netStatusMutex);
  int total = 0, lost = 0, answered = 0;
  int64_t sum = 0;
  for (const auto& slot : c->quality_tab) {
    if (slot.send_time == 0) continue;
    ++total;
    if (slot.latency >= 0) {
      ++answered;
      sum += slot.latency;
    } else if (now - slot.send_time > kProbeLostAfterMs) {
      ++lost;
    }
  }
  if (answered > 0) {
    const int avg = static_cast<uint16_t>(sum / answered);
    if (avg != c->avg_latency) {
      if (logger) logger->info("current avg latency = %dms -> %dms", c->avg_latency, avg);
      c->avg_latency = avg;
    }
  } else {
    c->avg_latency = -1;
  }
  if (!c->udp) {
    c->loss_rate = 0;
  } else if (total > 0) {
    const int loss = static_cast<uint16_t>(lost * 1000 / total);
    if (loss != c->loss_rate) {
      if (logger) logger->info("current loss rate = %s -> %s", lossText(c->loss_rate).c_str(), lossText(loss).c_str());
      c->loss_rate = loss;
    }
  } else {
    c->loss_rate = -1;
  }
}

void transport_heartbeat_reply(Transport::ReadPacket* p) {
  const uint64_t now = GetTickCount();
  Transport::KestanConnection* c = kestan_connection;
  if (c == nullptr) return;
  c->transport_r_time = now;
  const uint64_t previous = c->transport_hb_time.exchange(now);
  if (p->payload_length < 4) return;
  const uint32_t s = bytes_to_uint32(p->pt_index);
  c->uplinkHoldBack.confirmed(s);
  c->newestAnswer.store(s + 1, std::memory_order_relaxed);
  if (now > previous && now - previous > kAnswerGapMs) {
    if (Transport::WritePacket* probe = heartbeat_marker_probe(c)) submitSendTask(probe);
  }
  if (s >= 256) return;
  int16_t latency;
  {
    std::lock_guard lock(netStatusMutex);
    auto& slot = c->quality_tab[s];
    slot.recv_time = now;
    slot.latency = static_cast<int16_t>(now - slot.send_time);
    latency = slot.latency;
  }
  if (logger) logger->info("transport : recv transfer hb, latency=%dms", latency);
  const auto mode = static_cast<unsigned char>(c->redundancy_type);
  if (mode == RED_KCP || mode == RED_KCP_FEC) print_kcp_status();
}
