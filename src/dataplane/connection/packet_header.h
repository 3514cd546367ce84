// Writes the transport's 16-byte header in front of a packet's payload.
#pragma once

#include <cstdint>
#include <cstring>

#include "dataplane/base/byte_order.h"
#include "dataplane/base/transport_packet.h"
#include "dataplane/connection/connection_record.h"

namespace Transport {

// The payload is at pt + 16; `payload` ends up pointing at the header. The connection token and
// the client's address come from the packet's transport record (zero without one).
inline void packet(WritePacket* p) {
  char* h = p->pt;
  std::memset(h + 4, 0, 12);
  if (p->pKestan_connection != nullptr) std::memcpy(h + 8, p->pKestan_connection->transport_token, 4);
  h[12] = static_cast<char>(p->type << 4);
  uint16_to_bytes(static_cast<uint16_t>(p->pt_length), h + 14);
  p->payload = p->pt;
  p->payload_length = static_cast<int16_t>(p->pt_length + kHeaderLength);
  h[0] = magic[0];
  h[1] = magic[1];
  const uint16_t total = static_cast<uint16_t>(p->payload_length);
  std::memcpy(h + 2, &total, 2);
  if (p->pKestan_connection != nullptr) std::memcpy(h + 4, p->pKestan_connection->client_ip, 4);
}

}  // namespace Transport
