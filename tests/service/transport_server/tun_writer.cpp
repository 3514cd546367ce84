#include "transport_server/tun_writer.h"

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "dataplane/tun/tun_offload.h"

TunWriter::TunWriter(int fd, std::atomic<uint64_t>& dropped, const std::atomic<uint64_t>& stallUntilMs)
    : fd_(fd), dropped_(dropped), stallUntilMs_(stallUntilMs), slots_(new Slot[kLimit]), thread_([this] { run(); }) {}

TunWriter::~TunWriter() {
  {
    std::lock_guard lock(m_);
    done_ = true;
  }
  c_.notify_one();
  thread_.join();
}

uint64_t TunWriter::nowUs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

char* TunWriter::room() {
  const size_t tail = tail_.load(std::memory_order_relaxed);
  if (tail - head_.load(std::memory_order_acquire) == kLimit) return nullptr;
  return slots_[tail % kLimit].bytes;
}

void TunWriter::write(const char* d, size_t n) {
  if (n > kSlotBytes) return;  // larger than any packet the client sends
  // Quiet: the last packet came in a run of reads that started over kQuietUs before this one's.
  const bool quiet = runUs_ - lastUs_ > kQuietUs;
  lastUs_ = runUs_;
  const size_t tail = tail_.load(std::memory_order_relaxed);
  const size_t head = head_.load(std::memory_order_acquire);
  if (quiet && tail == head) {
    TunTrainWriter::writeOne(fd_, true, d, n);  // the writer has nothing in hand: order is kept
    return;
  }
  // A writer that has fallen this far behind drops what comes, as a busy access point would: the
  // session thread goes on serving (heartbeats included) instead of waiting for it.
  if (tail - head == kLimit) {
    ++dropped_;
    return;
  }
  Slot& slot = slots_[tail % kLimit];
  const auto at = reinterpret_cast<uintptr_t>(d), bytes = reinterpret_cast<uintptr_t>(slot.bytes);
  if (at >= bytes && at + n <= bytes + kSlotBytes) {
    slot.offset = static_cast<size_t>(d - slot.bytes);  // decrypted into the room: no copy
  } else {
    std::memcpy(slot.bytes, d, n);
    slot.offset = 0;
  }
  slot.length = n;
  tail_.store(tail + 1);  // ordered before the look at sleeping_ (endRun): no wake-up is lost
  if (tail + 1 - woken_ >= kWakeEvery) endRun();
}

void TunWriter::endRun() {
  const size_t tail = tail_.load(std::memory_order_relaxed);
  if (tail == woken_) return;
  woken_ = tail;
  if (sleeping_.load()) {
    // Through the lock, so the writer is either waiting or yet to look at tail_; notified after
    // it, so the woken writer does not block on it at once.
    { std::lock_guard lock(m_); }
    c_.notify_one();
  }
}

void TunWriter::run() {
  pthread_setname_np(pthread_self(), "ap-tun-writer");
  TunTrainWriter trains;
  for (;;) {
    const size_t head = head_.load(std::memory_order_relaxed);
    size_t tail = tail_.load(std::memory_order_acquire);
    if (tail == head) {
      std::unique_lock lock(m_);
      sleeping_.store(true);  // ordered before the second look at tail_
      c_.wait(lock, [&] { return done_ || (tail = tail_.load()) != head; });
      sleeping_.store(false);
      if (tail == head) return;  // done
    }
    // A stall the tests ask for (stall_tun), as a device that takes its time; the server's end
    // ends it.
    while (nowUs() / 1000 < stallUntilMs_.load()) {
      std::unique_lock lock(m_);
      if (c_.wait_for(lock, std::chrono::milliseconds(5), [&] { return done_; })) return;
    }
    // The slots up to tail are the writer's until head_ moves past them.
    for (size_t k = head; k != tail; ++k) {
      const Slot& slot = slots_[k % kLimit];
      trains.write(fd_, true, slot.bytes + slot.offset, slot.length);
    }
    trains.flush();
    head_.store(tail, std::memory_order_release);
  }
}
