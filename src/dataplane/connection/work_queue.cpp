#include <algorithm>

#include <log4cpp/Category.hh>

#include "dataplane/connection/work_queue.h"

#include "base/log.h"
#include "base/thread_entry.h"
#include "base/thread_name.h"
#include "dataplane/connection/transport.h"

Transport::QueueWorker<Transport::SendTaskPtr> uv_send_worker{DropPlace::SendQueue};
Transport::QueueWorker<Transport::RecvTaskPtr> uv_recv_worker{DropPlace::ReceiveQueue};
Transport::QueueWorker<Transport::OnreadTaskPtr> uv_onread_worker{DropPlace::ReadQueue};

namespace {

// The tasks gathered by the thread's open GatheredTasks of their kind (null when none is open).
template <typename T>
thread_local std::vector<T>* gathered = nullptr;

Transport::QueueWorker<Transport::RecvTaskPtr>& workerOf(const Transport::RecvTaskPtr&) { return uv_recv_worker; }
Transport::QueueWorker<Transport::SendTaskPtr>& workerOf(const Transport::SendTaskPtr&) { return uv_send_worker; }

template <typename T>
void queueGathered() {
  std::vector<T>* tasks = gathered<T>;
  if (tasks != nullptr && !tasks->empty()) {
    workerOf(tasks->front()).push(*tasks);
    tasks->clear();  // what did not fit goes with its packets
  }
}

// Queues the task at once, or gathers it while a GatheredTasks is open on the thread.
template <typename T>
void submit(T task) {
  std::vector<T>* tasks = gathered<T>;
  if (tasks == nullptr) {
    workerOf(task).push(task);
    return;
  }
  tasks->push_back(std::move(task));
  if (tasks->size() >= kWorkerBatch) queueGathered<T>();
}

// What a worker does around each batch it takes: the send worker's batch is one batch of channel
// writes; the receive path's packets for the device are joined where they can be, and the read
// worker's stream reads gather their packets for one hand-off.
struct SendBatchScope {
  SendTaskBatch segments;  // what the batch's delivery mode makes to send (KCP's segments), queued after it
  TransportSendBatch writes;
};
struct ReceiveBatchScope {
  SendTaskBatch replies;  // what a delivery mode answers (KCP's acknowledgements)
  TunWriteBatch deviceWrites;
};
struct ReadBatchScope {
  SendTaskBatch replies;
  RecvTaskBatch packets;
  TunWriteBatch deviceWrites;
};

// The next task's packet was written on another thread: its first lines are asked for while the
// current task runs, so that they are at hand when it starts.
void prefetchPacket(const Transport::WritePacket* p) {
  // The record and, right behind it in its block, the header's room.
  __builtin_prefetch(p, 1);
  __builtin_prefetch(reinterpret_cast<const char*>(p) + 64, 1);
}
void prefetchPacket(const Transport::ReadPacket* p) { __builtin_prefetch(p, 1); }
void prefetchPacket(const Transport::TransportBufferPtr&) {}

// Drains one queue while a channel runs: everything queued (up to a batch) is taken under one lock
// and run in order outside it; a stop ends the batch before its next task. Ends when the channel's
// stop awakens it.
// A task that fails ends the worker and the connection, as a transport failure does; the close
// waits for the worker's queue, so it is asked for once the queue is closed.
template <typename Scope, typename T>
void drainWhileChannelUp(Transport::QueueWorker<T>& worker, const char* name, const char* threadName, const char* stopLine) {
  const ScopedThreadName named(threadName);
  const bool ran = runThreadGuarded(name, [&worker] {
    std::vector<T> batch;
    batch.reserve(kWorkerBatch);
    while (protocol_loop()) {
      if (!worker.takeBatch(batch, kWorkerBatch)) break;
      {
        [[maybe_unused]] Scope scope;
        for (size_t k = 0; k < batch.size(); ++k) {
          if (!protocol_loop()) break;
          if (k + 1 < batch.size()) prefetchPacket(batch[k + 1]->args);
          batch[k]->work();
          batch[k].reset();
        }
      }
      batch.clear();  // tasks a stop kept from running go with their packets
    }
  }, [] {});
  if (logger) logger->info(stopLine, static_cast<int>(worker.size()));
  worker.unactive();
  if (!ran) transport_error_close(CLOSE_ABORT);
}

}  // namespace

template <typename T>
GatheredTasks<T>::GatheredTasks() : outermost_(gathered<T> == nullptr) {
  if (outermost_) {
    thread_local std::vector<T> tasks;
    gathered<T> = &tasks;
  }
}

template <typename T>
GatheredTasks<T>::~GatheredTasks() {
  if (!outermost_) return;
  queueGathered<T>();
  gathered<T>->clear();
  gathered<T> = nullptr;
}

template class GatheredTasks<Transport::RecvTaskPtr>;
template class GatheredTasks<Transport::SendTaskPtr>;

void uv_recvTask_work(uv_work_t*) {
  drainWhileChannelUp<ReceiveBatchScope>(uv_recv_worker, "Receive worker", "edge-recv-work", "uv_recvTask_work stop size: %d \n");
}
void uv_sendTask_work(uv_work_t*) {
  drainWhileChannelUp<SendBatchScope>(uv_send_worker, "Send worker", "edge-send-work", "uv_sendTask_work stop size : %d\n");
}
void uv_onreadTask_work(uv_work_t*) {
  drainWhileChannelUp<ReadBatchScope>(uv_onread_worker, "Read worker", "edge-read-work", "uv_onreadTask_work stop size : %d\n");
}

void submitSendTask(Transport::WritePacket* p, void (*send)(Transport::WritePacket*)) {
  if (p == nullptr) return;
  submit(Transport::makeTask(p, send != nullptr ? send : transport_data_send));
}

void submitRecvTask(Transport::ReadPacket* p) {
  if (p == nullptr) return;
  submit(Transport::makeTask(p, handle_read_packet));
}

void submitSendTasks(std::vector<Transport::SendTaskPtr>& tasks) { uv_send_worker.push(tasks); }

void handOverChannelReads(std::vector<Transport::TransportBufferPtr>& records,
                          void (*onread)(Transport::TransportBufferPtr), int (*running)()) {
  const bool small = std::all_of(records.begin(), records.end(),
                                 [](const Transport::TransportBufferPtr& r) { return r && r->len <= kSmallChannelRead; });
  if (small && uv_onread_worker.idle()) {
    [[maybe_unused]] ReadBatchScope scope;
    for (Transport::TransportBufferPtr& r : records) {
      if (running() == 0) break;
      onread(std::move(r));
    }
    records.clear();
    return;
  }
  thread_local std::vector<Transport::OnreadTaskPtr> tasks;
  for (Transport::TransportBufferPtr& r : records) tasks.push_back(Transport::makeTask(std::move(r), onread));
  records.clear();
  uv_onread_worker.push(tasks);  // one lock and one wake-up for the read
  tasks.clear();                 // what did not fit goes with its records
}
