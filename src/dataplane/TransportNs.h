// The tunnel's framed transport: packet records, the 16-byte header, byte buffers, and the work
// queues that carry packets between the TUN device, the channels and the receive path.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <queue>
#include <vector>

#include <uv.h>

#include "dataplane/byte_order.h"
#include "control/tolvar_interface.h"

// Transport packet types (high four bits of header byte 12).
inline constexpr char TYPE_HEARTBEAT = 0;
inline constexpr char TYPE_HEARTBEAT_REPLY = 1;
inline constexpr char TYPE_PAYLOAD = 2;
inline constexpr char TYPE_DISCONNECT = 3;
inline constexpr char TYPE_HEARTBEAT_ECHO = 4;
inline constexpr char TYPE_HEARTBEAT_ECHO_REPLY = 5;

// Close reasons of a connection (payload of MAINMSG_TRANSPORT_CLOSED).
inline constexpr int CLOSE_USER_STOP = 0x1000;
inline constexpr int CLOSE_HEARTBEAT_TIMEOUT = 0x1001;
inline constexpr int CLOSE_BAD_PACKET = 0x1003;
inline constexpr int CLOSE_PEER_DISCONNECT = 0x1004;
inline constexpr int CLOSE_CHANNEL_INIT_FAILED = 0x1005;
inline constexpr int CLOSE_ABORT = 0x1006;

namespace Transport {

inline constexpr char magic[2] = {'J', 'q'};
inline constexpr int kHeaderLength = 16;
inline constexpr int kPacketBufferSize = 1500;
inline constexpr int kReadPacketScratchSize = 2000;
inline constexpr int kMaxPayload = kPacketBufferSize - kHeaderLength;  // 1484
inline constexpr size_t kQueueLimit = 12000;

struct KestanConnection;

struct WritePacket {
  char type;
  char* payload;
  int16_t payload_length;
  char* pt;
  int16_t pt_length;
  char* ct;
  KestanConnection* pKestan_connection;
};

struct ReadPacket {
  ssize_t nread;
  char* data;
  char* pt;
  char* pt_index;
  int pt_length;
  uint16_t payload_length;
  char type;
  KestanConnection* pKestan_connection;
};

struct KestanConnectionQuality {
  uint64_t send_time;
  uint64_t recv_time;
  int16_t latency;
};

}  // namespace Transport

// A byte buffer handed between threads; owns `data` (new[]) when n_free is set.
class TransportBuffer {
 public:
  TransportBuffer(bool n_free, char* data, int len) : data(data), len(len), n_free(n_free) {}
  ~TransportBuffer() {
    if (n_free) delete[] data;
    data = nullptr;
  }
  TransportBuffer(const TransportBuffer&) = delete;
  TransportBuffer& operator=(const TransportBuffer&) = delete;

  char* data;
  int len;
  bool n_free;
};

namespace Transport {

using TransportBufferPtr = std::shared_ptr<TransportBuffer>;

inline void destroy_packet(WritePacket* p);
inline void destroy_packet(ReadPacket* p);
inline void destroy_packet(const TransportBufferPtr&) {}

// One unit of work: a function applied to its argument. A task that never ran frees its packet.
template <typename T>
class Task {
 public:
  Task(T args, void (*func)(T)) : args(args), func(func) {}
  ~Task() {
    if (!done) destroy_packet(args);
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  void work() {
    done = true;
    func(args);
  }

  T args;
  void (*func)(T);

 private:
  bool done = false;
};

using SendTask = Task<WritePacket*>;
using RecvTask = Task<ReadPacket*>;
using OnreadTask = Task<TransportBufferPtr>;
using SendTaskPtr = std::shared_ptr<SendTask>;
using RecvTaskPtr = std::shared_ptr<RecvTask>;
using OnreadTaskPtr = std::shared_ptr<OnreadTask>;

// A bounded FIFO of tasks drained by one worker on the libuv pool. Producers never block: a task
// that does not fit is dropped with its packet, and so is any task pushed while no worker runs
// (it would otherwise outlive the connection whose record its packet points to).
template <typename T>
class QueueWorker {
 public:
  QueueWorker() {
    uv_mutex_init(&m);
    uv_cond_init(&c);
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
        if (q.size() > kQueueLimit) break;
        q.push(task);
      }
    }
    uv_cond_signal(&c);
    uv_mutex_unlock(&m);
  }

  size_t size() { return q.size(); }

  // Marks the queue inactive and drops what it holds.
  void unactive() {
    std::queue<T> dropped;
    uv_mutex_lock(&m);
    active = false;
    q.swap(dropped);
    uv_mutex_unlock(&m);
  }

  // Keeps waking the worker until it has ended (set active false). Never call on the worker.
  void awaken() {
    while (active) {
      uv_mutex_lock(&m);
      uv_cond_signal(&c);
      uv_mutex_unlock(&m);
      uv_sleep(2);
    }
  }

