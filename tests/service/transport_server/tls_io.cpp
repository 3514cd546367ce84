/*
 * Implements the wolfSSL receive and send callbacks over a TcpIo. Until a receiver is attached,
 * reads come straight from the socket; after that they come from the receiver's chunks, and every
 * byte handed to the library is fed to scan. Writes are added to held while holding, and otherwise
 * sent directly once held has been flushed. Every byte accepted for sending is fed to sentScan.
 */
#include "transport_server/tls_io.h"

#include <cerrno>

namespace {

// wolfSSL's code for a stream that ended with this errno (0: the peer closed it).
int streamEnd(int error) {
  if (error == 0) return WOLFSSL_CBIO_ERR_CONN_CLOSE;
  return error == ECONNRESET ? WOLFSSL_CBIO_ERR_CONN_RST : WOLFSSL_CBIO_ERR_GENERAL;
}

// Takes the bytes of the stream from the receiver's chunks during a session, from the socket
// during the handshake.
int tcpTake(TcpIo* io, char* buf, int sz) {
  if (io->receiver == nullptr) {
    for (;;) {
      const ssize_t n = ::recv(io->sock, buf, static_cast<size_t>(sz), 0);
      if (n > 0) return static_cast<int>(n);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return WOLFSSL_CBIO_ERR_WANT_READ;
      return streamEnd(n == 0 ? 0 : errno);
    }
  }
  for (;;) {
    // A new chunk is taken only when none is current. An empty receiver yields WANT_READ, so the
    // library retries later rather than blocking.
    if (io->current == nullptr && (io->current = io->receiver->take()) == nullptr) return WOLFSSL_CBIO_ERR_WANT_READ;
    const size_t n = io->current->take(buf, static_cast<size_t>(sz));
    if (n > 0) return static_cast<int>(n);
    if (io->current->ended) return streamEnd(io->current->error);  // kept: every later read ends too
    // A chunk that is used up but has not ended goes back to the receiver, and the loop takes the
    // next one, so a zero-byte take never reaches wolfSSL as the end of the stream.
    io->receiver->giveBack(io->current);
    io->current = nullptr;
  }
}

}  // namespace

int tcpRecv(WOLFSSL*, char* buf, int sz, void* ctx) {
  auto* io = static_cast<TcpIo*>(ctx);
  const int n = tcpTake(io, buf, sz);
  // Only positive counts are scanned, since the error codes are negative.
  if (n > 0) io->scan.feed(reinterpret_cast<const unsigned char*>(buf), static_cast<size_t>(n));
  return n;
}

namespace {

int tcpPut(TcpIo* io, char* buf, int sz) {
  const size_t n = static_cast<size_t>(sz);
  // Held grows only within kHeldMax. For example, with 250 KiB held, a 16 KiB record would reach
  // 266 KiB, so held is flushed first.
  if (io->holding && io->held.size() + n <= TcpIo::kHeldMax) {
    io->held.insert(io->held.end(), buf, buf + n);
    return sz;
  }
  // A failed flush has already discarded what was held, and it is reported to the library as a
  // reset.
  if (!io->flush()) return WOLFSSL_CBIO_ERR_CONN_RST;
  // Still holding after the flush, the record starts a fresh batch instead of being sent alone.
  if (io->holding) {
    io->held.insert(io->held.end(), buf, buf + n);
    return sz;
  }
  for (;;) {
    const ssize_t sent = ::send(io->sock, buf, n, MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<int>(sent);
    switch (errno) {
      case EINTR: continue;
      case EAGAIN: return WOLFSSL_CBIO_ERR_WANT_WRITE;
      case EPIPE:
      case ECONNRESET: return WOLFSSL_CBIO_ERR_CONN_RST;
      default: return WOLFSSL_CBIO_ERR_GENERAL;
    }
  }
}

}  // namespace

int tcpSend(WOLFSSL*, char* buf, int sz, void* ctx) {
  auto* io = static_cast<TcpIo*>(ctx);
  const int n = tcpPut(io, buf, sz);
  if (n > 0) io->sentScan.feed(reinterpret_cast<const unsigned char*>(buf), static_cast<size_t>(n));
  return n;
}
