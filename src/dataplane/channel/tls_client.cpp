/*
 * Builds the TLS 1.3 client channel. setCertArray stages the key and certificate, then init parses
 * the peer address, starts wolfSSL and makes a client context that checks the peer's chain and
 * names. It then loads the staged identity and hands the shared handshake a fresh TCP connection
 * for each attempt.
 */
#include "dataplane/channel/tls_client.h"

#include <cstdio>

#include <log4cpp/Category.hh>

#include "base/console_line.h"
#include "base/log.h"

std::mutex TlsClient::InstanceMutex;
std::unique_ptr<TlsClient> TlsClient::__instance;
std::vector<Transport::TransportBufferPtr> TlsClient::authBuffArray;

namespace {
constexpr int kReadBufferSize = 4096;
}

TlsClient::TlsClient() : SecureChannel(false, kReadBufferSize) {}

std::unique_ptr<TlsClient>& TlsClient::Instance() {
  // The pool workers poll both channels: the first use may come from several threads at once.
  static std::once_flag once;
  std::call_once(once, [] { __instance = std::make_unique<TlsClient>(); });
  return __instance;
}

void TlsClient::setCertArray(std::vector<Transport::TransportBufferPtr>& certs) {
  channelMarkIdentityKey(certs);
  authBuffArray.clear();
  authBuffArray = certs;
}

bool TlsClient::init(const std::string& ip, const int& port) {
  if (!freshSetUp("tls")) return false;
  if (!setPeerAddress(ip, port)) return false;
  if (!initLibrary()) {
    consoleLine(stderr, log4cpp::Priority::ERROR, "ERROR: Failed to initialize the library\n");
    return false;
  }
  if (!newContext(wolfTLSv1_3_client_method())) {
    consoleLine(stderr, log4cpp::Priority::ERROR, "ERROR: failed to create WOLFSSL_CTX\n");
    return failInit();
  }
  requirePeer();
  if (!loadCa() || loadIdentity(authBuffArray) != WOLFSSL_SUCCESS) return failInit();
  // The staged key and certificate are dropped once loaded, so a later init needs setCertArray
  // again.
  authBuffArray.clear();
  // Set on this thread because channelVerifyPeer reads the names from a thread-local during the
  // handshake below.
  channelExpectPeerNames(channelPeerNames(ip));
  const bool connected = handshake("tls", [this] {
    const int fd = channelConnectTcp(svrAddr, kChannelHandshakeMs, io.get());
    if (fd < 0) consoleLine(stderr, log4cpp::Priority::WARN, "ERROR: failed to connect\n");
    return fd;
  });
  return connected;
}
