#include "transport_server/stream_receiver.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// A chunk holds one receive call's bytes; take copies them out in the amounts the session asks
// for.
Receive StreamChunk::receive(int sock) {
  for (;;) {
    const ssize_t n = ::recv(sock, bytes.get(), kBytes, MSG_DONTWAIT);
    if (n > 0) {
      length = static_cast<size_t>(n);
      return Receive::Got;
    }
    // An interrupted call is retried; EAGAIN means nothing is waiting yet.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return Receive::Nothing;
    // A return of 0 (the peer closed) or any other error ends the stream, with error 0 or errno.
    ended = true;
    error = n == 0 ? 0 : errno;
    return Receive::Ended;
  }
}

size_t StreamChunk::take(char* out, size_t n) {
  // The copy is bounded by the bytes not yet taken, so repeated takes drain the chunk and then
  // return 0.
  const size_t k = std::min(n, length - taken);
  std::memcpy(out, bytes.get() + taken, k);
  taken += k;
  return k;
}
