// One unit of queued work: a function applied to its argument (a packet or a read buffer).
#pragma once

#include <memory>

#include "dataplane/base/block_pool.h"
#include "dataplane/base/packet_allocation.h"
#include "dataplane/base/transport_buffer.h"
#include "dataplane/base/transport_packet.h"

namespace Transport {

inline void destroy_packet(WritePacket* p) { destroy_write_packet(p); }
inline void destroy_packet(ReadPacket* p) { destroy_read_packet(p); }
inline void destroy_packet(const TransportBufferPtr&) {}

// A task that never ran frees its packet.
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

// A task whose shared pointer and body come from the task pool rather than the heap.
template <typename T>
std::shared_ptr<Task<T>> makeTask(T args, void (*func)(T)) {
  return std::allocate_shared<Task<T>>(PoolAllocator<Task<T>>(), std::move(args), func);
}

// The buffer of one channel read, from the pool: large enough for either channel's reads.
inline constexpr int kPooledReadBufferSize = 4096;
struct PooledReadBuffer : TransportBuffer {
  PooledReadBuffer() : TransportBuffer(false, bytes, kPooledReadBufferSize) {}
  char bytes[kPooledReadBufferSize];
};
inline TransportBufferPtr makeReadBuffer() {
  return std::allocate_shared<PooledReadBuffer>(PoolAllocator<PooledReadBuffer>());
}

}  // namespace Transport
