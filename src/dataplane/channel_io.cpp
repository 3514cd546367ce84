#include "dataplane/channel_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <cstdio>
#include <cstring>
#include <utility>

#include <QDebug>
#include <log4cpp/Category.hh>

#include "control/tolvar_interface.h"
#include "dataplane/config.h"
#include "dataplane/peer_names.h"

uint64_t channelNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

bool channelSendQueued() { return uv_send_worker.size() > 0; }

ChannelSocket::ChannelSocket() { stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

ChannelSocket::~ChannelSocket() {
  closeSocket();
  if (stopFd >= 0) ::close(stopFd);
}

void ChannelSocket::requestStop() {
  stopRequested = true;
  uint64_t one = 1;
  if (stopFd >= 0) (void)!::write(stopFd, &one, sizeof one);
}

bool ChannelSocket::stopping() const { return stopRequested.load(std::memory_order_relaxed); }

bool ChannelSocket::waitReady(bool forWrite, int timeoutMs) const {
  pollfd fds[2] = {{sock, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(fds, 2, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    return ready >= 0 && fds[1].revents == 0;
  }
}

void ChannelSocket::shutdownSocket() {
  if (sock >= 0) ::shutdown(sock, SHUT_RDWR);
}

void ChannelSocket::closeSocket() {
  if (sock >= 0) ::close(sock);
  sock = -1;
}

namespace {

thread_local std::vector<std::string> expectedPeerNames;

int ioRecv(WOLFSSL* ssl, char* buf, int sz, void* ctx) {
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

int ioSend(WOLFSSL*, char* buf, int sz, void* ctx) {
  auto* io = static_cast<ChannelSocket*>(ctx);
  if (io->datagram && io->handshakeDeadline.load() == 0) return channelSendDatagram(io, buf, sz);
  for (;;) {
    int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
    if (!io->datagram && io->moreQueued != nullptr && io->moreQueued()) flags |= MSG_MORE;
    const ssize_t n = ::send(io->sock, buf, static_cast<size_t>(sz), flags);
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

int channelSendDatagram(ChannelSocket* io, const char* buf, int sz) {
  if (io->moreQueued != nullptr && sz <= ChannelSocket::kBatchSlot && io->batched < ChannelSocket::kBatchMax &&
      io->moreQueued()) {
    if (!io->batch) io->batch = std::make_unique<char[]>(ChannelSocket::kBatchMax * ChannelSocket::kBatchSlot);
    std::memcpy(io->batch.get() + io->batched * ChannelSocket::kBatchSlot, buf, static_cast<size_t>(sz));
    io->batchLength[io->batched++] = sz;
    return sz;
  }
  constexpr int kMax = ChannelSocket::kBatchMax + 1;
  constexpr size_t kSegmentedBytes = 60000;  // below the largest UDP payload
  iovec iov[kMax];
  mmsghdr msgs[kMax];
  int groupEnd[kMax];  // per message: the entry after its last one
  alignas(cmsghdr) char control[kMax][CMSG_SPACE(sizeof(uint16_t))];
  int first = 0;  // the first held datagram not yet sent
  for (;;) {
    // Entries: the held datagrams not yet sent, then this record.
    int n = 0;
    for (int i = first; i < io->batched; ++i, ++n) {
      iov[n] = {io->batch.get() + i * ChannelSocket::kBatchSlot, static_cast<size_t>(io->batchLength[i])};
    }
    iov[n++] = {const_cast<char*>(buf), static_cast<size_t>(sz)};
    // Runs of equal-sized datagrams (the last of a run may be shorter) go as one message that the
    // kernel cuts into datagrams: one trip through the stack instead of one per datagram.
    int groups = 0;
    for (int i = 0; i < n; ++groups) {
      int end = i + 1;
      if (io->segmentOffload) {
        size_t bytes = iov[i].iov_len;
        while (end < n && iov[end].iov_len <= iov[i].iov_len && iov[end - 1].iov_len == iov[i].iov_len &&
               bytes + iov[end].iov_len <= kSegmentedBytes) {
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
        return sz;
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
      // The held ones not yet sent go first when the session retries this record.
      const int left = io->batched - first;
      if (first > 0 && left > 0) {
        std::memmove(io->batch.get(), io->batch.get() + first * ChannelSocket::kBatchSlot,
                     static_cast<size_t>(left) * ChannelSocket::kBatchSlot);
        std::memmove(io->batchLength, io->batchLength + first, static_cast<size_t>(left) * sizeof(int));
      }
      io->batched = left;
      return WOLFSSL_CBIO_ERR_WANT_WRITE;
    }
    if (first < io->batched) {
      ++first;  // a held datagram the network refused is lost, as any datagram may be
      continue;
    }
    io->batched = 0;
    switch (errno) {
      case ECONNREFUSED: return sz;  // the peer's port was closed a moment ago; the datagram is lost
      case EMSGSIZE: return WOLFSSL_CBIO_ERR_GENERAL;
      case ECONNRESET: return WOLFSSL_CBIO_ERR_CONN_RST;
      default: return WOLFSSL_CBIO_ERR_CONN_CLOSE;
    }
  }
}

void channelSizeDatagramBuffers(int sock) {
  const int size = kDatagramSocketBuffer;
  for (const auto& [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}}) {
    if (::setsockopt(sock, SOL_SOCKET, forced, &size, sizeof size) != 0) {
      (void)::setsockopt(sock, SOL_SOCKET, plain, &size, sizeof size);  // up to the system's limit
    }
  }
}

int channelConnectTcp(const sockaddr_in& addr, int timeoutMs, const ChannelSocket* io) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // Each record leaves when written (a tunnel's packets must not wait for the peer's
  // acknowledgement); records queued together are corked by the send path instead.
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // The carried flows run their own congestion control. A pacing one (BBR, a common system
  // default) on the carrying connection paces every burst with a timer and, measured, cut the
  // tunnel to a third; cubic does not pace. Where it is unavailable the system's choice stays.
  static constexpr char kCongestion[] = "cubic";
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, kCongestion, sizeof kCongestion - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  pollfd fds[2] = {{fd, POLLOUT, 0}, {io ? io->stopFd : -1, POLLIN, 0}};
  int err = ETIMEDOUT;
  if (::poll(fds, 2, timeoutMs) > 0 && fds[1].revents == 0) {
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  }
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

void channelExpectPeerNames(const std::vector<std::string>& names) { expectedPeerNames = names; }

int channelVerifyPeer(int preverify, WOLFSSL_X509_STORE_CTX* store) {
  if (!preverify) return 0;
  if (wolfSSL_X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  WOLFSSL_X509* cert = wolfSSL_X509_STORE_CTX_get_current_cert(store);
  if (cert == nullptr) return 0;
  int derLength = 0;
  const unsigned char* der = wolfSSL_X509_get_der(cert, &derLength);
  if (der != nullptr && certificateNamesAny(der, derLength, expectedPeerNames)) return 1;
  if (logger) logger->warn("access point certificate does not name the access point");
  return 0;
}

std::string channelErrorText(int err) {
  char text[WOLFSSL_MAX_ERROR_SZ] = {0};
  wolfSSL_ERR_error_string_n(static_cast<unsigned long>(err), text, sizeof text);
  return text;
}

std::vector<std::string> channelPeerNames(const std::string& ip) {
  std::vector<std::string> names{ip};
  if (!pop.auth_domain.empty()) names.push_back(pop.auth_domain);
  if (!pop.mtlsDomain.empty()) names.push_back(pop.mtlsDomain);
  return names;
}

// ---- SecureChannel ----

SecureChannel::SecureChannel(bool datagram, int readBufferSize)
    : datagram_(datagram), readBufferSize_(readBufferSize) {}

SecureChannel::~SecureChannel() { release(); }

Transport::TransportBufferPtr SecureChannel::read() {
  ChannelSocket* s = io.get();
  WOLFSSL* session = ssl;
  if (s == nullptr || session == nullptr) return nullptr;
  auto buf = std::make_shared<TransportBuffer>(true, new char[readBufferSize_], readBufferSize_);
  for (;;) {
    if (!isStarted || s->stopping()) return nullptr;
    int n = 0;
    int err = 0;
    {
      // Never waits here: data already inside the session (wolfSSL_pending) is returned first,
      // and an empty socket gives want-read.
      std::lock_guard lock(s->sslMutex);
      n = wolfSSL_read(session, buf->data, readBufferSize_);
      if (n <= 0) err = wolfSSL_get_error(session, n);
    }
    if (n > 0) {
      buf->len = n;
      return buf;
    }
    if (err == WOLFSSL_ERROR_WANT_READ || err == WOLFSSL_ERROR_WANT_WRITE) {
      if (!s->waitReady(err == WOLFSSL_ERROR_WANT_WRITE)) return nullptr;  // stopping
      continue;
    }
    if (!isStarted || s->stopping()) return nullptr;
    // Closed or reset by the peer, or a broken session: every further read would fail at once. A
    // datagram session survives anything else (one bad datagram is dropped).
    if (!datagram_ || err == WOLFSSL_ERROR_ZERO_RETURN || err == SOCKET_PEER_CLOSED_E || err == SOCKET_ERROR_E ||
        err == FATAL_ERROR) {
      peerGone = true;
    } else {
      waitForStop(10);  // an error the session keeps returning must not make the reader spin
    }
    if (datagram_) {
      qDebug("error = %d, %s\n", err, channelErrorText(err).c_str());
      qDebug("SSL_read failed.\n");
    } else {
      std::printf("error = %d, %s\n", err, channelErrorText(err).c_str());
      std::printf("SSL_read failed.\n");
      std::fflush(stdout);
    }
    return nullptr;
  }
}

void SecureChannel::write(const void* data, int n) {
  ChannelSocket* s = io.get();
  if (!isStarted || ssl == nullptr || s == nullptr) return;
  for (;;) {
    int rc = 0;
    int err = 0;
    {
      std::lock_guard lock(s->sslMutex);
      rc = wolfSSL_write(ssl, data, n);
      if (rc <= 0) err = wolfSSL_get_error(ssl, rc);
    }
    if (rc > 0) return;
    // A full socket: wait outside the lock (the reader goes on), then retry the same record (the
    // session holds it half sent, so it is finished before anything else) until the stop.
    if ((err == WOLFSSL_ERROR_WANT_WRITE || err == WOLFSSL_ERROR_WANT_READ) && isStarted &&
        (err == WOLFSSL_ERROR_WANT_WRITE ? s->waitReady(true) : s->waitReady(false, 100))) {
      continue;
    }
    if (err == WOLFSSL_ERROR_WANT_WRITE) {
      qDebug("SSL_ERROR_WANT_WRITE\n");
    } else {
      qDebug("error = %d, %s\n", err, channelErrorText(err).c_str());
      qDebug("wolfSSL_write fail. sz : %d\n", n);
    }
    return;
  }
}

void SecureChannel::waitForStop(int timeoutMs) {
  if (io) {
    pollfd p{io->stopFd, POLLIN, 0};
    ::poll(&p, 1, timeoutMs);
  }
}

void SecureChannel::stop() {
  if (is_handshake_success && isStarted) {
    isStarted = false;
    // Wake the reader and a writer waiting on a full socket; the descriptor stays open until
    // every thread that uses it has left.
    if (io) {
      io->requestStop();
      if (!datagram_) io->shutdownSocket();
    }
    uv_recv_worker.awaken();
    uv_send_worker.awaken();
    uv_onread_worker.awaken();
    while (readerRunning) uv_sleep(1);
    release();
  }
  is_handshake_success = false;
}

void SecureChannel::release() {
  if (ssl) {
    if (io) {
      // The close_notify must not be held back: it leaves now, with any datagram held before it.
      std::lock_guard lock(io->sslMutex);
      io->moreQueued = nullptr;
    }
    wolfSSL_shutdown(ssl);  // close_notify when the socket still carries it; never waits
    wolfSSL_free(ssl);
    ssl = nullptr;
  }
  if (ctx) {
    wolfSSL_CTX_free(ctx);
    ctx = nullptr;
  }
  if (libraryInitialised_) {
    wolfSSL_Cleanup();
    libraryInitialised_ = false;
  }
  io.reset();
  sock = -1;
}

bool SecureChannel::setPeerAddress(const std::string& ip, int port) {
  svrAddr = {};
  svrAddr.sin_family = AF_INET;
  svrAddr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, ip.c_str(), &svrAddr.sin_addr) != 1) {
    std::printf("Error and/or invalid IP address");
    std::fflush(stdout);
    return false;
  }
  return true;
}

bool SecureChannel::initLibrary() {
  if (wolfSSL_Init() != WOLFSSL_SUCCESS) return false;
  libraryInitialised_ = true;
  return true;
}

bool SecureChannel::newContext(WOLFSSL_METHOD* method) {
  ctx = method ? wolfSSL_CTX_new(method) : nullptr;
  if (ctx == nullptr) return false;
  wolfSSL_CTX_SetIORecv(ctx, ioRecv);
  wolfSSL_CTX_SetIOSend(ctx, ioSend);
  return true;
}

bool SecureChannel::loadCa() {
  return wolfSSL_CTX_load_verify_buffer(ctx, reinterpret_cast<const unsigned char*>(caCrt),
                                        static_cast<long>(std::strlen(caCrt)), WOLFSSL_FILETYPE_PEM) == WOLFSSL_SUCCESS;
}

int SecureChannel::loadIdentity(const std::vector<Transport::TransportBufferPtr>& pair) {
  if (pair.size() < 2 || !pair[0] || !pair[1]) return WOLFSSL_FAILURE;
  int rc = wolfSSL_CTX_use_PrivateKey_buffer(ctx, reinterpret_cast<const unsigned char*>(pair[0]->data),
                                             pair[0]->len, WOLFSSL_FILETYPE_PEM);
  if (rc != WOLFSSL_SUCCESS) return rc;
  return wolfSSL_CTX_use_certificate_buffer(ctx, reinterpret_cast<const unsigned char*>(pair[1]->data),
                                            pair[1]->len, WOLFSSL_FILETYPE_PEM);
}

void SecureChannel::requirePeer() {
  // The chain must lead to our CA, and the leaf must name the access point.
  wolfSSL_CTX_set_verify(ctx, WOLFSSL_VERIFY_PEER, channelVerifyPeer);
}

bool SecureChannel::handshake(const char* tag, const std::function<int()>& openSocket) {
  for (int attempt = 1; attempt <= kChannelHandshakeTries; ++attempt) {
    // Each attempt starts from a fresh socket and session.
    io = std::make_unique<ChannelSocket>();
    io->datagram = datagram_;
    io->handshakeDeadline = channelNowMs() + kChannelHandshakeMs;
    io->sock = openSocket();
    if (io->sock < 0) {
      if (logger) logger->warn("%s connect failed err = %d, %s\n", tag, errno, std::strerror(errno));
      io.reset();
      continue;
    }
    sock = io->sock;
    ssl = wolfSSL_new(ctx);
    if (ssl == nullptr) {
      if (logger) logger->warn("%s client create ssl failed \n", tag);
      return failInit();
    }
    wolfSSL_SetIOReadCtx(ssl, io.get());
    wolfSSL_SetIOWriteCtx(ssl, io.get());
    if (datagram_) {
      wolfSSL_dtls_set_peer(ssl, &svrAddr, sizeof svrAddr);
      wolfSSL_dtls_set_mtu(ssl, kDtlsMtu);
      wolfSSL_dtls_set_timeout_init(ssl, 1);
      wolfSSL_dtls_set_timeout_max(ssl, 2);
    }
    const int rc = wolfSSL_connect(ssl);
    io->handshakeDeadline = 0;
    if (rc == WOLFSSL_SUCCESS) {
      // From now on the callbacks never block: waits happen outside the SSL lock.
      if (datagram_) wolfSSL_dtls_set_using_nonblock(ssl, 1);
      if (logger) logger->info("%s connect success\n", tag);
      is_handshake_success = true;
      return true;
    }
    const int err = wolfSSL_get_error(ssl, rc);
    if (logger) logger->warn("%s connect failed err = %d, %s\n", tag, err, channelErrorText(err).c_str());
    wolfSSL_free(ssl);
    ssl = nullptr;
    io.reset();
    sock = -1;
  }
  release();
  return false;
}

bool SecureChannel::failInit() {
  if (ssl) wolfSSL_free(ssl);
  ssl = nullptr;
  io.reset();
  sock = -1;
  if (ctx) wolfSSL_CTX_free(ctx);
  ctx = nullptr;
  if (libraryInitialised_) wolfSSL_Cleanup();
  libraryInitialised_ = false;
  return false;
}
