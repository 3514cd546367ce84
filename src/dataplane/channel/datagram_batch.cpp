#include "dataplane/channel/datagram_batch.h"

#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <log4cpp/Category.hh>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

#include "base/log.h"
#include "dataplane/channel/datagram_sender.h"
#include "dataplane/channel/udp_segment.h"

namespace {

using Held = HeldDatagrams;

void hold(Held& box, const char* buf, int sz) {
  if (!box.storage) box.storage = std::make_unique<char[]>(static_cast<size_t>(Held::kBatchMax) * Held::kBatchSlot);
  std::memcpy(box.slot(box.count), buf, static_cast<size_t>(sz));
  box.length[box.count++] = sz;
}

// Errors of a send that say the path refuses datagrams for now (no route, a firewall's refusal,
// no buffers): the datagrams are lost, as any may be, and the session goes on.
bool pathRefuses(int err) {
  switch (err) {
    case EPERM:
    case EACCES:
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case ENOBUFS:
    case EADDRNOTAVAIL: return true;
    default: return false;
  }
}

// Errors of a segmented message that say the path cannot segment (no checksum offload, an MTU
// below the segment): its datagrams go one by one from now on.
bool cannotSegment(int err) { return err == EIO || err == EINVAL || err == EMSGSIZE; }

std::atomic<DatagramSendCall> sendCall{nullptr};

int sendBatch(int sock, mmsghdr* msgs, unsigned int n, int flags) {
  if (DatagramSendCall call = sendCall.load(std::memory_order_relaxed)) return call(sock, msgs, n, flags);
  return ::sendmmsg(sock, msgs, n, flags);
}

// Sends the datagrams of `box` not yet sent and then `buf` (when not null), under sendMutex. Returns
// sz (0 without buf) once all have left or been lost, WOLFSSL_CBIO_ERR_WANT_WRITE when the socket is
// full (the ones not sent stay in the box, from box.first on; buf is not sent), or the error code
// for buf.
int sendDatagrams(ChannelSocket* io, Held& box, const char* buf, int sz) {
  constexpr int kMax = Held::kBatchMax + 1;
  constexpr size_t kSegmentedBytes = 60000;  // below the largest UDP payload
  constexpr int kMaxSegments = 64;           // the kernel's limit on one segmented message
  iovec iov[kMax];
  mmsghdr msgs[kMax];
  int groupEnd[kMax];  // per message: the entry after its last one
  alignas(cmsghdr) char control[kMax][kUdpSegmentControlSize];
  int first = box.first;  // the first held datagram not yet sent
  bool bufLost = false;
  for (;;) {
    // Entries: the held datagrams not yet sent, then buf.
    int n = 0;
    for (int i = first; i < box.count; ++i, ++n) {
      iov[n] = {box.slot(i), static_cast<size_t>(box.length[i])};
    }
    const bool withBuf = buf != nullptr && !bufLost;
    if (withBuf) iov[n++] = {const_cast<char*>(buf), static_cast<size_t>(sz)};
    if (n == 0) {
      box.clear();
      return buf != nullptr ? sz : 0;
    }
    // Runs of equal-sized datagrams (the last of a run may be shorter) go as one message that the
    // kernel cuts into datagrams: one trip through the stack instead of one per datagram.
    int groups = 0;
    for (int i = 0; i < n; ++groups) {
      int end = i + 1;
      if (io->batch.segmentOffload) {
        size_t bytes = iov[i].iov_len;
        while (end < n && end - i < kMaxSegments && iov[end].iov_len <= iov[i].iov_len &&
               iov[end - 1].iov_len == iov[i].iov_len && bytes + iov[end].iov_len <= kSegmentedBytes) {
          bytes += iov[end++].iov_len;
        }
      }
      msgs[groups] = {};
      msgs[groups].msg_hdr.msg_iov = &iov[i];
      msgs[groups].msg_hdr.msg_iovlen = static_cast<size_t>(end - i);
      if (end - i > 1) {
        setUdpSegment(&msgs[groups].msg_hdr, control[groups], static_cast<uint16_t>(iov[i].iov_len));
      }
      groupEnd[groups] = end;
      i = end;
    }
    const int sent = sendBatch(io->sock, msgs, static_cast<unsigned>(groups), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      io->sendFailure.sendWorked();
      first += groupEnd[sent - 1];
      if (sent == groups) {
        box.clear();
        return buf != nullptr ? sz : 0;
      }
      continue;  // the rest, or the error that stopped the call
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN) {
      // The held ones not yet sent go first when the session retries; they stay in their slots.
      box.first = std::min(first, box.count);
      return WOLFSSL_CBIO_ERR_WANT_WRITE;
    }
    const bool segmented = msgs[0].msg_hdr.msg_iovlen > 1;
    if (segmented && cannotSegment(err)) {
      // The path cannot cut datagrams for us: send them one by one from now on.
      io->batch.segmentOffload = false;
      if (logger) {
        logger->warn("DTLS channel: the path cannot segment datagrams (%s): they leave one by one from now on",
                     std::strerror(err));
      }
      continue;
    }
    if (pathRefuses(err)) {
      // The first message's datagrams are lost; the rest try again (the path may be back).
      io->sendFailure.sendFailed(err, channelNowMs());
      const int end = first + groupEnd[0];
      if (end > box.count) bufLost = true;
      first = std::min(end, box.count);
      continue;
    }
    if (first < box.count) {
      ++first;  // a held datagram the network refused is lost, as any datagram may be
      continue;
    }
    box.clear();
    if (!withBuf) return buf != nullptr ? sz : 0;
    switch (err) {
      case ECONNREFUSED: return sz;  // the peer's port was closed a moment ago; the datagram is lost
      case EMSGSIZE: return WOLFSSL_CBIO_ERR_GENERAL;
      case ECONNRESET: return WOLFSSL_CBIO_ERR_CONN_RST;
      default: return WOLFSSL_CBIO_ERR_CONN_CLOSE;
    }
  }
}

// Under sslMutex.
int sendOrHold(ChannelSocket* io, const char* buf, int sz) {
  if (io->batch.holding && sz <= Held::kBatchSlot) {
    if (io->batch.held.count == Held::kBatchMax) {
      // A batch larger than the slots: the full ones leave first.
      if (!channelHasDatagramSender(io) || !channelHandHeldDatagrams(io)) {
        std::lock_guard sending(io->batch.sendMutex);
        const int rc = sendDatagrams(io, io->batch.held, nullptr, 0);
        if (rc != 0) return rc;
      }
    }
    hold(io->batch.held, buf, sz);
    return sz;
  }
  // Behind whatever the sender thread was handed.
  if (channelHasDatagramSender(io)) channelAwaitSentDatagrams(io);
  std::lock_guard sending(io->batch.sendMutex);
  return sendDatagrams(io, io->batch.held, buf, sz);
}

}  // namespace

