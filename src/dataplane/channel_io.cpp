#include "dataplane/channel_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <log4cpp/Category.hh>

#include "dataplane/config.h"
#include "dataplane/peer_names.h"

uint64_t channelNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

ChannelSocket::ChannelSocket() { stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

ChannelSocket::~ChannelSocket() {
  closeSocket();
  if (stopFd >= 0) ::close(stopFd);
}

void ChannelSocket::requestStop() {
  uint64_t one = 1;
  if (stopFd >= 0) (void)!::write(stopFd, &one, sizeof one);
}

void ChannelSocket::clearStop() {
  uint64_t value = 0;
  if (stopFd >= 0) (void)!::read(stopFd, &value, sizeof value);
}

bool ChannelSocket::stopping() const {
  pollfd p{stopFd, POLLIN, 0};
  return stopFd >= 0 && ::poll(&p, 1, 0) > 0;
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
    int timeoutMs = -1;
    const uint64_t deadline = io->handshakeDeadline.load();
    if (deadline != 0) {
      const uint64_t now = channelNowMs();
      if (now >= deadline) return WOLFSSL_CBIO_ERR_CONN_CLOSE;  // this handshake attempt is over
      timeoutMs = static_cast<int>(deadline - now);
      if (io->datagram) {
        const int rtx = wolfSSL_dtls_get_current_timeout(ssl) * 1000;
        if (rtx > 0 && rtx < timeoutMs) timeoutMs = rtx;
      }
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
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      if (io->datagram) continue;
      return WOLFSSL_CBIO_ERR_CONN_CLOSE;
    }
    switch (errno) {
      case EAGAIN:
      case EINTR:
      case ECONNREFUSED:  // an ICMP error for an earlier datagram: keep listening
        continue;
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
  for (;;) {
    const ssize_t n = ::send(io->sock, buf, static_cast<size_t>(sz), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    switch (errno) {
      case EINTR: continue;
      case EAGAIN: return WOLFSSL_CBIO_ERR_WANT_WRITE;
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

void channelInstallIo(WOLFSSL_CTX* ctx) {
  wolfSSL_CTX_SetIORecv(ctx, ioRecv);
  wolfSSL_CTX_SetIOSend(ctx, ioSend);
}

void channelAttach(WOLFSSL* ssl, ChannelSocket* io) {
  wolfSSL_SetIOReadCtx(ssl, io);
  wolfSSL_SetIOWriteCtx(ssl, io);
}

int channelConnectTcp(const sockaddr_in& addr, int timeoutMs, const ChannelSocket* io) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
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
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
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

#include "control/tolvar_interface.h"

std::vector<std::string> channelPeerNames(const std::string& ip) {
  std::vector<std::string> names{ip};
  if (!pop.auth_domain.empty()) names.push_back(pop.auth_domain);
  if (!pop.mtlsDomain.empty()) names.push_back(pop.mtlsDomain);
  return names;
}
