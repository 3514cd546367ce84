// The access point's TUN device.
#pragma once

#include "transport_server/options.h"

// The device with segmentation offload, as the client opens its own: TCP data comes in reads of
// up to 64 KiB and goes out in trains; every read and write carries the offload header. Given the
// server's address and the MTU; the descriptor (non-blocking), or -1.
int openTun(const Options& opt);
