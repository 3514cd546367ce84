// The access point's receiving of datagrams: one receive call takes a burst (recvmmsg, with the
// kernel's coalesced receives, UDP_GRO, taken apart into their datagrams again), and during a
// session a thread of its own does those calls, so that the session thread only decrypts. The
// batches it fills wait in a bounded queue; while the session is behind and every batch is full,
// the receiver waits and the socket's buffer (then the kernel, by dropping) takes the rest, as on a
// real access point.
#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The datagrams of one receive call, and how far the session has taken them.
struct DatagramBatch {
  // A message may hold a run of datagrams of one size (the last may be shorter), as a peer's
  // segmented sends put them on the wire.
  static constexpr int kSlots = 32;
  static constexpr size_t kSlotBytes = 65536;
  std::unique_ptr<char[]> ring{new char[kSlots * kSlotBytes]};
  sockaddr_in from[kSlots]{};
  int length[kSlots] = {};
  int segment[kSlots] = {};  // the run's datagram size (its whole length when not coalesced)
  int count = 0, next = 0;
  int offset = 0;  // within message `next`

  // One receive call on a non-blocking socket: the messages it took (0 when none), or -1 with errno.
  int receive(int sock);
  // The next datagram not yet taken, or null; n its length and slot its message.
  const char* nextDatagram(int* n, int* slot);
  void clear() { count = next = offset = 0; }
};

// Receives on a session's socket on a thread of its own ("ap-receive") until destroyed.
class DatagramReceiver {
 public:
  explicit DatagramReceiver(int sock);
  ~DatagramReceiver();  // stops and joins the thread, within one wait of at most kWaitMs
  DatagramReceiver(const DatagramReceiver&) = delete;
  DatagramReceiver& operator=(const DatagramReceiver&) = delete;

  // Readable (an eventfd) when a batch waits: the session polls it instead of the socket, and reads
  // it empty (drainReady) before taking batches, so that none waits unseen.
  int readyFd() const { return readyFd_; }
  void drainReady();
  // The oldest filled batch, or null; the session gives it back once it took its datagrams. Batches
  // come in the order received.
  DatagramBatch* take();
  void giveBack(DatagramBatch* batch);

  // Bounds of the queue and of every wait of the thread.
  static constexpr int kBatches = 8;
  static constexpr int kWaitMs = 100;

 private:
  void run();

  const int sock_;
  const int readyFd_;
  const int stopFd_;
  std::vector<std::unique_ptr<DatagramBatch>> batches_;
  std::mutex m_;
  std::condition_variable freed_;
  std::vector<DatagramBatch*> free_;  // under m_
  std::deque<DatagramBatch*> full_;   // under m_
  bool stopping_ = false;             // under m_
  std::thread thread_;                // last: it runs on the members above
};
