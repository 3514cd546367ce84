// The connection with one access point: set-up, receive dispatch, sending and the close.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include <uv.h>

#include "dataplane/connection_record.h"
#include "dataplane/transport_buffer.h"
#include "dataplane/transport_packet.h"

// How long a close waits for the TUN reader to leave, and how long it gives the system to let go
// of the TUN device after closing it.
inline constexpr int kTunReaderStopWaitMs = 5000;
inline constexpr int kTunReleaseMs = 1000;

extern uv_loop_t* uv_loop;
extern int close_reason;
extern int read_buf_len;

// Defined with the TUN device: its descriptor and its reader (a pool work item).
extern std::atomic<int> fd_tun;
void tunnel_read_work(uv_work_t* req);

// Who hears of a connection's close: the connection control registers it (it posts its close
// message). Called with the close code on the thread that closed a connection that came up, once
// per close; null: nobody is told.
using TransportClosedHandler = std::function<void(int code)>;
void transport_set_closed_handler(TransportClosedHandler handler);

int init_transport(uv_loop_t* loop);
void transport_error_close(int code);
// Cuts a channel set-up under way short, from any thread (a stop during the tunnel start): its
// handshake ends at once and no further attempt starts. Does nothing when no set-up runs.
void transport_abort_set_up();
// On the loop's thread, when the loop's owner closes its handles for the loop's last run: stops and
// closes what the transport still holds on that loop (the KCP clock), whichever thread ran the
// transport's close.
void transport_loop_closing();
void transport_data_send(Transport::WritePacket* p);
void handle_read_packet(Transport::ReadPacket* p);
void dtls_onread(Transport::TransportBufferPtr buf);
void tls_onread(Transport::TransportBufferPtr buf);
int protocol_loop();
void init_transponder_var();
// The delivery mode's state on a new connection record ("udp" only): KCP's control block and
// clock timer (on this loop), FEC's group table and send buffer.
void transport_redundancy_setup(Transport::KestanConnection* c, uv_loop_t* loop);

// Writes one IP packet received from the access point into the TUN device.
void transport_write_tun(const char* data, int len);
