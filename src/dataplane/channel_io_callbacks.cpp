/*
 * Implements wolfSSL's receive and send callbacks over the ChannelSocket passed as the context.
 * While handshakeDeadline is nonzero, both wait for the socket until that deadline, and a receive
 * also wakes when the stop eventfd becomes readable. Once the deadline is zero they return
 * want-read or want-write instead of waiting. Established datagram sends go to
 * channelSendDatagram. Socket errno values are mapped onto wolfSSL CBIO codes.
 */
#include "dataplane/channel_io_callbacks.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "dataplane/channel_socket.h"
#include "dataplane/datagram_batch.h"

int channelIoRecv(WOLFSSL* ssl, char* buf, int sz, void* ctx) {
  auto* io = static_cast<ChannelSocket*>(ctx);
  for (;;) {
    const uint64_t deadline = io->handshakeDeadline.load();
    if (deadline != 0) {
      // Handshake: wait for the peer, bounded by the attempt's deadline and, for DTLS, by the
      // retransmission timer.
      const uint64_t now = channelNowMs();
      if (now >= deadline) return WOLFSSL_CBIO_ERR_CONN_CLOSE;
      int timeoutMs = static_cast<int>(deadline - now);
      if (io->datagram) {
        // The DTLS timeout is in seconds. For example, with the deadline 5000 ms away and a 1 s
        // timer, poll waits 1000 ms.
        const int rtx = wolfSSL_dtls_get_current_timeout(ssl) * 1000;
        if (rtx > 0 && rtx < timeoutMs) timeoutMs = rtx;
      }
      pollfd fds[2] = {{io->sock, POLLIN, 0}, {io->stopFd, POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeoutMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return WOLFSSL_CBIO_ERR_GENERAL;
      }
      // The stop is checked before the timeout and the data, so it wins even when the socket is
      // readable as well.
      if (fds[1].revents != 0) return WOLFSSL_CBIO_ERR_CONN_CLOSE;
      if (ready == 0) {
        if (io->datagram) return WOLFSSL_CBIO_ERR_TIMEOUT;  // lets the handshake retransmit
        // A stream has no retransmission timer, so it polls again with whatever time is left.
        continue;
      }
    } else if (io->stopping()) {
      return WOLFSSL_CBIO_ERR_CONN_CLOSE;
    }
    const ssize_t n = ::recv(io->sock, buf, static_cast<size_t>(sz), MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      if (io->datagram) continue;  // an empty datagram
      return WOLFSSL_CBIO_ERR_CONN_CLOSE;
    }
    switch (errno) {
      case EINTR: continue;
      case EAGAIN:
        // During the handshake the loop goes back to poll rather than reporting want-read.
        if (deadline != 0) continue;
        return WOLFSSL_CBIO_ERR_WANT_READ;  // the reader waits outside the SSL lock
      case ECONNREFUSED:  // an ICMP error for an earlier datagram: keep listening
        if (deadline != 0) continue;
        return WOLFSSL_CBIO_ERR_WANT_READ;
      case ECONNRESET: return WOLFSSL_CBIO_ERR_CONN_RST;
      case EPIPE:
      case ENOTCONN:
      case ESHUTDOWN: return WOLFSSL_CBIO_ERR_CONN_CLOSE;
      default: return WOLFSSL_CBIO_ERR_GENERAL;
    }
  }
}

int channelIoSend(WOLFSSL*, char* buf, int sz, void* ctx) {
  auto* io = static_cast<ChannelSocket*>(ctx);
  if (io->datagram && io->handshakeDeadline.load() == 0) return channelSendDatagram(io, buf, sz);
  for (;;) {
    int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
    // MSG_MORE lets the kernel join this record with the ones the caller still has queued.
    if (!io->datagram && io->moreQueued != nullptr && io->moreQueued()) flags |= MSG_MORE;
    const ssize_t n = ::send(io->sock, buf, static_cast<size_t>(sz), flags);
    if (n >= 0) return static_cast<int>(n);
    switch (errno) {
      case EINTR: continue;
      case EAGAIN: {
        const uint64_t deadline = io->handshakeDeadline.load();
        if (deadline == 0) return WOLFSSL_CBIO_ERR_WANT_WRITE;  // the writer waits outside the lock
        const uint64_t now = channelNowMs();
        // waitReady returns false once the channel is stopping, which ends the handshake as
        // closed.
        if (now >= deadline || !io->waitReady(true, static_cast<int>(deadline - now))) {
          return WOLFSSL_CBIO_ERR_CONN_CLOSE;
        }
        continue;
      }
      case ECONNREFUSED:
        // Returning sz reports the datagram as sent, so the session carries on.
        if (io->datagram) return sz;  // the peer's port was closed a moment ago; the datagram is lost
        return WOLFSSL_CBIO_ERR_CONN_RST;
      case EMSGSIZE: return WOLFSSL_CBIO_ERR_GENERAL;
      case ECONNRESET: return WOLFSSL_CBIO_ERR_CONN_RST;
      default: return WOLFSSL_CBIO_ERR_CONN_CLOSE;
    }
  }
}
