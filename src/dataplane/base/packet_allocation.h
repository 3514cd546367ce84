// Making and freeing packet records.
//
// Packets come from two fixed pools made on first use and sized for every packet the queues can
// hold plus what is in hand: a packet costs no heap allocation, and the memory of the packet path
// has a ceiling. A record shares its block with its main buffer; the buffer that no operation
// reads (`ct`, a read packet's `pt`) lies in an array beside the blocks that is never touched, so it
// costs address space only.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>

#include "dataplane/base/block_pool.h"
#include "dataplane/base/packet_drops.h"
#include "dataplane/base/transport_packet.h"

namespace Transport {

// The most bytes a pooled read packet copies; a longer one (only a stream read can announce one)
// takes its block from the heap.
inline constexpr int kReadPacketPooledData = 2048;

// Blocks of a record and its main buffer, with an untouched buffer beside each.
template <typename Record, size_t MainBytes, size_t SideBytes>
class PacketPool {
 public:
  struct Block {
    Record record;  // first: a record's address is its block's
    char main[MainBytes];
  };

  PacketPool() : blocks_(sizeof(Block), kPoolBlocks), side_(new char[SideBytes * kPoolBlocks]) {}

  Block* take() { return static_cast<Block*>(blocks_.take()); }
  void give(Block* b) { blocks_.give(b); }
  bool owns(const void* p) const { return blocks_.owns(p); }
  char* sideOf(const Block* b) { return side_.get() + static_cast<size_t>(blocks_.indexOf(b)) * SideBytes; }
  BlockPool& blocks() { return blocks_; }

 private:
  BlockPool blocks_;
  std::unique_ptr<char[]> side_;
};

using WritePacketPool = PacketPool<WritePacket, kPacketBufferSize, kPacketBufferSize>;
using ReadPacketPool = PacketPool<ReadPacket, kReadPacketPooledData, kReadPacketScratchSize>;

// Never destroyed: packets may be let go during the process's exit.
inline WritePacketPool& writePacketPool() {
  static WritePacketPool* const pool = new WritePacketPool();
  return *pool;
}
inline ReadPacketPool& readPacketPool() {
  static ReadPacketPool* const pool = new ReadPacketPool();
  return *pool;
}

// A fresh write packet, or null when every pooled packet is in use: the caller then drops what it
// would have sent, as a full queue would.
inline WritePacket* init_write_packet() {
  WritePacketPool& pool = writePacketPool();
  WritePacketPool::Block* block = pool.take();
  if (block == nullptr) {
    count_packet_drops(DropPlace::NoFreePacket);
    return nullptr;
  }
  WritePacket* p = new (&block->record) WritePacket{};
  p->pt = block->main;
  p->ct = pool.sideOf(block);
  p->pt_length = 0;
  p->payload = nullptr;
  return p;
}

inline void destroy_write_packet(WritePacket* p) {
  if (p == nullptr) return;
  writePacketPool().give(reinterpret_cast<WritePacketPool::Block*>(p));
}

// A read packet holding a copy of n bytes, or null when it would come from the pool and every
// pooled packet is in use.
inline ReadPacket* init_read_packet(char* data, int n) {
  ReadPacketPool& pool = readPacketPool();
  ReadPacket* p = nullptr;
  if (n <= kReadPacketPooledData) {
    ReadPacketPool::Block* block = pool.take();
    if (block == nullptr) {
      count_packet_drops(DropPlace::NoFreePacket);
      return nullptr;
    }
    p = new (&block->record) ReadPacket();
    p->data = block->main;
    p->pt = pool.sideOf(block);
  } else {
    // Record, scratch buffer and data in one heap block.
    char* block = static_cast<char*>(::operator new(sizeof(ReadPacket) + kReadPacketScratchSize + static_cast<size_t>(n)));
    p = new (block) ReadPacket();
    p->pt = block + sizeof(ReadPacket);
    p->data = p->pt + kReadPacketScratchSize;
  }
  p->nread = n;
  p->pt_index = p->pt;
  p->pt_length = 0;
  if (data != nullptr && n > 0) std::memcpy(p->data, data, static_cast<size_t>(n));
  return p;
}

inline void destroy_read_packet(ReadPacket* p) {
  if (p == nullptr) return;
  ReadPacketPool& pool = readPacketPool();
  if (pool.owns(p)) {
    pool.give(reinterpret_cast<ReadPacketPool::Block*>(p));
    return;
  }
  p->~ReadPacket();
  ::operator delete(static_cast<void*>(p));
}

}  // namespace Transport
