// The three process-wide queues of packet work (send, receive, channel read), each drained by one
// worker of the connection (connection/work_queue.h). Declared down here because the channel's stop
// also wakes their workers.
#pragma once

#include "dataplane/base/bounded_queue.h"
#include "dataplane/base/transport_task.h"

extern Transport::QueueWorker<Transport::SendTaskPtr> uv_send_worker;
extern Transport::QueueWorker<Transport::RecvTaskPtr> uv_recv_worker;
extern Transport::QueueWorker<Transport::OnreadTaskPtr> uv_onread_worker;
