/*
 * Runs one wolfSSL TLS 1.3 client session to the access point. setCertArray stores the client key
 * and certificate, which init loads and then discards. init first resets any earlier session. It
 * then builds a context with the CA, the client credentials and a peer-name check, and tries up to
 * kChannelHandshakeTries connects and handshakes, each bounded by kChannelHandshakeMs. read and
 * write use the established session. stop wakes the workers and waits for the reader before
 * release frees the session, the context and the library state, in that order.
 */
#include "dataplane/tls_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <log4cpp/Category.hh>

#include "dataplane/config.h"

std::mutex TlsClient::InstanceMutex;
std::unique_ptr<TlsClient> TlsClient::__instance;
// Index 0 holds the private key and index 1 the certificate; the buffers are kept only until init
// loads them.
std::vector<Transport::TransportBufferPtr> TlsClient::authBuffArray;

namespace {
constexpr int kReadBufferSize = 4096;
}

TlsClient::TlsClient() = default;

TlsClient::~TlsClient() { release(); }

std::unique_ptr<TlsClient>& TlsClient::Instance() {
  // Created on the first call; every later call returns the same holder.
  if (!__instance) __instance = std::make_unique<TlsClient>();
  return __instance;
}

void TlsClient::setCertArray(std::vector<Transport::TransportBufferPtr>& certs) {
  authBuffArray.clear();
  authBuffArray = certs;
}

bool TlsClient::failInit() {
  // Undoes a partial init and returns false, so callers can end with return failInit().
  io.reset();
  sock = -1;
  if (ctx) wolfSSL_CTX_free(ctx);
  ctx = nullptr;
  if (libraryInitialised) wolfSSL_Cleanup();
  libraryInitialised = false;
  return false;
}

bool TlsClient::init(const std::string& ip, const int& port) {
  // Releasing first means a repeated init never keeps the previous session, context or library
  // state.
  release();
  peerGone = false;
  svrAddr = {};
  svrAddr.sin_family = AF_INET;
  svrAddr.sin_port = htons(static_cast<uint16_t>(port));
  // Invalid dotted text fails before the library is touched, so there is nothing to undo.
  if (inet_pton(AF_INET, ip.c_str(), &svrAddr.sin_addr) != 1) {
    std::printf("Error and/or invalid IP address");
    std::fflush(stdout);
    return false;
  }
  if (wolfSSL_Init() != WOLFSSL_SUCCESS) {
    std::fprintf(stderr, "ERROR: Failed to initialize the library\n");
    return false;
  }
  // This flag pairs the one successful wolfSSL_Init with exactly one wolfSSL_Cleanup in failInit
  // or release.
  libraryInitialised = true;
  ctx = wolfSSL_CTX_new(wolfTLSv1_3_client_method());
  if (ctx == nullptr) {
    std::fprintf(stderr, "ERROR: failed to create WOLFSSL_CTX\n");
    return failInit();
  }
  // The chain must lead to our CA, and the leaf must name the access point.
  wolfSSL_CTX_set_verify(ctx, WOLFSSL_VERIFY_PEER, channelVerifyPeer);
  if (wolfSSL_CTX_load_verify_buffer(ctx, reinterpret_cast<const unsigned char*>(caCrt),
                                     static_cast<long>(strlen(caCrt)), WOLFSSL_FILETYPE_PEM) != WOLFSSL_SUCCESS) {
    return failInit();
  }
  // Fewer than two buffers, or an empty one, fails the init.
  if (authBuffArray.size() < 2 || !authBuffArray[0] || !authBuffArray[1]) return failInit();
  if (wolfSSL_CTX_use_PrivateKey_buffer(ctx, reinterpret_cast<const unsigned char*>(authBuffArray[0]->data),
                                        authBuffArray[0]->len, WOLFSSL_FILETYPE_PEM) != WOLFSSL_SUCCESS ||
      wolfSSL_CTX_use_certificate_buffer(ctx, reinterpret_cast<const unsigned char*>(authBuffArray[1]->data),
                                         authBuffArray[1]->len, WOLFSSL_FILETYPE_PEM) != WOLFSSL_SUCCESS) {
    return failInit();
  }
  // Cleared once loaded; a later init fails at the check above unless setCertArray runs again.
  authBuffArray.clear();
  channelInstallIo(ctx);
  channelExpectPeerNames(channelPeerNames(ip));

  for (int attempt = 1; attempt <= kChannelHandshakeTries; ++attempt) {
    // Each attempt gets a fresh ChannelSocket; a failed connect is logged and the next attempt
    // follows.
    io = std::make_unique<ChannelSocket>();
    io->sock = channelConnectTcp(svrAddr, kChannelHandshakeMs, io.get());
    if (io->sock < 0) {
      std::fprintf(stderr, "ERROR: failed to connect\n");
      if (logger) logger->warn("tls connect failed err = %d, %s\n", errno, strerror(errno));
      io.reset();
      continue;
    }
    sock = io->sock;
    ssl = wolfSSL_new(ctx);
    if (ssl == nullptr) return failInit();
    channelAttach(ssl, io.get());
    // The deadline bounds only the handshake and is reset to 0 once it returns.
    io->handshakeDeadline = channelNowMs() + kChannelHandshakeMs;
    const int rc = wolfSSL_connect(ssl);
    io->handshakeDeadline = 0;
    if (rc == WOLFSSL_SUCCESS) {
      if (logger) logger->info("tls connect success\n");
      is_handshake_success = true;
      return true;
    }
    const int err = wolfSSL_get_error(ssl, rc);
    if (logger) logger->warn("tls connect failed err = %d, %s\n", err, channelErrorText(err).c_str());
    // The session and socket go; the context stays for the next attempt.
    wolfSSL_free(ssl);
    ssl = nullptr;
    io.reset();
    sock = -1;
  }
  // All attempts failed: everything init built is freed.
  release();
  return false;
}

