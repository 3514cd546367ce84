/*
 * Runs the client end of the DTLS 1.3 channel as one process-wide instance. init builds a wolfSSL
 * context with the CA, the client key and certificate, peer verification and the channel's I/O
 * hooks, then tries the handshake up to kChannelHandshakeTries times, each on a fresh connected
 * UDP socket and session. read and write then pass records through the session, and read sets
 * peerGone on errors that end it. stop clears isStarted, asks the socket to stop, wakes the three
 * workers and waits for the reader to leave before release frees the session, the context, the
 * library state and the socket.
 */
#include "dataplane/dtls_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <QDebug>
#include <log4cpp/Category.hh>

#include "control/tolvar_interface.h"
#include "dataplane/config.h"

std::unique_ptr<DtlsClient> DtlsClient::instance;
std::mutex DtlsClient::InstanceMutex;
std::vector<Transport::TransportBufferPtr> DtlsClient::authBuffArray;

namespace {
constexpr int kReadBufferSize = 2048;
}

DtlsClient::DtlsClient(const std::string& ip, int port) : m_svrIp(ip), m_port(port) {}

DtlsClient::~DtlsClient() { release(); }

std::unique_ptr<DtlsClient>& DtlsClient::Instance() {
  // Built on first use from pop's address and port; the pointer is returned by reference.
  if (!instance) instance = std::make_unique<DtlsClient>(pop.popIp, pop.transportPort);
  return instance;
}

void DtlsClient::setCertArray(std::vector<Transport::TransportBufferPtr>& certs) {
  authBuffArray.clear();
  // init reads entry 0 as the PEM private key and entry 1 as the PEM certificate.
  authBuffArray = certs;
}

// Undoes whatever context and library state exist so far and always returns false, so callers can
// return its result directly.
bool DtlsClient::failInit() {
  if (ctx) wolfSSL_CTX_free(ctx);
  ctx = nullptr;
  if (libraryInitialised) wolfSSL_Cleanup();
  libraryInitialised = false;
  return false;
}

bool DtlsClient::init(const std::string& ip, const int& port) {
  // Any previous session, context and socket are freed first, so init may be called again.
  release();
  peerGone = false;
  svrAddr = {};
  svrAddr.sin_family = AF_INET;
  svrAddr.sin_port = htons(static_cast<uint16_t>(port));
  // A bad address ends init before any library state exists, so nothing needs freeing.
  if (inet_pton(AF_INET, ip.c_str(), &svrAddr.sin_addr) != 1) {
    std::printf("Error and/or invalid IP address");
    std::fflush(stdout);
    return false;
  }
  wolfSSL_Init();
  libraryInitialised = true;
  wolfSSL_Debugging_ON();
  ctx = wolfSSL_CTX_new(wolfDTLSv1_3_client_method());
  if (ctx == nullptr) {
    std::fprintf(stderr, "wolfSSL_CTX_new error.\n");
    return failInit();
  }
  if (wolfSSL_CTX_load_verify_buffer(ctx, reinterpret_cast<const unsigned char*>(caCrt),
                                     static_cast<long>(strlen(caCrt)), WOLFSSL_FILETYPE_PEM) != WOLFSSL_SUCCESS) {
    return failInit();
  }
  int ret = WOLFSSL_FAILURE;
  // With fewer than two entries or a null one, ret stays WOLFSSL_FAILURE and init fails.
  if (authBuffArray.size() >= 2 && authBuffArray[0] && authBuffArray[1]) {
    ret = wolfSSL_CTX_use_PrivateKey_buffer(ctx, reinterpret_cast<const unsigned char*>(authBuffArray[0]->data),
                                            authBuffArray[0]->len, WOLFSSL_FILETYPE_PEM);
    if (ret == WOLFSSL_SUCCESS) {
      ret = wolfSSL_CTX_use_certificate_buffer(ctx, reinterpret_cast<const unsigned char*>(authBuffArray[1]->data),
                                               authBuffArray[1]->len, WOLFSSL_FILETYPE_PEM);
    }
  }
  if (ret != WOLFSSL_SUCCESS) {
    qDebug("dtls connect failed err = %d, %s\n", ret, channelErrorText(ret).c_str());
    return failInit();
  }
  authBuffArray.clear();  // the pair is used once
  // The chain must lead to our CA, and the leaf must name the access point.
  wolfSSL_CTX_set_verify(ctx, WOLFSSL_VERIFY_PEER, channelVerifyPeer);
  channelInstallIo(ctx);
  channelExpectPeerNames(channelPeerNames(ip));

  // A failed try frees its session and socket and the next one starts over; after the last,
  // release also frees the context and the library state.
  for (int attempt = 1; attempt <= kChannelHandshakeTries; ++attempt) {
    io = std::make_unique<ChannelSocket>();
    io->datagram = true;
    ssl = wolfSSL_new(ctx);
    if (ssl == nullptr) {
      if (logger) logger->warn("dtls client create ssl failed \n");
      io.reset();
      return failInit();
    }
    // The session's peer and the socket's connect use the same address, so the socket only
    // receives that peer's datagrams.
    wolfSSL_dtls_set_peer(ssl, &svrAddr, sizeof svrAddr);
    io->sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (io->sock < 0 || ::connect(io->sock, reinterpret_cast<sockaddr*>(&svrAddr), sizeof svrAddr) != 0) {
      if (logger) logger->warn("dtls client create socket failed \n");
      wolfSSL_free(ssl);
      ssl = nullptr;
      io.reset();
      return failInit();
    }
    sock = io->sock;
    channelAttach(ssl, io.get());
    wolfSSL_dtls_set_mtu(ssl, kDtlsMtu);
    // Retransmission timeouts, in seconds, start at 1 and never exceed 2.
    wolfSSL_dtls_set_timeout_init(ssl, 1);
    wolfSSL_dtls_set_timeout_max(ssl, 2);
    // The deadline is set only while wolfSSL_connect runs.
    io->handshakeDeadline = channelNowMs() + kChannelHandshakeMs;
    const int rc = wolfSSL_connect(ssl);
    io->handshakeDeadline = 0;
    if (rc == WOLFSSL_SUCCESS) {
      if (logger) logger->info("dtls connect success\n");
      is_handshake_success = true;
      return true;
    }
    const int err = wolfSSL_get_error(ssl, rc);
    if (logger) logger->warn("dtls connect failed err = %d, %s\n", err, channelErrorText(err).c_str());
    // Each attempt starts from a fresh socket and session.
    wolfSSL_free(ssl);
    ssl = nullptr;
    io.reset();
    sock = -1;
  }
  release();
  return false;
}

