// Heartbeat probes and the link quality they measure.
#pragma once

#include <atomic>
#include <cstdint>

#include <mutex>

#include <uv.h>

#include "dataplane/base/transport_packet.h"
#include "dataplane/connection/connection_record.h"
#include "dataplane/connection/record_hold_back.h"

extern std::atomic<int> stop_transport_heartbeat_flag;
extern std::mutex netStatusMutex;

uint64_t GetTickCount();
// Replaces the clock behind GetTickCount (null: the monotonic clock), so that tests can place
// probes and replies in time.
using TickSource = uint64_t (*)();
void set_tick_source(TickSource source);
// How long the connection may hear nothing (or no heartbeat answer) before it is closed: 30 s; tests
// that keep a path dark for longer raise it (0 restores it).
inline constexpr uint64_t kSilenceLimitMs = 30000;
void set_silence_limit_ms(uint64_t ms);
void transport_heartbeat(uv_timer_t* timer);
void stop_transport_heartbeat_try();
void get_network_status(int* latency, float* loss);
// A TYPE_HEARTBEAT_ECHO_REPLY packet whose cursor is at its payload.
void transport_heartbeat_reply(Transport::ReadPacket* p);
// Resets the probe slots of a new transport record (and what the probes confirm of the uplink).
void transport_quality_reset(Transport::KestanConnection* c);

// Probes double as markers of the uplink's records (record_hold_back.h): the access point's answer
// to one confirms every record sent before it. Besides the timer's (numbers 0 to 255, which measure
// the link) a probe goes out every RecordHoldBack::kMarkerEvery records each way, numbered from
// kMarkerProbeFirst up; every probe names the newest answer received (plus one, 0 for none) in its
// bytes 12 to 15, so that the access point learns which of its records arrived.
inline constexpr uint32_t kMarkerProbeFirst = 256;
// The running connection's data records held back so far (0 without a connection); the hold-back
// itself is the connection record's (uplinkHoldBack).
uint64_t uplink_records_held_back();
// A probe beyond the timer's, for the connection; null when every packet is in use.
Transport::WritePacket* heartbeat_marker_probe(Transport::KestanConnection* c);
// The number a probe packet (its header written or not) carries.
uint32_t heartbeat_probe_number(const Transport::WritePacket* p);
// Counts a record received over DTLS; every RecordHoldBack::kMarkerEvery a probe is queued.
void heartbeat_record_received(Transport::KestanConnection* c);
