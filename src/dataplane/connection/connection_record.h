// The transport record of one connection: addresses, timers, KCP and FEC state, link quality.
#pragma once

#include <uv.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dataplane/base/transport_packet.h"
#include "dataplane/connection/record_hold_back.h"

namespace Transport {

inline constexpr size_t kCacheLine = 64;

struct KestanConnection {
  uv_connect_t* tcp_conn;
  // Written by the receive workers, read by the heartbeat on the loop thread: the last packet of
  // any kind, and the last heartbeat reply (which alone proves that the uplink carries).
  std::atomic<uint64_t> transport_r_time;
  std::atomic<uint64_t> transport_hb_time;
  uint64_t transport_w_time;
  char client_ip[4];
  char server_ip[4];
  uv_buf_t* tcp_recv_buf;
  uv_buf_t* kcp_recv_buf;
  void* kcp;
  void** tun_packet_tab;
  uint8_t tun_packet_tab_len;
  void** snd_buf_tab;
  uint16_t snd_buf_tab_len, snd_index, read_index;
  void** rcv_buf_tab;
  uint16_t rcv_buf_tab_len, rcv_index, write_index;
  char* snd_fec_buf;
  uint32_t snd_fec_buf_len;  // holds the whole send buffer (96000 bytes)
  uint8_t snd_fec_buf_count;
  int32_t avg_latency;
  int32_t loss_rate;
  KestanConnectionQuality quality_tab[256];
  uint8_t quality_index;
  // What the connection uses of the connection record `pop`, copied at set-up: the control plane
  // may rewrite `pop` while the connection runs.
  char transport_token[4];
  bool udp;  // "transport_protocol" "udp"
  char redundancy_type;
  // Bytes of a packet that a TLS read cut short, kept until the next read completes it.
  std::vector<char> tls_pending;

  // The uplink's DTLS records beyond what the access point confirmed, and the probes that mark
  // them (heartbeat.cpp): made with the record, so that a new connection starts with none. The send
  // worker and the read worker each write theirs per record: on cache lines of their own, apart
  // from the fields the other reads per packet.
  // Send worker: the hold-back, and since when data records are held back (0: they are not) and
  // whether that hold-back has been logged (transport_send.cpp).
  alignas(kCacheLine) RecordHoldBack uplinkHoldBack;
  uint64_t holdingSinceMs = 0;
  bool holdingLogged = false;
  // Read worker: the records received.
  alignas(kCacheLine) std::atomic<uint64_t> recordsReceived{0};
  // Probes beyond the timer's, and the newest answer's probe number plus one (0: none yet), named
  // by every probe.
  alignas(kCacheLine) std::atomic<uint32_t> markerProbes{0};
  std::atomic<uint32_t> newestAnswer{0};
};
static_assert(alignof(KestanConnection) >= kCacheLine, "two workers' per-record fields on lines of their own");

}  // namespace Transport

// The transport record of the running connection (null when none), defined with the transport.
extern std::atomic<Transport::KestanConnection*> kestan_connection;
