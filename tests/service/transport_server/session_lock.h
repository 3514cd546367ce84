// The lock of a session's SSL object, shared by the session thread (reading and decrypting runs
// of records) and the sender (encrypting bursts of device reads). The session thread takes it
// again at once after each run unless the sender waits; during a long run it lets a waiting sender
// in every so often (letSenderIn) and sleeps until the sender has the lock: spinning for that
// burnt the session thread's processor time while the woken sender was still being scheduled.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <mutex>

class SessionLock {
 public:
  std::mutex mutex;

  // The lock as the sender takes it: flagged, so that the session thread lets it in between two
  // records instead of taking the lock again at once.
  std::unique_lock<std::mutex> lockForSender() {
    senderWaiting_.store(1);
    std::unique_lock lock(mutex);
    senderWaiting_.store(0);  // ordered before the look at sessionWaiting_: no wake-up is lost
    if (sessionWaiting_.load()) futex(FUTEX_WAKE_PRIVATE, 1, nullptr);
    return lock;
  }

  // On the session thread, holding `lock`: when the sender waits, hands it the lock and waits
  // (at most kTurnWaitMs, a sender not scheduled by then takes it at the end of the run) until
  // it has it, then queues for the lock behind it.
  void letSenderIn(std::unique_lock<std::mutex>& lock) {
    if (senderWaiting_.load(std::memory_order_relaxed) == 0) return;
    lock.unlock();
    sessionWaiting_.store(true);  // ordered before the futex's look at senderWaiting_
    const timespec bound{0, kTurnWaitMs * 1000 * 1000};
    futex(FUTEX_WAIT_PRIVATE, 1, &bound);  // returns at once when the sender already has it
    sessionWaiting_.store(false);
    lock.lock();
  }

  static constexpr long kTurnWaitMs = 2;

 private:
  long futex(int op, uint32_t value, const timespec* timeout) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&senderWaiting_), op, value, timeout, nullptr, 0);
  }

  std::atomic<uint32_t> senderWaiting_{0};
  std::atomic<bool> sessionWaiting_{false};
};
