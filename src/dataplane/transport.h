// The connection with one access point: set-up, receive dispatch, sending and the close.
#pragma once

#include <cstdint>

#include "dataplane/TransportNs.h"

extern uv_loop_t* uv_loop;
extern int close_reason;
extern int read_buf_len;

// Defined with the TUN device: its descriptor and its reader (a pool work item).
extern int fd_tun;
void tunnel_read_work(uv_work_t* req);

int init_transport(uv_loop_t* loop);
void transport_error_close(int code);
void transport_data_send(Transport::WritePacket* p);
void handle_read_packet(Transport::ReadPacket* p);
void dtls_onread(Transport::TransportBufferPtr buf);
void tls_onread(Transport::TransportBufferPtr buf);
int protocol_loop();
void init_transponder_var();

// Seams for the FEC and KCP delivery modes: the receive path hands TYPE_PAYLOAD packets of those
// modes here; the modes' own code replaces the default (which drops them).
using RedundantPayloadHandler = void (*)(Transport::ReadPacket* p);
void set_redundant_payload_handler(RedundantPayloadHandler handler);

// Writes one IP packet received from the access point into the TUN device.
void transport_write_tun(const char* data, int len);
