// Forward error correction of the "udp" transport: groups of items ([2-byte big-endian length]
// [bytes]) are cut into Reed-Solomon source symbols, sent with their repair symbols, and rebuilt
// on the receiving side from any k symbols of a group.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dataplane/base/transport_packet.h"
#include "dataplane/connection/connection_record.h"

// One group being received.
struct FecSymbol {
  uint32_t packet_seq;
  uint8_t r;         // symbols received
  bool dec_fin;      // decoding was attempted: later symbols are only counted
  uint8_t k;         // source symbols
  uint8_t n;         // source and repair symbols
  uint16_t symbol_size;
  uint16_t ori_len;  // group data length before padding
  void** temp_symbols_tab;  // n slots: a received symbol's copy at its index
  // The groups held, in the order they were opened: the memory bound drops from the oldest.
  FecSymbol* older;
  FecSymbol* newer;
};

inline constexpr int kFecMaxSource = 20;       // k the receiving side accepts
inline constexpr int kFecMaxTotal = 24;        // n the receiving side accepts
inline constexpr int kFecDefaultSource = 10;   // when the access point names no group size
inline constexpr int kFecDefaultRepair = 2;
inline constexpr int kFecSymbolHeader = 11;
inline constexpr int kFecSendBufferSize = 64 * 1500;
inline constexpr int kFecMaxGroupData = 65536;
inline constexpr int kFecMinSymbol = 32;
// The largest symbol whose packet still fits a write packet, kept a multiple of 4.
inline constexpr int kFecMaxSymbol = (Transport::kMaxPayload - kFecSymbolHeader) & ~3;
// What the receiving side holds at most: groups (twice the groups a sender keeps in flight) and
// bytes of stored symbols (above what 128 groups of 20 full-size symbols can leave unfinished).
// Beyond either, the oldest group opened is dropped.
inline constexpr int kFecMaxHeldGroups = 256;
inline constexpr size_t kFecMaxHeldBytes = size_t{4} << 20;

// Sequence number of the next group sent; continues across connections.
extern uint32_t fec_packet_seq;
// Groups being received, indexed by the low 16 bits of their number (null when none). Set up,
// freed and used under one lock of fec.cpp's: init_fec, free_fec and fec_decode take it.
extern FecSymbol** fec_packet_array;

// Source and repair counts of the connection: the record's values, with defaults when it names no
// source count and clamped to what the receiving side accepts (k <= 20, n <= 24).
struct FecCounts {
  int source;
  int repair;
};
FecCounts fec_counts();

// Symbol length and source symbol count of one group of `len` bytes cut for `source` symbols: the
// length is rounded to words and kept between the smallest symbol and the largest that fits a
// packet, so a long group may need more symbols than `source`.
struct FecShape {
  int symbol;
  int k;
};
FecShape fec_shape(int len, int source);

void init_fec();
void free_fec();
void free_fec_packet(FecSymbol* group);

// Encodes one buffer of group data and queues its symbols for sending.
void fec_encode(char* data, uint16_t len);
// One received symbol packet, cursor at its payload (payload_length set). Complete groups hand
// their items to the mode's sink: the TUN device (FEC) or KCP's input (KCP over FEC).
void fec_decode(Transport::ReadPacket* p);

// What the receiving side holds now: groups and bytes of stored symbols.
struct FecHeld {
  size_t groups;
  size_t bytes;
};
FecHeld fec_held();
// Groups dropped by the bound on what is held, over the process's life.
uint64_t fec_groups_dropped();

// The connection's send buffer: appends one item; encodes and empties the buffer first when the
// item would not fit, or would make the group need more symbols than the source count. Returns the
// number of items held.
int fec_send_append(Transport::KestanConnection* c, const char* data, int len);
// Encodes and empties the send buffer when it holds anything.
void fec_send_flush(Transport::KestanConnection* c);

// The TUN reader's FEC delivery: one packet read from the device (taken over), and the end of a
// read batch.
void fec_tun_packet(Transport::WritePacket* p);
void fec_tun_batch_end();
