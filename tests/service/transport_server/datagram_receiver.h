// The access point's receiving of datagrams: one receive call takes a burst (recvmmsg, with the
// kernel's coalesced receives, UDP_GRO, taken apart into their datagrams again); during a session
// a thread of its own does those calls (BatchReceiver).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <memory>

#include "transport_server/batch_receiver.h"

// The datagrams of one receive call, and how far the session has taken them.
struct DatagramBatch {
  // A message may hold a run of datagrams of one size (the last may be shorter), as a peer's
  // segmented sends put them on the wire.
  static constexpr int kSlots = 32;
  static constexpr size_t kSlotBytes = 65536;
  std::unique_ptr<char[]> ring{new char[kSlots * kSlotBytes]};
  sockaddr_in from[kSlots]{};
  int length[kSlots] = {};
  int segment[kSlots] = {};  // the run's datagram size (its whole length when not coalesced)
  int count = 0, next = 0;
  int offset = 0;  // within message `next`

  // One receive call on a non-blocking socket (Failed with errno).
  Receive receive(int sock);
  // The next datagram not yet taken, or null; n its length and slot its message.
  const char* nextDatagram(int* n, int* slot);
  void clear() { count = next = offset = 0; }
};

// Receives a session's datagrams on a thread of its own (BatchReceiver).
using DatagramReceiver = BatchReceiver<DatagramBatch>;
