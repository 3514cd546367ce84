// The records that carry one packet through the tunnel's framed transport, and the constants of
// its 16-byte header.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Transport packet types (high four bits of header byte 12).
inline constexpr char TYPE_HEARTBEAT = 0;
inline constexpr char TYPE_HEARTBEAT_REPLY = 1;
inline constexpr char TYPE_PAYLOAD = 2;
inline constexpr char TYPE_DISCONNECT = 3;
inline constexpr char TYPE_HEARTBEAT_ECHO = 4;
inline constexpr char TYPE_HEARTBEAT_ECHO_REPLY = 5;

// Close reasons of a connection (payload of MAINMSG_TRANSPORT_CLOSED).
inline constexpr int CLOSE_USER_STOP = 0x1000;
inline constexpr int CLOSE_HEARTBEAT_TIMEOUT = 0x1001;
inline constexpr int CLOSE_BAD_PACKET = 0x1003;
inline constexpr int CLOSE_PEER_DISCONNECT = 0x1004;
inline constexpr int CLOSE_CHANNEL_INIT_FAILED = 0x1005;
inline constexpr int CLOSE_ABORT = 0x1006;
// The sending keys reached their ceiling without a finished renewal (the peer never acknowledged it).
inline constexpr int CLOSE_KEY_LIMIT = 0x1007;

namespace Transport {

inline constexpr char magic[2] = {'J', 'q'};
inline constexpr int kHeaderLength = 16;
inline constexpr int kPacketBufferSize = 1500;
inline constexpr int kReadPacketScratchSize = 2000;
inline constexpr int kMaxPayload = kPacketBufferSize - kHeaderLength;  // 1484
// The most tasks (packets) a work queue holds, whichever way they were pushed.
inline constexpr size_t kQueueLimit = 12000;
// Room a queue (and the packet pool) keeps beyond that bound for the link's own packets (heartbeat
// probes, which are also the uplink's hold-back markers): they are never dropped behind data. Small
// beside the bound, and far more than a lagging worker lets pile up (one a second, one per 1024
// records each way).
inline constexpr size_t kControlHeadroom = 256;
static_assert(kControlHeadroom * 16 <= kQueueLimit, "the headroom is no second queue");

struct KestanConnection;

struct WritePacket {
  char type;
  char* payload;
  int16_t payload_length;
  char* pt;
  int16_t pt_length;
  char* ct;
  KestanConnection* pKestan_connection;
};

struct ReadPacket {
  ssize_t nread;
  char* data;
  char* pt;
  char* pt_index;
  int pt_length;
  uint16_t payload_length;
  char type;
  KestanConnection* pKestan_connection;
};

struct KestanConnectionQuality {
  uint64_t send_time;
  uint64_t recv_time;
  int16_t latency;
};

}  // namespace Transport
