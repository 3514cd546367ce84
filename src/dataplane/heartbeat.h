// Heartbeat probes and the link quality they measure.
#pragma once

#include <atomic>
#include <cstdint>

#include <mutex>

#include <uv.h>

#include "dataplane/connection_record.h"
#include "dataplane/transport_packet.h"

extern std::atomic<int> stop_transport_heartbeat_flag;
extern std::mutex netStatusMutex;

uint64_t GetTickCount();
// Replaces the clock behind GetTickCount (null: the monotonic clock), so that tests can place
// probes and replies in time.
using TickSource = uint64_t (*)();
void set_tick_source(TickSource source);
void transport_heartbeat(uv_timer_t* timer);
void stop_transport_heartbeat_try();
void get_network_status(int* latency, float* loss);
// A TYPE_HEARTBEAT_ECHO_REPLY packet whose cursor is at its payload.
void transport_heartbeat_reply(Transport::ReadPacket* p);
// Resets the probe slots of a new transport record.
void transport_quality_reset(Transport::KestanConnection* c);
