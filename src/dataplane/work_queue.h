// The three process-wide queues (send, receive, channel read) and their pool workers.
#pragma once

#include <uv.h>

#include <vector>

#include "dataplane/bounded_queue.h"
#include "dataplane/transport_packet.h"
#include "dataplane/transport_task.h"

// Each queue is drained by its matching uv_*Task_work pool item, which logs how many tasks were
// still queued and marks its queue inactive when it stops.
extern Transport::QueueWorker<Transport::SendTaskPtr> uv_send_worker;
extern Transport::QueueWorker<Transport::RecvTaskPtr> uv_recv_worker;
extern Transport::QueueWorker<Transport::OnreadTaskPtr> uv_onread_worker;

void uv_recvTask_work(uv_work_t* req);
void uv_sendTask_work(uv_work_t* req);
void uv_onreadTask_work(uv_work_t* req);

void submitSendTask(Transport::WritePacket* p);
void submitRecvTask(Transport::ReadPacket* p);
// Hands the whole vector to the send queue in a single push.
void submitSendTasks(std::vector<Transport::SendTaskPtr>& tasks);
