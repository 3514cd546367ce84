// The access point's TUN device.
#pragma once

#include "transport_server/options.h"

// The device with segmentation offload, as the client opens its own: TCP data comes in reads of
// up to 64 KiB and goes out in trains; every read and write carries the offload header. Named
// --tun, with our address (--server-ip, --prefix) and --tun-mtu; the descriptor, or -1.
int openTun(const Options& opt);
