/*
 * Sets up the single DTLS 1.3 client session to the access point. Instance builds it once from the
 * pop's address, and setCertArray stores the client identity pair, with its first entry marked
 * secret, for the next init. init then goes in order: fresh set-up, peer address, context, CA,
 * identity, expected peer names, and finally the handshake over a connected UDP socket. The pair
 * is cleared only after it loads, so a failed load leaves it in place for the next attempt.
 */
#include "dataplane/channel/dtls_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include <QDebug>
#include <log4cpp/Category.hh>

#include "base/console_line.h"
#include "base/log.h"
#include "dataplane/base/pop.h"

std::unique_ptr<DtlsClient> DtlsClient::instance;
std::mutex DtlsClient::InstanceMutex;
std::vector<Transport::TransportBufferPtr> DtlsClient::authBuffArray;

namespace {
constexpr int kReadBufferSize = 2048;
}

DtlsClient::DtlsClient(const std::string& ip, int port)
    : SecureChannel(true, kReadBufferSize), m_svrIp(ip), m_port(port) {}

std::unique_ptr<DtlsClient>& DtlsClient::Instance() {
  // The pool workers poll both channels: the first use may come from several threads at once.
  static std::once_flag once;
  // The session is built from the pop's address and port, not from init's arguments; call_once
  // keeps concurrent first calls to a single construction.
  std::call_once(once, [] { instance = std::make_unique<DtlsClient>(pop.popIp, pop.transportPort); });
  return instance;
}

void DtlsClient::setCertArray(std::vector<Transport::TransportBufferPtr>& certs) {
  channelMarkIdentityKey(certs);
  authBuffArray.clear();
  authBuffArray = certs;
}

bool DtlsClient::init(const std::string& ip, const int& port) {
  // Refused while a worker of the last session is still inside it; otherwise the old session is
  // released first.
  if (!freshSetUp("dtls")) return false;
  if (!setPeerAddress(ip, port)) return false;
  initLibrary();
  wolfSSL_Debugging_ON();
  if (!newContext(wolfDTLSv1_3_client_method())) {
    consoleLine(stderr, log4cpp::Priority::ERROR, "wolfSSL_CTX_new error.\n");
    return failInit();
  }
  if (!loadCa()) return failInit();
  const int rc = loadIdentity(authBuffArray);
  if (rc != WOLFSSL_SUCCESS) {
    // The log tells this apart from a failed handshake: the identity is gone or unusable.
    qDebug("dtls connect failed err = %d, %s\n", rc, channelErrorText(rc).c_str());
    if (logger) logger->error("DTLS channel: the client identity cannot be loaded: err = %d, %s", rc, channelErrorText(rc).c_str());
    return failInit();
  }
  authBuffArray.clear();  // the pair is used once
  requirePeer();
  channelExpectPeerNames(channelPeerNames(ip));
  const bool connected = handshake("dtls", [this] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Connecting binds the socket to svrAddr alone; on failure the fd is closed and -1 tells the
    // handshake there is no socket.
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&svrAddr), sizeof svrAddr) != 0) {
      if (logger) logger->warn("dtls client create socket failed \n");
      if (fd >= 0) ::close(fd);
      return -1;
    }
    channelSizeDatagramBuffers(fd);
    return fd;
  });
  return connected;
}