Transport::TransportBufferPtr DtlsClient::read() {
  WOLFSSL* session = ssl;
  if (session == nullptr) return nullptr;
  // Each read gets a fresh buffer; len takes wolfSSL_read's result even when it is zero or
  // negative, but only a positive read returns the buffer.
  auto buf = std::make_shared<TransportBuffer>(true, new char[kReadBufferSize], kReadBufferSize);
  const int n = wolfSSL_read(session, buf->data, kReadBufferSize);
  buf->len = n;
  if (n > 0) return buf;
  const int err = wolfSSL_get_error(session, n);
  if (err == WOLFSSL_ERROR_WANT_READ) {
    qDebug("SSL_ERROR_WANT_READ\n");
    return nullptr;
  }
  // Once stopping, errors from the closing session are neither logged nor allowed to set peerGone.
  if (!isStarted || (io && io->stopping())) return nullptr;
  if (err == WOLFSSL_ERROR_ZERO_RETURN || err == SOCKET_PEER_CLOSED_E || err == SOCKET_ERROR_E ||
      err == FATAL_ERROR) {
    // Only these errors mark the session over for good; any other error is logged and the next
    // read tries again.
    peerGone = true;
  }
  qDebug("error = %d, %s\n", err, channelErrorText(err).c_str());
  qDebug("SSL_read failed.\n");
  return nullptr;
}

void DtlsClient::write(const void* data, int n) {
  if (!isStarted || ssl == nullptr) return;
  const int rc = wolfSSL_write(ssl, data, n);
  // A failed write is only logged; the caller is not told.
  if (rc < 0) {
    const int err = wolfSSL_get_error(ssl, rc);
    if (err == WOLFSSL_ERROR_WANT_WRITE) {
      qDebug("SSL_ERROR_WANT_WRITE\n");
    } else {
      qDebug("error = %d, %s\n", err, channelErrorText(err).c_str());
      qDebug("wolfSSL_write fail. sz : %d\n", n);
    }
  }
}

void DtlsClient::waitForStop(int timeoutMs) {
  if (!io) return;
  // Returns when stopFd becomes readable or timeoutMs passes; poll's result is ignored, so a
  // timeout and a stop look alike.
  pollfd p{io->stopFd, POLLIN, 0};
  ::poll(&p, 1, timeoutMs);
}

void DtlsClient::stop() {
  // Only a started channel whose handshake succeeded is torn down; otherwise just the handshake
  // flag is cleared.
  if (is_handshake_success && isStarted) {
    isStarted = false;
    // Wake the reader blocked in its receive; the socket stays open for the workers still using it.
    if (io) io->requestStop();
    uv_recv_worker.awaken();
    uv_send_worker.awaken();
    uv_onread_worker.awaken();
    while (readerRunning) uv_sleep(1);
    release();
  }
  is_handshake_success = false;
}

void DtlsClient::release() {
  if (ssl) {
    wolfSSL_shutdown(ssl);  // close_notify; does not wait for the peer's
    wolfSSL_free(ssl);
    ssl = nullptr;
  }
  // Freed after the session, which was made from it.
  if (ctx) {
    wolfSSL_CTX_free(ctx);
    ctx = nullptr;
  }
  if (libraryInitialised) {
    wolfSSL_Cleanup();
    libraryInitialised = false;
  }
  io.reset();  // closes the socket, now that nobody uses it
  sock = -1;
}
