// What an established session received and has not yet handed to the SSL object: the datagrams of
// one receive call (DTLS), or the stream bytes of one read (TLS). Used only by the receive callback,
// which runs inside a call on the SSL object: everything here is under the socket's sslMutex.
#pragma once

#include <cstddef>
#include <memory>

struct ReceiveBuffer {
  static constexpr int kSlots = 64;    // datagrams taken by one receive call
  static constexpr int kSlot = 2048;   // bytes per datagram
  static constexpr int kStreamSize = 256 * 1024;

  std::unique_ptr<char[]> buffer;  // kSlots slots, or kStreamSize bytes; allocated at first use
  int length[kSlots] = {};
  int count = 0;  // datagrams, or stream bytes, held
  int next = 0;   // next datagram, or next stream byte, to hand over
  // The last receive call left the socket empty: the next want-read needs no call to learn that.
  bool drained = false;

  char* slot(int i) const { return buffer.get() + static_cast<size_t>(i) * kSlot; }
};
