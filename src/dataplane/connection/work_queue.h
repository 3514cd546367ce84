// The three process-wide queues (send, receive, channel read) and their pool workers.
#pragma once

#include <uv.h>

#include <vector>

#include "dataplane/base/bounded_queue.h"
#include "dataplane/base/transport_packet.h"
#include "dataplane/base/transport_task.h"
#include "dataplane/base/worker_queues.h"

// The most tasks a worker takes from its queue at once (under one lock) and runs as one batch.
inline constexpr size_t kWorkerBatch = 64;

void uv_recvTask_work(uv_work_t* req);
void uv_sendTask_work(uv_work_t* req);
void uv_onreadTask_work(uv_work_t* req);

// A packet's send task: `send` runs on the send worker (the plain send unless a delivery mode
// names its own).
void submitSendTask(Transport::WritePacket* p, void (*send)(Transport::WritePacket*) = nullptr);
void submitRecvTask(Transport::ReadPacket* p);
void submitSendTasks(std::vector<Transport::SendTaskPtr>& tasks);

// A channel reader's records (what one read took), handed to the read worker, the worker's only
// producer. A read of small records alone (acknowledgements of what we send, control messages)
// while the worker has nothing in hand is run on the calling thread instead, as the worker would
// run it: waking a thread for a few small records costs more than they do, and nothing handed over
// earlier can be passed; `running` (the channels' loop unless a test names its own) is asked before
// each record, so that a stop reaches the next one. The records are taken (moved from).
int protocol_loop();
void handOverChannelReads(std::vector<Transport::TransportBufferPtr>& records,
                          void (*onread)(Transport::TransportBufferPtr), int (*running)() = protocol_loop);
// The largest record that handOverChannelReads counts as small: a TCP acknowledgement with its
// options and our packet header, with room to spare.
inline constexpr int kSmallChannelRead = 256;

// While one is open on a thread, that thread's submitRecvTask (or submitSendTask) gathers its
// tasks, and the outermost one queues them all at its end, or as soon as a worker's batch is
// gathered: a stream read's packets, a TUN read batch's, an FEC group's symbols or a worker
// batch's cost one lock and one wake-up of the worker.
template <typename T>
class GatheredTasks {
 public:
  GatheredTasks();
  ~GatheredTasks();
  GatheredTasks(const GatheredTasks&) = delete;
  GatheredTasks& operator=(const GatheredTasks&) = delete;

 private:
  bool outermost_;
};
using RecvTaskBatch = GatheredTasks<Transport::RecvTaskPtr>;
using SendTaskBatch = GatheredTasks<Transport::SendTaskPtr>;
