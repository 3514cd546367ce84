// A bounded FIFO of tasks drained by one worker on the libuv pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <queue>
#include <utility>
#include <vector>

#include <uv.h>

#include "dataplane/base/packet_drops.h"
#include "dataplane/base/transport_packet.h"
#include "dataplane/base/transport_task.h"

namespace Transport {

// Whether a task carries one of the link's own packets, which take the queue's headroom.
inline bool isControlTask(const SendTaskPtr& task) { return task && task->args != nullptr && task->args->type == TYPE_HEARTBEAT_ECHO; }
template <typename T>
bool isControlTask(const T&) {
  return false;
}

// How long stopping a queue waits for its worker to end.
inline constexpr int kQueueStopWaitMs = 5000;

// The storage of a queue: a ring of the queue's bound, made once, so that queuing a task never
// allocates. Grows only if pushed beyond its bound, which the queue's own pushes never do.
template <typename T>
class FixedRing {
 public:
  using value_type = T;
  using size_type = size_t;
  using reference = T&;
  using const_reference = const T&;

  FixedRing() : slots_(kQueueLimit + kControlHeadroom) {}

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  T& front() { return slots_[head_]; }
  const T& front() const { return slots_[head_]; }
  T& back() { return slots_[at(count_ - 1)]; }
  const T& back() const { return slots_[at(count_ - 1)]; }
  void push_back(const T& v) {
    if (count_ == slots_.size()) grow();
    slots_[at(count_++)] = v;
  }
  void push_back(T&& v) {
    if (count_ == slots_.size()) grow();
    slots_[at(count_++)] = std::move(v);
  }
  template <typename... A>
  T& emplace_back(A&&... a) {
    push_back(T(std::forward<A>(a)...));
    return back();
  }
  void pop_front() {
    slots_[head_] = T{};  // the task goes now, not when its slot is next used
    head_ = at(1);
    --count_;
  }
  void swap(FixedRing& other) noexcept {
    slots_.swap(other.slots_);
    std::swap(head_, other.head_);
    std::swap(count_, other.count_);
  }

 private:
  size_t at(size_t k) const { return (head_ + k) % slots_.size(); }
  void grow() {
    std::vector<T> bigger(slots_.size() * 2);
    for (size_t k = 0; k < count_; ++k) bigger[k] = std::move(slots_[at(k)]);
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<T> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};

// Producers never block: a task that does not fit is dropped with its packet (counted at the
// queue's place, packet_drops.h), and so is any task pushed while no worker runs (it would otherwise
// outlive the connection whose record its packet points to). Data fits up to kQueueLimit tasks, the
// link's own packets up to kControlHeadroom beyond.
template <typename T>
class QueueWorker {
 public:
  explicit QueueWorker(DropPlace dropPlace) : dropPlace_(dropPlace) {
    uv_mutex_init(&m);
    uv_cond_init(&c);
    uv_cond_init(&ended);
  }
  QueueWorker(const QueueWorker&) = delete;
  QueueWorker& operator=(const QueueWorker&) = delete;

  // Takes the task over when it is queued; a refused one stays with the caller (and goes with it).
  void push(T& task) {
    uv_mutex_lock(&m);
    uint64_t full = 0;
    if (active) {
      if (fits(task)) {
        q.push(std::move(task));
      } else {
        full = 1;
      }
    }
    uv_mutex_unlock(&m);
    uv_cond_signal(&c);  // after the unlock: the worker need not wait for the lock it wakes to
    count_packet_drops(dropPlace_, full);
  }

  // One lock and one wake-up for the whole batch: the tasks are queued in order, null entries
  // skipped, each while it fits; what does not fit stays in the vector (and goes with it).
  void push(std::vector<T>& tasks) {
    uv_mutex_lock(&m);
    uint64_t full = 0;
    if (active) {
      for (T& task : tasks) {
        if (!task) continue;
        if (fits(task)) {
          q.push(std::move(task));
        } else {
          ++full;
        }
      }
    }
    uv_mutex_unlock(&m);
    uv_cond_signal(&c);
    count_packet_drops(dropPlace_, full);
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
      task = std::move(q.front());
      q.pop();
    }
    uv_mutex_unlock(&m);
    return got;
  }

  // The worker's wait for its next tasks: everything queued, up to max, taken under one lock and
  // appended to `tasks` in order; false, with nothing taken, once awakened to end.
  // Asking for them says that the batch taken before has run to its end.
  bool takeBatch(std::vector<T>& tasks, size_t max) {
    uv_mutex_lock(&m);
    inHand = false;
    while (q.empty() && !wake) uv_cond_wait(&c, &m);
    const bool got = !q.empty() && !wake;
    for (size_t n = 0; got && n < max && !q.empty(); ++n) {
      tasks.push_back(std::move(q.front()));
      q.pop();
    }
    inHand = got;
    uv_mutex_unlock(&m);
    return got;
  }

  // Whether a running worker (of takeBatch) has nothing in hand: its queue is empty and the batch it
  // took last has run to its end, with all it did visible to the caller. Until the caller queues
  // more, what it does itself comes after everything it queued before.
  bool idle() {
    uv_mutex_lock(&m);
    const bool nothing = active && q.empty() && !inHand;
    uv_mutex_unlock(&m);
    return nothing;
  }

  // Marks the queue inactive and drops what it holds; the worker calls it as it ends.
  void unactive() {
    uv_mutex_lock(&m);
    active = false;
    wake = false;
    inHand = false;
    while (!q.empty()) q.pop();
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

  std::queue<T, FixedRing<T>> q;
  uv_mutex_t m;
  uv_cond_t c;
  uv_cond_t ended;  // broadcast when the worker ends
  std::atomic<bool> active{false};

 private:
  // Under m.
  bool fits(const T& task) const { return q.size() < kQueueLimit + (isControlTask(task) ? kControlHeadroom : 0); }

  const DropPlace dropPlace_;
  bool wake = false;    // under m: the worker must end
  bool inHand = false;  // under m: the worker runs a batch it took
};

}  // namespace Transport
