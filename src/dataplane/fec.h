// Forward error correction of the "udp" transport: groups of items ([2-byte big-endian length]
// [bytes]) are cut into Reed-Solomon source symbols, sent with their repair symbols, and rebuilt
// on the receiving side from any k symbols of a group.
#pragma once

#include <cstdint>

#include "dataplane/connection_record.h"
#include "dataplane/transport_packet.h"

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

void init_fec();
void free_fec();
void free_fec_packet(FecSymbol* group);

// Encodes one buffer of group data and queues its symbols for sending.
void fec_encode(char* data, uint16_t len);
// One received symbol packet, cursor at its payload (payload_length set). Complete groups hand
// their items to the mode's sink: the TUN device (FEC) or KCP's input (KCP over FEC).
void fec_decode(Transport::ReadPacket* p);

// The connection's send buffer: appends one item; encodes and empties the buffer first when the
// item would not fit. Returns the number of items held.
int fec_send_append(Transport::KestanConnection* c, const char* data, int len);
// Encodes and empties the send buffer when it holds anything.
void fec_send_flush(Transport::KestanConnection* c);

// The TUN reader's FEC delivery: one packet read from the device (taken over), and the end of a
// read batch.
void fec_tun_packet(Transport::WritePacket* p);
void fec_tun_batch_end();