  std::queue<T> q;
  uv_mutex_t m;
  uv_cond_t c;
  std::atomic<bool> active{false};
};

// Packet routines: every including unit has its own copy.
//
// A packet is one allocation: the record followed by its buffers. Packets are made and freed once
// per IP packet on the busiest paths, where three allocations each way cost more than the copies.

struct WritePacketBlock {
  WritePacket record;  // first: a record's address is its block's
  char pt[kPacketBufferSize];
  char ct[kPacketBufferSize];
};

static inline ReadPacket* init_read_packet(char* data, int n) {
  const size_t dataSize = n > 0 ? static_cast<size_t>(n) : 1;
  char* block = static_cast<char*>(::operator new(sizeof(ReadPacket) + kReadPacketScratchSize + dataSize));
  auto* p = new (block) ReadPacket();
  p->nread = n;
  p->pt = block + sizeof(ReadPacket);
  p->data = p->pt + kReadPacketScratchSize;
  p->pt_index = p->pt;
  p->pt_length = 0;
  if (data != nullptr && n > 0) std::memcpy(p->data, data, static_cast<size_t>(n));
  return p;
}

static inline WritePacket* init_write_packet() {
  auto* block = new WritePacketBlock;  // buffers left uninitialised, as new char[] would
  block->record = WritePacket{};
  WritePacket* p = &block->record;
  p->pt = block->pt;
  p->ct = block->ct;
  p->pt_length = 0;
  p->payload = nullptr;
  return p;
}

static inline void destroy_write_packet(WritePacket* p) {
  if (p == nullptr) return;
  delete reinterpret_cast<WritePacketBlock*>(p);
}

static inline void destroy_read_packet(ReadPacket* p) {
  if (p == nullptr) return;
  p->~ReadPacket();
  ::operator delete(static_cast<void*>(p));
}

inline void destroy_packet(WritePacket* p) { destroy_write_packet(p); }
inline void destroy_packet(ReadPacket* p) { destroy_read_packet(p); }

}  // namespace Transport

// The transport record of the running connection (null when none), defined with the transport.
extern Transport::KestanConnection* kestan_connection;

namespace Transport {

struct KestanConnection {
  uv_connect_t* tcp_conn;
  uint64_t transport_r_time;
  uint64_t transport_w_time;
  char client_ip[4];
  char server_ip[4];
  uv_buf_t* tcp_recv_buf;
  uv_buf_t* kcp_recv_buf;
  void* kcp;
  void** tun_packet_tab;
  uint8_t tun_packet_tab_len;
  void** snd_buf_tab;
  uint16_t snd_buf_tab_len, snd_index, read_index;
  void** rcv_buf_tab;
  uint16_t rcv_buf_tab_len, rcv_index, write_index;
  char* snd_fec_buf;
  uint16_t snd_fec_buf_len;
  uint8_t snd_fec_buf_count;
  int32_t avg_latency;
  int32_t loss_rate;
  KestanConnectionQuality quality_tab[256];
  uint8_t quality_index;
  // Bytes of a packet that a TLS read cut short, kept until the next read completes it.
  std::vector<char> tls_pending;
};

// Writes the 16-byte header in front of the payload at pt + 16 and points `payload` at it.
static inline void packet(WritePacket* p) {
  char* h = p->pt;
  std::memcpy(h + 8, pop.transportToken, 4);
  std::memset(h + 12, 0, 4);
  h[12] = static_cast<char>(p->type << 4);
  uint16_to_bytes(static_cast<uint16_t>(p->pt_length), h + 14);
  p->payload = p->pt;
  p->payload_length = static_cast<int16_t>(p->pt_length + kHeaderLength);
  h[0] = magic[0];
  h[1] = magic[1];
  const uint16_t total = static_cast<uint16_t>(p->payload_length);
  std::memcpy(h + 2, &total, 2);
  if (p->pKestan_connection != nullptr) std::memcpy(h + 4, p->pKestan_connection->client_ip, 4);
}

}  // namespace Transport

// The three process-wide queues and their workers (work_queue.cpp).
extern Transport::QueueWorker<Transport::SendTaskPtr> uv_send_worker;
extern Transport::QueueWorker<Transport::RecvTaskPtr> uv_recv_worker;
extern Transport::QueueWorker<Transport::OnreadTaskPtr> uv_onread_worker;

void uv_recvTask_work(uv_work_t* req);
void uv_sendTask_work(uv_work_t* req);
void uv_onreadTask_work(uv_work_t* req);

void submitSendTask(Transport::WritePacket* p);
void submitRecvTask(Transport::ReadPacket* p);
void submitSendTasks(std::vector<Transport::SendTaskPtr>& tasks);
