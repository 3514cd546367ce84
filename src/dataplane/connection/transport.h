// The connection with one access point: set-up and close (transport.cpp), sending (transport_send.cpp)
// and the receive dispatch (transport_receive.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include <uv.h>

#include "dataplane/base/transport_buffer.h"
#include "dataplane/base/transport_packet.h"
#include "dataplane/connection/connection_record.h"

class SecureChannel;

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

// Sets a connection up over the channel "transport_protocol" names ("udp" DTLS, "tcp" TLS); 1 when
// it runs, 0 when it failed (closed again, nobody told). Any other protocol is refused.
int init_transport(uv_loop_t* loop);
// Whether a "transport_protocol" value names a channel.
bool transport_protocol_known(const std::string& protocol);
// A connection with no channel: its workers end at once and leave their queues to the caller (the
// receive path's tests drive them by hand). The engine always sets up through init_transport.
int init_transport_without_channel(uv_loop_t* loop);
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
// Whether a connection is set up (from its set-up until its close), its channel running or not.
bool transport_connection_up();
void init_transponder_var();
// The delivery mode's state on a new connection record ("udp" only): KCP's control block and
// clock timer (on this loop), FEC's group table and send buffer.
void transport_redundancy_setup(Transport::KestanConnection* c, uv_loop_t* loop);

// Writes one IP packet received from the access point into the TUN device.
void transport_write_tun(const char* data, int len);

// A worker's batch of packets for the TUN device: while one is open on a thread, that thread's
// packets go into the device as they come, except that consecutive TCP segments of one flow are
// held to leave as one train (where the device takes trains) when they end or the batch does.
class TunWriteBatch {
 public:
  TunWriteBatch();
  ~TunWriteBatch();
  TunWriteBatch(const TunWriteBatch&) = delete;
  TunWriteBatch& operator=(const TunWriteBatch&) = delete;

 private:
  bool outermost_;
};

// The send worker's batch: while it lives, the running channel's records are written under one
// lock and leave together when it ends (nothing happens without a running channel).
class TransportSendBatch {
 public:
  TransportSendBatch();
  ~TransportSendBatch();
  TransportSendBatch(const TransportSendBatch&) = delete;
  TransportSendBatch& operator=(const TransportSendBatch&) = delete;

 private:
  SecureChannel* channel_ = nullptr;
};
