// Writes the client's packets into the TUN device on a thread of its own ("ap-tun-writer"). A write
// runs the host's whole receive path for the packet, about as much work as decrypting it; done on
// the session thread as well, it made this one thread the tunnel's limit in the benchmark. The
// packets wait in slots made once (no allocation per packet), and consecutive segments of one TCP
// flow go into the device as one train (TunTrainWriter), which the host's TCP takes as one.
//
// The session thread may decrypt a record straight into the next free slot (room()): a packet
// handed to write() from inside it is taken where it lies, without a copy.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

class TunWriter {
 public:
  static constexpr size_t kLimit = 4096;  // a few milliseconds of packets at the tunnel's rate
  static constexpr size_t kSlotBytes = 2048;

  // dropped counts the packets a writer too far behind drops; stallUntilMs (steady clock) pauses
  // it, as a busy device would.
  TunWriter(int fd, std::atomic<uint64_t>& dropped, const std::atomic<uint64_t>& stallUntilMs);
  ~TunWriter();  // joins the thread once it wrote what waits (a stall drops it)
  TunWriter(const TunWriter&) = delete;
  TunWriter& operator=(const TunWriter&) = delete;

  // The calls below are the session thread's only.

  // Before each run of reads: the time, read once for the run rather than for every packet.
  void startRun(uint64_t nowUs) { runUs_ = nowUs; }
  // The next free slot's bytes (kSlotBytes), or null while the writer is too far behind.
  char* room();
  // A packet on a quiet link is written at once (a hand-over would add a wake-up to its latency);
  // while packets follow each other they go to the writer, through a ring of one writer and one
  // reader that takes no lock unless the writer sleeps. A sleeping writer is woken for every
  // kWakeEvery packets and at the end of the run (endRun): a wake-up per packet cost the session
  // thread a system call each time the writer had caught up.
  void write(const char* d, size_t n);
  void endRun();

  static uint64_t nowUs();

 private:
  static constexpr uint64_t kQuietUs = 1000;
  static constexpr size_t kWakeEvery = 256;
  struct Slot {
    size_t offset, length;
    char bytes[kSlotBytes];
  };

  void run();

  const int fd_;
  std::atomic<uint64_t>& dropped_;
  const std::atomic<uint64_t>& stallUntilMs_;
  std::mutex m_;
  std::condition_variable c_;
  std::unique_ptr<Slot[]> slots_;
  // Slots written: [head_, tail_). Each on a cache line of its own: the two threads write them.
  alignas(64) std::atomic<size_t> head_{0};
  alignas(64) std::atomic<size_t> tail_{0};
  alignas(64) std::atomic<bool> sleeping_{false};
  bool done_ = false;    // under m_
  uint64_t runUs_ = 0;   // session thread only
  uint64_t lastUs_ = 0;  // session thread only: the run of the last packet
  size_t woken_ = 0;     // session thread only: tail_ when the writer was last woken
  std::thread thread_;   // last: it runs on the members above
};
