// The TUN reader: one long-running pool item per connection that reads IPv4 packets from the TUN
// device in batches and hands them to the send path (plain), or to the FEC or KCP delivery.
#pragma once

#include <uv.h>

#include "dataplane/base/transport_packet.h"

// The pool item (queued last by the transport's set-up); runs while a channel is started and no
// stop has reached it (tunnel_read_stop), on the device it finds when it starts. A stop is seen
// between any two reads. The transport's close waits for it before it closes the device and frees
// the record.
void tunnel_read_work(uv_work_t* req);

// One readiness wait of up to 10 ms on fd, then one batch: up to 10 reads that yield IPv4 packets,
// no further read once 64 packets are in hand, and at most 32 reads whatever they yield; the IPv4
// packets go on by the current delivery mode. Returns the number of IPv4 packets read.
int tunnel_read_batch(int fd);

// The mark a reader queued now carries in its request's `data` (a reader without one takes the
// current mark when it starts).
void* tunnel_read_mark();
// Ends the readers queued so far: each leaves before its next read, whether or not a channel is
// started. Readers queued afterwards are not affected.
void tunnel_read_stop();
