#include "dataplane/datagram_batch.h"

#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <wolfssl/options.h>
#include <wolfssl/ssl.h>

namespace {

char* slot(ChannelSocket* io, int i) { return io->batch.get() + static_cast<size_t>(i) * ChannelSocket::kBatchSlot; }

void hold(ChannelSocket* io, const char* buf, int sz) {
  if (!io->batch) io->batch = std::make_unique<char[]>(static_cast<size_t>(ChannelSocket::kBatchMax) * ChannelSocket::kBatchSlot);
  std::memcpy(slot(io, io->batched), buf, static_cast<size_t>(sz));
  io->batchLength[io->batched++] = sz;
}

// Keeps the held datagrams from `first` on, at the front.
void keepFrom(ChannelSocket* io, int first) {
  const int left = io->batched - first;
  if (first > 0 && left > 0) {
    std::memmove(slot(io, 0), slot(io, first), static_cast<size_t>(left) * ChannelSocket::kBatchSlot);
    std::memmove(io->batchLength, io->batchLength + first, static_cast<size_t>(left) * sizeof(int));
  }
  io->batched = left > 0 ? left : 0;
}

// Sends the held datagrams and then `buf` (when not null). Returns sz (0 without buf) once all have
// left, WOLFSSL_CBIO_ERR_WANT_WRITE when the socket is full (the ones not sent stay held, buf is
// not sent), or the error code for buf.
int sendDatagrams(ChannelSocket* io, const char* buf, int sz) {
  constexpr int kMax = ChannelSocket::kBatchMax + 1;
  constexpr size_t kSegmentedBytes = 60000;  // below the largest UDP payload
  constexpr int kMaxSegments = 64;           // the kernel's limit on one segmented message
  iovec iov[kMax];
  mmsghdr msgs[kMax];
  int groupEnd[kMax];  // per message: the entry after its last one
  alignas(cmsghdr) char control[kMax][CMSG_SPACE(sizeof(uint16_t))];
  int first = 0;  // the first held datagram not yet sent
  for (;;) {
    // Entries: the held datagrams not yet sent, then buf.
    int n = 0;
    for (int i = first; i < io->batched; ++i, ++n) {
      iov[n] = {slot(io, i), static_cast<size_t>(io->batchLength[i])};
    }
    const bool withBuf = buf != nullptr;
    if (withBuf) iov[n++] = {const_cast<char*>(buf), static_cast<size_t>(sz)};
    if (n == 0) {
      io->batched = 0;
      return withBuf ? sz : 0;
    }
    // Runs of equal-sized datagrams (the last of a run may be shorter) go as one message that the
    // kernel cuts into datagrams: one trip through the stack instead of one per datagram.
    int groups = 0;
    for (int i = 0; i < n; ++groups) {
      int end = i + 1;
      if (io->segmentOffload) {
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
        msgs[groups].msg_hdr.msg_control = control[groups];
        msgs[groups].msg_hdr.msg_controllen = sizeof control[groups];
        cmsghdr* cm = CMSG_FIRSTHDR(&msgs[groups].msg_hdr);
        cm->cmsg_level = SOL_UDP;
        cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto segment = static_cast<uint16_t>(iov[i].iov_len);
        std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
      }
      groupEnd[groups] = end;
      i = end;
    }
    const int sent = ::sendmmsg(io->sock, msgs, static_cast<unsigned>(groups), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      first += groupEnd[sent - 1];
      if (sent == groups) {
        io->batched = 0;
        return withBuf ? sz : 0;
      }
      continue;  // the rest, or the error that stopped the call
    }
    if (errno != EINTR && errno != EAGAIN && errno != ECONNREFUSED && errno != ECONNRESET &&
        msgs[0].msg_hdr.msg_iovlen > 1) {
      // The path cannot cut datagrams for us (no checksum offload, a small MTU): send them one by one.
      io->segmentOffload = false;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // The held ones not yet sent go first when the session retries.
      keepFrom(io, first);
      return WOLFSSL_CBIO_ERR_WANT_WRITE;
    }
    if (first < io->batched) {
      ++first;  // a held datagram the network refused is lost, as any datagram may be
      continue;
    }
    io->batched = 0;
    if (!withBuf) return 0;
    switch (errno) {
      case ECONNREFUSED: return sz;  // the peer's port was closed a moment ago; the datagram is lost
      case EMSGSIZE: return WOLFSSL_CBIO_ERR_GENERAL;
      case ECONNRESET: return WOLFSSL_CBIO_ERR_CONN_RST;
      default: return WOLFSSL_CBIO_ERR_CONN_CLOSE;
    }
  }
}

}  // namespace

int channelSendDatagram(ChannelSocket* io, const char* buf, int sz) {
  if (io->holding && sz <= ChannelSocket::kBatchSlot) {
    if (io->batched == ChannelSocket::kBatchMax) {
      const int rc = sendDatagrams(io, nullptr, 0);
      if (rc != 0) return rc;
    }
    hold(io, buf, sz);
    return sz;
  }
  return sendDatagrams(io, buf, sz);
}

int channelSendHeldDatagrams(ChannelSocket* io) { return sendDatagrams(io, nullptr, 0); }

void channelSizeDatagramBuffers(int sock) {
  const int size = kDatagramSocketBuffer;
  for (const auto& [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(sock, SOL_SOCKET, forced, &size, sizeof size) != 0) {
      (void)::setsockopt(sock, SOL_SOCKET, plain, &size, sizeof size);  // up to the system's limit
    }
  }
}
