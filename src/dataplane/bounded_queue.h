// A bounded FIFO of tasks drained by one worker on the libuv pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <queue>
#include <vector>

#include <uv.h>

namespace Transport {

// The most tasks a queue holds, whichever way they were pushed.
inline constexpr size_t kQueueLimit = 12000;
// How long stopping a queue waits for its worker to end.
inline constexpr int kQueueStopWaitMs = 5000;

// Producers never block: a task that does not fit is dropped with its packet, and so is any task
// pushed while no worker runs (it would otherwise outlive the connection whose record its packet
// points to).
template <typename T>
class QueueWorker {
 public:
  QueueWorker() {
    uv_mutex_init(&m);
    uv_cond_init(&c);
    uv_cond_init(&ended);
  }
  QueueWorker(const QueueWorker&) = delete;
  QueueWorker& operator=(const QueueWorker&) = delete;

  void push(T& task) {
    uv_mutex_lock(&m);
    if (active && q.size() < kQueueLimit) q.push(task);
    uv_cond_signal(&c);
    uv_mutex_unlock(&m);
  }

  void push(std::vector<T>& tasks) {
    uv_mutex_lock(&m);
    if (active) {
      for (T& task : tasks) {
        if (!task) continue;
        if (q.size() >= kQueueLimit) break;
        q.push(task);
      }
    }
    uv_cond_signal(&c);
    uv_mutex_unlock(&m);
  }

  // Opens the queue for a new worker.
  void activate() {
    uv_mutex_lock(&m);
    wake = false;
    active = true;
    uv_mutex_unlock(&m);
  }

  size_t size() {
    uv_mutex_lock(&m);
    const size_t n = q.size();
    uv_mutex_unlock(&m);
    return n;
  }

  // The worker's wait for its next task: false, with nothing taken, once awakened to end.
  bool take(T& task) {
    uv_mutex_lock(&m);
    while (q.empty() && !wake) uv_cond_wait(&c, &m);
    const bool got = !q.empty() && !wake;
    if (got) {
      task = q.front();
      q.pop();
    }
    uv_mutex_unlock(&m);
    return got;
  }

  // Marks the queue inactive and drops what it holds; the worker calls it as it ends.
  void unactive() {
    std::queue<T> dropped;
    uv_mutex_lock(&m);
    active = false;
    wake = false;
    q.swap(dropped);
    uv_cond_broadcast(&ended);
    uv_mutex_unlock(&m);
  }

  // Wakes the worker (whose loop condition is already down) and waits until it has ended, at most
  // timeoutMs. False when the bound was hit: the worker never ran or is stuck in a task. Never
  // call on the worker.
  bool awaken(int timeoutMs = kQueueStopWaitMs) {
    uv_mutex_lock(&m);
    if (active) wake = true;
    uv_cond_broadcast(&c);
    const uint64_t deadline = uv_hrtime() + static_cast<uint64_t>(timeoutMs) * 1000000;
    bool ok = true;
    while (active) {
      const uint64_t now = uv_hrtime();
      if (now >= deadline || uv_cond_timedwait(&ended, &m, deadline - now) != 0) {
        ok = !active;
        break;
      }
    }
    uv_mutex_unlock(&m);
    return ok;
  }

  std::queue<T> q;
  uv_mutex_t m;
  uv_cond_t c;
  uv_cond_t ended;  // broadcast when the worker ends
  std::atomic<bool> active{false};

 private:
  bool wake = false;  // under m: the worker must end
};

}  // namespace Transport
