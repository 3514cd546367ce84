// One unit of queued work: a function applied to its argument (a packet or a read buffer).
#pragma once

#include <memory>

#include "dataplane/packet_allocation.h"
#include "dataplane/transport_buffer.h"
#include "dataplane/transport_packet.h"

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

}  // namespace Transport
