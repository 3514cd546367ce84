// A channel's set-up: the library and its context, the CA and our identity, the peer's check, and
// the handshake that makes the session (secure_channel.cpp has the established session's use).
#include "dataplane/channel/secure_channel.h"

#include <cerrno>
#include <cstring>

#include <log4cpp/Category.hh>

#include "base/log.h"
#include "dataplane/base/config.h"
#include "dataplane/channel/channel_io_callbacks.h"
#include "dataplane/channel/datagram_sender.h"

bool SecureChannel::initLibrary() {
  if (wolfSSL_Init() != WOLFSSL_SUCCESS) return false;
  libraryInitialised_ = true;
  return true;
}

bool SecureChannel::newContext(WOLFSSL_METHOD* method) {
  ctx = method ? wolfSSL_CTX_new(method) : nullptr;
  if (ctx == nullptr) return false;
  wolfSSL_CTX_SetIORecv(ctx, channelIoRecv);
  wolfSSL_CTX_SetIOSend(ctx, channelIoSend);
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
    if (setUpAborted) {
      if (logger) logger->info("%s set-up stopped\n", tag);
      break;
    }
    // Each attempt starts from a fresh socket and session.
    auto next = std::make_unique<ChannelSocket>();
    next->datagram = datagram_;
    next->handshakeDeadline = channelNowMs() + kChannelHandshakeMs;
    setSocket(std::move(next));
    io->sock = openSocket();
    if (io->sock < 0) {
      if (logger) logger->warn("%s connect failed err = %d, %s\n", tag, errno, std::strerror(errno));
      setSocket(nullptr);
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
      if (datagram_) {
        // The batches' system calls run on a thread of their own, beside the next batch's encryption.
        (void)channelStartDatagramSender(io.get());
        wolfSSL_dtls_set_using_nonblock(ssl, 1);
        wolfSSL_dtls_set_timeout_max(ssl, kKeyUpdateResendTimeoutMax);
        // A key update the peer sends again (our acknowledgement was lost) is acknowledged again at
        // once, where it can still be read: the library would otherwise do so only on a time-out
        // that nobody drives after the handshake.
        wolfSSL_dtls13_set_send_more_acks(ssl, 1);
      }
      // The session's keys: the application epoch (3) is the first whose renewal counts.
      io->renewal.sessionStarted(channelNowMs(), datagram_ ? wolfSSL_dtls13_peer_epoch(ssl) : 0);
      keyUpdatesSent = 0;
      keyUpdatesReceived = 0;
      recordsRead = 0;
      recordsWritten = 0;
      keysExhausted = false;
      if (logger) logger->info("%s connect success\n", tag);
      is_handshake_success = true;
      return true;
    }
    const int err = wolfSSL_get_error(ssl, rc);
    if (logger) logger->warn("%s connect failed err = %d, %s\n", tag, err, channelErrorText(err).c_str());
    wolfSSL_free(ssl);
    ssl = nullptr;
    setSocket(nullptr);
    sock = -1;
  }
  release();
  return false;
}

bool SecureChannel::failInit() {
  if (ssl) wolfSSL_free(ssl);
  ssl = nullptr;
  setSocket(nullptr);
  sock = -1;
  if (ctx) wolfSSL_CTX_free(ctx);
  ctx = nullptr;
  if (libraryInitialised_) wolfSSL_Cleanup();
  libraryInitialised_ = false;
  return false;
}