int channelSendDatagram(ChannelSocket* io, const char* buf, int sz) {
  const int rc = sendOrHold(io, buf, sz);
  // The session's own messages leave more than once (see sessionMessages); the receiver drops the
  // copies it does not need as replays.
  if (io->sessionMessages && rc == sz) {
    for (int k = 1; k < ChannelSocket::kSessionMessageCopies; ++k) (void)sendOrHold(io, buf, sz);
  }
  return rc;
}

int channelSendHeldDatagrams(ChannelSocket* io) {
  std::lock_guard sending(io->batch.sendMutex);
  return channelSendHeldDatagramsLocked(io);
}

int channelSendHeldDatagramsLocked(ChannelSocket* io) { return sendDatagrams(io, io->batch.held, nullptr, 0); }

int channelMoveHeldDatagrams(ChannelSocket* io) {
  std::swap(io->batch.held, io->batch.sending);
  io->batch.held.clear();  // the box sent last time: empty, its slots reused
  return io->batch.sending.count - io->batch.sending.first;
}

int channelSendMovedDatagrams(ChannelSocket* io) { return sendDatagrams(io, io->batch.sending, nullptr, 0); }

void channelSizeDatagramBuffers(int sock) {
  const int size = kDatagramSocketBuffer;
  for (const auto& [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(sock, SOL_SOCKET, forced, &size, sizeof size) != 0) {
      (void)::setsockopt(sock, SOL_SOCKET, plain, &size, sizeof size);  // up to the system's limit
    }
  }
}

void channelSetDatagramSendCall(DatagramSendCall call) { sendCall = call; }
