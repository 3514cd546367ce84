#include <ctime>

#include <log4cpp/Category.hh>

#include "dataplane/TransportNs.h"
#include "dataplane/config.h"
#include "dataplane/transport.h"

Transport::QueueWorker<Transport::SendTaskPtr> uv_send_worker;
Transport::QueueWorker<Transport::RecvTaskPtr> uv_recv_worker;
Transport::QueueWorker<Transport::OnreadTaskPtr> uv_onread_worker;

namespace {

// How long a worker that found its queue empty keeps looking before it sleeps. While packets flow
// the next task comes within microseconds; sleeping would cost the producer a wake-up system call
// and this worker a context switch for each batch, and every packet of a quiet link the latency
// of a wake-up.
constexpr uint64_t kLookBeforeSleepNs = 50000;

uint64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Whether a task arrives within the look-ahead time (false at once when the channel stops).
template <typename T>
bool taskArrivesSoon(Transport::QueueWorker<T>& worker) {
  const uint64_t until = monotonicNs() + kLookBeforeSleepNs;
  do {
    for (int i = 0; i < 32; ++i) __builtin_ia32_pause();
    if (!protocol_loop()) return false;
    if (uv_mutex_trylock(&worker.m) == 0) {
      const bool any = !worker.q.empty();
      uv_mutex_unlock(&worker.m);
      if (any) return true;
    }
  } while (monotonicNs() < until);
  return false;
}

// Drains one queue while a channel runs; tasks run outside the lock.
template <typename T>
void drainWhileChannelUp(Transport::QueueWorker<T>& worker, const char* stopLine) {
  while (protocol_loop()) {
    int tries = 0;
    while (uv_mutex_trylock(&worker.m) != 0) {
      if (++tries > 1001) {
        uv_mutex_lock(&worker.m);
        break;
      }
    }
    if (worker.q.empty()) {
      uv_mutex_unlock(&worker.m);
      if (taskArrivesSoon(worker)) continue;
      uv_mutex_lock(&worker.m);
      if (worker.q.empty()) uv_cond_wait(&worker.c, &worker.m);
      uv_mutex_unlock(&worker.m);
      continue;
    }
    T task = worker.q.front();
    worker.q.pop();
    uv_mutex_unlock(&worker.m);
    task->work();
  }
  if (logger) logger->info(stopLine, static_cast<int>(worker.size()));
  worker.unactive();
}

}  // namespace

void uv_recvTask_work(uv_work_t*) { drainWhileChannelUp(uv_recv_worker, "uv_recvTask_work stop size: %d \n"); }
void uv_sendTask_work(uv_work_t*) { drainWhileChannelUp(uv_send_worker, "uv_sendTask_work stop size : %d\n"); }
void uv_onreadTask_work(uv_work_t*) {
  drainWhileChannelUp(uv_onread_worker, "uv_onreadTask_work stop size : %d\n");
}

void submitSendTask(Transport::WritePacket* p) {
  auto task = std::make_shared<Transport::SendTask>(p, transport_data_send);
  uv_send_worker.push(task);
}

void submitRecvTask(Transport::ReadPacket* p) {
  auto task = std::make_shared<Transport::RecvTask>(p, handle_read_packet);
  uv_recv_worker.push(task);
}

void submitSendTasks(std::vector<Transport::SendTaskPtr>& tasks) { uv_send_worker.push(tasks); }
