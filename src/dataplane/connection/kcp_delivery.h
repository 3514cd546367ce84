// Reliable ordered delivery of the "udp" transport over KCP: IP packets travel as frames
// [magic "Jq"][2-byte big-endian length][packet] in one KCP stream, whose segments go out as
// transport payloads (KCP mode) or as items of FEC groups (KCP over FEC).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include <uv.h>

#include "dataplane/base/transport_packet.h"
#include "dataplane/connection/connection_record.h"
#include "ikcp.h"

inline constexpr size_t kKcpFrameHeader = 4;
inline constexpr int kKcpMaxWaitingSegments = 1024;
inline constexpr uint32_t kKcpUpdateIntervalMs = 100;

// The connection's KCP lock: every call sequence on the control block, and in KCP over FEC the
// FEC send buffer that KCP's output fills, runs under it.
extern std::mutex kcpMutex;

// The one clock of every KCP call: milliseconds of the monotonic clock, 32 bits.
uint32_t kcp_now();

// Set-up and release of the connection's control block and stream buffer.
void transport_kcp_setup(Transport::KestanConnection* c, uv_loop_t* loop);
void transport_kcp_release(Transport::KestanConnection* c);

// The KCP clock, the only one: a timer on the connection's loop, first at 0 ms and then every
// 100 ms. The transport owns it: its set-up starts it on the loop thread, and it is stopped and its
// handle closed on that thread, by the transport's close when that runs there, and in any case by
// transport_loop_closing before the loop ends. Starting twice keeps one timer.
void start_kcp_clock(uv_loop_t* loop);
void stop_kcp_clock();
void transport_kcp_update(uv_timer_t* timer);
// Updates that found a control block to drive, counted over the process's life.
uint64_t kcp_clock_ticks();

int transport_kcp_output(const char* buf, int len, ikcpcb* kcp, void* user);
void transport_kcp_fec_flush();
// Send task of a KCP stream frame (payload at pt + 12, payload_length the IP packet's length).
void transport_data_send_kcp(Transport::WritePacket* p);
// A received TYPE_PAYLOAD packet of a KCP mode (cursor at its payload): into KCP, directly or
// through the FEC groups, then the stream drained into the TUN device.
void transport_kcp_receive(Transport::ReadPacket* p);
// One KCP segment rebuilt by an FEC group (KCP lock held by the caller).
void kcp_input_segment(const char* data, int len);
// Takes the whole frames at the front of the stream buffer and writes their packets to the device.
// In sync, magic and length make a frame; a front without the magic loses sync, and the bytes up to
// the next plausible frame (an IP packet of 20 to 1484 bytes) are skipped.
void kcp_stream_take_frames(uv_buf_t* stream);
void print_kcp_status();

// The TUN reader's KCP delivery: one packet read from the device (taken over).
void kcp_tun_packet(Transport::WritePacket* p);
