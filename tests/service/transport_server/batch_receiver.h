// The access point's receiving on a thread of its own ("ap-receive"): during a session it takes
// what the client sends from the socket into batches, so that the session thread does no receive
// calls and only decrypts. The filled batches wait in a bounded queue in the order received; while
// the session is behind and every batch is full, the receiver waits and the socket's buffer (then
// the kernel: dropping datagrams, closing TCP's window) takes the rest, as on a real access point.
//
// A Batch has `Receive receive(int sock)` (one non-blocking receive call into the empty batch) and
// `clear()`.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// What one receive call into a batch gave.
enum class Receive {
  Got,      // something to hand to the session
  Nothing,  // nothing waits: wait for the socket
  Failed,   // a failed call: tried again after a wait rather than at once
  Ended,    // the stream's end (or its failure), handed to the session as the last batch
};

template <class Batch>
class BatchReceiver {
 public:
  // Bounds of the queue and of every wait of the thread.
  static constexpr int kBatches = 8;
  static constexpr int kWaitMs = 100;
  static constexpr size_t kRefill = kBatches / 2;
  static_assert(kRefill >= 1 && kRefill <= kBatches);

  explicit BatchReceiver(int sock)
      : sock_(sock), readyFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    for (int i = 0; i < kBatches; ++i) {
      batches_.push_back(std::make_unique<Batch>());
      free_.push_back(batches_.back().get());
    }
    thread_ = std::thread([this] { run(); });
  }
  // Stops and joins the thread, within one wait of at most kWaitMs.
  ~BatchReceiver() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    freed_.notify_one();
    const uint64_t one = 1;
    (void)!::write(stopFd_, &one, sizeof one);
    thread_.join();
    ::close(readyFd_);
    ::close(stopFd_);
  }
  BatchReceiver(const BatchReceiver&) = delete;
  BatchReceiver& operator=(const BatchReceiver&) = delete;

  // Readable (an eventfd) when a batch waits: the session polls it instead of the socket, and reads
  // it empty (drainReady) before taking batches, so that none waits unseen.
  int readyFd() const { return readyFd_; }
  void drainReady() {
    uint64_t v;
    (void)!::read(readyFd_, &v, sizeof v);
  }
  // The oldest filled batch, or null; the session gives it back once it took what it holds.
  Batch* take() {
    std::lock_guard lock(m_);
    if (full_.empty()) return nullptr;
    Batch* b = full_.front();
    full_.pop_front();
    return b;
  }
  void giveBack(Batch* batch) {
    batch->clear();
    bool refilled = false;
    {
      std::lock_guard lock(m_);
      free_.push_back(batch);
      refilled = free_.size() == kRefill;
    }
    if (refilled) freed_.notify_one();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "ap-receive");
    for (;;) {
      Batch* batch = nullptr;
      {
        std::unique_lock lock(m_);
        // Every batch waits for the session: the socket's buffer holds what comes meanwhile. The
        // receiver is woken once kRefill batches are free again, not for every one given back (a
        // wake-up each cost the session thread a system call).
        if (free_.empty()) {
          while (!stopping_ && free_.size() < kRefill) freed_.wait_for(lock, std::chrono::milliseconds(kWaitMs));
        }
        if (stopping_) return;
        batch = free_.back();
        free_.pop_back();
      }
      Receive got = Receive::Nothing;
      for (;;) {
        got = batch->receive(sock_);
        if (got == Receive::Got || got == Receive::Ended) break;
        pollfd fds[2] = {{sock_, static_cast<short>(got == Receive::Nothing ? POLLIN : 0), 0}, {stopFd_, POLLIN, 0}};
        ::poll(fds, 2, kWaitMs);
        if (fds[1].revents != 0) break;
      }
      std::lock_guard lock(m_);
      if (got != Receive::Got && got != Receive::Ended) {  // stopping
        free_.push_back(batch);
        return;
      }
      const bool wasEmpty = full_.empty();
      full_.push_back(batch);
      if (wasEmpty) {
        const uint64_t one = 1;
        (void)!::write(readyFd_, &one, sizeof one);
      }
      if (got == Receive::Ended) return;  // nothing follows the end
    }
  }

  const int sock_;
  const int readyFd_;
  const int stopFd_;
  std::vector<std::unique_ptr<Batch>> batches_;
  std::mutex m_;
  std::condition_variable freed_;
  std::vector<Batch*> free_;   // under m_
  std::deque<Batch*> full_;    // under m_
  bool stopping_ = false;      // under m_
  std::thread thread_;         // last: it runs on the members above
};
