/*
 * Keeps a registry of every BlockPool of the process, so that releaseIdleAll can hand the memory
 * of all free blocks back at once, and implements releaseIdle. The registry is a vector behind one
 * mutex, and enrol and leave add and remove pools under it. releaseIdle takes the whole free stack
 * aside and marks which indices are free. It then gives back the pages that runs of free blocks
 * wholly cover, and splices the blocks back onto the stack.
 */
#include "dataplane/base/block_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace Transport {

namespace {
std::mutex poolsMutex;
std::vector<BlockPool*>& pools() {
  static auto* const all = new std::vector<BlockPool*>();  // never destroyed: pools outlive statics
  return *all;
}
}  // namespace

void BlockPool::enrol(BlockPool* pool) {
  std::lock_guard lock(poolsMutex);
  pools().push_back(pool);
}

void BlockPool::leave(BlockPool* pool) {
  std::lock_guard lock(poolsMutex);
  std::vector<BlockPool*>& all = pools();
  all.erase(std::remove(all.begin(), all.end(), pool), all.end());
}

void BlockPool::releaseIdleAll() {
  std::lock_guard lock(poolsMutex);
  for (BlockPool* pool : pools()) pool->releaseIdle();
}

void BlockPool::releaseIdle() {
  // The whole free stack, taken at once: its blocks are this call's alone until they go back.
  uint64_t head = head_.load(std::memory_order_acquire);
  // Swapping in kNone still bumps the tag, so a thread that read the old head cannot succeed with
  // it; takers meanwhile find the pool empty.
  while (!head_.compare_exchange_weak(head, retagged(head, kNone), std::memory_order_acquire,
                                      std::memory_order_acquire)) {
  }
  std::vector<bool> isFree(count_, false);
  uint32_t walked = 0;
  // The count bound ends the walk if the stack loops.
  for (uint32_t i = static_cast<uint32_t>(head); i != kNone && walked < count_; i = next_[i].load(std::memory_order_relaxed)) {
    isFree[i] = true;
    ++walked;
  }
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (uint32_t i = 0; i < count_;) {
    if (!isFree[i]) {
      ++i;
      continue;
    }
    uint32_t end = i;
    while (end < count_ && isFree[end]) ++end;
    // The start is rounded up and the end down: with 4096-byte pages, a run from address 4000 to
    // 8200 gives back only 4096 to 8192.
    const auto from = (reinterpret_cast<uintptr_t>(blocks_ + static_cast<size_t>(i) * blockSize_) + page - 1) / page * page;
    const auto to = reinterpret_cast<uintptr_t>(blocks_ + static_cast<size_t>(end) * blockSize_) / page * page;
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    i = end;
  }
  // Back on the stack, lowest index on top, above whatever was given meanwhile.
  uint32_t first = kNone;
  uint32_t last = kNone;
  // Walking down leaves `first` at the lowest free index and `last` at the highest, whose link is
  // joined to the current head.
  for (uint32_t i = count_; i-- > 0;) {
    if (!isFree[i]) continue;
    next_[i].store(first, std::memory_order_relaxed);
    if (last == kNone) last = i;
    first = i;
  }
  if (first == kNone) return;
  uint64_t current = head_.load(std::memory_order_relaxed);
  do {
    next_[last].store(static_cast<uint32_t>(current), std::memory_order_relaxed);
  } while (!head_.compare_exchange_weak(current, retagged(current, first), std::memory_order_release,
                                        std::memory_order_relaxed));
}

}  // namespace Transport
