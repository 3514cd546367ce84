// What the connection's set-up, its send side and its receive dispatch share: the channel the
// running connection uses, its delivery mode, and the channel readers the set-up starts.
#pragma once

#include <uv.h>

#include <atomic>

#include "dataplane/base/pop.h"
#include "dataplane/connection/connection_record.h"

enum class ActiveChannel { None, Dtls, Tls };
// The channel of the running connection, fixed at set-up (the send path runs per packet).
extern std::atomic<ActiveChannel> activeChannel;

inline bool kcpMode(const Transport::KestanConnection* c) {
  const auto mode = static_cast<unsigned char>(c->redundancy_type);
  return mode == RED_KCP || mode == RED_KCP_FEC;
}

inline bool fecMode(const Transport::KestanConnection* c) {
  const auto mode = static_cast<unsigned char>(c->redundancy_type);
  return mode == RED_FEC || mode == RED_KCP_FEC;
}

// The channel readers (pool items, one per connection): read the channel's records in batches and
// hand them to the read worker (transport_receive.cpp).
void uv_dtls_read_work(uv_work_t*);
void uv_tls_read_work(uv_work_t*);
