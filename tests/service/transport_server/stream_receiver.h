// The access point's receiving of a TLS byte stream during a session: a thread of its own
// (BatchReceiver) reads the socket in large chunks, and the session's receive callback takes the
// bytes wolfSSL asks for (a record's header, then its body) from memory. Read straight from the
// socket, every record cost the session thread two small receive calls.
#pragma once

#include <cstddef>
#include <memory>

#include "transport_server/batch_receiver.h"

// What one receive call took from the stream, and how far the session has taken it; or the
// stream's end.
struct StreamChunk {
  static constexpr size_t kBytes = 256 * 1024;
  std::unique_ptr<char[]> bytes{new char[kBytes]};
  size_t length = 0, taken = 0;
  bool ended = false;
  int error = 0;  // at the end: 0 when the peer closed the stream, else the errno of the failed call

  // One receive call on a non-blocking socket.
  Receive receive(int sock);
  // Copies up to n bytes not yet taken; returns how many.
  size_t take(char* out, size_t n);
  void clear() {
    length = taken = 0;
    ended = false;
    error = 0;
  }
};

// Receives a session's TLS stream on a thread of its own.
using StreamReceiver = BatchReceiver<StreamChunk>;
