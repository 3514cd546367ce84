#include "dataplane/channel/channel_io_callbacks.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "dataplane/channel/channel_socket.h"
#include "dataplane/channel/datagram_batch.h"
#include "dataplane/channel/datagram_sender.h"
#include "dataplane/channel/dtls_datagram_check.h"

namespace {

// What a failed receive or send on an established session means to the session.
int receiveError(int err) {
  switch (err) {
    case EAGAIN:
    case ECONNREFUSED:  // an ICMP error for an earlier datagram: keep listening
      return WOLFSSL_CBIO_ERR_WANT_READ;  // the reader waits outside the SSL lock
    case ECONNRESET: return WOLFSSL_CBIO_ERR_CONN_RST;
    case EPIPE:
    case ENOTCONN:
    case ESHUTDOWN: return WOLFSSL_CBIO_ERR_CONN_CLOSE;
    default: return WOLFSSL_CBIO_ERR_GENERAL;
  }
}

// Whether a datagram's records fit it: one whose records do not is no datagram of the peer's, and
// the library never sees it (dtls_datagram_check.h).
bool recordsFit(const char* datagram, ssize_t length) {
  return dtls_check::recordsFitDatagram(reinterpret_cast<const uint8_t*>(datagram), static_cast<size_t>(length));
}

// Hands over the next datagram of the last receive call, taking up to ReceiveBuffer::kSlots more
// from the socket when none is left: one system call for a burst instead of one per datagram.
int receiveDatagram(ChannelSocket* io, char* buf, int sz) {
  ReceiveBuffer& in = io->received;
  for (;;) {
    while (in.next < in.count) {
      const int i = in.next++;
      if (in.length[i] == 0) continue;  // an empty datagram
      const char* datagram = in.slot(i);
      if (!recordsFit(datagram, in.length[i])) continue;
      // A datagram longer than the session asks for is cut, as a receive of sz bytes would cut it.
      const int n = std::min(sz, in.length[i]);
      std::memcpy(buf, datagram, static_cast<size_t>(n));
      // DTLS 1.3's short header carries the low two bits of the record's epoch: a record the session
      // returns from this datagram tells whether the peer has renewed its keys.
      if ((static_cast<unsigned char>(datagram[0]) & 0xe0) == 0x20) {
        io->renewal.handedEpochBits = static_cast<uint8_t>(datagram[0] & 0x03);
      }
      return n;
    }
    if (in.drained) {
      // The last call emptied the socket: the reader waits for it to become readable anyway.
      in.drained = false;
      return WOLFSSL_CBIO_ERR_WANT_READ;
    }
    if (!in.buffer) in.buffer = std::make_unique<char[]>(static_cast<size_t>(ReceiveBuffer::kSlots) * ReceiveBuffer::kSlot);
    iovec iov[ReceiveBuffer::kSlots];
    mmsghdr msgs[ReceiveBuffer::kSlots];
    for (int i = 0; i < ReceiveBuffer::kSlots; ++i) {
      iov[i] = {in.slot(i), ReceiveBuffer::kSlot};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n;
    do {
      n = ::recvmmsg(io->sock, msgs, ReceiveBuffer::kSlots, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return receiveError(errno);
    for (int i = 0; i < n; ++i) in.length[i] = static_cast<int>(msgs[i].msg_len);
    in.count = n;
    in.next = 0;
    in.drained = n < ReceiveBuffer::kSlots;
  }
}

// Hands over stream bytes from the last read, reading as much as the socket holds when none are
// left: the session asks for a record's header and its body separately.
int receiveStream(ChannelSocket* io, char* buf, int sz) {
  ReceiveBuffer& in = io->received;
  if (in.next == in.count) {
    if (!in.buffer) in.buffer = std::make_unique<char[]>(ReceiveBuffer::kStreamSize);
    ssize_t n;
    do {
      n = ::recv(io->sock, in.buffer.get(), ReceiveBuffer::kStreamSize, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return WOLFSSL_CBIO_ERR_CONN_CLOSE;
    if (n < 0) return receiveError(errno);
    in.count = static_cast<int>(n);
    in.next = 0;
  }
  const int n = std::min(sz, in.count - in.next);
  std::memcpy(buf, in.buffer.get() + in.next, static_cast<size_t>(n));
  io->renewal.streamScan.feed(reinterpret_cast<const unsigned char*>(buf), static_cast<size_t>(n));
  in.next += n;
  return n;
}

// Sends stream bytes held in `bytes` (under sendMutex). Returns 0 once all have left,
// WOLFSSL_CBIO_ERR_WANT_WRITE when the socket is full (the rest stay held, at the front), or the
// error.
int sendStreamBytes(ChannelSocket* io, char* bytes, int& length) {
  int off = 0;
  while (off < length) {
    const ssize_t n = ::send(io->sock, bytes + off, static_cast<size_t>(length - off), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      off += static_cast<int>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (off > 0) std::memmove(bytes, bytes + off, static_cast<size_t>(length - off));
    length -= off;
    if (errno == EAGAIN) return WOLFSSL_CBIO_ERR_WANT_WRITE;
    length = 0;  // the connection is broken: the reader finds out
    return errno == ECONNRESET ? WOLFSSL_CBIO_ERR_CONN_RST : WOLFSSL_CBIO_ERR_CONN_CLOSE;
  }
  length = 0;
  return 0;
}

int sendHeldStream(ChannelSocket* io) {
  std::lock_guard sending(io->batch.sendMutex);
  return sendStreamBytes(io, io->batch.streamHeld.get(), io->batch.streamHeldLength);
}

}  // namespace

int channelIoRecv(WOLFSSL* ssl, char* buf, int sz, void* ctx) {
  auto* io = static_cast<ChannelSocket*>(ctx);
  for (;;) {
    const uint64_t deadline = io->handshakeDeadline.load();
    if (deadline == 0) {
      if (io->stopping()) return WOLFSSL_CBIO_ERR_CONN_CLOSE;
      return io->datagram ? receiveDatagram(io, buf, sz) : receiveStream(io, buf, sz);
    }
    // Handshake: wait for the peer, bounded by the attempt's deadline and, for DTLS, by the
    // retransmission timer.
    const uint64_t now = channelNowMs();
    if (now >= deadline) return WOLFSSL_CBIO_ERR_CONN_CLOSE;
    int timeoutMs = static_cast<int>(deadline - now);
    if (io->datagram) {
      const int rtx = wolfSSL_dtls_get_current_timeout(ssl) * 1000;
      if (rtx > 0 && rtx < timeoutMs) timeoutMs = rtx;
    }
    pollfd fds[2] = {{io->sock, POLLIN, 0}, {io->stopFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return WOLFSSL_CBIO_ERR_GENERAL;
    }
    if (fds[1].revents != 0) return WOLFSSL_CBIO_ERR_CONN_CLOSE;
    if (ready == 0) {
      if (io->datagram) return WOLFSSL_CBIO_ERR_TIMEOUT;  // lets the handshake retransmit
      continue;
    }
    const ssize_t n = ::recv(io->sock, buf, static_cast<size_t>(sz), MSG_DONTWAIT);
    if (n > 0 && io->datagram && !recordsFit(buf, n)) continue;
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      if (io->datagram) continue;  // an empty datagram
      return WOLFSSL_CBIO_ERR_CONN_CLOSE;
    }
    switch (errno) {
      case EINTR:
      case EAGAIN:
      case ECONNREFUSED: continue;
      default: return receiveError(errno);
    }
  }
}

namespace {

int sendRecords(ChannelSocket* io, char* buf, int sz) {
  const bool established = io->handshakeDeadline.load() == 0;
  if (established) {
    if (io->datagram) return channelSendDatagram(io, buf, sz);
    // Stream bytes keep their order: what is held leaves before anything written after it. In a
    // batch the record is held for the batch's one write (the held bytes leave first when it would
    // overflow them).
    SendBatch& batch = io->batch;
    if (batch.streamHeldLength > 0 && (!batch.holding || batch.streamHeldLength + sz > SendBatch::kStreamHeldMax)) {
      const int rc = sendHeldStream(io);
      if (rc != 0) return rc;
    }
    if (batch.holding && sz <= SendBatch::kStreamHeldMax) {
      if (!batch.streamHeld) batch.streamHeld = std::make_unique<char[]>(SendBatch::kStreamHeldMax);
      std::memcpy(batch.streamHeld.get() + batch.streamHeldLength, buf, static_cast<size_t>(sz));
      batch.streamHeldLength += sz;
      return sz;
    }
  }
  // An established session's sends wait for the end of a batch that is still sending.
  std::unique_lock sending(io->batch.sendMutex, std::defer_lock);
  if (established) sending.lock();
  for (;;) {
    const ssize_t n = ::send(io->sock, buf, static_cast<size_t>(sz), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<int>(n);
    switch (errno) {
      case EINTR: continue;
      case EAGAIN: {
        const uint64_t deadline = io->handshakeDeadline.load();
        if (deadline == 0) return WOLFSSL_CBIO_ERR_WANT_WRITE;  // the writer waits outside the lock
        const uint64_t now = channelNowMs();
        if (now >= deadline || !io->waitReady(true, static_cast<int>(deadline - now))) {
          return WOLFSSL_CBIO_ERR_CONN_CLOSE;
        }
        continue;
      }
      case ECONNREFUSED:
        if (io->datagram) return sz;  // the peer's port was closed a moment ago; the datagram is lost
        return WOLFSSL_CBIO_ERR_CONN_RST;
      case EMSGSIZE: return WOLFSSL_CBIO_ERR_GENERAL;
      case ECONNRESET: return WOLFSSL_CBIO_ERR_CONN_RST;
      default: return WOLFSSL_CBIO_ERR_CONN_CLOSE;
    }
  }
}

}  // namespace

int channelIoSend(WOLFSSL*, char* buf, int sz, void* ctx) {
  auto* io = static_cast<ChannelSocket*>(ctx);
  const int n = sendRecords(io, buf, sz);
  // An established stream's key updates (ours, and the library's answers to the peer's requests)
  // show among the records written, as the peer's among those read.
  if (n > 0 && !io->datagram && io->handshakeDeadline.load() == 0) {
    io->renewal.sentStreamScan.feed(reinterpret_cast<const unsigned char*>(buf), static_cast<size_t>(n));
  }
  return n;
}

void channelEndBatch(ChannelSocket* io) {
  if (io->datagram && channelHasDatagramSender(io) && channelEndDatagramBatch(io)) return;
  SendBatch& batch = io->batch;
  std::unique_lock sending(batch.sendMutex);
  int left = 0;
  if (io->datagram) {
    left = channelMoveHeldDatagrams(io);
  } else {
    std::swap(batch.streamHeld, batch.streamSending);
    std::swap(batch.streamHeldLength, batch.streamSendingLength);
    batch.streamHeldLength = 0;
    left = batch.streamSendingLength;
  }
  io->sslMutex.unlock();
  // A full socket is waited for with the session free; the stop drops what is left.
  while (left > 0) {
    const int rc = io->datagram ? channelSendMovedDatagrams(io)
                                : sendStreamBytes(io, batch.streamSending.get(), batch.streamSendingLength);
    if (rc != WOLFSSL_CBIO_ERR_WANT_WRITE || !io->waitReady(true)) break;
  }
  batch.sending.clear();
  batch.streamSendingLength = 0;
}
