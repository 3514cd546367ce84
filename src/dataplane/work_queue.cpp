#include <log4cpp/Category.hh>

#include "dataplane/work_queue.h"
#include "dataplane/config.h"
#include "dataplane/thread_entry.h"
#include "dataplane/transport.h"

Transport::QueueWorker<Transport::SendTaskPtr> uv_send_worker;
Transport::QueueWorker<Transport::RecvTaskPtr> uv_recv_worker;
Transport::QueueWorker<Transport::OnreadTaskPtr> uv_onread_worker;

namespace {

// Drains one queue while a channel runs; tasks run outside the lock. Ends when the channel's
// stop awakens it.
// A task that fails ends the worker and the connection, as a transport failure does; the close
// waits for the worker's queue, so it is asked for once the queue is closed.
template <typename T>
void drainWhileChannelUp(Transport::QueueWorker<T>& worker, const char* name, const char* stopLine) {
  const bool ran = runThreadGuarded(name, [&worker] {
    while (protocol_loop()) {
      T task;
      if (!worker.take(task)) break;
      task->work();
    }
  }, [] {});
  if (logger) logger->info(stopLine, static_cast<int>(worker.size()));
  worker.unactive();
  if (!ran) transport_error_close(CLOSE_ABORT);
}

}  // namespace

void uv_recvTask_work(uv_work_t*) {
  drainWhileChannelUp(uv_recv_worker, "Receive worker", "uv_recvTask_work stop size: %d \n");
}
void uv_sendTask_work(uv_work_t*) {
  drainWhileChannelUp(uv_send_worker, "Send worker", "uv_sendTask_work stop size : %d\n");
}
void uv_onreadTask_work(uv_work_t*) {
  drainWhileChannelUp(uv_onread_worker, "Read worker", "uv_onreadTask_work stop size : %d\n");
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