Transport::TransportBufferPtr TlsClient::read() {
  WOLFSSL* session = ssl;
  if (session == nullptr) return nullptr;
  auto buf = std::make_shared<TransportBuffer>(true, new char[kReadBufferSize], kReadBufferSize);
  const int n = wolfSSL_read(session, buf->data, kReadBufferSize);
  // len takes even a failing result, but the buffer is returned only when n is at least 1.
  buf->len = n;
  if (n >= 1) return buf;
  const int err = wolfSSL_get_error(session, n);
  // WANT_READ only means no data yet, so peerGone stays as it is.
  if (err == WOLFSSL_ERROR_WANT_READ) return nullptr;
  // Errors while stopping or before start are not taken as the peer leaving.
  if (!isStarted || (io && io->stopping())) return nullptr;
  // Once the peer closed or reset the connection, every further read fails at once.
  peerGone = true;
  std::printf("error = %d, %s\n", err, channelErrorText(err).c_str());
  std::printf("SSL_read failed.\n");
  std::fflush(stdout);
  return nullptr;
}

void TlsClient::write(const void* data, int n) {
  if (!isStarted || ssl == nullptr) return;
  const int rc = wolfSSL_write(ssl, data, n);
  // Failures are only printed; the caller gets no result.
  if (rc < 0) {
    const int err = wolfSSL_get_error(ssl, rc);
    if (err == WOLFSSL_ERROR_WANT_WRITE) {
      std::printf("SSL_ERROR_WANT_WRITE\n");
    } else {
      std::printf("error = %d, %s\n", err, channelErrorText(err).c_str());
      std::printf("wolfSSL_write fail. sz : %d\n", n);
    }
  }
}

void TlsClient::waitForStop(int timeoutMs) {
  if (!io) return;
  // Returns after timeoutMs, or earlier once a stop request makes stopFd readable.
  pollfd p{io->stopFd, POLLIN, 0};
  ::poll(&p, 1, timeoutMs);
}

void TlsClient::stop() {
  // Only a started client with a finished handshake is torn down; otherwise only the flag is
  // cleared.
  if (is_handshake_success && isStarted) {
    isStarted = false;
    // Wake the reader and any send blocked on a full socket; close only after they have left.
    if (io) {
      io->requestStop();
      io->shutdownSocket();
    }
    uv_recv_worker.awaken();
    uv_send_worker.awaken();
    uv_onread_worker.awaken();
    while (readerRunning) uv_sleep(1);
    release();
  }
  is_handshake_success = false;
}

void TlsClient::release() {
  if (ssl) {
    // The close notice is sent before the session is freed.
    wolfSSL_shutdown(ssl);
    wolfSSL_free(ssl);
    ssl = nullptr;
  }
  if (ctx) {
    wolfSSL_CTX_free(ctx);
    ctx = nullptr;
  }
  if (libraryInitialised) {
    wolfSSL_Cleanup();
    libraryInitialised = false;
  }
  io.reset();
  sock = -1;
}
