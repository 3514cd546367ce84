// Fixed pools of equal blocks for the packet path: made once, taken and given back by any thread
// without a lock or a system call, so that a packet costs no heap allocation in the steady state.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "dataplane/base/transport_packet.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define EDGE_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define EDGE_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define EDGE_POOL_POISON(p, n) ((void)(p), (void)(n))
#define EDGE_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace Transport {

// `count` blocks of `blockSize` bytes in one array. The free blocks form a stack linked by index;
// its head carries a tag that changes on every change, so that a block taken and given back
// between another thread's read and its exchange cannot be mistaken for the one it read.
// The stack is last in, first out: the blocks in use stay few and warm, and a block never taken
// is never touched, so the array costs memory only as far as traffic has needed it, until the
// memory of the free blocks is given back (releaseIdle).
class BlockPool {
 public:
  BlockPool(size_t blockSize, uint32_t count)
      : blockSize_((blockSize + kAlign - 1) / kAlign * kAlign),
        count_(count),
        blocks_(static_cast<char*>(::operator new(blockSize_ * count, std::align_val_t{kAlign}))),
        next_(new std::atomic<uint32_t>[count]) {
    for (uint32_t i = 0; i < count; ++i) next_[i].store(i + 1 < count ? i + 1 : kNone, std::memory_order_relaxed);
    head_.store(count > 0 ? 0 : kNone, std::memory_order_relaxed);
    EDGE_POOL_POISON(blocks_, blockSize_ * count);  // a free block is no one's to touch
    enrol(this);
  }
  ~BlockPool() {
    leave(this);
    ::operator delete(blocks_, std::align_val_t{kAlign});
  }
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A free block, or null when every block is out.
  void* take() {
    uint64_t head = head_.load(std::memory_order_acquire);
    for (;;) {
      const uint32_t index = static_cast<uint32_t>(head);
      if (index == kNone) return nullptr;
      const uint32_t next = next_[index].load(std::memory_order_relaxed);
      if (head_.compare_exchange_weak(head, retagged(head, next), std::memory_order_acquire,
                                      std::memory_order_acquire)) {
        char* block = blocks_ + static_cast<size_t>(index) * blockSize_;
        EDGE_POOL_UNPOISON(block, blockSize_);
        return block;
      }
    }
  }

  // Gives back a block that take returned.
  void give(void* block) {
    const uint32_t index = indexOf(block);
    EDGE_POOL_POISON(block, blockSize_);
    uint64_t head = head_.load(std::memory_order_relaxed);
    do {
      next_[index].store(static_cast<uint32_t>(head), std::memory_order_relaxed);
    } while (!head_.compare_exchange_weak(head, retagged(head, index), std::memory_order_release,
                                          std::memory_order_relaxed));
  }

  bool owns(const void* p) const {
    const char* c = static_cast<const char*>(p);
    return c >= blocks_ && c < blocks_ + blockSize_ * count_;
  }
  uint32_t indexOf(const void* block) const {
    return static_cast<uint32_t>(static_cast<size_t>(static_cast<const char*>(block) - blocks_) / blockSize_);
  }
  uint32_t capacity() const { return count_; }

  // Gives the system back the pages that only free blocks cover (such a block reads as zeros when
  // next taken), and puts the free blocks back lowest first, so that the next traffic touches as
  // few pages as it needs. Other threads may take and give meanwhile: the free blocks are held
  // aside until then (a take that finds none goes to the heap, as when the pool is out).
  void releaseIdle();
  // releaseIdle for every pool of the process (at a connection's end: the deepest queue it saw
  // stays no longer in memory than the connection).
  static void releaseIdleAll();
  // Blocks not taken; walks the free stack, so only meaningful while no other thread uses the pool.
  // A stack that runs longer than the pool holds has a loop in it (a block given twice, or a tag
  // that failed to tell an exchange apart): the walk ends there and says capacity() + 1.
  uint32_t available() const {
    uint32_t n = 0;
    for (uint32_t i = static_cast<uint32_t>(head_.load()); i != kNone; i = next_[i].load(std::memory_order_relaxed)) {
      if (++n > count_) return count_ + 1;
    }
    return n;
  }

 private:
  static constexpr size_t kAlign = 64;
  static constexpr uint32_t kNone = UINT32_MAX;

  static uint64_t retagged(uint64_t head, uint32_t index) { return ((head >> 32) + 1) << 32 | index; }
  static void enrol(BlockPool* pool);
  static void leave(BlockPool* pool);

  const size_t blockSize_;
  const uint32_t count_;
  char* const blocks_;
  const std::unique_ptr<std::atomic<uint32_t>[]> next_;
  std::atomic<uint64_t> head_{0};
};

// How many blocks each pool of the packet path holds: every queued task (the queues' bound and the
// headroom of the link's own packets) plus what producers and workers hold in hand at one time (a
// read batch, a taken batch, an FEC group).
inline constexpr uint32_t kPoolInHand = 1024;
inline constexpr uint32_t kPoolBlocks = static_cast<uint32_t>(kQueueLimit + kControlHeadroom) + kPoolInHand;

// An allocator of single objects from a process-wide pool of its type's size, for the shared
// pointers of tasks and read buffers (std::allocate_shared). When the pool is out it takes from
// the heap: what holds these objects is bounded already.
template <typename T>
class PoolAllocator {
 public:
  using value_type = T;
  PoolAllocator() = default;
  template <typename U>
  PoolAllocator(const PoolAllocator<U>&) {}

  T* allocate(size_t n) {
    if (n == 1) {
      if (void* block = pool().take()) return static_cast<T*>(block);
    }
    return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{alignof(T)}));
  }
  void deallocate(T* p, size_t) {
    if (pool().owns(p)) {
      pool().give(p);
    } else {
      ::operator delete(p, std::align_val_t{alignof(T)});
    }
  }
  template <typename U>
  bool operator==(const PoolAllocator<U>&) const {
    return true;
  }
  template <typename U>
  bool operator!=(const PoolAllocator<U>&) const {
    return false;
  }

  // Never destroyed: objects may be let go during the process's exit.
  static BlockPool& pool() {
    static BlockPool* const blocks = new BlockPool(sizeof(T), kPoolBlocks);
    return *blocks;
  }
};

}  // namespace Transport
