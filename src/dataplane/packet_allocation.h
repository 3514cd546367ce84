// Making and freeing packet records.
//
// A packet is one allocation: the record followed by its buffers. Packets are made and freed once
// per IP packet on the busiest paths, where three allocations each way cost more than the copies.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>

#include "dataplane/transport_packet.h"

namespace Transport {

struct WritePacketBlock {
  WritePacket record;  // first: a record's address is its block's
  char pt[kPacketBufferSize];
  char ct[kPacketBufferSize];
};

inline ReadPacket* init_read_packet(char* data, int n) {
  const size_t dataSize = n > 0 ? static_cast<size_t>(n) : 1;
  char* block = static_cast<char*>(::operator new(sizeof(ReadPacket) + kReadPacketScratchSize + dataSize));
  auto* p = new (block) ReadPacket();
  p->nread = n;
  p->pt = block + sizeof(ReadPacket);
  p->data = p->pt + kReadPacketScratchSize;
  p->pt_index = p->pt;
  p->pt_length = 0;
  if (data != nullptr && n > 0) std::memcpy(p->data, data, static_cast<size_t>(n));
  return p;
}

inline WritePacket* init_write_packet() {
  auto* block = new WritePacketBlock;  // buffers left uninitialised, as new char[] would
  block->record = WritePacket{};
  WritePacket* p = &block->record;
  p->pt = block->pt;
  p->ct = block->ct;
  p->pt_length = 0;
  p->payload = nullptr;
  return p;
}

inline void destroy_write_packet(WritePacket* p) {
  if (p == nullptr) return;
  delete reinterpret_cast<WritePacketBlock*>(p);
}

inline void destroy_read_packet(ReadPacket* p) {
  if (p == nullptr) return;
  p->~ReadPacket();
  ::operator delete(static_cast<void*>(p));
}

}  // namespace Transport
