// The TUN reader: one long-running pool item per connection that reads IPv4 packets from the TUN
// device in batches and hands them to the send path (plain), or to the FEC or KCP delivery.
#pragma once

#include <uv.h>

#include "dataplane/transport_packet.h"

// The pool item (queued last by the transport's set-up); runs while a channel is started. The
// transport's close waits for it to return before it closes the device and frees the record.
void tunnel_read_work(uv_work_t* req);

// One readiness wait of up to 10 ms on fd, then one batch of up to 10 IPv4 packets handed on by
// the current delivery mode. Returns the number of IPv4 packets read.
int tunnel_read_batch(int fd);
