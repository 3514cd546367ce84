// A box of datagrams of one batch of writes: each record in a slot of its own, sent in order from
// the first not yet sent. The session fills one while another is sent (send_batch.h says which lock
// guards which box).
#pragma once

#include <cstddef>
#include <memory>

struct HeldDatagrams {
  static constexpr int kBatchMax = 64;
  static constexpr int kBatchSlot = 2048;

  std::unique_ptr<char[]> storage;  // kBatchMax slots of kBatchSlot bytes, allocated at first use
  int length[kBatchMax] = {};
  int count = 0;  // held
  int first = 0;  // the first not yet sent (a full socket took the ones before it)

  char* slot(int i) const { return storage.get() + static_cast<size_t>(i) * kBatchSlot; }
  bool empty() const { return first == count; }
  void clear() { count = first = 0; }
};
